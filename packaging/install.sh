#!/usr/bin/env bash
# The install step of Orvo Wireless Webcam on Linux: builds (when needed),
# installs with `cmake --install`, then makes the installed product start as a
# desktop user expects: the device service enabled and started under systemd,
# the tray program in the applications menu and started at every log-on.
#
#   install.sh [--prefix DIR] [--build DIR] [--no-service]
#
# Run as root. --prefix defaults to /usr/local; --build is the build folder
# (default build/, configured and built in Release when it holds no build);
# --no-service installs the files only (containers without systemd).
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=/usr/local
build=build
service=1
while [ $# -gt 0 ]; do
    case "$1" in
        --prefix) prefix="${2:?--prefix needs a folder}"; shift 2 ;;
        --build) build="${2:?--build needs a folder}"; shift 2 ;;
        --no-service) service=0; shift ;;
        -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
        *) echo "install.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

if [ "$(id -u)" -ne 0 ]; then
    echo "install.sh: run as root" >&2
    exit 1
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DORVO_BUILD_TESTS=OFF -DORVO_BUILD_BENCH=OFF
fi
cmake --build "$build" --target orvo-wireless-webcam orvo-devhost orvo-signal-uninstall
cmake --install "$build" --prefix "$prefix"

program_dir="$prefix/lib/orvo-wireless-webcam"
# The uninstall step removes exactly what was installed.
cp "$build/install_manifest.txt" "$program_dir/install_manifest.txt"

# Sessions read autostart entries from $XDG_CONFIG_DIRS (normally /etc/xdg
# only); a prefix whose own etc/ is not there gets a link in /etc/xdg.
autostart="$prefix/etc/xdg/autostart/com.orvo.wirelesswebcam.desktop"
if [ "$prefix" != /usr ] && [ -f "$autostart" ]; then
    mkdir -p /etc/xdg/autostart
    ln -sf "$autostart" /etc/xdg/autostart/com.orvo.wirelesswebcam.desktop
fi
# The same for the unit: systemd reads /usr/local/lib/systemd/system and
# /usr/lib/systemd/system, not units under other prefixes.
unit="$prefix/lib/systemd/system/orvo-devhost.service"
case "$prefix" in
    /usr|/usr/local) ;;
    *) ln -sf "$unit" /etc/systemd/system/orvo-devhost.service ;;
esac

if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "$prefix/share/applications" || true
fi
if command -v gtk-update-icon-cache >/dev/null 2>&1; then
    gtk-update-icon-cache -q -t "$prefix/share/icons/hicolor" || true
fi

if [ "$service" -eq 1 ]; then
    if [ -d /run/systemd/system ]; then
        systemctl daemon-reload
        systemctl enable --now orvo-devhost.service
        echo "install.sh: orvo-devhost.service enabled and started"
    else
        echo "install.sh: systemd is not running; start $program_dir/orvo-devhost yourself" >&2
    fi
fi
echo "install.sh: installed under $prefix; start 'Orvo Wireless Webcam' from the applications menu"
