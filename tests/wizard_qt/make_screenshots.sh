#!/usr/bin/env bash
# Makes the screenshots in docs/screenshots/: the wizard's window on the offscreen platform,
# walked through a complete upgrade of one simulated VELT 510 vita, in English and German.
#
#   tests/wizard_qt/make_screenshots.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/; it must be configured so that it makes its development keys.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=$root/docs/screenshots

cmake --build "$build" -j2 --target wizard_qt_screenshots ppu-tool pavo_sim pavo_sim_ctapi
keys=$build/dev-keys
shots=$build/tests/wizard_qt/wizard_qt_screenshots
ppu_tool=$build/tools/ppu-tool/ppu-tool
ctapi=$build/simulator/ct/libctvelt32.so
for needed in "$keys/dev-signing-key.pem" "$keys/dev-content.key" "$shots" "$ppu_tool" "$ctapi"; do
    if [ ! -e "$needed" ]; then
        echo "error: $needed is missing; configure the build without PAVO_TRUST_ANCHOR so that" >&2
        echo "it makes its development keys, then run this again." >&2
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velt-shots-XXXXXX")
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
cd "$work"

serial=VV510D0000004711
package=VELT510_FW5.3.ppu
"$root/scripts/make-demo-package.sh" --ppu-tool "$ppu_tool" --keys "$keys" --firmware 5.3.0 \
    --loader 1.3.0 --from 5.2.14 --text "VELT 510 vita firmware 5.3.0" --company VELT "$package"

cat > scenario.json <<JSON
{
  "format": 1,
  "time_scale": 0.05,
  "terminals": [
    {"road": "com", "serial": "$serial", "product": "ZEPHA VELT 510 vita V 5.2.14 V.1.3.0 RTM",
     "product_id": "0x1302", "bcd_device": "0x0203", "com_port": 3,
     "manufacturer_data": "FPZEPHAST 5101.00\u00d7                                005002014         00001001003000",
     "pin_replies": ["69 41", "63 C2", "90 00"],
     "dfu_mode": {"road": "driver", "flash_size": 65536}}
  ]
}
JSON

mkdir -p "$out"
export QT_QPA_PLATFORM=offscreen
export PAVO_PLATFORM=sim
export PAVO_SIM_SCENARIO=$work/scenario.json
export PAVO_CTAPI_LIBRARY=$ctapi
export PAVO_CONTENT_KEY_FILE=$keys/dev-content.key
export XDG_RUNTIME_DIR=$work
unset PAVO_TRUST_ANCHOR_FILE
for language in en:en_US.UTF-8 de:de_DE.UTF-8; do
    rm -f backup.bak
    LC_ALL=${language#*:} LANG=${language#*:} "$shots" "$out" "${language%%:*}" "$serial" "$package"
done
