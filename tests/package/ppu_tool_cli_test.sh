#!/usr/bin/env bash
# ppu-tool as a user meets it: the catalog example of docs/packages.md built and opened,
# inspect --json read by Python's json (also for a package whose texts hold C0, C1 and
# non-UTF-8 bytes), the wizard's catalog rules in build and inspect with the same reason,
# --help per command and the manual page documenting every option. Arguments: the source
# and the build directory.
set -uo pipefail
root=$1
build=$2
keys=$build/dev-keys
ppu_tool=$build/tools/ppu-tool/ppu-tool
for needed in "$keys/dev-signing-key.pem" "$keys/dev-content.key" "$ppu_tool"; do
    if [ ! -e "$needed" ]; then
        echo "SKIP: $needed is missing (a build with PAVO_TRUST_ANCHOR has no development keys)"
        exit 77
    fi
done
command -v python3 >/dev/null || { echo "SKIP: python3 is missing"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ppu-tool-cli-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export PAVO_CONTENT_KEY_FILE=$keys/dev-content.key
unset PAVO_TRUST_ANCHOR_FILE

fail=0
capture() {
    "$@" >"$work/out" 2>"$work/err"
    status=$?
}
# expect NAME STATUS STREAM TEXT...: the last captured command's status and texts.
expect() {
    local name=$1 expected=$2 stream=$3
    shift 3
    local bad=0 text
    [ "$status" -eq "$expected" ] || { echo "$name: exit $status, not $expected"; bad=1; }
    for text in "$@"; do
        grep -qF -- "$text" "$work/$stream" || { echo "$name: $stream lacks: $text"; bad=1; }
    done
    if [ "$bad" -ne 0 ]; then
        echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"
        fail=1
    fi
}
build_package() {  # CATALOG OUTPUT [build options...]: builds from the three example images
    local catalog=$1 output=$2
    shift 2
    capture "$ppu_tool" build --catalog "$catalog" --sign-key "$keys/dev-signing-key.pem" \
        --content-key-file "$keys/dev-content.key" --output "$output" "$@" \
        pretreatment.dfu loader.dfu firmware.dfu
}
# json_check FILE PYTHON: runs PYTHON with `doc` the JSON object of FILE, read as strict
# UTF-8; the check fails when the file is not one JSON object or an assertion fails.
json_check() {
    python3 - "$1" "$2" <<'PY' || { echo "json check failed on $1: $2"; cat "$1"; fail=1; }
import json, re, sys
raw = open(sys.argv[1], "rb").read()
text = raw.decode("utf-8")  # strict: any byte that is not UTF-8 fails
body = text[:-1] if text.endswith("\n") else text
assert not re.search("[\x00-\x1f\x7f-\x9f]", body), "a raw control character"
doc = json.loads(text)
assert isinstance(doc, dict)
def keys(value):
    if isinstance(value, dict):
        for key, inner in value.items():
            assert re.fullmatch("[a-z][a-z0-9_]*", key), "not snake_case: " + key
            keys(inner)
    elif isinstance(value, list):
        for inner in value:
            keys(inner)
keys(doc)
assert doc["schema_version"] == 1
exec(sys.argv[2])
PY
}

# The example catalog, taken from the doc so that doc and test cannot drift apart.
sed -n '/<!-- catalog example begin -->/,/<!-- catalog example end -->/p' \
    "$root/docs/packages.md" | sed '1,2d;$d' | sed '$d' > catalog.json
python3 -c 'import json,sys; json.load(open("catalog.json"))' ||
    { echo "the example of docs/packages.md is not JSON:"; cat catalog.json; exit 1; }
head -c 4096 < <(yes "VELT payload") > payload.bin
for image in pretreatment loader firmware; do
    "$ppu_tool" image --header=structured --firmware=5.2.14 --loader 1.3.0 --product 0x1302 \
        payload.bin "$image.dfu" >/dev/null || { echo "ppu-tool image $image failed"; exit 1; }
done

build_package catalog.json FW5.2.14.ppu
expect "build the doc's example" 0 out "FW5.2.14.ppu" "3 image(s), signed"
capture "$ppu_tool" inspect FW5.2.14.ppu
expect "inspect the doc's example" 0 out "signature verified" "Company: VELT GmbH" \
    "1. pretreatment.dfu  type Pretreatment" "3. firmware.dfu  type Firmware" \
    "Wizard: takes the package"
capture "$ppu_tool" inspect --json FW5.2.14.ppu
expect "inspect --json the doc's example" 0 out '"schema_version"'
json_check out '
c = doc["catalog"]
assert doc["opened"] is True and doc["signature_verified"] is True
assert doc["wizard_accepts"] is True and doc["refusal"] is None
assert c["catalog_version"] == "2" and c["terminal_type"] == "510" and c["terminal_model"] == 510
assert c["firmware_supported_versions"] == ["5.1.0", "5.2.0"], c
assert c["bootloader_supported_versions"] == ["1.3.0"]
assert [i["type"] for i in doc["images"]] == ["Pretreatment", "Bootloader", "Firmware"]
fw = doc["images"][2]
assert fw["name"] == "firmware.dfu" and fw["header"] == "structured"
assert fw["firmware_version"] == "005.002.014", fw
assert fw["loader_version"] == "001.003.000", fw
'
# Unknowns are nulls: a catalog without "Overview" and "PPU Header version".
python3 - <<'PY'
import json
c = json.load(open("catalog.json"))
del c["Overview"], c["PPU Header version"]
json.dump(c, open("bare.json", "w"))
PY
build_package bare.json BARE.ppu
capture "$ppu_tool" inspect --json BARE.ppu
expect "inspect --json without an overview" 0 out '"company"'
json_check out '
c = doc["catalog"]
assert c["company"] is None and c["subject"] is None and c["ppu_header_version"] is None, c
'

# Whatever bytes a package's texts hold, the JSON is UTF-8 with every control escaped:
# ESC, BEL, US and a line break (C0), DEL, U+009B CSI as UTF-8 (C1), a raw 0x9B and 0xFF,
# an overlong '/' and a surrogate (no UTF-8: one U+FFFD per byte).
python3 - <<'PY'
raw = open("catalog.json", "rb").read()
raw = raw.replace(b'"VELT GmbH"', b'"VELT\x1b[2J\\n\xc2\x9bGmbH\x9b\xff\xe2\x82\xac\xe0\x80\xaf\xed\xa0\x80"')
raw = raw.replace(b'"Firmware 5.2.14"', b'"Firmware\x07\x1f\x7f\xc3\xa9"')
open("hostile.json", "wb").write(raw)
PY
build_package hostile.json HOSTILE.ppu
capture "$ppu_tool" inspect --json HOSTILE.ppu
expect "inspect --json of hostile texts" 0 out '"company"'
json_check out '
c = doc["catalog"]
assert c["company"] == "VELT\x1b[2J\n\x9bGmbH\ufffd\ufffd\u20ac" + "\ufffd" * 6, repr(c["company"])
assert doc["images"][2]["subject"] == "Firmware\x07\x1f\x7f\u00e9", repr(doc["images"][2])
'
grep -qF '\u001b[2J\n\u009bGmbH\ufffd\ufffd' out || { echo "escapes not as written:"; cat out; fail=1; }

# The wizard's catalog rules: refused by build, flagged by inspect, with the same reason.
# NAME|CATALOG EDIT (python over `c`)|IMAGE HEADER|REASON|WIZARD TEXT
while IFS='|' read -r name edit header reason text; do
    python3 -c "import json; c = json.load(open('catalog.json')); $edit; json.dump(c, open('rule.json', 'w'))"
    # shellcheck disable=SC2086
    "$ppu_tool" image $header payload.bin firmware.dfu >/dev/null || { echo "$name: image failed"; fail=1; }
    rm -f RULE.ppu
    build_package rule.json RULE.ppu
    expect "build, $name" 1 err "ppu-tool build: " "$text" "Nothing was written."
    [ -e RULE.ppu ] && { echo "build, $name: wrote the package"; fail=1; }
    cp err build-err
    build_package rule.json RULE.ppu --unchecked
    expect "build --unchecked, $name" 0 out "signed"
    capture "$ppu_tool" inspect RULE.ppu
    expect "inspect, $name" 1 err "refused" "$text"
    # The same reason, word for word, as build gave.
    reason_text=$(sed -n 's/^ppu-tool build: \(.*\) Nothing was written\.$/\1/p' build-err)
    grep -qF -- "$reason_text" err || { echo "inspect, $name: not build's reason: $reason_text"; cat err; fail=1; }
    capture "$ppu_tool" inspect --json RULE.ppu
    expect "inspect --json, $name" 1 out '"refusal"'
    json_check out "
r = doc['refusal']
assert doc['opened'] is True and doc['wizard_accepts'] is False
assert r['reason'] == '$reason', r
assert r['message'] == '''$reason_text''', r
assert doc['catalog'] is not None and len(doc['images']) == 3
"
done <<'CASES'
legacy firmware header|pass|--header legacy --firmware 3.19 --loader 7.5|firmware_format|"Unexpected firmware format"
no terminal type|del c["Terminal information"]["Terminal type"]|--header structured --firmware 5.2.14 --loader 1.3.0|no_terminal_type|"Terminal type" in "Terminal information" is missing
terminal type without a number|c["Terminal information"]["Terminal type"] = "vita"|--header structured --firmware 5.2.14 --loader 1.3.0|no_terminal_type|names no model
firmware without a header|pass|--header none|catalog_version|"Bad catalog version"
CASES
"$ppu_tool" image --header structured --firmware 5.2.14 --loader 1.3.0 payload.bin firmware.dfu >/dev/null

# A package refused at opening: JSON with the reason, no catalog.
head -c 600 FW5.2.14.ppu > SHORT.ppu
capture "$ppu_tool" inspect --json SHORT.ppu
expect "inspect --json of a short file" 1 err "refused"
json_check out '
assert doc["opened"] is False and doc["catalog"] is None and doc["images"] is None
assert doc["refusal"]["reason"] == "bad_signature" or doc["refusal"]["reason"] == "too_short", doc
assert doc["refusal"]["code"] is None
'

# --help per command lists its options in CLI11's form; the manual page documents each.
for command in build inspect image; do
    capture "$ppu_tool" "$command" --help
    expect "ppu-tool $command --help" 0 out "usage: ppu-tool $command" "Options:" "-h,--help"
    for option in $(grep -oE -- '^ +(-h,)?--[a-z-]+' out | sed 's/.*--/--/' | sort -u); do
        [ "$option" = "--help" ] && continue
        grep -qF -- "$(printf '%s' "$option" | sed 's/-/\\-/g')" "$root/docs/man/ppu-tool.1" ||
            { echo "docs/man/ppu-tool.1 does not document $command $option"; fail=1; }
    done
done
capture "$ppu_tool" inspect --help
expect "inspect --help names --json" 0 out "--json"
# Usage errors are 2 and name the command.
capture "$ppu_tool" inspect
expect "inspect without a package" 2 err "ppu-tool inspect: name one package"
capture "$ppu_tool" inspect --bogus FW5.2.14.ppu
expect "inspect --bogus" 2 err "ppu-tool inspect: unknown option --bogus"
capture "$ppu_tool" build --catalog
expect "build --catalog without a value" 2 err "ppu-tool build: "
capture "$ppu_tool" image --header=structured --firmware=5.2.14 --loader=1.3.0 payload.bin
expect "image without an output" 2 err "expected PAYLOAD and OUTPUT"

exit $fail
