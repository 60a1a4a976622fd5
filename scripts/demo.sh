#!/usr/bin/env bash
# A complete firmware upgrade of a simulated VELT 510 vita terminal, from a fresh machine:
# installs what is missing, builds, makes a demo package signed with the build's
# development key, and runs the wizard through the whole upgrade with a backup - the PIN
# prompts (display not ready, a wrong PIN, then accepted), the backup, the download, the
# manifestation, the read-back and the success message - and then checks what the
# simulated terminal really holds: its recorded flash must be the package's image.
#
#   scripts/demo.sh          on the console (no display needed)
#   scripts/demo.sh --gui    the same run in the wizard's window
#
# PAVO_DEMO_BUILD chooses the build directory (default: build/, the default preset's);
# PAVO_DEMO_NO_BUILD=1 uses it as it is (the transcript test does).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
gui=0
case "${1:-}" in
    "") ;;
    --gui) gui=1 ;;
    *) echo "usage: scripts/demo.sh [--gui]" >&2; exit 2 ;;
esac

build=${PAVO_DEMO_BUILD:-$root/build}
if [ "${PAVO_DEMO_NO_BUILD:-0}" != 1 ]; then
    "$here/install-deps.sh"
    echo "== Building in $build"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j2 --target velt-510-vita ppu-tool pavo_sim pavo_sim_ctapi
fi

keys=$build/dev-keys
wizard=$build/wizard/app/velt-510-vita
ppu_tool=$build/tools/ppu-tool/ppu-tool
ctapi=$build/simulator/ct/libctvelt32.so
for needed in "$keys/dev-signing-key.pem" "$keys/dev-content.key" "$wizard" "$ppu_tool" "$ctapi"; do
    if [ ! -e "$needed" ]; then
        echo "error: $needed is missing after the build. Configure without PAVO_TRUST_ANCHOR" >&2
        echo "so that the build makes its development keys, then run the demo again." >&2
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velt-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

serial=VV510D0000004711
package=VELT510_FW3.19.ppu

echo "== Making the demo package $package (firmware 3.19.0, signed with the development key)"
# A recognisable payload: 64 KiB of a repeating text, so the backup and the download differ.
"$here/make-demo-package.sh" --ppu-tool "$ppu_tool" --keys "$keys" "$package"

echo "== Simulated PC: one VELT 510 vita (serial $serial, firmware 2.3.0) on COM3"
# A terminal on a COM port, reached through the CT-API library: its CT-BCS manufacturer data
# says firmware 2.3.0 and loader 1.0.0. It first finds its display not ready, then gets a
# wrong PIN, then the right one; it then restarts on USB in DFU mode for the download.
# time_scale 0.25 runs the terminal's own delays at four times real speed: a few seconds.
cat > scenario.json <<JSON
{
  "format": 1,
  "time_scale": 0.25,
  "terminals": [
    {
      "road": "com",
      "serial": "$serial",
      "product": "ZEPHA VELT 510 vita V 2.3.0 V.1.0.0 RTM",
      "product_id": "0x1302",
      "bcd_device": "0x0203",
      "com_port": 3,
      "manufacturer_data": "FPZEPHAST 5101.00\u00d7                                002003000         00001001000000",
      "pin_replies": ["69 41", "63 C2", "90 00"],
      "dfu_mode": {"road": "driver", "flash_size": 65536}
    }
  ]
}
JSON

export PAVO_PLATFORM=sim
export PAVO_SIM_SCENARIO=$work/scenario.json
export PAVO_CTAPI_LIBRARY=$ctapi
export PAVO_CONTENT_KEY_FILE=$keys/dev-content.key
unset PAVO_TRUST_ANCHOR_FILE  # the development trust anchor is built into this build

if [ "$gui" -eq 1 ]; then
    echo "== Starting the wizard's window: select $serial, choose $package, tick the backup"
    "$wizard"
    exit $?
fi

echo "== Running the wizard on the console"
echo
status=0
mkdir record
PAVO_SIM_RECORD=$work/record "$wizard" --headless --serial "$serial" --package "$package" \
    --backup backup.bak --yes || status=$?
echo
# The simulator wrote each terminal's flash at exit: after a verified run it is the image
# the package carries, the DFU file without its 16-byte suffix (the suffix is never sent).
head -c $(($(wc -c < firmware.dfu) - 16)) firmware.dfu > image.bin
if [ "$status" -eq 0 ] && ! cmp -s record/terminal-0.flash image.bin; then
    echo "== Demo failed: the wizard said verified, but the terminal's flash is not the package's image." >&2
    status=1
elif [ "$status" -eq 0 ]; then
    echo "== The terminal's flash is the package's image ($(wc -c < record/terminal-0.flash) bytes)."
fi
if [ "$status" -eq 0 ]; then
    echo "== Demo finished: the terminal runs firmware 3.19; backup of the old firmware: $(wc -c < backup.bak) bytes"
else
    echo "== Demo failed (exit $status); the lines above say where the upgrade stopped." >&2
fi
exit "$status"
