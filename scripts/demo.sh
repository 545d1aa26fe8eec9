#!/usr/bin/env bash
# The main job: a simulated camera's picture and sound come out of the
# virtual camera and microphone.
#
# As root (the usual case) through the real tray program: scripts/e2e/run.sh
# starts orvo-devhost, a private mDNS network with the simulated camera
# (encoding live, its clock 100 ppm fast) announced in it, and
# Orvo Wireless Webcam, which finds the camera and connects by itself; a
# reader opens the virtual camera at 720 and the microphone.
#
# Without root (no private mDNS network) the same chain without discovery:
#   orvo-devhost          the device service (unprivileged, in a temporary folder)
#   orvo-camera-sim       a camera encoding live (its clock 100 ppm fast)
#   orvo-probe --stream   the sessions manager exactly as the tray program
#                         builds it, with the camera added
#   orvo-vdev-reader      an application reading the camera at 720p and the
#                         microphone
#
# The reader first sees the idle animation (saved as animation.png), then the
# camera's live picture (live.png); the microphone gives the camera's tone
# (tone.wav). Everything is left in the demo folder printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
    demo=$(mktemp -d /tmp/orvo-demo.XXXXXX)
    bash scripts/e2e/run.sh --out "$demo"
    for pair in camera-1-animation.png:animation.png camera-2-live.png:live.png \
        microphone.wav:tone.wav; do
        from="$demo/${pair%%:*}"
        if [ -f "$from" ]; then cp "$from" "$demo/${pair#*:}"; fi
    done
    echo "== results in $demo"
    echo "animation.png  the idle animation, before the camera's first picture"
    echo "live.png       the camera's live picture"
    echo "tone.wav       the camera's tone from the virtual microphone"
    echo "tray-panel.png the tray panel with the camera ticked and streaming"
    exit 0
fi

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DORVO_BUILD_TESTS=OFF -DORVO_BUILD_BENCH=OFF
cmake --build build --target orvo-devhost orvo-camera-sim orvo-probe orvo-vdev-reader

demo=$(mktemp -d /tmp/orvo-demo.XXXXXX)
export ORVO_PIPE_DIR="$demo/run"
export ORVO_DEVICE_ROOT="$demo/run/devices"
export ORVO_DEVHOST_STATE="$demo/state"
export XDG_DATA_HOME="$demo/data"
export XDG_CONFIG_HOME="$demo/config"
export XDG_RUNTIME_DIR="$demo"
export QT_QPA_PLATFORM=offscreen

pids=()
cleanup() {
    for pid in "${pids[@]}"; do [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do [ -n "$pid" ] && wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
    local seconds=$1 what=$2
    shift 2
    for _ in $(seq $((seconds * 10))); do
        "$@" && return 0
        sleep 0.1
    done
    echo "$what did not happen" >&2
    exit 1
}

echo "== device service, pipe $ORVO_PIPE_DIR/orvo_service_pipe"
build/bin/orvo-devhost &
pids+=("$!")
wait_for 10 "the device service" test -S "$ORVO_PIPE_DIR/orvo_service_pipe"

echo "== simulated camera, encoding live"
build/bin/orvo-camera-sim --source encode --mvtp-port 0 --sync-port 0 --sync-drift-ppm 100 \
    >"$demo/camera-sim.txt" 2>"$demo/camera-sim.err" &
pids+=("$!")
wait_for 20 "the camera" grep -q '^listening ' "$demo/camera-sim.txt"
port=$(awk '/^listening /{print $2; exit}' "$demo/camera-sim.txt")
echo "camera control port $port"

echo "== orvo-probe --stream: the sessions manager with the camera added"
build/bin/orvo-probe --host 127.0.0.1 --port "$port" --local-address 127.0.0.1 --stream \
    >"$demo/probe.jsonl" 2>"$demo/webcam-log.txt" &
probe=$!
pids+=("$probe")
wait_for 30 "the camera connection" grep -q '"session_connected"' "$demo/probe.jsonl"
camera=$(ls -d "$ORVO_DEVICE_ROOT"/ROOT#CAMERA#*)
microphone=$(ls -d "$ORVO_DEVICE_ROOT"/ROOT#MEDIA#*)

echo "== an application reads the camera at 720p and the microphone for 8 s"
mkdir -p "$demo/pictures"
build/bin/orvo-vdev-reader --device "$camera" --height 720 --duration 8 \
    --out "$demo/pictures/picture.png" &
cam=$!
# The camera first: the microphone alone would start the camera at 480p.
sleep 1
build/bin/orvo-vdev-reader --device "$microphone" --duration 7 --out "$demo/tone.wav" &
mic=$!
wait "$cam"
wait "$mic"
first=$(ls "$demo"/pictures/*.png | head -n 1)
last=$(ls "$demo"/pictures/*.png | tail -n 1)
cp "$first" "$demo/animation.png"
cp "$last" "$demo/live.png"

kill -TERM "$probe"
wait "$probe" || true
pids=("${pids[@]/$probe}")

echo "== what orvo-probe reported (statistics left out)"
grep -v '_stats"' "$demo/probe.jsonl" || true
echo "== the camera's last video statistics"
grep '"video_stats"' "$demo/probe.jsonl" | tail -n 1 || true
echo "== results in $demo"
echo "animation.png  the idle animation, before the camera's first picture"
echo "live.png       the camera's live picture"
echo "tone.wav       the camera's tone from the virtual microphone"
echo "pictures/      everything the camera showed; probe.jsonl, webcam-log.txt"
