#!/usr/bin/env bash
# Nothing from outside ends a run while the terminal is being written: a hang-up (the SSH
# session or terminal window closed), output into a pipe whose reader has gone (`| head`),
# closed stdout and stderr, and a full disk under stdout all leave the console wizard to
# finish the download, and its exit status is the run's true verdict. Each case runs on a
# terminal slow enough (real time) to be hit in the middle of the download and is checked
# by what the simulated terminal's flash holds. Arguments: the build directory.
set -uo pipefail
build=$1
. "$(dirname "${BASH_SOURCE[0]}")/console_test_paths.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/velt-hangup-XXXXXX")
# Tests run side by side on the same serial numbers: each keeps its locks to itself.
export PAVO_LOCK_DIR=$work/locks
trap 'rm -rf "$work"' EXIT
cd "$work"
serial=VV510H0000000001

head -c 8192 < <(yes "VELT 510 vita test firmware 5.3.0") > fw.bin
"$ppu_tool" image --header structured --firmware 5.3.0 --loader 1.3.0 --bcd-device 5.3 \
    --product 0x1302 fw.bin fw.dfu >/dev/null || exit 1
head -c $(($(wc -c < fw.dfu) - 16)) fw.dfu > fw.image
cat > fw.json <<'JSON'
{
  "Catalog version": "2",
  "PPU Header version": "1",
  "DFU files have PPU header": true,
  "Overview": {"Company": "VELT test", "Subject": "Firmware 5.3.0"},
  "Terminal information": {
    "Terminal type": "510",
    "Bootloader supported versions": [{"Version": "1.3.0"}],
    "Firmware supported versions": [{"Version": "5.2.14"}]
  },
  "File list": [{"File name": "fw.dfu", "Subject": "Firmware 5.3.0", "Type": "Firmware"}]
}
JSON
"$ppu_tool" build --catalog fw.json --sign-key "$keys/dev-signing-key.pem" \
    --content-key-file "$keys/dev-content.key" --output fw.ppu fw.dfu >/dev/null || exit 1

# 16 blocks of 512 bytes with a 300 ms busy poll each: about five seconds of download.
cat > slow.json <<JSON
{"format": 1, "time_scale": 1, "terminals": [
  {"road": "driver", "serial": "$serial", "product": "ZEPHA VELT 510 vita V 5.2.14 V.1.3.0 RTM",
   "flash_size": 16384, "dfu": {"transfer_size": 512, "busy_poll_ms": 300}}]}
JSON
export PAVO_PLATFORM=sim
export PAVO_SIM_SCENARIO=$work/slow.json
export PAVO_CONTENT_KEY_FILE=$keys/dev-content.key
unset PAVO_TRUST_ANCHOR_FILE

fail=0
# verdict NAME STATUS: the run ended verified and the terminal holds the whole image.
verdict() {
    if [ "$2" -ne 0 ] || ! cmp -s record/terminal-0.flash fw.image; then
        echo "FAIL $1: exit $2 (want 0), or the terminal does not hold the image"
        cat log 2>/dev/null
        fail=1
    else
        echo "ok   $1"
    fi
}
fresh() {
    rm -rf record log
    mkdir record
    export PAVO_SIM_RECORD=$work/record
}
# until_downloading FILE PID: waits until FILE shows the download running (60 s at most).
until_downloading() {
    for _ in $(seq 600); do
        grep -q "Download: [1-9]" "$1" 2>/dev/null && return 0
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
run=(--headless --serial "$serial" --package fw.ppu --yes)

# The terminal window closes: SIGHUP in the middle of the download.
fresh
"$wizard" "${run[@]}" >log 2>&1 &
pid=$!
until_downloading log "$pid" && kill -HUP "$pid" || echo "FAIL hang-up: the download did not start"
wait "$pid"
verdict "SIGHUP during the download" $?
grep -q "finished and verified" log || { echo "FAIL hang-up: no verdict"; fail=1; }

fresh
"$wizard" "${run[@]}" --json >log 2>&1 &
pid=$!
until_downloading log "$pid" && kill -PIPE "$pid" || echo "FAIL SIGPIPE: the download did not start"
wait "$pid"
verdict "SIGPIPE during the download" $?

# Closed and full output: nothing can be said, the run still ends with its true status.
# (These need no slow terminal: the output is lost from the start.)
sed -e 's/"time_scale": 1/"time_scale": 0.01/' slow.json > fast.json
export PAVO_SIM_SCENARIO=$work/fast.json
fresh
"$wizard" "${run[@]}" --json >&- 2>&-
verdict "stdout and stderr closed" $?
fresh
"$wizard" "${run[@]}" >/dev/full 2>/dev/full
verdict "stdout and stderr on a full device" $?
# The reader of the output goes away at the first byte; the wizard writes on into the
# broken pipe until the run's end.
fresh
( "$wizard" "${run[@]}" 2>log; echo $? >status ) | head -c 1 >/dev/null
verdict "stdout into a pipe whose reader ended" "$(cat status)"

exit $fail
