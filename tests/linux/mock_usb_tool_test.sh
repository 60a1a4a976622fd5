#!/bin/sh
# pavo-mock-usb as the README shows it: dfu-util uploads from the mocked terminal, and the
# file it writes must equal the flash the tool saves afterwards.
#   mock_usb_tool_test.sh UMOCKDEV-WRAPPER PAVO-MOCK-USB DFU-UTIL
set -eu
wrapper=$1 tool=$2 dfu_util=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/scenario.json" <<'JSON'
{"format": 1, "time_scale": 0.01, "terminals": [{"road": "winusb", "serial": "TOOL000000000001",
 "mode": "dfu", "product": "VELT 510 vita", "flash_size": 3100, "dfu": {"attributes": "0x07"}}]}
JSON
"$wrapper" "$tool" "$work/scenario.json" --save-flash "TOOL000000000001=$work/flash.bin" -- \
    "$dfu_util" -U "$work/upload.bin" > "$work/log.txt" 2>&1 || { cat "$work/log.txt"; exit 1; }
test "$(wc -c < "$work/flash.bin")" -eq 3100
cmp "$work/upload.bin" "$work/flash.bin"
# The command's failure is the tool's failure.
if "$wrapper" "$tool" "$work/scenario.json" -- "$dfu_util" -U "$work/upload.bin" > /dev/null 2>&1; then
    echo "dfu-util refused an existing file, but the tool reported success" >&2
    exit 1
fi
