#!/usr/bin/env bash
# The uninstall step of Orvo Wireless Webcam on Linux. First it tells every
# running tray program to quit (their uninstaller event), then it stops and
# removes the device service, then the installed files.
#
#   uninstall.sh [--prefix DIR] [--keep-files]
#
# Run as root. --prefix is where the product is installed
# (default /opt/orvo-wireless-camera); --keep-files stops after the programs
# and the service are gone (for trying the step out).
set -euo pipefail

prefix=/opt/orvo-wireless-camera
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

# 1. The running tray programs quit before their files go.
signal="$prefix/orvo-signal-uninstall"
if [ -x "$signal" ]; then
    "$signal" || echo "uninstall.sh: some programs could not be told to quit" >&2
fi

# 2. The device service: its devices stop with it.
unit=/etc/systemd/system/orvo-devhost.service
if command -v systemctl >/dev/null 2>&1; then
    systemctl disable --now orvo-devhost.service 2>/dev/null || true
fi
rm -f "$unit"
if command -v systemctl >/dev/null 2>&1; then
    systemctl daemon-reload || true
fi

[ "$keep_files" -eq 1 ] && exit 0

# 3. The files and the device registry.
case "$prefix" in
    /|/usr|/usr/*|/etc|/etc/*|/var|/home) echo "uninstall.sh: refusing to remove $prefix" >&2; exit 1 ;;
esac
rm -rf -- "$prefix" /var/lib/orvo-devhost
