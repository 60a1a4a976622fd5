#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, if any is missing.
#
#   scripts/install-deps.sh            the Linux build
#   scripts/install-deps.sh --windows  the Windows cross build (mingw-w64) and Wine to run its
#                                      tests; on a fresh Debian 12 about 30 packages, 40 s;
#                                      and json-parser's source for the cross build (below)
set -euo pipefail

windows=0

packages=(
    cmake ninja-build g++ pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    libjsonparser-dev libssl-dev openssl zlib1g-dev
    dfu-util tar
    strace  # the backup's fsync order (tests/upgrade)
    libusb-1.0-0-dev libudev-dev umockdev libumockdev-dev
    qt6-base-dev qt6-translations-l10n xvfb xauth
    libcli11-dev
    clang libclang-rt-14-dev clang-tidy  # clang-tidy: scripts/check-naming.sh
    dpkg-dev desktop-file-utils man-db lintian  # the .deb (cpack) and its install test
)
case "${1:-}" in
    "") ;;
    --windows)
        packages=(
            cmake ninja-build
            g++-mingw-w64-x86-64-posix libz-mingw-w64-dev binutils-mingw-w64-x86-64
            g++-mingw-w64-i686-posix binutils-mingw-w64-i686  # the 32-bit DLL
            wine64
            wixl msitools  # the MSI (wixl) and its tests' look into it (msiinfo)
            libcli11-dev  # CLI11's headers, used as a folder of their own
            googletest  # GoogleTest's source, built with the cross compiler
            locales  # localedef: the Japanese locale of the two-byte ANSI code page test
            curl ca-certificates patch xz-utils  # json-parser's source (below)
        )
        windows=1
        ;;
    *) echo "usage: scripts/install-deps.sh [--windows]" >&2; exit 2 ;;
esac

# Root, or sudo without a password, for what goes into the system; the reason is printed when
# neither is there.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
        sudo "$@"
    else
        return 99
    fi
}

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing missing Debian packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    as_root true || {
        echo "error: these Debian packages are missing: ${missing[*]}" >&2
        echo "Install them as root (apt-get install ${missing[*]}) or give this user sudo, then run the command again." >&2
        exit 1
    }
    as_root apt-get update -qq
    as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ "$windows" -eq 1 ] || exit 0

# json-parser for the cross build: Debian ships it for Linux only, so the Windows build
# compiles the very version Linux gets (1.1.0-2: the original source with Debian's patches,
# among them the fix of a buffer overrun) from Debian's own source package. Both files are
# checked against the hashes below before anything is unpacked; a mismatch stops here.
jsonparser_version=1.1.0
jsonparser_debian=1.1.0-2
jsonparser_orig_sha256=5c278793269dbbf98d5f1592c797234581df69088d2838a14154b4af52ebd133
jsonparser_debian_sha256=8f786df2fa7ef98376f05b03ad33eefbc70874258774ddd9833a717ffd6b2302
jsonparser_dir=/usr/local/src/json-parser-$jsonparser_debian  # cmake/Windows.cmake looks here
jsonparser_stamp=$jsonparser_dir/.debian-source-$jsonparser_orig_sha256-$jsonparser_debian_sha256
[ -f "$jsonparser_stamp" ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files=("libjsonparser_$jsonparser_version.orig.tar.gz" "libjsonparser_$jsonparser_debian.debian.tar.xz")
hashes=("$jsonparser_orig_sha256" "$jsonparser_debian_sha256")
# The source package lies in the pool of the Debian archive this machine's apt uses.
mapfile -t archives < <(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' | sort -u)
for i in 0 1; do
    file=${files[$i]}
    got=""
    for archive in "${archives[@]}"; do
        if curl -fsL --retry 2 -o "$work/$file" "${archive%/}/pool/main/libj/libjsonparser/$file"; then
            got=$archive
            break
        fi
    done
    if [ -z "$got" ]; then
        echo "error: json-parser's Debian source $file could not be downloaded from the archives apt uses (${archives[*]:-none configured})." >&2
        echo "Check the network and /etc/apt/sources.list*, then run the command again." >&2
        exit 1
    fi
    actual=$(sha256sum "$work/$file" | cut -d' ' -f1)
    if [ "$actual" != "${hashes[$i]}" ]; then
        echo "error: $file from $got has SHA-256 $actual, but ${hashes[$i]} was expected." >&2
        echo "The download is not Debian's json-parser $jsonparser_debian, so it is not built. Try another Debian mirror in /etc/apt/sources.list*." >&2
        exit 1
    fi
done

tar -xzf "$work/${files[0]}" -C "$work"
source_dir=$work/json-parser-$jsonparser_version
tar -xJf "$work/${files[1]}" -C "$source_dir"
while read -r p; do
    case "$p" in '' | \#*) continue ;; esac
    patch -d "$source_dir" -p1 --quiet --forward < "$source_dir/debian/patches/$p"
done < "$source_dir/debian/patches/series"
touch "$source_dir/${jsonparser_stamp##*/}"
if ! as_root sh -c 'rm -rf "$1" && mkdir -p "${1%/*}" && cp -a "$2" "$1"' sh "$jsonparser_dir" "$source_dir"; then
    echo "error: json-parser's source cannot be put into $jsonparser_dir without root." >&2
    echo "Run this command as root or give this user sudo, then run it again." >&2
    exit 1
fi
echo "json-parser $jsonparser_debian (Debian's source, checked) is in $jsonparser_dir"
