#!/usr/bin/env bash
# The whole product on one machine, with no hand work:
#   - the device service orvo-devhost, unprivileged, its pipe, state and
#     device sockets in a temporary folder;
#   - a private mDNS network (tests/rig/dnssd-rig.sh) with the simulated
#     camera announced in it, encoding live, its clock drifting by 100 ppm;
#   - the tray program, on the user's display when there is one, otherwise on
#     Xvfb with a tray host (tests/rig/x11-rig.sh), its settings seeded so the
#     simulated camera is the last used one (first-start questions answered);
#   - orvo-vdev-reader opening the virtual camera at 720 and the microphone.
# The program finds the camera, connects by itself and streams; the run saves
# a screenshot of the open tray panel, the virtual camera's pictures (the idle
# animation first, then the camera's) and a few seconds of the microphone,
# prints where they are and stops everything.
#
#   run.sh [--out DIR] [--no-build] [--bin DIR] [--check]
#
# --no-build uses programs already built in --bin (default build/bin);
# --check (CI) also checks the run and exits non-zero on a failed check:
# camera discovered and connected by itself, animation then live pictures,
# tone continuous, the camera's session stopped 10 s after the reader left,
# a camera that drops off the network shown "reconnecting..." with the idle
# animation and recovered by itself, clean exit on
# SIGTERM and on the uninstall signal. Needs root (network namespace);
# without it the run is skipped (exit 77).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"

out=""
build=1
bin="$repo/build/bin"
check=0
while [ $# -gt 0 ]; do
    case "$1" in
        --out) out="${2:?--out needs a folder}"; shift 2 ;;
        --no-build) build=0; shift ;;
        --bin) bin="${2:?--bin needs a folder}"; shift 2 ;;
        --check) check=1; shift ;;
        --inner) shift ;;  # set by the re-run under x11-rig.sh
        -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
        *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

if [ "$(id -u)" -ne 0 ]; then
    echo "run.sh: the private mDNS network needs root; skipped" >&2
    exit 77
fi

if [ "$build" -eq 1 ] && [ -z "${ORVO_E2E_INNER:-}" ]; then
    bash scripts/install-deps.sh
    # The run's two helpers (screen grab, frame check) live with the tests.
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVO_BUILD_TESTS=ON \
        -DORVO_BUILD_BENCH=OFF >/dev/null
    cmake --build build --target orvo-wireless-webcam orvo-devhost orvo-camera-sim \
        orvo-vdev-reader orvo-signal-uninstall orvo-e2e-grab orvo-e2e-frame-check
fi

# No display: run the rest on a private X server with a tray.
if [ -z "${DISPLAY:-}" ] && [ -z "${ORVO_E2E_INNER:-}" ]; then
    args=(--no-build --bin "$bin")
    [ -n "$out" ] && args+=(--out "$out")
    [ "$check" -eq 1 ] && args+=(--check)
    ORVO_E2E_INNER=1 exec bash tests/rig/x11-rig.sh bash "$0" "${args[@]}"
fi

work=$(mktemp -d /tmp/orvo-e2e.XXXXXX)
chmod 700 "$work"
[ -n "$out" ] || out="$work/out"
mkdir -p "$out"
out=$(cd "$out" && pwd)

export ORVO_PIPE_DIR="$work/run"
export ORVO_DEVICE_ROOT="$work/run/devices"
export ORVO_DEVHOST_STATE="$work/state"
export XDG_DATA_HOME="$work/data"
export XDG_CONFIG_HOME="$work/config"
export XDG_RUNTIME_DIR="$work"
# Nothing of this run reaches the network: the update check and analytics go
# to a port nobody listens on.
export ORVO_UPDATE_MANIFEST_URL="http://127.0.0.1:9/webcam.json"
export ORVO_ANALYTICS_URL="http://127.0.0.1:9/track"
mkdir -p "$XDG_DATA_HOME"
# Sanitizer builds (the developers' and CI's): a leak of the system's libdbus
# is not ours.
export LSAN_OPTIONS="suppressions=$repo/tests/e2e/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
log="$XDG_DATA_HOME/com.orvo.wirelesswebcam/webcam.log"
camera_name="OrvoSim-$$"
# A fixed control port: a camera that drops off comes back where it was.
camera_port=$((42000 + $$ % 1000))

