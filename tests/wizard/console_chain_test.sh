#!/usr/bin/env bash
# The package asked for is the package run: on the console a PavoUpgrade.ini in the working
# directory is not read (a signed package planted beside it is never written), --chain FILE
# runs the chain it names, and the transcript and the JSON result name every package that
# was written. Checked by what the simulated terminal's flash holds. Arguments: the build
# directory.
set -uo pipefail
build=$1
. "$(dirname "${BASH_SOURCE[0]}")/console_test_paths.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/velt-chain-XXXXXX")
# Tests run side by side on the same serial numbers: each keeps its locks to itself.
export PAVO_LOCK_DIR=$work/locks
trap 'rm -rf "$work"' EXIT
cd "$work"
serial=VV510C0000000001

# package NAME FIRMWARE FROM: a firmware-only package for terminals with firmware FROM.
package() {
    head -c 8192 < <(yes "VELT 510 vita test firmware $2") > "$1.bin"
    "$ppu_tool" image --header structured --firmware "$2" --loader 1.3.0 --bcd-device 5.3 \
        --product 0x1302 "$1.bin" "$1.dfu" >/dev/null || exit 1
    head -c $(($(wc -c < "$1.dfu") - 16)) "$1.dfu" > "$1.image"
    cat > "$1.json" <<JSON
{
  "Catalog version": "2",
  "PPU Header version": "1",
  "DFU files have PPU header": true,
  "Overview": {"Company": "VELT test", "Subject": "Firmware $2"},
  "Terminal information": {
    "Terminal type": "510",
    "Bootloader supported versions": [{"Version": "1.3.0"}],
    "Firmware supported versions": [{"Version": "$3"}]
  },
  "File list": [{"File name": "$1.dfu", "Subject": "Firmware $2", "Type": "Firmware"}]
}
JSON
    "$ppu_tool" build --catalog "$1.json" --sign-key "$keys/dev-signing-key.pem" \
        --content-key-file "$keys/dev-content.key" --output "$1.ppu" "$1.dfu" >/dev/null || exit 1
}
mkdir pkgs
package asked 5.3.0 5.2.14
package planted 5.9.0 5.2.14
package next 5.4.0 5.3.0
mv asked.ppu pkgs/

cat > scenario.json <<JSON
{"format": 1, "time_scale": 0.01, "terminals": [
  {"road": "driver", "serial": "$serial", "product": "ZEPHA VELT 510 vita V 5.2.14 V.1.3.0 RTM",
   "flash_size": 16384}]}
JSON
export PAVO_PLATFORM=sim
export PAVO_SIM_SCENARIO=$work/scenario.json
export PAVO_CONTENT_KEY_FILE=$keys/dev-content.key
unset PAVO_TRUST_ANCHOR_FILE PAVO_TRACE

fail=0
bad() {
    echo "FAIL $1"
    cat "$work/out" "$work/err"
    fail=1
}
# wizard ARGS...: one run, its record in record/, stdout in out, stderr in err.
wizard() {
    rm -rf record
    mkdir record
    PAVO_SIM_RECORD=$work/record "$wizard" "$@" >"$work/out" 2>"$work/err"
    status=$?
}

# A chain file beside the planted package names it; the command line names another package.
printf 'planted' > PavoUpgrade.ini
wizard --headless --serial "$serial" --package pkgs/asked.ppu --yes --json
[ "$status" -eq 0 ] || bad "planted chain file: exit $status, not 0"
cmp -s record/terminal-0.flash asked.image ||
    bad "planted chain file: the terminal does not hold the package asked for"
grep -qF "\"written\": [\"$work/pkgs/asked.ppu\"]" out ||
    bad "planted chain file: the JSON result does not name exactly the package written"
grep -qF "Written to the terminal: $work/pkgs/asked.ppu" err ||
    bad "planted chain file: the transcript does not name the package written"
if grep -q planted out err; then
    bad "planted chain file: the planted package appears in the run"
fi

# The chain named on purpose runs, part by part, and both packages are named.
printf 'asked.next' > chain.ini
cp pkgs/asked.ppu .
wizard --headless --serial "$serial" --chain chain.ini --yes --json
[ "$status" -eq 0 ] || bad "--chain: exit $status, not 0"
cmp -s record/terminal-0.flash next.image || bad "--chain: the terminal does not hold the last part"
grep -qF "\"written\": [\"$work/asked.ppu\", \"$work/next.ppu\"]" out ||
    bad "--chain: the JSON result does not name both packages in order"
grep -qF '"package": null, "chain": "chain.ini"' out ||
    bad "--chain: the JSON result does not say the chain was run"

# A chain that names no package here is refused with the package refusal; nothing written.
printf 'missing.next' > refused.ini
wizard --headless --serial "$serial" --chain refused.ini --yes --json
[ "$status" -eq 4 ] || bad "refused chain: exit $status, not 4"
grep -qF "PavoUpgrade.ini" err && grep -qF "refused.ini was not accepted" out ||
    bad "refused chain: the reason is not given"
grep -qF '"written": []' out || bad "refused chain: the JSON result names a written package"
[ ! -s record/terminal-0.received ] || bad "refused chain: the terminal received bytes"

# Both at once cannot mean anything sure: a usage error before anything happens.
wizard --headless --serial "$serial" --package asked.ppu --chain chain.ini --yes
[ "$status" -eq 2 ] && grep -qF -- "--package and --chain do not go together" err ||
    bad "--package with --chain: exit $status, not a usage error"
wizard --headless --serial "$serial" --chain no-such.ini --yes
[ "$status" -eq 4 ] && grep -qF "The chain file $work/no-such.ini does not exist" err ||
    bad "missing --chain file: exit $status"

exit $fail
