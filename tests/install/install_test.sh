#!/usr/bin/env bash
# The .deb packages as an administrator gets them: cpack builds them from this build, lintian
# checks them, they are unpacked into an empty folder, and everything runs from there with a clean
# environment - the installed ppu-tool makes a package, the installed wizard upgrades a
# simulated terminal with it, and a C program is built against the installed library with
# pkg-config and with find_package. Nothing of the build tree may be on any path: the
# dynamic linker's record of every file it loaded is checked for the build and source trees.
#
#   install_test.sh BUILD_DIR TEST_SOURCE_DIR CPACK CMAKE
#
# Exit 77 (skipped) when the build embeds a chosen trust anchor and so has no development
# key to sign the test package with. PAVO_INSTALL_TEST_KEEP=1 keeps the work folder (the
# packages, the unpacked tree and every log) and names it.
set -euo pipefail
trap 'echo "FAILED: ${BASH_SOURCE[0]} stopped at line $LINENO" >&2' ERR

build=$(cd "$1" && pwd)
here=$(cd "$2" && pwd)
cpack=$3
cmake=$4
source_root=$(cd "$here/../.." && pwd)
make_package=$source_root/scripts/make-demo-package.sh

if [ ! -e "$build/dev-keys/dev-signing-key.pem" ] || [ ! -e "$build/dev-keys/dev-content.key" ]; then
    echo "skipped: $build/dev-keys has no development keys (the build embeds a chosen trust anchor)"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velt-install-XXXXXX")
# Tests run side by side on the same serial numbers: each keeps its locks to itself.
export PAVO_LOCK_DIR=$work/locks
if [ "${PAVO_INSTALL_TEST_KEEP:-0}" = 1 ]; then
    echo "work folder kept: $work"
else
    trap 'rm -rf "$work"' EXIT
fi
root=$work/root
failures=0

fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# Runs a command with nothing of the caller's environment but what is named here.
clean_env() {
    env -i PATH=/usr/bin:/bin HOME="$work/home" LC_ALL=C.UTF-8 "$@"
}

# --- The packages -----------------------------------------------------------------------
if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAILED: cpack could not build the packages (log above)" >&2
    exit 1
fi
product_deb=$(find "$work/cpack" -maxdepth 1 -name 'velt-firmware-upgrade_*.deb')
simulator_deb=$(find "$work/cpack" -maxdepth 1 -name 'velt-firmware-upgrade-simulator_*.deb')
dev_deb=$(find "$work/cpack" -maxdepth 1 -name 'velt-firmware-upgrade-dev_*.deb')
if [ -z "$product_deb" ] || [ -z "$simulator_deb" ] || [ -z "$dev_deb" ]; then
    echo "FAILED: cpack made $(ls "$work/cpack"/*.deb 2>/dev/null | xargs -n1 basename | tr '\n' ' ')" \
        "instead of velt-firmware-upgrade, velt-firmware-upgrade-dev and" \
        "velt-firmware-upgrade-simulator" >&2
    exit 1
fi

# --- lintian ----------------------------------------------------------------------------
# No error, and no warning but those a maintainer leaves, each for its reason:
# - package-name-doesnt-match-sonames: the library ships with the programs, which are its
#   only users so far; a package of its own (libpavodfuupgrade1) waits for a second user.
# - pkg-config-unavailable-for-cross-compilation: the libraries live in /usr/lib, not in
#   the multiarch folder, so that the layout stays the one the programs and docs name.
# - shared-library-lacks-prerequisites (libctvelt32.so): the simulated CT-API library needs
#   no other library, not even libc.
accepted_warnings='package-name-doesnt-match-sonames|pkg-config-unavailable-for-cross-compilation|shared-library-lacks-prerequisites'
if ! command -v lintian >/dev/null; then
    fail "lintian is not installed (apt-get install lintian): the packages are not checked"
