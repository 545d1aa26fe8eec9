#!/usr/bin/env bash
# A private mDNS network for the discovery tests: a network namespace holding
# both ends of a veth pair (198.18.0.1/24 and 198.18.0.2/24, multicast on), a
# private system bus and an avahi-daemon allowed only on the pair. Nothing
# reaches the machine's own network or its own avahi-daemon.
#
#   dnssd-rig.sh run -- COMMAND...   start the rig, run COMMAND inside it,
#                                    stop the rig; exits with COMMAND's status
#   dnssd-rig.sh start DIR           start a rig whose state lives in DIR
#   dnssd-rig.sh exec DIR -- COMMAND run COMMAND inside a started rig
#   dnssd-rig.sh stop-avahi DIR      stop only the rig's avahi-daemon
#   dnssd-rig.sh start-avahi DIR     start it again
#   dnssd-rig.sh stop DIR            stop everything, remove DIR
#
# COMMAND sees ORVO_DNSSD_RIG=DIR, DBUS_SYSTEM_BUS_ADDRESS pointing at the
# private bus and ORVO_DNSSD_RIG_SCRIPT (this script). Without root (or
# without avahi-daemon) `run` runs COMMAND without a rig, and tests that
# need one skip.
set -euo pipefail

script=$(readlink -f "$0")

can_rig() {
    [ "$(id -u)" -eq 0 ] && command -v avahi-daemon >/dev/null &&
        command -v dbus-daemon >/dev/null && command -v ip >/dev/null
}

netns_of() { cat "$1/netns"; }

wait_for() {  # tries, command...
    local tries=$1; shift
    for ((i = 0; i < tries; i++)); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    return 1
}

avahi_owned() {
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$1/system_bus_socket" dbus-send --system --print-reply --reply-timeout=500 \
        --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Avahi | grep -q 'boolean true'
}

start_avahi() {
    local dir=$1 ns
    ns=$(netns_of "$dir")
    mkdir -p "$dir/avahi-run"
    # avahi-daemon keeps its pid file and socket in a fixed folder; a private
    # mount over it lets this daemon run beside the machine's own.
    ip netns exec "$ns" unshare --mount --propagation private sh -c '
        mount --bind "$1/avahi-run" /run/avahi-daemon 2>/dev/null ||
            { mkdir -p /run/avahi-daemon && mount --bind "$1/avahi-run" /run/avahi-daemon; }
        exec env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$1/system_bus_socket" \
            avahi-daemon --no-chroot --no-drop-root --no-rlimits --no-proc-title \
                         -f "$1/avahi-daemon.conf"' _ "$dir" \
        >"$dir/avahi.log" 2>&1 &
    echo $! >"$dir/avahi.pid"
    if ! wait_for 100 avahi_owned "$dir"; then
        echo "dnssd-rig: avahi-daemon did not come up:" >&2
        cat "$dir/avahi.log" >&2
        return 1
    fi
}

stop_pid() {  # pidfile
    [ -f "$1" ] || return 0
    local pid
    pid=$(cat "$1")
    rm -f "$1"
    kill "$pid" 2>/dev/null || return 0
    for ((i = 0; i < 50; i++)); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

start() {
    local dir=$1 ns="orvo-dnssd-$$-$RANDOM"
    mkdir -p "$dir"
    echo "$ns" >"$dir/netns"
    ip netns add "$ns"
    ip netns exec "$ns" ip link set lo up
    ip netns exec "$ns" ip link add orvo-a type veth peer name orvo-b
    ip netns exec "$ns" ip addr add 198.18.0.1/24 dev orvo-a
    ip netns exec "$ns" ip addr add 198.18.0.2/24 dev orvo-b
    ip netns exec "$ns" ip link set orvo-a multicast on up
    ip netns exec "$ns" ip link set orvo-b multicast on up

    cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
    dbus-daemon --config-file="$dir/bus.conf" --nofork >"$dir/bus.log" 2>&1 &
    echo $! >"$dir/bus.pid"
    wait_for 50 test -S "$dir/system_bus_socket"

    cat >"$dir/avahi-daemon.conf" <<CONF
[server]
host-name=orvo-rig
use-ipv4=yes
use-ipv6=no
allow-interfaces=orvo-a,orvo-b
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
CONF
    start_avahi "$dir"
}

stop() {
    local dir=$1
    stop_pid "$dir/avahi.pid"
    stop_pid "$dir/bus.pid"
    if [ -f "$dir/netns" ]; then
        ip netns del "$(netns_of "$dir")" 2>/dev/null || true
    fi
    rm -rf "$dir"
}

exec_in() {
    local dir=$1; shift
    ip netns exec "$(netns_of "$dir")" env ORVO_DNSSD_RIG="$dir" ORVO_DNSSD_RIG_SCRIPT="$script" \
        DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus_socket" "$@"
}

cmd=${1:-}
shift || true
case "$cmd" in
    run)
        [ "${1:-}" = "--" ] && shift
        if ! can_rig; then
            echo "dnssd-rig: not root or avahi-daemon/dbus-daemon/ip missing; running without the rig" >&2
            exec "$@"
        fi
        dir=$(mktemp -d /tmp/orvo-dnssd-rig.XXXXXX)
        trap 'stop "$dir"' EXIT
        trap 'exit 130' INT TERM
        start "$dir"
        set +e
        exec_in "$dir" "$@"
        rc=$?
        set -e
        exit $rc
        ;;
    start) start "$1" ;;
    stop) stop "$1" ;;
    exec)
        dir=$1; shift
        [ "${1:-}" = "--" ] && shift
        exec_in "$dir" "$@"
        ;;
    stop-avahi) stop_pid "$1/avahi.pid" ;;
    start-avahi) start_avahi "$1" ;;
    *)
        sed -n '2,20p' "$script" >&2
        exit 2
        ;;
esac
