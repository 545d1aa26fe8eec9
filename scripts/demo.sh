#!/usr/bin/env bash
# The main job at this stage: the virtual camera and microphone stand-ins come
# up, the tray program starts and opens both devices (and logs it). After a
# few seconds everything is stopped and the log is shown.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DORVO_BUILD_TESTS=OFF -DORVO_BUILD_BENCH=OFF
cmake --build build --target orvo-wireless-webcam orvo-vdev-host

demo=$(mktemp -d /tmp/orvo-demo.XXXXXX)
export ORVO_DEVICE_ROOT="$demo/devices"
export XDG_DATA_HOME="$demo/data"
export XDG_CONFIG_HOME="$demo/config"
export XDG_RUNTIME_DIR="$demo"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
fi

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

echo "== virtual devices under $ORVO_DEVICE_ROOT"
coproc HOST { exec build/bin/orvo-vdev-host --camera 0000 --microphone 0000; }
pids+=("$HOST_PID")
read -r -t 10 line <&"${HOST[0]}" || { echo "device host did not start" >&2; exit 1; }
echo "device host: $line"

echo "== starting Orvo Wireless Webcam"
build/bin/orvo-wireless-webcam 2>"$demo/debug-output.txt" &
app=$!
pids+=("$app")

sleep 3

kill -TERM "$app"
wait "$app" || true
pids=("${pids[@]/$app}")

echo "== webcam.log"
cat "$XDG_DATA_HOME/com.orvo.wirelesswebcam/webcam.log"
echo "== demo files in $demo"
