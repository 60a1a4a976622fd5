#!/usr/bin/env bash
# The command line of both programs as a script meets it: --version, --opt=value, unknown
# options, help per command, the exit status of each kind of failure with its message on
# stderr, --list and --json on a simulated PC, the trace of -v, the window without a
# display, and the console's output when piped. Arguments: the build directory.
set -uo pipefail
build=$1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$(dirname "${BASH_SOURCE[0]}")/console_test_paths.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/velt-cli-XXXXXX")
# Tests run side by side on the same serial numbers: each keeps its locks to itself.
export PAVO_LOCK_DIR=$work/locks
trap 'rm -rf "$work"' EXIT
cd "$work"

head -c 8192 < <(yes "VELT 510 vita test firmware 3.19.0") > firmware.bin
"$ppu_tool" image --header=structured --firmware=3.19.0 --loader 1.0.0 --bcd-device=3.19 \
    --product 0x1302 firmware.bin firmware.dfu >/dev/null || { echo "ppu-tool image --opt=value failed"; exit 1; }
cat > catalog.json <<'JSON'
{
  "Catalog version": "2",
  "PPU Header version": "1",
  "DFU files have PPU header": true,
  "Overview": {"Company": "VELT test", "Subject": "Firmware 3.19.0"},
  "Terminal information": {
    "Terminal type": "510",
    "Bootloader supported versions": [{"Version": "1.0.0"}],
    "Firmware supported versions": [{"Version": "2.3.0"}]
  },
  "File list": [{"File name": "firmware.dfu", "Subject": "Firmware 3.19.0", "Type": "Firmware"}]
}
JSON
"$ppu_tool" build --catalog=catalog.json --sign-key "$keys/dev-signing-key.pem" \
    --content-key-file="$keys/dev-content.key" --output FW.ppu firmware.dfu >/dev/null ||
    { echo "ppu-tool build --opt=value failed"; exit 1; }

serial=VV510P0000000001
# scenario TIME_SCALE: a COM terminal (firmware 2.3.0, loader 1.0.0), a terminal on the
# maker's USB driver and one on the network.
scenario() {
    cat > scenario.json <<JSON
{
  "format": 1,
  "time_scale": ${1:-0.01},
  "terminals": [
    {
      "road": "com",
      "serial": "$serial",
      "product": "ZEPHA VELT 510 vita V 2.3.0 V.1.0.0 RTM",
      "product_id": "0x1302",
      "com_port": 3,
      "manufacturer_data": "FPZEPHAST 5101.00\u00d7                                002003000         00001001000000",
      "dfu_mode": {"road": "driver", "flash_size": 4096}
    },
    {"road": "driver", "serial": "VV510U0000000002", "product": "ZEPHA VELT 510 vita V 5.2.14 V.1.3.0 RTM",
     "flash_size": 4096},
    {"road": "lan", "serial": "90a1b2c3d4e5f607", "product": "VELT 520 LAN", "product_id": "0x1312",
     "adapter_instance": "0012", "enable_dhcp": false, "ip_address": "10.0.0.254"},
    {"road": "driver", "serial": "VV510B0000000004", "product": "VELT 510 vita", "product_id": "0x1302",
     "bcd_device": "0x0319"},
    {"road": "winusb", "serial": "VV510W0000000005", "product": "VELT 510 vita DFU", "product_id": "0x1302"}
  ]
}
JSON
}
scenario
echo '{"format": 1, "terminals": []}' > empty.json
export PAVO_PLATFORM=sim
export PAVO_SIM_SCENARIO=$work/scenario.json
export PAVO_CTAPI_LIBRARY=$ctapi
export PAVO_CONTENT_KEY_FILE=$keys/dev-content.key
unset PAVO_TRUST_ANCHOR_FILE PAVO_TRACE

fail=0
# check NAME EXPECTED_STATUS STREAM TEXT...: the last command's status and texts that
# STREAM (out or err) must hold. The command ran with `capture`.
capture() {
    "$@" >"$work/out" 2>"$work/err"
    status=$?
}
check() {
    local name=$1 expected=$2 stream=$3
    shift 3
    local bad=0
    [ "$status" -eq "$expected" ] || { echo "$name: exit $status, not $expected"; bad=1; }
    for text in "$@"; do
        grep -qF -- "$text" "$work/$stream" || { echo "$name: $stream lacks: $text"; bad=1; }
    done
    if [ "$bad" -ne 0 ]; then
        echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"
        fail=1
    fi
}

