#!/usr/bin/env bash
# A whole upgrade of a LAN terminal (a VELT 520 LAN on a USB network link, reached through the
# CT-API library) through the console wizard, judged by what the simulated terminal's flash
# holds afterwards. The terminal list shows the network adapter's text for it, which names no
# versions: the wizard knows its versions only from the version query, which reads them from
# the terminal's manufacturer data as three-part versions. Those are its versions – 5.2.14 is
# no BCD word, and 2.3.0 must never pass for 3.0. Packages for another terminal type, or for
# another version, are refused with exit 4 and nothing reaches the terminal. Arguments: the
# build directory.
set -uo pipefail
build=$1
. "$(dirname "${BASH_SOURCE[0]}")/console_test_paths.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/velt-lan-XXXXXX")
# Tests run side by side on the same serial numbers: each keeps its locks to itself.
export PAVO_LOCK_DIR=$work/locks
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

serial=90A1B2C3D4E5F607  # a LAN terminal's serial: 16 hexadecimal digits of its device path

# package NAME TYPE PRODUCT FROM: a package for terminal type TYPE whose image (firmware 5.3.0,
# loader 1.3.0) names the product PRODUCT, for terminals with firmware FROM. NAME.image is
# what a terminal's flash holds after a download of it.
package() {
    head -c 12288 < <(yes "VELT $2 LAN test firmware 5.3.0 for $4") >"$1.bin"
    "$ppu_tool" image --header structured --firmware 5.3.0 --loader 1.3.0 --bcd-device 5.3 \
        --product "$3" "$1.bin" "$1.dfu" >/dev/null || exit 1
    head -c $(($(wc -c <"$1.dfu") - 16)) "$1.dfu" >"$1.image"
    cat >"$1.json" <<JSON
{
  "Catalog version": "2",
  "PPU Header version": "1",
  "DFU files have PPU header": true,
  "Overview": {"Company": "VELT test", "Subject": "Firmware 5.3.0 for the VELT $2"},
  "Terminal information": {
    "Terminal type": "$2",
    "Bootloader supported versions": [{"Version": "1.3.0"}],
    "Firmware supported versions": [{"Version": "$4"}]
  },
  "File list": [{"File name": "$1.dfu", "Subject": "Firmware 5.3.0", "Type": "Firmware"}]
}
JSON
    "$ppu_tool" build --catalog "$1.json" --sign-key "$keys/dev-signing-key.pem" \
        --content-key-file "$keys/dev-content.key" --output "$1.ppu" "$1.dfu" >/dev/null || exit 1
}
package FW5.3_VELT_520_LAN 520 0x1312 5.2.14
package FW5.3_VELT_510 510 0x1302 5.2.14
# For terminals that run 3.0: the BCD reading of 2.3.0's low 16 bits (0x0300).
package FW5.3_VELT_520_from_3.0 520 0x1312 3.0
package FW5.3_VELT_520_from_2.3.0 520 0x1312 2.3.0

# scenario FIRMWARE: the VELT 520 LAN with this firmware (nine digits, as its manufacturer
# data carries it at offset 50) and loader 1.3.0, on a static link (the PC 10.0.0.254, the
# terminal 10.0.0.255); in DFU mode it is a WinUSB device.
scenario() {
    cat >scenario.json <<JSON
{"format": 1, "time_scale": 0.01, "terminals": [
  {"road": "lan", "serial": "$serial", "product": "VELT 520 LAN", "product_id": "0x1312",
   "bcd_device": "0x0203", "adapter_instance": "0012", "enable_dhcp": false,
   "ip_address": "10.0.0.254", "pin_replies": ["90 00"],
   "manufacturer_data": "FPZEPHAST 5201.00\u00d7                                $1         00001001003000",
   "dfu_mode": {"road": "winusb", "flash_size": 16384}}]}
JSON
}
export PAVO_PLATFORM=sim
export PAVO_SIM_SCENARIO=$work/scenario.json
export PAVO_CTAPI_LIBRARY=$ctapi
export PAVO_CONTENT_KEY_FILE=$keys/dev-content.key
export LC_ALL=C.UTF-8
unset PAVO_TRUST_ANCHOR_FILE PAVO_TRACE PAVO_SIM_LIBRARY