else
    status=0
    lintian --display-level '>=warning' "$product_deb" "$dev_deb" "$simulator_deb" \
        >"$work/lintian.log" 2>&1 || status=$?
    # Not 0: tags at the error level (below), or lintian could not check the packages.
    if [ "$status" -ne 0 ] && ! grep -q '^E: ' "$work/lintian.log"; then
        fail "lintian failed to run (exit $status): $(cat "$work/lintian.log")"
    fi
    if grep -q '^E: ' "$work/lintian.log"; then
        fail "lintian reports errors: $(grep '^E: ' "$work/lintian.log")"
    fi
    unexpected=$(grep '^W: ' "$work/lintian.log" | grep -Ev ": ($accepted_warnings) " || true)
    [ -z "$unexpected" ] || fail "lintian reports warnings: $unexpected"
fi

dpkg-deb -c "$product_deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/product.files"
dpkg-deb -c "$simulator_deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/simulator.files"
dpkg-deb -c "$dev_deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/dev.files"
lib=$(sed -n 's|^\(/usr/lib[^ ]*\)/libPavoDFUUpgrade\.so$|\1|p' "$work/dev.files")
[ -n "$lib" ] || fail "the -dev package has no libPavoDFUUpgrade.so development link"
for wanted in \
    /usr/bin/velt-510-vita /usr/bin/ppu-tool \
    "$lib/libPavoDFUUpgrade.so.1" "$lib/velt-firmware-upgrade/libpavo_platform.so" \
    /usr/lib/udev/rules.d/70-velt-terminal.rules /usr/share/applications/velt-510-vita.desktop \
    /usr/share/mime/packages/velt-firmware-upgrade.xml \
    /usr/share/icons/hicolor/48x48/apps/velt-510-vita.png \
    /usr/share/man/man1/velt-510-vita.1.gz /usr/share/man/man1/ppu-tool.1.gz \
    /usr/share/bash-completion/completions/velt-510-vita \
    /usr/share/bash-completion/completions/ppu-tool; do
    grep -qxF "$wanted" "$work/product.files" || fail "the product package lacks $wanted"
done
for wanted in "$lib/libPavoDFUUpgrade.so" \
    /usr/include/PavoDFUUpgrade/PavoDFUUpgrade.h /usr/include/PavoDFUUpgrade/pavo/result_codes.h \
    "$lib/pkgconfig/PavoDFUUpgrade.pc" "$lib/cmake/PavoDFUUpgrade/PavoDFUUpgradeConfig.cmake"; do
    grep -qxF "$wanted" "$work/dev.files" || fail "the -dev package lacks $wanted"
done
# The runtime package carries nothing to build against.
if grep -E '^/usr/include/|\.so$|/pkgconfig/|/cmake/' "$work/product.files" | grep -v '/velt-firmware-upgrade/'; then
    fail "the runtime package carries the development files above"
fi
for package in velt-firmware-upgrade velt-firmware-upgrade-dev velt-firmware-upgrade-simulator; do
    case $package in
        velt-firmware-upgrade) list=$work/product.files ;;
        velt-firmware-upgrade-dev) list=$work/dev.files ;;
        *) list=$work/simulator.files ;;
    esac
    for wanted in copyright changelog.gz; do
        grep -qxF "/usr/share/doc/$package/$wanted" "$list" ||
            fail "the package $package lacks /usr/share/doc/$package/$wanted"
    done
done
# The library's SONAME, and ldconfig run by a trigger, not by maintainer scripts.
dpkg-deb -e "$product_deb" "$work/control"
grep -qx 'activate-noawait ldconfig' "$work/control/triggers" 2>/dev/null ||
    fail "the product package has no ldconfig trigger"
grep -q '^libPavoDFUUpgrade 1 velt-firmware-upgrade' "$work/control/shlibs" 2>/dev/null ||
    fail "the product package's shlibs does not name libPavoDFUUpgrade 1"
if grep -l ldconfig "$work/control/postinst" "$work/control/postrm" 2>/dev/null; then
    fail "the product package's maintainer scripts above call ldconfig"
fi
case "$(dpkg-deb -f "$dev_deb" Depends)" in
    *"velt-firmware-upgrade (= "*) ;;
    *) fail "the -dev package does not depend on the same version of the product package" ;;
esac
# The system's key folder, 0755 and empty: the key comes from the maker, never the package.
grep -qE '^drwxr-xr-x .* \./etc/velt-firmware-upgrade/$' <<<"$(dpkg-deb -c "$product_deb")" ||
    fail "the product package does not create /etc/velt-firmware-upgrade/ with mode 0755"
