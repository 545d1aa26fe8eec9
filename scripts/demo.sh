#!/usr/bin/env bash
# The main job at this stage: the device service comes up (unprivileged, its
# pipe, state and device sockets in a temporary folder), the tray program
# starts, installs the virtual camera and microphone through the service on
# this first start, validates and opens them (and logs it). After a few
# seconds everything is stopped and the log is shown.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DORVO_BUILD_TESTS=OFF -DORVO_BUILD_BENCH=OFF
cmake --build build --target orvo-wireless-webcam orvo-devhost

demo=$(mktemp -d /tmp/orvo-demo.XXXXXX)
export ORVO_PIPE_DIR="$demo/run"
export ORVO_DEVICE_ROOT="$demo/run/devices"
export ORVO_DEVHOST_STATE="$demo/state"
export XDG_DATA_HOME="$demo/data"
export XDG_CONFIG_HOME="$demo/config"
export XDG_RUNTIME_DIR="$demo"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
fi

pids=()
cleanup() {
    for pid in "${pids[@]}"; do [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do [ -n "$pid" ] && wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

echo "== device service, pipe $ORVO_PIPE_DIR/orvo_service_pipe"
build/bin/orvo-devhost &
devhost=$!
pids+=("$devhost")
for _ in $(seq 100); do
    [ -S "$ORVO_PIPE_DIR/orvo_service_pipe" ] && break
    kill -0 "$devhost" 2>/dev/null || { echo "device service ended" >&2; exit 1; }
    sleep 0.1
done
[ -S "$ORVO_PIPE_DIR/orvo_service_pipe" ] || { echo "device service did not start" >&2; exit 1; }

echo "== starting Orvo Wireless Webcam"
build/bin/orvo-wireless-webcam 2>"$demo/debug-output.txt" &
app=$!
pids+=("$app")

sleep 3

kill -TERM "$app"
wait "$app" || true
pids=("${pids[@]/$app}")

echo "== devices recorded by the service"
ls "$ORVO_DEVHOST_STATE/devices"
echo "== device sockets"
ls "$ORVO_DEVICE_ROOT"

kill -TERM "$devhost"
wait "$devhost" || true
pids=("${pids[@]/$devhost}")

echo "== webcam.log"
cat "$XDG_DATA_HOME/com.orvo.wirelesswebcam/webcam.log"
echo "== demo files in $demo"
