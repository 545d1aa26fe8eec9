#!/usr/bin/env bash
# `cmake --install` lays the product out under a prefix as a Linux desktop
# expects, with every absolute path in the unit and the launchers naming the
# prefix given at install time.
#   install_layout_test.sh <cmake> <build dir>
set -euo pipefail
cmake_bin="$1"
build="$2"
stage=$(mktemp -d /tmp/orvo-install.XXXXXX)
trap 'rm -rf "$stage"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

for prefix in /usr/local /opt/orvo; do
    root="$stage/$(echo "$prefix" | tr / _)"
    DESTDIR="$root" "$cmake_bin" --install "$build" --prefix "$prefix" >/dev/null
    p="$root$prefix"
    program_dir="$p/lib/orvo-wireless-webcam"
    for f in orvo-wireless-webcam orvo-devhost orvo-signal-uninstall uninstall.sh; do
        [ -x "$program_dir/$f" ] || fail "$prefix: $f not installed executable"
    done
    [ -f "$program_dir/VideoDriver/OrvoVideoCamera.inf" ] || fail "$prefix: video INF"
    [ -f "$program_dir/AudioDriver/OrvoComponentizedAudio.inf" ] || fail "$prefix: audio INF"
    [ -f "$p/share/icons/hicolor/scalable/apps/com.orvo.wirelesswebcam.svg" ] || fail "$prefix: icon"
    [ -f "$p/share/doc/orvo-wireless-webcam/README.md" ] || fail "$prefix: README"

    # The command on PATH is a relative link that reaches the program.
    link="$p/bin/orvo-wireless-webcam"
    [ -L "$link" ] || fail "$prefix: no link on PATH"
    [ "$(readlink -f "$link")" = "$(readlink -f "$program_dir/orvo-wireless-webcam")" ] ||
        fail "$prefix: link leads elsewhere"

    unit="$p/lib/systemd/system/orvo-devhost.service"
    grep -qx "ExecStart=$prefix/lib/orvo-wireless-webcam/orvo-devhost" "$unit" || fail "$prefix: unit ExecStart"
    grep -q "@" "$unit" && fail "$prefix: unfilled placeholder in the unit"

    launcher="$p/share/applications/com.orvo.wirelesswebcam.desktop"
    grep -qx "Exec=$prefix/bin/orvo-wireless-webcam" "$launcher" || fail "$prefix: launcher Exec"
    grep -qx "Icon=com.orvo.wirelesswebcam" "$launcher" || fail "$prefix: launcher icon"
    grep -qx "Terminal=false" "$launcher" || fail "$prefix: launcher needs a terminal"

    autostart="$root$([ "$prefix" = /usr ] && echo /etc || echo "$prefix/etc")/xdg/autostart/com.orvo.wirelesswebcam.desktop"
    [ -f "$autostart" ] || fail "$prefix: autostart entry"
    grep -qx "Exec=$prefix/bin/orvo-wireless-webcam" "$autostart" || fail "$prefix: autostart Exec"
    if command -v desktop-file-validate >/dev/null 2>&1; then
        desktop-file-validate "$launcher" "$autostart" || fail "$prefix: desktop entries invalid"
    fi
done
echo "install layout ok"
