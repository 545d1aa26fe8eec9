#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent and non-interactive; uses sudo only when not already root.
set -euo pipefail

packages=(
    # toolchain
    cmake ninja-build g++ pkg-config clang-format
    # Qt 6 (Core, Gui, Widgets, Network, Test) and its TLS back-end
    qt6-base-dev qt6-base-dev-tools libqt6network6 libgl-dev
    # tests, benchmarks and the bounded fuzzing runs (clang's libFuzzer)
    libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
    # the tests' local HTTP server and the check of the problem report's zip
    python3 unzip
    # media, control channel, archives, discovery, hardware decode, secrets, TLS
    libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
    rapidjson-dev libquazip1-qt6-dev libavahi-client-dev libmfx-dev
    libsecret-1-dev libssl-dev zlib1g-dev
    # UI tests on a real X server with a tray; password tests on a private keyring
    xvfb trayer dbus-daemon dbus-bin gnome-keyring
    # discovery tests: a private mDNS network (its own avahi-daemon in a network
    # namespace, avahi-publish and avahi-browse)
    avahi-daemon avahi-utils dbus iproute2
    # the end-to-end run clicks the tray icon open for its screenshot
    xdotool
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    echo "install-deps: all ${#packages[@]} packages present"
    exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
as_root apt-get update -q
as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
