#!/usr/bin/env bash
# The uninstall step of Orvo Wireless Webcam on Linux. First it tells every
# running tray program to quit (their uninstaller event), then it stops and
# removes the device service, then the installed files.
#
#   uninstall.sh [--prefix DIR] [--keep-files]
#
# Run as root. --prefix is where the product is installed (default: the
# prefix this script is installed under, else /usr/local); --keep-files stops
# after the programs and the service are gone (for trying the step out).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
prefix=/usr/local
case "$here" in
    */lib/orvo-wireless-webcam) prefix="${here%/lib/orvo-wireless-webcam}" ;;
esac
keep_files=0
while [ $# -gt 0 ]; do
    case "$1" in
        --prefix) prefix="${2:?--prefix needs a folder}"; shift 2 ;;
        --keep-files) keep_files=1; shift ;;
        -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
        *) echo "uninstall.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

if [ "$(id -u)" -ne 0 ]; then
    echo "uninstall.sh: run as root" >&2
    exit 1
fi
program_dir="$prefix/lib/orvo-wireless-webcam"

# 1. The running tray programs quit before their files go.
signal="$program_dir/orvo-signal-uninstall"
if [ -x "$signal" ]; then
    "$signal" || echo "uninstall.sh: some programs could not be told to quit" >&2
fi

# 2. The device service: its devices stop with it.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    systemctl disable --now orvo-devhost.service 2>/dev/null || true
fi
for link in /etc/systemd/system/orvo-devhost.service /etc/xdg/autostart/com.orvo.wirelesswebcam.desktop; do
    # Only the links the install step made; a file of the same name is not ours.
    if [ -L "$link" ] && [[ "$(readlink "$link")" == "$prefix"/* ]]; then rm -f "$link"; fi
done
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    systemctl daemon-reload || true
fi

[ "$keep_files" -eq 1 ] && exit 0

# 3. The installed files (as listed when installing), then the device registry.
manifest="$program_dir/install_manifest.txt"
if [ -f "$manifest" ]; then
    while IFS= read -r f; do
        case "$f" in "$prefix"/*|/etc/xdg/autostart/*) rm -f -- "$f" ;; esac
    done <"$manifest"
    rm -f -- "$manifest"
fi
rmdir --ignore-fail-on-non-empty "$program_dir/VideoDriver" "$program_dir/AudioDriver" \
    "$program_dir" "$prefix/share/doc/orvo-wireless-webcam" 2>/dev/null || true
rm -rf /var/lib/orvo-devhost