failures=0
ok() { echo "  ok: $*"; }
bad() { echo "  FAILED: $*" >&2; failures=$((failures + 1)); }
expect() {  # description, command...
    local what=$1; shift
    if "$@"; then ok "$what"; else bad "$what"; fi
}
wait_for() {  # seconds, command...
    local limit=$1; shift
    local end=$((SECONDS + limit))
    while [ $SECONDS -lt $end ]; do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.2
    done
    "$@" >/dev/null 2>&1
}
in_log() { [ -f "$log" ] && grep -qF -- "$1" "$log"; }
count_in_log() {
    local n=0
    [ -f "$log" ] && n=$(grep -cF -- "$1" "$log") || true
    echo "${n:-0}"
}

rig="$work/rig"
pids=()       # our children: programs, and the rig wrappers of programs in the rig
rig_pids=()   # the programs inside the rig (their wrappers do not pass signals on)
rig_started=0
finished=0
cleanup() {
    local pid
    # A camera frozen by the drop check takes its SIGTERM only when resumed.
    for pid in "${rig_pids[@]}"; do
        [ -n "$pid" ] && kill -CONT "$pid" 2>/dev/null || true
    done
    for pid in "${rig_pids[@]}" "${pids[@]}"; do
        [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
    done
    [ "$rig_started" -eq 1 ] && bash tests/rig/dnssd-rig.sh stop "$rig" >/dev/null 2>&1 || true
    if [ "$check" -eq 1 ] && [ "$finished" -eq 1 ] && [ "$failures" -eq 0 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
forget() {
    local p=$1 i
    for i in "${!pids[@]}"; do
        if [ "${pids[$i]}" = "$p" ]; then pids[$i]=""; fi
    done
}

# Starts a program inside the rig. Sets `wrapper` (our child, whose exit
# status is the program's) and `inner` (the program's own pid, for signals).
start_in_rig() {  # log, command...
    local logf=$1 pidfile
    shift
    pidfile=$(mktemp "$work/pid.XXXXXX")
    bash tests/rig/dnssd-rig.sh exec "$rig" -- sh -c 'echo $$ >"$0"; exec "$@"' "$pidfile" "$@" \
        >>"$logf" 2>&1 &
    wrapper=$!
    pids+=("$wrapper")
    wait_for 10 test -s "$pidfile"
    inner=$(cat "$pidfile")
    rig_pids+=("$inner")
}

echo "== device service"
"$bin/orvo-devhost" >"$work/devhost.log" 2>&1 &
devhost=$!
pids+=("$devhost")
wait_for 10 test -S "$ORVO_PIPE_DIR/orvo_service_pipe" || { echo "device service did not start" >&2; exit 1; }

echo "== private mDNS network, simulated camera \"$camera_name\" announced in it"
bash tests/rig/dnssd-rig.sh start "$rig"
rig_started=1
# Both ends of the rig's veth pair live in one namespace, so the rig's host
# name resolves to either address: the camera listens on both.
start_camera() {
    start_in_rig "$work/camera.log" "$bin/orvo-camera-sim" --listen 0.0.0.0 \
        --port "$camera_port" --source encode --sync-drift-ppm 100 \
        --announce "$camera_name" --txt camera_charge=76 --serial OR0010000042 \
        --firmware 1.17.12
    camera=$wrapper
    camera_pid=$inner
}
start_tray() {
    start_in_rig "$work/tray.log" env DISPLAY="$DISPLAY" QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-xcb}" \
        "$bin/orvo-wireless-webcam"
    app=$wrapper
    app_pid=$inner
}
start_camera

echo "== Orvo Wireless Webcam (settings: last used camera $camera_name)"
mkdir -p "$XDG_CONFIG_HOME/OrvoInc"
cat >"$XDG_CONFIG_HOME/OrvoInc/OrvoWirelessWebcam.conf" <<CONF
[General]
LastUsedCamera=$camera_name
MixpanelAllowed=false
ExplanationShowed=true
CONF
# The program runs inside the private network; its display and the device
# sockets are reached through the file system.
launched_at=$(date '+%Y.%m.%d %H:%M:%S.%3N')
start_tray

camera_dir() { ls -d "$ORVO_DEVICE_ROOT"/ROOT#CAMERA#* 2>/dev/null | head -1; }
mic_dir() { ls -d "$ORVO_DEVICE_ROOT"/ROOT#MEDIA#* 2>/dev/null | head -1; }
connected() { in_log "[$camera_name] Action Toggled Checked = true"; }

echo "== waiting for the camera to be found and connected"
expect "camera discovered and connected by itself" wait_for 30 connected
wait_for 10 test -n "$(camera_dir)"
expect "virtual camera and microphone installed" test -n "$(camera_dir)" -a -n "$(mic_dir)"

echo "== reader: virtual camera at 720 and the microphone"
# The camera first: the microphone alone would start the camera at 480p.
# Its first pictures are the idle animation (packed 4:2:2, a Y4M stream of
# their own); one of them is kept as a PNG too.
"$bin/orvo-vdev-reader" --device "$(camera_dir)" --height 720 --format y4m --duration 3 \
    --out "$out/animation.y4m" >"$work/reader-animation.log" 2>&1 &
reader_animation=$!
pids+=("$reader_animation")
timeout 20 "$bin/orvo-vdev-reader" --device "$(camera_dir)" --height 720 --count 1 \
    --out "$out/camera-1-animation.png" >"$work/reader-animation-png.log" 2>&1 || true
"$bin/orvo-vdev-reader" --device "$(mic_dir)" --duration 12 --out "$out/microphone.wav" \
    >"$work/reader-audio.log" 2>&1 &
reader_audio=$!
pids+=("$reader_audio")
wait "$reader_animation" 2>/dev/null || true
forget "$reader_animation"

streaming() { in_log "WebcamSessionStarted"; }
expect "the camera streams while the reader reads" wait_for 20 streaming

echo "== timings (from the tray program's log; sanitizer builds are slower)"
python3 tests/e2e/timings.py "$log" "$launched_at" "$camera_name" || true

# Then the camera's live pictures (the same application, within the 10 s).
"$bin/orvo-vdev-reader" --device "$(camera_dir)" --height 720 --format y4m --duration 8 \
    --out "$out/live.y4m" >"$work/reader-live.log" 2>&1 &
reader_video=$!
pids+=("$reader_video")

# The tray panel, opened by a click on the tray icon.
sleep 3
panel_shot="$out/tray-panel.png"
if command -v xdotool >/dev/null && [ -x "$bin/orvo-e2e-grab" ]; then
    icon=""
    for w in $(timeout 5 xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null); do
        h=$(xdotool getwindowgeometry "$w" 2>/dev/null | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p')
        if [ -n "$h" ] && [ "$h" -le 64 ]; then icon=$w; break; fi
    done
    if [ -n "$icon" ]; then
        timeout 5 xdotool mousemove --window "$icon" 4 4 click 1 || true
        sleep 1
        # The pointer off the panel, so no row is drawn hovered.
        timeout 5 xdotool mousemove 10 10 || true
        sleep 0.5
        timeout 10 "$bin/orvo-e2e-grab" "$panel_shot" || true
        timeout 5 xdotool key Escape || true
    fi
fi
[ -f "$panel_shot" ] && ok "tray panel screenshot" || echo "  (no tray panel screenshot: no tray icon window found)"

wait "$reader_video" 2>/dev/null || true
forget "$reader_video"
timeout 20 "$bin/orvo-vdev-reader" --device "$(camera_dir)" --height 720 --count 1 \
    --out "$out/camera-2-live.png" >"$work/reader-live-png.log" 2>&1 || true
wait "$reader_audio" 2>/dev/null || true
forget "$reader_audio"
left_at=$SECONDS

if [ "$check" -eq 1 ]; then
    echo "== the camera's session stops 10 s after the reader left"
    stopped() { in_log "WebcamSessionStopped"; }
    expect "session stopped after the reader left" wait_for 25 stopped
    waited=$((SECONDS - left_at))
    expect "about 10 s after (${waited} s)" test "$waited" -ge 9 -a "$waited" -le 20

    echo "== checks of what the reader got"
    expect "microphone WAV written" test -s "$out/microphone.wav"
    expect "the animation, then exactly libavcodec's decode of what the camera sent" \
        "$bin/orvo-e2e-frame-check" --animation "$out/animation.y4m" --live "$out/live.y4m"
    expect "PNGs of the animation and the live picture; the tone without gap or jump" \
        python3 tests/e2e/check_media.py --pictures "$out" --wav "$out/microphone.wav"

    echo "== the camera drops off the network and comes back"
    # Frozen, as a camera that leaves the Wi-Fi: no answers, no goodbye (its
    # announcement stays until it would expire).
    kill -STOP "$camera_pid"
    expect "\"reconnecting...\" shown while the camera is away" \
        wait_for 40 in_log "[QVirtualCamera::OnCameraReconnecting]: camera=$camera_name, reconnecting..."
    "$bin/orvo-vdev-reader" --device "$(camera_dir)" --height 720 --format y4m --duration 2 \
        --out "$work/away.y4m" >/dev/null 2>&1 || true
    expect "the idle animation while it is away" "$bin/orvo-e2e-frame-check" --animation "$work/away.y4m"
    kill -CONT "$camera_pid"
    "$bin/orvo-vdev-reader" --device "$(camera_dir)" --height 720 --duration 8 \
        --out "$work/again-%04d.png" >/dev/null 2>&1 || true
    expect "streams again by itself" test "$(count_in_log WebcamSessionStarted)" -ge 2
fi

echo "== stopping the tray program (SIGTERM)"
kill -TERM "$app_pid" 2>/dev/null || true
app_rc=0
wait "$app" || app_rc=$?
forget "$app"
[ "$check" -eq 1 ] && expect "clean exit on SIGTERM (status $app_rc)" test "$app_rc" -eq 0
[ "$check" -eq 1 ] && expect "shut down through the controller" in_log "[QVirtualCamera::~QVirtualCamera]: -"

if [ "$check" -eq 1 ]; then
    echo "== the uninstall signal ends a running tray program"
    start_tray
    started_again() { [ "$(count_in_log "[QVirtualCamera::Start]: Start App...")" -ge 2 ]; }
    wait_for 20 started_again || true
    "$bin/orvo-signal-uninstall" >/dev/null 2>&1 || true
    uninstall_rc=0
    wait_for 15 bash -c "! kill -0 $app_pid" || true
    wait "$app" || uninstall_rc=$?
    forget "$app"
    expect "quit on the uninstall signal (status $uninstall_rc)" in_log "SlotUninstallerStarted, CloseApp"
fi

kill -TERM "$devhost" 2>/dev/null || true
wait "$devhost" 2>/dev/null || true
forget "$devhost"

finished=1
if [ "$check" -eq 1 ] && [ "$failures" -eq 0 ]; then
    echo "run.sh: all checks passed"
    exit 0  # the files go with the work folder
fi
echo "== results in $out"
[ -f "$panel_shot" ] && echo "   tray panel:        $panel_shot"
[ -f "$out/camera-2-live.png" ] && echo "   virtual camera:    $out/camera-1-animation.png (idle animation), $out/camera-2-live.png (the camera)"
[ -f "$out/microphone.wav" ] && echo "   virtual microphone: $out/microphone.wav"
[ "$check" -eq 0 ] && echo "   tray program log:  $log"
if [ "$check" -eq 1 ]; then
    echo "run.sh: $failures check(s) failed; files kept in $work" >&2
    exit 1
fi