# --version and help.
capture "$wizard" --version
check "wizard --version" 0 out "velt-510-vita " "Version 2.0.0.4"
capture "$ppu_tool" --version
check "ppu-tool --version" 0 out "ppu-tool "
capture "$wizard" --help
check "wizard --help" 0 out "--headless" "--list" "--json" "--verbose"
# The manual page documents every option the program has.
for option in $(grep -oE -- '--[a-z-]+' "$work/out" | sort -u); do
    grep -qF -- "\\-\\-${option#--}" "$root/docs/man/velt-510-vita.1" ||
        { echo "docs/man/velt-510-vita.1 does not document $option"; fail=1; }
done
for command in build inspect image; do
    capture "$ppu_tool" "$command" -h
    check "ppu-tool $command -h" 0 out "usage: ppu-tool $command"
done

# Unknown options, wherever they stand, are usage errors (2), also where the window would
# start: none reaches the window's toolkit.
for args in "--bogus" "--headless --bogus --serial $serial --package FW.ppu" "-platform offscreen" \
    "--list --bogus"; do
    # shellcheck disable=SC2086
    capture "$wizard" $args
    check "wizard $args" 2 err "velt-510-vita: "
done
capture "$ppu_tool" --bogus build
check "ppu-tool --bogus" 2 err "ppu-tool: "
capture "$ppu_tool" build --bogus
check "ppu-tool build --bogus" 2 err "unknown option --bogus"
capture "$ppu_tool" frobnicate
check "ppu-tool frobnicate" 2 err "ppu-tool: "

# Options of a console run without --headless, and --json alone, are usage errors.
capture "$wizard" --serial "$serial"
check "wizard --serial without --headless" 2 err "add --headless"
capture "$wizard" --json
check "wizard --json alone" 2 err "--json needs --list or --headless"

# --list takes no run: with --headless, in either order and with or without the options of
# a run, it is a usage error and neither lists nor runs anything.
for args in "--list --headless" "--headless --list" "--list --headless --json" \
    "--list --headless --serial $serial --package FW.ppu --yes"; do
    # shellcheck disable=SC2086
    capture "$wizard" $args
    check "wizard $args" 2 err "--list shows the attached terminals and takes no upgrade options"
    [ -s "$work/out" ] && { echo "wizard $args: printed a list or ran"; cat "$work/out"; fail=1; }
done

# A package named without an option is the window's; the console runs and --list refuse it
# and neither list nor run anything. Two such packages are one too many.
for args in "--headless --serial $serial FW.ppu" "--headless --serial $serial --package FW.ppu FW.ppu" \
    "--list FW.ppu" "FW.ppu --list --json"; do
    # shellcheck disable=SC2086
    capture "$wizard" $args
    check "wizard $args" 2 err "(FW.ppu) is for the window; on the console name it with --package"
    [ -s "$work/out" ] && { echo "wizard $args: printed a list or ran"; cat "$work/out"; fail=1; }
done
capture "$wizard" FW.ppu other.ppu
check "wizard with two packages" 2 err "velt-510-vita: " "other.ppu"

# A serial number of the wrong length is refused at once, naming the right length.
capture "$wizard" --headless --serial VV510P00 --package FW.ppu --yes
check "short serial" 2 err "VV510P00 cannot be a terminal's serial number" "has 8 characters" \
    "a serial number has 16"
[ -s "$work/out" ] && { echo "short serial: the wizard started anyway"; cat "$work/out"; fail=1; }

# --list on the simulated PC: every terminal with versions and road; --json the same.
capture "$wizard" --list
check "wizard --list" 0 out "SERIAL" "$serial" "2.3.0" "1.0.0" "COM3" \
    "VV510U0000000002" "5.2.14" "1.3.0" "90a1b2c3d4e5f607" "LAN"
# The library has no firmware version for the terminal on the USB driver without a
# version text (0xFFFF): it is unknown, never shown as a number.
grep -qE "^VV510B0000000004 +unknown +unknown +USB " "$work/out" ||
    { echo "wizard --list: a version the library does not have is not 'unknown'"; cat "$work/out"; fail=1; }
grep -qE "^VV510W0000000005 .* USB \(DFU mode\) " "$work/out" ||
    { echo "wizard --list: the terminal in DFU mode is not shown so"; cat "$work/out"; fail=1; }
grep -q "65535\|0xffff\|4294967295\|-1" "$work/out" &&
    { echo "wizard --list: a not-found marker is shown as a version"; cat "$work/out"; fail=1; }
