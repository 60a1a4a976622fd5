#!/usr/bin/env bash
# Builds PavoDFUUpgrade.dll for 64-bit Windows with mingw-w64 (build-windows/bin: the DLL,
# its import library in build-windows/library, the platform DLL it loads from its own folder
# and the simulator's DLLs; the compiler's runtime is linked in) and runs the Windows tests
# under Wine; then the 32-bit DLL (build-windows-x86), whose export and import tables are
# checked (no 32-bit Wine here to run it). On a
# fresh Debian machine it first installs the cross compilers, Wine and json-parser's source.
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
cmake --preset windows
cmake --build --preset windows
echo "Built: build-windows/bin/PavoDFUUpgrade.dll with libpavo_platform.dll beside it (import library build-windows/library/PavoDFUUpgrade.lib)"
if [ "$run_tests" -eq 1 ]; then
    ctest --preset windows
fi
cmake --preset windows-x86
cmake --build --preset windows-x86
echo "Built: build-windows-x86/bin/PavoDFUUpgrade.dll with libpavo_platform.dll beside it (32-bit; import library build-windows-x86/library/PavoDFUUpgrade.lib)"
if [ "$run_tests" -eq 1 ]; then
    ctest --preset windows-x86
fi
