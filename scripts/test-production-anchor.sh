#!/usr/bin/env bash
# The key and package tests in a build configured as a production build is: a trust anchor
# given with PAVO_TRUST_ANCHOR (a key pair made here for the test, never a real one) and the
# run-time override on AUTO, so that PAVO_TRUST_ANCHOR_FILE must be ignored. The normal build
# makes a development key pair and honours the override; this one runs the other side of
# that rule. Only the targets those tests need are built (build-production-anchor/).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
"$here/install-deps.sh"
cd "$root"

build=build-production-anchor
anchor_dir=$build/test-anchor
# The preset names this file as PAVO_TRUST_ANCHOR; it must exist before configuring.
if [ ! -s "$anchor_dir/trust-anchor.pem" ]; then
    mkdir -p "$anchor_dir"
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 \
        -out "$anchor_dir/signing-key.pem" 2>/dev/null
    chmod 600 "$anchor_dir/signing-key.pem"
    openssl pkey -in "$anchor_dir/signing-key.pem" -pubout -out "$anchor_dir/trust-anchor.pem"
fi
cmake --preset production-anchor
cmake --build --preset production-anchor

# A production build makes no development keys, and embeds the anchor it was given.
if [ -e "$build/dev-keys" ]; then
    echo "$build/dev-keys exists: the build made a development key pair" >&2
    exit 1
fi
embedded=$(find "$build" -name trust_anchor.cpp -print -quit)
if [ -z "$embedded" ] || ! grep -qF "$(sed -n 2p "$anchor_dir/trust-anchor.pem")" "$embedded" ||
   ! grep -q "kTrustAnchorOverrideAllowed = false;" "$embedded"; then
    echo "the build does not embed $anchor_dir/trust-anchor.pem with the override off" >&2
    exit 1
fi

log=$build/production-anchor-tests.log
status=0
for area in tests/package tests/package_versions; do
    ctest --test-dir "$build/$area" --output-on-failure -j2 2>&1 | tee -a "$log" || status=1
done
# The production side of the override rule must have run here, not been skipped.
for test in Keys.ProductionBuildIgnoresTheOverride \
    Keys.ProductionBuildRefusesPackagesSignedForTheOverride \
    Interop.InspectInAProductionBuildIgnoresTheOverride; do
    if ! grep -qE "Test +#[0-9]+: $test \.+ +Passed" "$log"; then
        echo "$test did not run and pass in the production-anchor build" >&2
        status=1
    fi
done
rm -f "$log"
exit $status