capture "$wizard" --list --json
check "wizard --list --json" 0 out \
    "{\"serial\": \"$serial\", \"product\": \"ZEPHA VELT 510 vita V 2.3.0 V.1.0.0 RTM\", \"firmware\": \"2.3.0\", \"loader\": \"1.0.0\", \"access\": \"COM3\"" \
    "\"firmware\": \"1.0.0\", \"loader\": \"1.0.0\", \"access\": \"LAN\"" \
    "{\"serial\": \"VV510B0000000004\", \"product\": \"VELT 510 vita\", \"firmware\": null, \"loader\": null, \"access\": \"USB\""
PAVO_SIM_SCENARIO=$work/empty.json capture "$wizard" --list
check "wizard --list, no terminal" 0 out "No VELT terminal is attached."
PAVO_SIM_SCENARIO=$work/empty.json capture "$wizard" --list --json
check "wizard --list --json, no terminal" 0 out '{"terminals": []}'
# A simulator that is not installed, and a platform no build knows, give a PC without
# terminals and say what to do.
PAVO_SIM_LIBRARY=$work/no-such-simulator.so capture "$wizard" --list
check "simulator not installed" 0 err "PAVO_PLATFORM=sim asks for the simulator" \
    "$work/no-such-simulator.so" "Install the package velt-firmware-upgrade-simulator"
check "simulator not installed" 0 out "No VELT terminal is attached."
PAVO_PLATFORM=vax capture "$wizard" --list
check "unknown platform" 0 err "PAVO_PLATFORM=vax is not a platform this build knows" \
    "Set PAVO_PLATFORM=linux for the terminals of this PC"
check "unknown platform" 0 out "No VELT terminal is attached."

# Each kind of failure has its own exit status and says on stderr what to do.
capture "$wizard" --headless --serial VV510X0000000009 --package FW.ppu --yes
check "terminal not found" 3 err "VV510X0000000009 is not attached" "(attached: " \
    "$serial (ZEPHA VELT 510 vita V 2.3.0 V.1.0.0 RTM)" "VV510U0000000002" "--list"
capture "$wizard" --headless --serial "$serial" --package missing.ppu --yes
check "missing package" 4 err "missing.ppu does not exist"
printf 'keep me' > kept.bak
capture "$wizard" --headless --serial "$serial" --package FW.ppu --backup kept.bak --yes
check "existing backup" 5 err "The backup file $work/kept.bak already exists"
capture "$wizard" --headless --serial "$serial" --package FW.ppu --backup nofolder/new.bak --yes
check "backup in a missing folder" 5 err "The folder $work/nofolder for the backup file does not exist"

# A verified run, piped, with --opt=value and -v: the result line, a trace on stderr
# (never the content key), no animation frames and no hints for window buttons.
mkdir record
PAVO_SIM_RECORD=$work/record capture "$wizard" --headless "--serial=$serial" --package=FW.ppu \
    --backup=new.bak --yes -v
check "verified run with -v" 0 out "finished and verified"
# What the terminal really holds after the verified run: the package's image (the DFU file
# without its 16-byte suffix, which is never sent), and it runs it: application mode, its
# manufacturer data telling firmware 3.19.0.
head -c $(($(wc -c < firmware.dfu) - 16)) firmware.dfu > image.bin
cmp -s record/terminal-0.flash image.bin ||
    { echo "the terminal's recorded flash is not the package's image"; fail=1; }
grep -qF '"serial": "'"$serial"'", "road": "com", "mode": "application"' record/summary.json &&
    grep -qF '003019000' record/summary.json ||
    { echo "the record does not show $serial back in application mode with 3.19.0:"; cat record/summary.json; fail=1; }
check "the trace of -v" 0 err "pavo-trace: CT_data" "pavo-trace: driver request" \
    "pavo-trace: upgrade phase"
key=$(tr -d ' \n' < "$keys/dev-content.key" | tr 'A-F' 'a-f')
if [ -n "$key" ] && tr -d ' \n' < "$work/err" | tr 'A-F' 'a-f' | grep -qF -- "${key:0:16}"; then
    echo "the trace shows the content key"
    fail=1
fi
for hint in "Klicken Sie" "Click \"" "Cliquez"; do
    grep -qF -- "$hint" "$work/out" && { echo "piped output shows a window hint: $hint"; fail=1; }