if grep -q '^/etc/velt-firmware-upgrade/.' "$work/product.files"; then
    fail "the product package ships a file in /etc/velt-firmware-upgrade/"
fi
# The simulator and the build's private keys are never part of the product.
if grep -E 'libctvelt32|libpavo_sim|scenario|dev-keys|\.pem$|\.key$' "$work/product.files"; then
    fail "the product package carries the files above (simulator or keys)"
fi
for wanted in "$lib/velt-firmware-upgrade/simulator/libctvelt32.so" \
    "$lib/velt-firmware-upgrade/simulator/libpavo_sim.so" \
    /usr/share/velt-firmware-upgrade/simulator/demo-scenario.json; do
    grep -qxF "$wanted" "$work/simulator.files" || fail "the simulator package lacks $wanted"
done
depends=$(dpkg-deb -f "$product_deb" Depends)
for wanted in libqt6widgets6 qt6-qpa-plugins qt6-translations-l10n libusb-1.0-0 libudev1 libssl3; do
    case "$depends" in
        *"$wanted"*) ;;
        *) fail "the product package does not depend on $wanted (Depends: $depends)" ;;
    esac
done
case "$(dpkg-deb -f "$simulator_deb" Depends)" in
    *velt-firmware-upgrade*) ;;
    *) fail "the simulator package does not depend on the product package" ;;
esac

# --- The unpacked tree ------------------------------------------------------------------
dpkg -x "$product_deb" "$root"
# The product alone: its platform library carries no simulator code, and asking it for the
# simulator names the package that brings it.
platform_library=$root$lib/velt-firmware-upgrade/libpavo_platform.so
if nm -DC "$platform_library" | grep -E 'pavo::sim|SimBackend'; then
    fail "the product's platform library exports the simulator's symbols above"
fi
mkdir -p "$work/home"
clean_env PAVO_PLATFORM=sim "$root/usr/bin/velt-510-vita" --list >"$work/no-sim.out" 2>&1 ||
    fail "velt-510-vita --list without the simulator package failed: $(cat "$work/no-sim.out")"
grep -q "Install the package velt-firmware-upgrade-simulator" "$work/no-sim.out" ||
    fail "without the simulator package, PAVO_PLATFORM=sim does not name it: $(cat "$work/no-sim.out")"
