#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each of them for a few seconds, two at a
# time (CI has two cores), starting from the sample inputs kept beside it. A crash, a hang
# or a sanitizer report fails the run.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
"$here/install-deps.sh"
cd "$root"
cmake --preset fuzz
# Only the fuzz targets: in this build the code under test is instrumented for them.
targets=$(cmake --build build-fuzz --target help | sed -n 's/^\([a-z_]*_fuzz\):.*/\1/p')
cmake --build build-fuzz -j2 --target $targets
ctest --test-dir build-fuzz -j2 --output-on-failure