done
# An animation frame: a message typed out letter by letter, each line the one before it
# (less its cursor character) and one or two characters more.
no_frames() {
    if awk 'length(prev) > 3 && length($0) > length(prev) && length($0) - length(prev) <= 2 &&
            index($0, substr(prev, 1, length(prev) - 1)) == 1 { found = 1 }
            { prev = $0 } END { exit !found }' "$1"; then
        echo "piped output shows animation frames"
        cat "$1"
        fail=1
    fi
}
no_frames "$work/out"
rm -f new.bak
capture "$wizard" --headless --serial "$serial" --package FW.ppu --yes
grep -q "pavo-trace" "$work/err" && { echo "a trace without -v"; fail=1; }

# The JSON result line of a run.
capture "$wizard" --headless --serial VV510X0000000009 --package FW.ppu --yes --json
check "JSON result line" 3 out "{\"serial\": \"VV510X0000000009\"" "\"verified\": false" \
    "\"exit_code\": 3"

# A failed run does not block its own retry: a backup file it created and left empty is
# removed; one holding a partial read-back is kept and named on stderr.
# faulty NAME FAULT: the slow-free scenario with FAULT among the DFU-mode terminal's faults.
faulty() {
    sed -e "s/\"dfu_mode\": {\"road\": \"driver\", \"flash_size\": 4096}/\"dfu_mode\": {\"road\": \"driver\", \"flash_size\": 4096, \"faults\": [$2]}/" \
        scenario.json > "$1"
    grep -q '"faults"' "$1" || { echo "the scenario $1 was not made"; fail=1; }
}
faulty upload_fails.json '{"op": "upload", "after": 2, "action": "error", "error": 31}'
PAVO_SIM_SCENARIO=$work/upload_fails.json capture "$wizard" --headless --serial "$serial" \
    --package FW.ppu --backup partial.bak --yes
check "partial read-back" 1 err "The backup file $work/partial.bak holds" "it is kept"
[ -s partial.bak ] || { echo "the partial read-back was not kept"; fail=1; }
faulty upload_refused.json '{"op": "upload", "action": "error", "error": 31, "times": 0}'
PAVO_SIM_SCENARIO=$work/upload_refused.json capture "$wizard" --headless --serial "$serial" \
    --package FW.ppu --backup empty.bak --yes
check "nothing read back" 1 err "Upgrade not completed"
[ -e empty.bak ] && { echo "the empty backup file of the failed run was left behind"; fail=1; }
capture "$wizard" --headless --serial "$serial" --package FW.ppu --backup empty.bak --yes
check "the retry with the same backup file" 0 out "finished and verified"
[ -s empty.bak ] || { echo "the retry wrote no backup"; fail=1; }

# Ctrl-C and SIGTERM while the terminal is being written: the wizard says why it goes on,
# once per signal, and ends only with the run's true result. Slow polls (real time) keep
# the download running long enough to be interrupted.
sed -e 's/"time_scale": 0.01/"time_scale": 1/' \
    -e 's/"dfu_mode": {"road": "driver", "flash_size": 4096}/"dfu_mode": {"road": "driver", "flash_size": 4096, "dfu": {"transfer_size": 512, "busy_poll_ms": 300, "manifest_poll_ms": 1500}}/' \
    scenario.json > slow.json
grep -q busy_poll_ms slow.json || { echo "the slow scenario was not made"; fail=1; }
PAVO_SIM_SCENARIO=$work/slow.json "$wizard" --headless --serial "$serial" --package FW.ppu --yes \
    >"$work/signal.out" 2>"$work/signal.err" &
pid=$!
refusal="The firmware is being written to the terminal"
# wait_for TEXT COUNT: until the output holds TEXT COUNT times (at most 60 s of polling).
wait_for() {
    for _ in $(seq 600); do
        [ "$(grep -cF -- "$1" "$work/signal.out")" -ge "$2" ] && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
if wait_for "Download: " 1; then
    kill -INT "$pid"
    wait_for "$refusal" 1 || echo "no answer to SIGINT during the download"
    kill -TERM "$pid"
    wait_for "$refusal" 2 || echo "no answer to SIGTERM during the download"
else
    echo "the download did not start"
fi
wait "$pid"
status=$?
if [ "$status" -ne 0 ] || [ "$(grep -cF -- "$refusal" "$work/signal.out")" -ne 2 ] ||
   ! grep -q "finished and verified" "$work/signal.out"; then
    echo "signals during the download: exit $status (not 0), or not two explanations"
    cat "$work/signal.out" "$work/signal.err"
    fail=1
fi

# The slow run's manifestation lasts long enough for the window's animation to run.
no_frames "$work/signal.out"

# The window without a display says what to do; it is no crash.
capture env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$wizard"
check "window without a display" 2 err "no display" "--headless"
capture env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$wizard"
check "window on X11 without a display" 2 err "--headless"

exit $fail
