#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, if any is missing.
#
#   scripts/install-deps.sh            the Linux build
#   scripts/install-deps.sh --windows  the Windows cross build (mingw-w64) and Wine to run its
#                                      tests; on a fresh Debian 12 about 30 packages, 40 s
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    libjsonparser-dev libssl-dev openssl zlib1g-dev
    dfu-util tar
    libusb-1.0-0-dev libudev-dev umockdev libumockdev-dev
    qt6-base-dev xvfb xauth
    libcli11-dev
    clang libclang-rt-14-dev clang-tidy  # clang-tidy: scripts/check-naming.sh
    dpkg-dev desktop-file-utils man-db  # the .deb (cpack) and its install test
)
case "${1:-}" in
    "") ;;
    --windows)
        packages=(
            cmake ninja-build
            g++-mingw-w64-x86-64-posix libz-mingw-w64-dev binutils-mingw-w64-x86-64
            wine64
            googletest  # GoogleTest's source, built with the cross compiler
        )
        ;;
    *) echo "usage: scripts/install-deps.sh [--windows]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing Debian packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
    run=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    run=(sudo)
else
    echo "error: these Debian packages are missing: ${missing[*]}" >&2
    echo "Install them as root (apt-get install ${missing[*]}) or give this user sudo, then run the command again." >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${run[@]}" apt-get update -qq
"${run[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
