#!/usr/bin/env bash
# The console wizard's exit code and last words are what the terminal holds after the run:
# a terminal on the maker's driver, whose versions are only in its product text, ends
# verified with its new firmware, or failed with the firmware it still runs (also when the
# run failed before the download); a package whose catalog does not list the terminal's
# loader and brings no bootloader is refused before anything is sent; a terminal listed
# after one with an empty product text is found; a chain for the VELT 510 vita keeps it in
# the list and runs to the verified end. Arguments: the build directory.
set -uo pipefail
build=$1
keys=$build/dev-keys
wizard=$build/wizard/app/velt-510-vita
ppu_tool=$build/tools/ppu-tool/ppu-tool
for needed in "$keys/dev-signing-key.pem" "$keys/dev-content.key" "$wizard" "$ppu_tool"; do
    if [ ! -e "$needed" ]; then
        echo "SKIP: $needed is missing (a build with PAVO_TRUST_ANCHOR has no development keys)"
        exit 77
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velt-verdict-XXXXXX")
# Tests run side by side on the same serial numbers: each keeps its locks to itself.
export PAVO_LOCK_DIR=$work/locks
trap 'rm -rf "$work"' EXIT
cd "$work"
serial=VV510V0000000001

# package NAME FIRMWARE LOADER [FROM]: a firmware-only package for terminals with firmware
# FROM (default 5.2.14) and the loader LOADER.
package() {
    head -c 8192 < <(yes "VELT 510 vita test firmware $2") > "$1.bin"
    "$ppu_tool" image --header structured --firmware "$2" --loader 1.3.0 --bcd-device 5.3 \
        --product 0x1302 "$1.bin" "$1.dfu" >/dev/null || exit 1
    cat > "$1.json" <<JSON
{
  "Catalog version": "2",
  "PPU Header version": "1",
  "DFU files have PPU header": true,
  "Overview": {"Company": "VELT test", "Subject": "Firmware $2"},
  "Terminal information": {
    "Terminal type": "510",
    "Bootloader supported versions": [{"Version": "$3"}],
    "Firmware supported versions": [{"Version": "${4:-5.2.14}"}]
  },
  "File list": [{"File name": "$1.dfu", "Subject": "Firmware $2", "Type": "Firmware"}]
}
JSON
    "$ppu_tool" build --catalog "$1.json" --sign-key "$keys/dev-signing-key.pem" \
        --content-key-file "$keys/dev-content.key" --output "$1.ppu" "$1.dfu" >/dev/null || exit 1
}
package new 5.3.0 1.3.0
package same 5.2.14 1.3.0
package newloader 5.3.0 1.4.0
package next 5.4.0 1.3.0 5.3.0

# scenario EXTRA [BEFORE]: one terminal on the maker's driver, firmware 5.2.14, loader 1.3.0,
# with more members EXTRA, listed after the terminals BEFORE.
scenario() {
    cat > scenario.json <<JSON
{"format": 1, "time_scale": 0.01, "terminals": [${2:-}
  {"road": "driver", "serial": "$serial", "product": "ZEPHA VELT 510 vita V 5.2.14 V.1.3.0 RTM",
   "flash_size": 4096$1}]}
JSON
}
export PAVO_PLATFORM=sim
export PAVO_SIM_SCENARIO=$work/scenario.json
export PAVO_CONTENT_KEY_FILE=$keys/dev-content.key
unset PAVO_TRUST_ANCHOR_FILE

fail=0
# run NAME EXTRA STATUS TEXT...: the run's exit status and the texts its output must hold.
# BEFORE (a variable) puts other terminals before this one.
run() {
    local name=$1 extra=$2 expected=$3
    shift 3
    scenario "$extra" "${before:-}"
    local out status
    local what=(--package "$name.ppu")
    [ -n "${chain:-}" ] && what=(--chain "$chain")
    out=$("$wizard" --headless --serial "$serial" "${what[@]}" --yes 2>&1)
    status=$?
    local bad=0
    [ "$status" -eq "$expected" ] || { echo "$name$extra: exit $status, not $expected"; bad=1; }
    for text in "$@"; do
        # A text of several lines must appear as those lines, one after the other.
        [[ $out == *"$text"* ]] || { echo "$name$extra: missing: $text"; bad=1; }
    done
    for marker in "ff.ff" "9999" "255.255"; do
        if grep -qF -- "$marker" <<<"$out"; then
            echo "$name$extra: shows a no-version marker as a version: $marker"
            bad=1
        fi
    done
    if [ "$bad" -ne 0 ]; then
        printf '%s\n' "$out"
        fail=1
    fi
}

run new "" 0 $'erfolgreich abgeschlossen!\n   Firmware Version: V 5.3.0' "finished and verified"
run same "" 0 $'erfolgreich abgeschlossen!\n   Firmware Version: V 5.2.14' "finished and verified"
run new ', "reports_image_versions": false' 1 \
    $'ist fehlgeschlagen!\n   Firmware Version: V 5.2.14' "Upgrade not completed"
# A package that does not fit the terminal is refused (exit 4).
run newloader "" 4 "Your device's current version cannot be upgraded with this PPU package" \
    "Upgrade not completed"
# The user cancels the PIN entry: the run failed, and the firmware the terminal still runs
# is named.
run new ', "pin_replies": ["64 01"]' 1 $'ist fehlgeschlagen!\n   Firmware Version: V 5.2.14' \
    "Upgrade not completed"
# The same failure for a script: the console prints the message's lines one by one, the JSON
# result keeps them in one line with the line break escaped inside its string.
scenario ', "pin_replies": ["64 01"]' ""
json=$("$wizard" --headless --serial "$serial" --package new.ppu --yes --json 2>/dev/null)
json_status=$?
if [ "$json_status" -ne 1 ] || [ "$(printf '%s\n' "$json" | wc -l)" -ne 1 ] ||
    ! grep -qF '"exit_code": 1' <<<"$json" ||
    ! grep -qF 'ist fehlgeschlagen!\n' <<<"$json"; then
    echo "--json: exit $json_status (want 1), or the message's line break not escaped in one line:"
    printf '%s\n' "$json"
    fail=1
fi
# A terminal listed with an empty product text hides no terminal listed after it.
before='{"road": "driver", "serial": "EMPTY00000000001", "product": ""},' \
    run new "" 0 $'erfolgreich abgeschlossen!\n   Firmware Version: V 5.3.0' "finished and verified"
# A chain of two packages for the VELT 510 vita (product 0x13xx): the terminal stays in
# the list, and the second part starts from the firmware the first one wrote.
printf 'new.next' > PavoUpgrade.ini
chain=PavoUpgrade.ini run new "" 0 "Part: (2/2)" \
    $'erfolgreich abgeschlossen!\n   Firmware Version: V 5.4.0' "finished and verified"
rm PavoUpgrade.ini
exit $fail
