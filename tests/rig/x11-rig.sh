#!/usr/bin/env bash
# Runs a command on a private X server with a system tray.
#
# usage: x11-rig.sh COMMAND [ARGS...]
#
# Starts Xvfb on a free display and the tray host `trayer` on it (so that
# QSystemTrayIcon::isSystemTrayAvailable() is true and tray icons really
# dock), runs COMMAND with DISPLAY set and QT_QPA_PLATFORM=xcb, then stops
# both by pid. The command's exit status is the script's.
set -u

work=$(mktemp -d /tmp/orvo-x11.XXXXXX)
xvfb_pid=""
tray_pid=""
cleanup() {
    [ -n "$tray_pid" ] && kill "$tray_pid" 2>/dev/null && wait "$tray_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for tool in Xvfb trayer; do
    if ! command -v "$tool" >/dev/null; then
        echo "x11-rig: $tool is missing (scripts/install-deps.sh installs it)" >&2
        exit 1
    fi
done

# -displayfd picks a free display number and writes it once the server listens.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 1 100); do
    [ -s "$work/display" ] && break
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
        echo "x11-rig: Xvfb did not start:" >&2
        cat "$work/xvfb.log" >&2
        exit 1
    fi
    sleep 0.05
done
display=$(tr -d '[:space:]' <"$work/display")
if [ -z "$display" ]; then
    echo "x11-rig: Xvfb did not report its display" >&2
    exit 1
fi
export DISPLAY=":$display"

# A tray along the bottom edge; it owns _NET_SYSTEM_TRAY_S0 once mapped.
trayer --edge bottom --align right --widthtype pixel --width 160 --height 28 \
    --transparent false --tint 0xdddddd >"$work/trayer.log" 2>&1 &
tray_pid=$!

export QT_QPA_PLATFORM=xcb
# Without a session bus Qt docks tray icons by XEmbed into trayer, whatever
# tray the developer's own session offers over D-Bus.
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
"$@"
exit $?