fail=0
bad() {
    echo "FAIL $1"
    cat "$work/out" "$work/err"
    cat "$work/record/summary.json" 2>/dev/null
    fail=1
}
# wizard ARGS...: one run of the console wizard, the terminal's record in record/, stdout in
# out, stderr in err, the exit status in $status.
wizard() {
    rm -rf record
    mkdir record
    PAVO_SIM_RECORD=$work/record "$wizard" "$@" >"$work/out" 2>"$work/err"
    status=$?
}

# ---- the upgrade -----------------------------------------------------------------------------
scenario 005002014
# Its flash before any download, to tell a refusal's untouched terminal by.
wizard --list
[ "$status" -eq 0 ] || bad "--list: exit $status"
cp record/terminal-0.flash flash.before
# Listed under its device path's serial (lower case), with the versions of its manufacturer
# data, as a LAN terminal.
grep -qE "^90a1b2c3d4e5f607 +5\.2\.14 +1\.3\.0 +LAN +VELT USB LAN Adapter$" out ||
    bad "--list: the LAN terminal is not listed with 5.2.14 and 1.3.0"

wizard --headless --serial "$serial" --package FW5.3_VELT_520_LAN.ppu --yes
[ "$status" -eq 0 ] || bad "upgrade: exit $status, not 0"
grep -qF "Upgrade of $serial finished and verified." out || bad "upgrade: not verified"
grep -qF "Firmware before: V 5.2.14 + Loader V 1.3.0" out ||
    bad "upgrade: the terminal's version before is not 5.2.14 with loader 1.3.0"
grep -qF "Firmware after: V 5.3.0" out || bad "upgrade: the version read back is not 5.3.0"
cmp -s record/terminal-0.flash FW5.3_VELT_520_LAN.image ||
    bad "upgrade: the terminal's flash is not the package's image"
grep -qF '"road": "lan", "mode": "application"' record/summary.json ||
    bad "upgrade: the LAN terminal is not back in application mode"
# It now tells the new firmware in its manufacturer data, which the verdict read back.
grep -qF '005003000         00001001003000' record/summary.json ||
    bad "upgrade: the terminal does not tell firmware 5.3.0"

# The same run's JSON result (every run starts from the scenario's terminal).
wizard --headless --json --serial "$serial" --package FW5.3_VELT_520_LAN.ppu --yes
[ "$status" -eq 0 ] && grep -qF '"verified": true' out || bad "--json upgrade: exit $status"
cmp -s record/terminal-0.flash FW5.3_VELT_520_LAN.image ||
    bad "--json upgrade: the terminal's flash is not the package's image"

# ---- refusals: nothing reaches the terminal ---------------------------------------------------
untouched() {
    [ ! -s record/terminal-0.received ] || bad "$1: the terminal received bytes"
    cmp -s record/terminal-0.flash flash.before || bad "$1: the terminal's flash changed"
    grep -qF '"mode": "application"' record/summary.json || bad "$1: the terminal left application mode"
}
# A package for the VELT 510.
wizard --headless --serial "$serial" --package FW5.3_VELT_510.ppu --yes
[ "$status" -eq 4 ] || bad "510 package: exit $status, not 4"
grep -qF "Product ID does not match!" out || bad "510 package: not refused as another product"
untouched "510 package"

# A terminal with 2.3.0 takes a package for 2.3.0, never one for 3.0.
scenario 002003000
wizard --headless --serial "$serial" --package FW5.3_VELT_520_from_3.0.ppu --yes
[ "$status" -eq 4 ] || bad "package for 3.0 on 2.3.0: exit $status, not 4"
grep -qF "Your device's current version cannot be upgraded with this PPU package." out ||
    bad "package for 3.0 on 2.3.0: not refused for its version"
grep -qF "Firmware before: V 2.3.0 + Loader V 1.3.0" out ||
    bad "package for 3.0 on 2.3.0: the terminal's version is not 2.3.0"
untouched "package for 3.0 on 2.3.0"
wizard --headless --serial "$serial" --package FW5.3_VELT_520_from_2.3.0.ppu --yes
[ "$status" -eq 0 ] && grep -qF "finished and verified" out || bad "package for 2.3.0: exit $status"
cmp -s record/terminal-0.flash FW5.3_VELT_520_from_2.3.0.image ||
    bad "package for 2.3.0: the terminal's flash is not the package's image"

exit $fail
