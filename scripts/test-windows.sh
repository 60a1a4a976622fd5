#!/usr/bin/env bash
# Builds the Windows product for 64-bit Windows with mingw-w64 (build-windows/bin: the console
# wizard velt-510-vita.com, the window program velt-510-vita.exe, PavoDFUUpgrade.dll with its
# import library in build-windows/library, the platform DLL it loads from its own folder, the simulator's DLLs, and the
# installer velt-510-vita-x64.msi) and runs the Windows tests under Wine; then the 32-bit build
# (build-windows-x86: the DLL, the wizard and velt-510-vita-x86.msi), whose import and export
# tables are checked (no 32-bit Wine here to run it). The compiler's runtime is linked in. The tests make their packages with the
# Linux build's ppu-tool and hold the console wizard against the Linux one, so those are built
# in build/ first. On a fresh Debian machine it first installs the cross compilers, Wine,
# wixl and json-parser's source.
#
#   scripts/test-windows.sh             build and test
#   scripts/test-windows.sh --no-test   build only
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
run_tests=1
case "${1:-}" in
    "") ;;
    --no-test) run_tests=0 ;;
    *) echo "usage: scripts/test-windows.sh [--no-test]" >&2; exit 2 ;;
esac

"$here/install-deps.sh" --windows

cd "$root"
if [ "$run_tests" -eq 1 ]; then
    # What the Windows tests take from the Linux build (a build that exists is reused).
    "$here/install-deps.sh"
    [ -f build/CMakeCache.txt ] || cmake --preset default
    cmake --build --preset default --target ppu-tool velt-510-vita pavo_sim pavo_sim_ctapi
fi
cmake --preset windows
cmake --build --preset windows
echo "Built: build-windows/bin/velt-510-vita.com and .exe, PavoDFUUpgrade.dll (import library build-windows/library/PavoDFUUpgrade.lib), velt-510-vita-x64.msi"
if [ "$run_tests" -eq 1 ]; then
    ctest --preset windows
fi
cmake --preset windows-x86
cmake --build --preset windows-x86
echo "Built: build-windows-x86/bin/velt-510-vita.com and .exe, PavoDFUUpgrade.dll (32-bit; import library build-windows-x86/library/PavoDFUUpgrade.lib), velt-510-vita-x86.msi"
if [ "$run_tests" -eq 1 ]; then
    ctest --preset windows-x86
fi
