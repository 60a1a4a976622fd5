#!/usr/bin/env bash
# Every file the console wizard reads from outside – the package, the chain file, the
# content key, the trust anchor, the simulator's scenario – named as a FIFO, a folder and
# /dev/null: each refused at once with a message that names it, never waited on (a FIFO
# without a writer holds a reading open for ever, past Ctrl-C). Each run has a time limit of
# its own, so that a regression fails here (exit 124) instead of hanging the suite. And the
# content key found in the user's folder, refused there when others may read it, and the
# places it is looked for named when there is none.
# Arguments: the build directory.
set -uo pipefail
build=$1
make_package=$(cd "$(dirname "$0")/../../scripts" && pwd)/make-demo-package.sh
. "$(dirname "${BASH_SOURCE[0]}")/console_test_paths.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/velt-odd-files-XXXXXX")
# Tests run side by side on the same serial numbers: each keeps its locks to itself.
export PAVO_LOCK_DIR=$work/locks
trap 'rm -rf "$work"' EXIT
mkdir "$work/packages" "$work/folder"
mkfifo "$work/fifo"
cd "$work/packages"
"$make_package" --ppu-tool "$ppu_tool" --keys "$keys" \
    --size 8192 --text "VELT 510 vita test firmware 3.19.0" --company "VELT test" \
    --subject "Firmware 3.19.0" "$work/packages/FW.ppu" >/dev/null || exit 1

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
export PAVO_CTAPI_LIBRARY=$ctapi
unset PAVO_TRUST_ANCHOR_FILE XDG_CONFIG_HOME
export HOME=$work/home
scenario=$work/scenario.json
key=$keys/dev-content.key
anchor_override=0
grep -q "kTrustAnchorOverrideAllowed = true" "$build/package/trust_anchor.cpp" && anchor_override=1

fail=0
# run WHAT EXPECTED-NAME [env...] -- wizard arguments: the wizard must end (not by the time
# limit), fail, and name EXPECTED-NAME as no (regular) file.
run() {
    local what=$1 name=$2
    shift 2
    local envs=()
    while [ "$1" != "--" ]; do envs+=("$1"); shift; done
    shift
    local out status
    out=$(timeout 20 env PAVO_SIM_SCENARIO="$scenario" PAVO_CONTENT_KEY_FILE="$key" \
        "${envs[@]}" "$wizard" "$@" 2>&1)
    status=$?
    if [ "$status" -eq 124 ]; then
        echo "$what: the wizard waited on $name until the time limit"
        fail=1
    elif [ "$status" -eq 0 ]; then
        printf '%s\n' "$out"
        echo "$what: the wizard took $name and exited 0"
        fail=1
    elif ! grep -qF "$name" <<<"$out" || ! grep -qE "regular file|is no file" <<<"$out"; then
        printf '%s\n' "$out"
        echo "$what: exit $status without a message naming $name as no regular file"
        fail=1
    fi
}

upgrade=(--headless --serial "$serial" --package "$work/packages/FW.ppu" --yes)
for odd in "$work/fifo" "$work/folder" /dev/null; do
    run "content key $odd" "$odd" PAVO_CONTENT_KEY_FILE="$odd" -- "${upgrade[@]}"
    if [ "$anchor_override" -eq 1 ]; then
        run "trust anchor $odd" "$odd" PAVO_TRUST_ANCHOR_FILE="$odd" -- "${upgrade[@]}"
    fi
    run "scenario $odd" "$odd" PAVO_SIM_SCENARIO="$odd" -- "${upgrade[@]}"
    run "package $odd" "$odd" -- --headless --serial "$serial" --package "$odd" --yes
    run "chain file $odd" "$odd" -- --headless --serial "$serial" --chain "$odd" --yes
done
# The chain file the window reads from the working directory, as a FIFO: the wizard must
# not wait on it (it goes on without a chain, so only the time limit is looked at here).
mkdir "$work/start"
mkfifo "$work/start/PavoUpgrade.ini"
(cd "$work/start" && timeout 20 env PAVO_SIM_SCENARIO="$scenario" PAVO_CONTENT_KEY_FILE="$key" \
    "$wizard" --headless --serial "$serial" --yes >/dev/null 2>&1)
if [ $? -eq 124 ]; then
    echo "a FIFO as PavoUpgrade.ini held the wizard until the time limit"
    fail=1
fi

# Without PAVO_CONTENT_KEY_FILE the key comes from the user's folder: none there, and the
# error output says where it was looked for; a key there that others may read is refused
# with the command that mends it; a private one opens the package.
config=$work/config
user_key=$config/velt-firmware-upgrade/content.key
keyless() {
    (cd "$work/packages" && timeout 20 env -u PAVO_CONTENT_KEY_FILE XDG_CONFIG_HOME="$config" \
        PAVO_SIM_SCENARIO="$scenario" "$wizard" "${upgrade[@]}" 2>&1)
}
if [ -e /etc/velt-firmware-upgrade/content.key ]; then
    echo "this PC has /etc/velt-firmware-upgrade/content.key: the key places are not tested"
else
    out=$(keyless)
    status=$?
    if [ "$status" -eq 0 ] || ! grep -qF "$user_key, then /etc/velt-firmware-upgrade/content.key" <<<"$out"; then
        printf '%s\n' "$out"
        echo "without a key (exit $status) the wizard does not say where the key is looked for"
        fail=1
    fi
    mkdir -p "$config/velt-firmware-upgrade"
    cp "$key" "$user_key"
    chmod 644 "$user_key"
    out=$(keyless)
    status=$?
    if [ "$status" -eq 0 ] || ! grep -qF "chmod 600 $user_key" <<<"$out"; then
        printf '%s\n' "$out"
        echo "a key others may read (exit $status) is not refused with chmod 600"
        fail=1
    fi
    chmod 600 "$user_key"
    out=$(keyless)
    status=$?
    if [ "$status" -ne 0 ]; then
        printf '%s\n' "$out"
        echo "with the key in the user's folder the upgrade exited with $status"
        fail=1
    fi
fi

# Regular files still open: the same upgrade runs to its end.
out=$(cd "$work/packages" && timeout 20 env PAVO_SIM_SCENARIO="$scenario" \
    PAVO_CONTENT_KEY_FILE="$key" "$wizard" "${upgrade[@]}" 2>&1)
status=$?
if [ "$status" -ne 0 ]; then
    printf '%s\n' "$out"
    echo "the upgrade with regular files exited with $status"
    fail=1
fi
exit "$fail"
