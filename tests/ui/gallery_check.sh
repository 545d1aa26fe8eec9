#!/usr/bin/env bash
# Runs orvo-ui-gallery into a temporary folder and checks that every window
# was rendered to a non-empty PNG that index.html shows.
set -eu
gallery=$1
out=$(mktemp -d /tmp/orvo-gallery.XXXXXX)
trap 'rm -rf "$out"' EXIT
"$gallery" --out "$out"
expected="panel-empty panel-cameras panel-hovered panel-debug panel-hostile-names
message-success message-warning message-error message-info message-options password about
licenses explanation debug-sync debug-audio debug-video debug-settings tray-icons"
for name in $expected; do
    png="$out/$name.png"
    if [ ! -s "$png" ] || [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" != "89504e470d0a1a0a" ]; then
        echo "gallery_check: $name.png missing or not a PNG" >&2
        exit 1
    fi
    grep -q "src=\"$name.png\"" "$out/index.html" || {
        echo "gallery_check: index.html does not show $name.png" >&2
        exit 1
    }
done
echo "gallery_check: all windows rendered"
