#!/usr/bin/env bash
# Builds everything and runs the whole test suite. On a fresh Debian machine it first
# installs the Debian packages that are missing (as root with apt-get, otherwise with sudo).
#
#   scripts/test.sh            the normal build (build/)
#   scripts/test.sh --asan     the AddressSanitizer + UndefinedBehaviorSanitizer build
#   scripts/test.sh --tsan     the ThreadSanitizer build
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
preset=default
case "${1:-}" in
    "") ;;
    --asan) preset=asan ;;
    --tsan) preset=tsan ;;
    *) echo "usage: scripts/test.sh [--asan|--tsan]" >&2; exit 2 ;;
esac

"$here/install-deps.sh"

cd "$root"
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