dpkg -x "$simulator_deb" "$root"
dpkg -x "$dev_deb" "$root"
[ "$(readelf -d "$root$lib/libPavoDFUUpgrade.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" = libPavoDFUUpgrade.so.1 ] ||
    fail "the library's SONAME is not libPavoDFUUpgrade.so.1"

# Hardened: every program and library relocates read-only and binds at start, every
# program is position-independent, and the programs and the library use the stack protector
# and fortified libc calls.
while IFS= read -r -d '' file; do
    head -c 4 "$file" | grep -q 'ELF' || continue
    name=${file#"$root"}
    readelf -lW "$file" | grep -q GNU_RELRO || fail "$name has no RELRO segment"
    readelf -dW "$file" | grep -Eq '\(BIND_NOW\)|\(FLAGS\).*\bNOW\b|\(FLAGS_1\).*\bNOW\b' ||
        fail "$name is not bound at start (no BIND_NOW)"
    case "$name" in
        /usr/bin/*)
            readelf -dW "$file" | grep -Eq '\(FLAGS_1\).*\bPIE\b' || fail "$name is no PIE" ;;
    esac
done < <(find "$root" -type f -print0)
for name in /usr/bin/velt-510-vita /usr/bin/ppu-tool "$lib/libPavoDFUUpgrade.so.1"; do
    symbols=$(readelf --dyn-syms -W "$root$name")
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$name is built without the stack protector"
    grep -Eq '__[a-z0-9_]+_chk\b' <<<"$(grep -v __stack_chk_fail <<<"$symbols")" ||
        fail "$name calls no fortified libc function (built without _FORTIFY_SOURCE)"
done

# Every RUNPATH below the unpacked tree is relative to the file itself; none is empty or
# names a folder of this machine.
# shellcheck source=search_paths.sh
source "$here/search_paths.sh"
check_search_paths "$root"

# The dynamic linker finds each library of the programs in the unpacked tree.
for program in velt-510-vita ppu-tool; do
    clean_env ldd "$root/usr/bin/$program" >"$work/ldd.$program" 2>&1 || true
    if grep -q 'not found' "$work/ldd.$program"; then
        fail "$program: a library is not found: $(grep 'not found' "$work/ldd.$program" | tr -s ' \t' ' ')"
    fi
    grep -q "libpavo_platform.so => $root/" "$work/ldd.$program" ||
        fail "$program does not load libpavo_platform.so from the unpacked tree"
done
grep -q "libPavoDFUUpgrade.so.1 => $root/" "$work/ldd.velt-510-vita" ||
    fail "velt-510-vita does not load libPavoDFUUpgrade.so.1 from the unpacked tree"

# --- A package made and downloaded by the installed programs ----------------------------
keys=$work/keys
mkdir -p "$keys"
cp "$build/dev-keys/dev-signing-key.pem" "$build/dev-keys/dev-content.key" "$keys/"
cd "$work"
ppu_tool=$root/usr/bin/ppu-tool
wizard=$root/usr/bin/velt-510-vita
clean_env bash "$make_package" --ppu-tool "$ppu_tool" \
    --keys "$keys" --text "VELT 510 vita install test firmware 3.19.0" \
    --company "VELT install test" "$work/upgrade.ppu"

simulated_pc=(
    PAVO_PLATFORM=sim
    PAVO_SIM_SCENARIO="$root/usr/share/velt-firmware-upgrade/simulator/demo-scenario.json"
    PAVO_CTAPI_LIBRARY="$root$lib/velt-firmware-upgrade/simulator/libctvelt32.so"
    PAVO_CONTENT_KEY_FILE="$keys/dev-content.key"
)
serial=VV510D0000004711

# Options an older version of the programs lacks: checked when their help names them.
version=$(dpkg-deb -f "$product_deb" Version)
for program in velt-510-vita ppu-tool; do
    if ! clean_env "$root/usr/bin/$program" --help 2>&1 | grep -q -- '--version'; then
        echo "$program --help names no --version: not checked"
    elif ! clean_env "$root/usr/bin/$program" --version >"$work/version.out" 2>&1 ||
        ! grep -qF "$version" "$work/version.out"; then
        fail "$program --version does not name the package's version $version: $(cat "$work/version.out")"
    fi
done
help=$(clean_env "$wizard" --help 2>&1 || true)
if ! grep -q -- '--list' <<<"$help"; then
    echo "velt-510-vita --help names no --list: not checked"
else
    clean_env "${simulated_pc[@]}" "$wizard" --list >"$work/list.out" 2>&1 ||
        fail "velt-510-vita --list failed: $(cat "$work/list.out")"
    grep -q "$serial" "$work/list.out" ||
        fail "velt-510-vita --list does not name the simulated terminal: $(cat "$work/list.out")"
fi

status=0
clean_env "${simulated_pc[@]}" LD_DEBUG=libs LD_DEBUG_OUTPUT="$work/loaded" "$wizard" \
    --headless --serial "$serial" --package upgrade.ppu --backup old.bak --yes \
    >"$work/wizard.out" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    cat "$work/wizard.out" >&2
    fail "the installed wizard's headless upgrade ended with exit $status (output above)"
fi
[ -s old.bak ] || fail "the installed wizard made no backup of the old firmware"
# The dynamic linker neither looked into nor loaded from the build or source tree: every
# object of the process, the CT-API library included, came from the unpacked tree or the
# system.
linker_paths() {
    cat "$work"/loaded.* 2>/dev/null | sed -n "s/.*$1//p" | xargs -r realpath -m -s | sort -u
}
loaded=$(linker_paths 'calling init: ')
[ -n "$loaded" ] || fail "the dynamic linker recorded no loaded file"
used=$(for path in $loaded $(linker_paths 'trying file='); do
    case "$path" in
        "$build"/* | "$source_root"/*) echo "$path" ;;
    esac
done)
if [ -n "$used" ]; then
    fail "the installed wizard's dynamic linker looked into the build or source tree" \
        "$(wc -l <<<"$used") times: $(head -n 3 <<<"$used" | tr '\n' ' ')..."
fi
for object in "$lib/libPavoDFUUpgrade.so.1" "$lib/velt-firmware-upgrade/simulator/libpavo_sim.so" \
    "$lib/velt-firmware-upgrade/simulator/libctvelt32.so"; do
    grep -qxF "$root$object" <<<"$loaded" || fail "the installed wizard did not load $root$object"
done

# --- A program built against the installed library --------------------------------------
if ! clean_env PKG_CONFIG_PATH="$root$lib/pkgconfig" sh -c \
    'cc -std=c99 -Wall -Wextra -Werror "$1" $(pkg-config --cflags --libs PavoDFUUpgrade) -o "$2"' \
    sh "$here/consumer/consumer.c" "$work/consumer-pc" >"$work/pc.log" 2>&1; then
    cat "$work/pc.log" >&2
    fail "a C program does not build with pkg-config --cflags --libs PavoDFUUpgrade (log above)"
elif ! clean_env "${simulated_pc[@]}" LD_LIBRARY_PATH="$root$lib" "$work/consumer-pc" \
    >"$work/consumer-pc.out" 2>&1 || ! grep -q "^$serial firmware " "$work/consumer-pc.out"; then
    fail "the pkg-config program does not list the simulated terminal: $(cat "$work/consumer-pc.out")"
fi

if ! clean_env "$cmake" -S "$here/consumer" -B "$work/consumer-cmake" -G Ninja \
    -DCMAKE_PREFIX_PATH="$root/usr" >"$work/cmake.log" 2>&1 ||
    ! clean_env "$cmake" --build "$work/consumer-cmake" >>"$work/cmake.log" 2>&1; then
    cat "$work/cmake.log" >&2
    fail "a C program does not build with find_package(PavoDFUUpgrade) (log above)"
elif ! clean_env "${simulated_pc[@]}" "$work/consumer-cmake/consumer" >"$work/consumer-cmake.out" 2>&1 ||
    ! grep -q "^$serial firmware " "$work/consumer-cmake.out"; then
    fail "the find_package program does not list the simulated terminal: $(cat "$work/consumer-cmake.out")"
fi

# --- cmake --install: the same files as the product package, under any prefix -----------
prefix=$work/prefix
if ! clean_env "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    fail "cmake --install failed (log above)"
fi
(cd "$prefix" && find . ! -type d | sed 's|^\./|/usr/|' | sort) >"$work/prefix.files"
cat "$work/product.files" "$work/dev.files" | grep -v '/$' | sort -u >"$work/product.nodirs"
if ! diff "$work/product.nodirs" "$work/prefix.files" >"$work/install.diff"; then
    fail "cmake --install and the product and -dev packages install different files (< package, > install): $(cat "$work/install.diff")"
fi
check_search_paths "$prefix"
clean_env "$prefix/bin/velt-510-vita" --help >/dev/null 2>&1 ||
    fail "velt-510-vita installed with cmake --install does not start"

# --- Desktop entry, icon, man pages -----------------------------------------------------
desktop=$root/usr/share/applications/velt-510-vita.desktop
desktop-file-validate "$desktop" || fail "the desktop entry is not valid (above)"
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ -x "$root/usr/bin/$exec_name" ] || fail "the desktop entry starts $exec_name, which is not installed"
icon_name=$(sed -n 's/^Icon=//p' "$desktop")
for side in 16 32 48 256; do
    icon=$root/usr/share/icons/hicolor/${side}x${side}/apps/$icon_name.png
    # A PNG's width and height are the big-endian words at bytes 16 and 20.
    size=$(od -An -tu1 -j16 -N8 "$icon" 2>/dev/null | awk '{print $3*256+$4 "x" $7*256+$8}') || true
    [ "$size" = "${side}x${side}" ] || fail "the ${side}x${side} icon $icon is ${size:-missing}"
done
for page in velt-510-vita ppu-tool; do
    warnings=$(clean_env MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null) ||
        fail "the man page $page.1.gz does not render"
    [ -z "$warnings" ] || fail "the man page $page.1.gz has warnings: $warnings"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) of the installed packages failed" >&2
    exit 1
fi
echo "the unpacked .deb packages upgrade a simulated terminal and build a C program; nothing from the build tree was loaded"
