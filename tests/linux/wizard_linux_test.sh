#!/bin/sh
# The console wizard on PAVO_PLATFORM=linux upgrades the simulated VELT 510 vita on the
# mocked USB bus from start to end, the way a Linux PC meets the terminal: in application
# mode a USB serial device (ttyACM0, CT-API port 1) reached through the CT-API library; after
# the administrator PIN a DFU-mode USB device driven over libusb; after manifestation a
# serial device again, whose versions are read back through CT-API.
#   wizard_linux_test.sh WRAPPER PAVO-MOCK-USB VELT-510-VITA PPU-TOOL KEY-DIR SIM-CTAPI RELAY
# Exit 77 (skipped) when the build has no development keys to sign a package with.
set -eu
wrapper=$1 tool=$2 wizard=$3 ppu_tool=$4 keys=$5 sim_ctapi=$6 relay=$7
make_package=$(cd "$(dirname "$0")/../../scripts" && pwd)/make-demo-package.sh
if [ ! -e "$keys/dev-signing-key.pem" ] || [ ! -e "$keys/dev-content.key" ]; then
    echo "SKIP: this build embeds a chosen trust anchor, so it has no development key to sign with"
    exit 77
fi
work=$(mktemp -d)
# Tests run side by side on the same serial numbers: each keeps its locks to itself.
export PAVO_LOCK_DIR=$work/locks
trap 'rm -rf "$work"' EXIT
cd "$work"
serial=LNXWIZ0000000001

# A small image keeps the run short (libusb busy-loops on a mocked node while it is open).
"$make_package" --ppu-tool "$ppu_tool" --keys "$keys" \
    --size 6000 --text "VELT 510 vita firmware 3.19.0 for Linux" --company "VELT test" \
    "$PWD/fw.ppu"

# Firmware 2.3.0 and loader 1.0.0 in its CT-BCS manufacturer data; one wrong PIN first.
cat > scenario.json <<JSON
{"format": 1, "time_scale": 0.01, "terminals": [{
  "road": "com", "serial": "$serial", "com_port": 1, "product_id": "0x1302",
  "product": "ZEPHA VELT 510 vita V 2.3.0 V.1.0.0 RTM",
  "manufacturer_data": "FPZEPHAST 5101.00\u00d7                                002003000         00001001000000",
  "pin_replies": ["63 C2", "90 00"],
  "dfu_mode": {"road": "winusb", "flash_size": 4096, "dfu": {"attributes": "0x0B"}}}]}
JSON

fail=0
check() {  # check DESCRIPTION COMMAND...
    what=$1
    shift
    if ! "$@"; then
        echo "FAILED: $what"
        fail=1
    fi
}

# What the terminal holds before the upgrade: the backup must be exactly this.
"$wrapper" "$tool" scenario.json --save-flash "$serial=old-flash.bin" -- true > /dev/null 2>&1
check "the old flash was saved" test "$(wc -c < old-flash.bin)" -eq 4096

status=0
PAVO_CTAPI_LIBRARY=$sim_ctapi "$wrapper" "$tool" scenario.json --ct-relay "$relay" \
    --save-received "$serial=received.bin" --save-flash "$serial=new-flash.bin" -- \
    env PAVO_PLATFORM=linux PAVO_CONTENT_KEY_FILE="$keys/dev-content.key" \
    "$wizard" --headless --serial "$serial" --package fw.ppu --backup old.bak --yes \
    > transcript.txt 2>&1 || status=$?
cat transcript.txt

check "the wizard exits 0 (it exited $status)" test "$status" -eq 0
for line in "Serial number: $serial" "Firmware before: V 2.3.0 + Loader V 1.0.0" "> Wrong PIN!" \
    "Download: 100 %" \
    "> Die Aktualisierung der Geräte-Firmware wurde erfolgreich abgeschlossen!" \
    "Firmware after: V 3.19.0  + Loader V 1.0.0" "Upgrade of $serial finished and verified."; do
    check "the transcript says: $line" grep -qF -- "$line" transcript.txt
done
# Application mode, DFU mode, application mode again: two real re-enumerations.
check "the terminal ends in application mode after three appearances" \
    grep -qF "terminal $serial: on the bus, application mode, DFU state 0 status 0, 6512 bytes downloaded, 6512 bytes of flash, appeared 3 times" transcript.txt

# Only the payload travels; the 16-byte suffix stays on the host.
payload=$(( $(wc -c < firmware.dfu) - 16 ))
head -c "$payload" firmware.dfu > payload.bin
check "the terminal received exactly the image's payload" cmp payload.bin received.bin
check "the terminal's flash now holds the payload" cmp payload.bin new-flash.bin

# The backup: the old flash and a DFU suffix for the application product 0x1302 of vendor
# 0x2F3A, DFU 1.1, "UFD", length 16.
check "the backup is the old flash plus a 16-byte suffix" test "$(wc -c < old.bak)" -eq 4112
head -c 4096 old.bak > backup-payload.bin
check "the backup holds the terminal's old flash" cmp old-flash.bin backup-payload.bin
suffix=$(tail -c 16 old.bak | od -An -tx1 -v | tr -d ' \n')
check "the backup's suffix names 2F3A:1302, DFU 1.1 (suffix $suffix)" \
    test "$(printf '%s' "$suffix" | cut -c5-24)" = "02133a2f100155464410"
exit $fail
