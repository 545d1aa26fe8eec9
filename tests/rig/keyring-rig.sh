#!/usr/bin/env bash
# Runs a command against a private Secret Service, never the user's keyring.
#
# usage: keyring-rig.sh [--no-keyring] COMMAND [ARGS...]
#
# Starts a private D-Bus session bus (no service activation, so nothing of
# the user's session can be started on it) and gnome-keyring-daemon with
# only its secrets component, unlocked with a known password on stdin, with
# its data and runtime folders in a temporary folder. With --no-keyring the
# bus has nobody serving the Secret Service. Exports
# DBUS_SESSION_BUS_ADDRESS, ORVO_TEST_KEYRING_PID and
# ORVO_TEST_KEYRING_PASSWORD for the command, then stops everything by pid.
set -u

with_keyring=1
if [ "${1:-}" = "--no-keyring" ]; then
    with_keyring=0
    shift
fi

work=$(mktemp -d /tmp/orvo-kr.XXXXXX)
bus_pid=""
keyring_pid=""
cleanup() {
    [ -n "$keyring_pid" ] && kill -CONT "$keyring_pid" 2>/dev/null
    [ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null && wait "$keyring_pid" 2>/dev/null
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null && wait "$bus_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/data" "$work/config" "$work/run"
chmod 700 "$work/run"
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >"$work/bus.log" 2>&1 &
bus_pid=$!
for _ in $(seq 1 100); do
    [ -S "$work/bus" ] && break
    sleep 0.05
done
if [ ! -S "$work/bus" ]; then
    echo "keyring-rig: dbus-daemon did not start:" >&2
    cat "$work/bus.log" >&2
    exit 1
fi

export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
export XDG_DATA_HOME="$work/data"
export XDG_CONFIG_HOME="$work/config"
export XDG_RUNTIME_DIR="$work/run"
export ORVO_TEST_KEYRING_PASSWORD="orvo-test-keyring"
# No display for prompts: a prompt would wait for nobody.
unset DISPLAY WAYLAND_DISPLAY

if [ "$with_keyring" = 1 ]; then
    printf '%s' "$ORVO_TEST_KEYRING_PASSWORD" |
        gnome-keyring-daemon --foreground --unlock --components=secrets \
            >"$work/keyring.log" 2>&1 &
    keyring_pid=$!
    owned=0
    for _ in $(seq 1 100); do
        if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
            grep -q 'boolean true'; then
            owned=1
            break
        fi
        sleep 0.05
    done
    if [ "$owned" != 1 ]; then
        echo "keyring-rig: gnome-keyring-daemon did not take the Secret Service name:" >&2
        cat "$work/keyring.log" >&2
        exit 1
    fi
    export ORVO_TEST_KEYRING_PID="$keyring_pid"
fi

"$@"
exit $?
