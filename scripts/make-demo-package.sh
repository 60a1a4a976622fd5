#!/usr/bin/env bash
# Makes a signed, encrypted demo package for a VELT 510 vita with one structured firmware
# image, with ppu-tool and the build's development keys: the package the demo, the
# screenshots, the wizard's console and Linux tests, the install test and the wizard
# benchmark download.
#
#   make-demo-package.sh --ppu-tool PATH --keys DIR [options] OUTPUT.ppu
#
#   --ppu-tool PATH   the ppu-tool to use
#   --keys DIR        holds dev-signing-key.pem and dev-content.key
#   --firmware X.Y.Z  the image's firmware version (default 3.19.0)
#   --loader X.Y.Z    the loader the image needs (default 1.0.0)
#   --from X.Y.Z      the firmware version the package upgrades (default 2.3.0)
#   --size BYTES      the image's size before its DFU suffix (default 65536)
#   --text TEXT       the payload, repeated to fill the image (default: a line naming the
#                     firmware version)
#   --company TEXT    the catalog's "Company" (default "VELT demo")
#   --subject TEXT    the catalog's overview "Subject" (default "Firmware X.Y.Z for the
#                     VELT 510 vita")
#
# Beside OUTPUT it leaves firmware.dfu (the image as the terminal receives it) and
# catalog.json. The package opens only under OUTPUT's file name.
set -euo pipefail

usage() {
    sed -n '7,7p' "$0" | sed 's/^#   /usage: /' >&2
    exit 2
}

ppu_tool="" keys="" firmware=3.19.0 loader=1.0.0 from=2.3.0 size=65536 text="" company="VELT demo"
subject=""
while [ $# -gt 1 ]; do
    case "$1" in
        --ppu-tool) ppu_tool=$2 ;;
        --keys) keys=$2 ;;
        --firmware) firmware=$2 ;;
        --loader) loader=$2 ;;
        --from) from=$2 ;;
        --size) size=$2 ;;
        --text) text=$2 ;;
        --company) company=$2 ;;
        --subject) subject=$2 ;;
        *) usage ;;
    esac
    shift 2
done
[ $# -eq 1 ] && [ -n "$ppu_tool" ] && [ -n "$keys" ] || usage
output=$1
for needed in "$ppu_tool" "$keys/dev-signing-key.pem" "$keys/dev-content.key"; do
    if [ ! -e "$needed" ]; then
        echo "error: $needed is missing. Build ppu-tool, and configure the build without" >&2
        echo "PAVO_TRUST_ANCHOR so that it makes its development keys." >&2
        exit 1
    fi
done
version='^[0-9]+\.[0-9]+\.[0-9]+$'
if ! [[ $firmware =~ $version && $loader =~ $version && $from =~ $version && $size =~ ^[0-9]+$ ]]
then
    echo "error: --firmware, --loader and --from take X.Y.Z, --size a number of bytes" >&2
    exit 2
fi
# The texts go into the catalog as they are.
for value in "$company" "$subject"; do
    case "$value" in *[\"\\]*)
        echo "error: --company and --subject may not hold a quote or a backslash" >&2
        exit 2 ;;
    esac
done
major=${firmware%%.*}
rest=${firmware#*.}
minor=${rest%%.*}
text=${text:-VELT 510 vita demo firmware $firmware}
subject=${subject:-Firmware $firmware for the VELT 510 vita}

folder=$(dirname "$output")
work=$(mktemp -d "${TMPDIR:-/tmp}/velt-package-XXXXXX")
trap 'rm -rf "$work"' EXIT

head -c "$size" < <(yes "$text") > "$work/firmware.bin"
"$ppu_tool" image --header structured --firmware "$firmware" --loader "$loader" \
    --bcd-device "$major.$minor" --product 0x1302 "$work/firmware.bin" "$folder/firmware.dfu" \
    >/dev/null
cat > "$folder/catalog.json" <<JSON
{
  "Catalog version": "2",
  "PPU Header version": "1",
  "DFU files have PPU header": true,
  "Overview": {"Company": "$company", "Subject": "$subject"},
  "Terminal information": {
    "Terminal type": "510",
    "Bootloader supported versions": [{"Version": "$loader"}],
    "Firmware supported versions": [{"Version": "$from"}]
  },
  "File list": [{"File name": "firmware.dfu", "Subject": "Firmware $firmware", "Type": "Firmware"}]
}
JSON
"$ppu_tool" build --catalog "$folder/catalog.json" --sign-key "$keys/dev-signing-key.pem" \
    --content-key-file "$keys/dev-content.key" --output "$output" "$folder/firmware.dfu" \
    >/dev/null
