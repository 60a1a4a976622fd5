#!/usr/bin/env bash
# The console wizard takes relative paths from the folder it was started in: a relative
# --backup is written there (not beside the package, where choosing the package moves the
# working directory), an existing backup file there is noticed, and the backup page names
# the backup's full path. Arguments: the build directory.
set -uo pipefail
build=$1
make_package=$(cd "$(dirname "$0")/../../scripts" && pwd)/make-demo-package.sh
. "$(dirname "${BASH_SOURCE[0]}")/console_test_paths.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/velt-paths-XXXXXX")
# Tests run side by side on the same serial numbers: each keeps its locks to itself.
export PAVO_LOCK_DIR=$work/locks
trap 'rm -rf "$work"' EXIT
mkdir "$work/packages" "$work/start"
cd "$work/packages"
"$make_package" --ppu-tool "$ppu_tool" --keys "$keys" \
    --size 8192 --text "VELT 510 vita test firmware 3.19.0" --company "VELT test" \
    --subject "Firmware 3.19.0" "$work/packages/FW.ppu" || exit 1

serial=VV510P0000000001
cat > "$work/scenario.json" <<JSON
{
  "format": 1,
  "time_scale": 0.01,
  "terminals": [
    {
      "road": "com",
      "serial": "$serial",
      "product": "ZEPHA VELT 510 vita V 2.3.0 V.1.0.0 RTM",
      "product_id": "0x1302",
      "com_port": 3,
      "manufacturer_data": "FPZEPHAST 5101.00\u00d7                                002003000         00001001000000",
      "dfu_mode": {"road": "driver", "flash_size": 4096}
    }
  ]
}
JSON
export PAVO_PLATFORM=sim
export PAVO_SIM_SCENARIO=$work/scenario.json
export PAVO_CTAPI_LIBRARY=$ctapi
export PAVO_CONTENT_KEY_FILE=$keys/dev-content.key
unset PAVO_TRUST_ANCHOR_FILE

fail=0
cd "$work/start"

# A relative backup: written in the start folder, its full path on the backup page.
out=$("$wizard" --headless --serial "$serial" --package ../packages/FW.ppu --backup old.bak --yes 2>&1)
status=$?
if [ "$status" -ne 0 ]; then
    printf '%s\n' "$out"
    echo "the upgrade with a relative backup exited with $status"
    fail=1
fi
if [ ! -s "$work/start/old.bak" ]; then
    echo "the backup is not in the folder the wizard was started in"
    fail=1
fi
if [ -e "$work/packages/old.bak" ]; then
    echo "the backup was written beside the package"
    fail=1
fi
if ! grep -qF "Backup file: $work/start/old.bak" <<<"$out"; then
    printf '%s\n' "$out"
    echo "the backup page does not name the backup's full path"
    fail=1
fi

# An existing backup file in the start folder is noticed: nothing is overwritten or sent.
printf 'keep me' > "$work/start/kept.bak"
out=$("$wizard" --headless --serial "$serial" --package ../packages/FW.ppu --backup kept.bak --yes 2>&1)
status=$?
if [ "$status" -ne 5 ]; then
    printf '%s\n' "$out"
    echo "the upgrade onto an existing backup file exited with $status, not 5"
    fail=1
fi
if [ "$(cat "$work/start/kept.bak")" != "keep me" ] || [ -e "$work/packages/kept.bak" ]; then
    echo "the existing backup file was not noticed"
    fail=1
fi
if ! grep -qF "The backup file $work/start/kept.bak already exists" <<<"$out" ||
   ! grep -q "Upgrade not completed" <<<"$out" || grep -q "finished and verified" <<<"$out"; then
    printf '%s\n' "$out"
    echo "the refused upgrade does not say that it was not completed"
    fail=1
fi
exit $fail
