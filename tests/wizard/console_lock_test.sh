#!/usr/bin/env bash
# One upgrade per terminal: a second console run of a terminal that is being upgraded ends
# at once with exit 6, naming the process that holds the terminal, and the first run goes on
# to a verified end; a lock whose holder was killed never blocks; two different terminals
# are upgraded side by side. The first run is slow (a real-time simulated terminal) so that
# the second one meets it in the middle of its download. Arguments: the build directory.
set -uo pipefail
build=$1
. "$(dirname "${BASH_SOURCE[0]}")/console_test_paths.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/velt-lock-XXXXXX")
export PAVO_LOCK_DIR=$work/locks
trap 'rm -rf "$work"' EXIT
cd "$work"
serial=VV510L0000000001
other=VV510L0000000002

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
   "flash_size": 16384, "dfu": {"transfer_size": 512, "busy_poll_ms": 300}},
  {"road": "driver", "serial": "$other", "product": "ZEPHA VELT 510 vita V 5.2.14 V.1.3.0 RTM",
   "flash_size": 16384, "dfu": {"transfer_size": 512, "busy_poll_ms": 300}}]}
JSON
export PAVO_PLATFORM=sim
export PAVO_SIM_SCENARIO=$work/slow.json
export PAVO_CONTENT_KEY_FILE=$keys/dev-content.key
unset PAVO_TRUST_ANCHOR_FILE

fail=0
# until_downloading FILE PID: waits until FILE shows the download running (60 s at most).
until_downloading() {
    for _ in $(seq 600); do
        grep -q "Download: [1-9]" "$1" 2>/dev/null && return 0
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
# Each process simulates a PC of its own and records it at its exit: each run gets its own
# record folder. flash_holds FOLDER INDEX: the scenario's terminal INDEX holds the image.
flash_holds() { cmp -s "$1/terminal-$2.flash" fw.image; }
fresh() {
    rm -rf record other-record
    mkdir record other-record
    export PAVO_SIM_RECORD=$work/record
}
run=(--headless --package fw.ppu --yes)

# The same terminal twice: the second run is turned away while the first writes.
fresh
"$wizard" "${run[@]}" --serial "$serial" >first.log 2>&1 &
first=$!
if until_downloading first.log "$first"; then
    PAVO_SIM_RECORD=$work/other-record \
        "$wizard" "${run[@]}" --serial "${serial,,}" --json >second.out 2>second.err
    status=$?
    if [ "$status" -ne 6 ]; then
        echo "FAIL second run of the same terminal: exit $status (want 6)"
        cat second.out second.err
        fail=1
    elif ! grep -q "busy: another upgrade of it is running (process $first (velt-510-vita))" \
        second.err; then
        echo "FAIL second run: the message does not name process $first"
        cat second.err
        fail=1
    elif ! grep -q '"exit_code": 6' second.out; then
        echo "FAIL second run: the JSON result does not say exit 6"
        cat second.out
        fail=1
    else
        echo "ok   a second run of the same terminal exits 6 naming process $first"
    fi
    # --list never takes or waits for the lock: it answers while the first run holds it.
    if ! "$wizard" --list | grep -q "$serial"; then
        echo "FAIL --list during the run does not list $serial"
        fail=1
    fi
else
    echo "FAIL the first run's download did not start"
    cat first.log
    fail=1
fi
wait "$first"
status=$?
if [ "$status" -ne 0 ] || ! flash_holds record 0; then
    echo "FAIL the first run: exit $status (want 0), or the terminal does not hold the image"
    cat first.log
    fail=1
else
    echo "ok   the first run ended verified with the image in the flash"
fi

# A holder killed with SIGKILL cannot release anything: the lock must go with it.
fresh
"$wizard" "${run[@]}" --serial "$serial" >killed.log 2>&1 &
killed=$!
until_downloading killed.log "$killed" || { echo "FAIL the run to kill did not start"; fail=1; }
grep -qx "$killed" "$PAVO_LOCK_DIR/$serial.lock" ||
    { echo "FAIL the lock file does not hold the holder's PID $killed"; fail=1; }
kill -KILL "$killed"
wait "$killed" 2>/dev/null
export PAVO_SIM_SCENARIO=$work/fast.json
sed -e 's/"time_scale": 1/"time_scale": 0.01/' slow.json > fast.json
fresh
"$wizard" "${run[@]}" --serial "$serial" >after.log 2>&1
status=$?
if [ "$status" -ne 0 ] || ! flash_holds record 0; then
    echo "FAIL after a killed holder: exit $status (want 0), or no image in the flash"
    cat after.log
    fail=1
else
    echo "ok   a lock left by a process killed with -9 does not block"
fi

# Two terminals at once: neither lock stands in the other's way.
export PAVO_SIM_SCENARIO=$work/slow.json
fresh
"$wizard" "${run[@]}" --serial "$serial" >one.log 2>&1 &
one=$!
until_downloading one.log "$one" || { echo "FAIL the first terminal's run did not start"; fail=1; }
PAVO_SIM_RECORD=$work/other-record "$wizard" "${run[@]}" --serial "$other" >two.log 2>&1
two_status=$?
wait "$one"
one_status=$?
if [ "$one_status" -ne 0 ] || [ "$two_status" -ne 0 ] || ! flash_holds record 0 ||
    ! flash_holds other-record 1; then
    echo "FAIL two terminals at once: exits $one_status and $two_status (want 0 and 0)"
    cat one.log two.log
    fail=1
else
    echo "ok   two different terminals are upgraded at the same time"
fi

# The serial number names the lock file: one that could name another path is refused.
"$wizard" "${run[@]}" --serial "VV510L/../../x01" >odd.log 2>&1
status=$?
if [ "$status" -ne 2 ] || ! grep -q "other than letters and digits" odd.log ||
    [ -n "$(find "$work" -name 'x01*')" ]; then
    echo "FAIL a serial number with a slash: exit $status (want 2), or a file was made"
    cat odd.log
    fail=1
else
    echo "ok   a serial number with other characters is refused"
fi

exit $fail
