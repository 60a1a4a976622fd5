#!/usr/bin/env bash
# The console wizard for Windows (velt-510-vita.com) under Wine, against simulated
# terminals, next to the Linux build's wizard on the same scenarios:
# - the programs: the .com is a console program, the .exe a window program, both import
#   only the system's DLLs and the upgrade library; the bare name typed in cmd.exe is the
#   .com, with its output and exit status;
# - --version, --help, --list, --list --json: the same bytes as on Linux;
# - a whole upgrade on each road (the maker's USB driver, COM port then the driver, COM port
#   then WinUSB, LAN then WinUSB – a VELT 520 LAN with its own package), each judged by the
#   flash the terminal holds afterwards, with the Linux transcript; one in German, as the PC's
#   language asks;
# - a package and a backup under folders named with ä, é and ß, and under a path longer than
#   260 characters; a backup name the ANSI code page cannot hold is refused (exit 5);
# - a ctvelt32.dll planted in the package's folder is not loaded, the genuine one on PATH is;
# - refusals with the Linux exit codes: a package for another terminal (on the COM and the
#   LAN road), a tampered package.
# Arguments: wine, the Windows build's bin folder, its development keys, the Linux build
# folder (ppu-tool and the Linux wizard), objdump for Windows programs, the planted DLL
# (planted_mark.dll). WINEPREFIX is set. Wine starts programs with administrator rights, in
# which the simulator is not taken: the wizard runs through run_limited.
set -uo pipefail
wine=$1
bin=$2
keys=$3
linux_build=$4
objdump=$5
planted_dll=$6
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
ppu_tool=$linux_build/tools/ppu-tool/ppu-tool
linux_wizard=$linux_build/wizard/app/velt-510-vita
linux_ctapi=$linux_build/simulator/ct/libctvelt32.so
for needed in "$keys/dev-signing-key.pem" "$keys/dev-content.key" "$ppu_tool" "$linux_wizard" \
    "$linux_ctapi" "$bin/velt-510-vita.com" "$bin/velt-510-vita.exe" "$planted_dll"; do
    if [ ! -e "$needed" ]; then
        echo "SKIP: $needed is missing (scripts/test-windows.sh builds the Linux ppu-tool and wizard first)"
        exit 77
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velt-win-console-XXXXXX")
[ -n "${PAVO_TEST_KEEP:-}" ] && echo "kept: $work" || trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
# A Linux path as Wine's Windows programs name it (drive Z: is the root).
win() { printf 'Z:%s' "${1//\//\\}"; }

fail=0
say() {
    echo "$*"
    fail=1
}

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export PAVO_PLATFORM=sim
unset PAVO_TRUST_ANCHOR_FILE PAVO_TRACE PAVO_SIM_RECORD PAVO_SIM_LIBRARY
export LC_ALL=C.UTF-8
language=C.UTF-8  # the PC's language, for both wizards
ctapi_setting=$(win "$bin/simulator/ctvelt32.dll")
program=$bin/velt-510-vita.com

# ---- the programs themselves --------------------------------------------------------------
subsystem() { "$objdump" -p "$1" | awk '$1 == "Subsystem" { print $2 + 0 }'; }
[ "$(subsystem "$bin/velt-510-vita.com")" = 3 ] || say "velt-510-vita.com is not a console program"
[ "$(subsystem "$bin/velt-510-vita.exe")" = 2 ] || say "velt-510-vita.exe is not a window program"
# Only the system's DLLs, the upgrade library and the platform layer of this build: no
# compiler runtime that the search order could take from anywhere.
ours=$(cd "$bin" && ls -- *.dll | tr 'A-Z' 'a-z')
for module in velt-510-vita.com velt-510-vita.exe PavoDFUUpgrade.dll; do
    imports=$("$objdump" -p "$bin/$module" | awk '/DLL Name:/ { print tolower($3) }')
    [ -n "$imports" ] || say "$module: no import table read"
    for dll in $imports; do
        case "$dll" in
            pavodfuupgrade.dll | libpavo_platform.dll) ;;
            *) grep -qxF "$dll" <<<"$ours" && say "$module imports $dll, which is not the system's" ;;
        esac
        case "$dll" in libstdc++* | libgcc* | libwinpthread*) say "$module imports $dll" ;; esac
    done
done

# ---- packages ------------------------------------------------------------------------------
pkg="$work/Pakete äéß"
mkdir -p "$pkg"
"$root/scripts/make-demo-package.sh" --ppu-tool "$ppu_tool" --keys "$keys" --size 20000 \
    "$pkg/FW3.19_VELT_510_vita.ppu" || exit 1
head -c $(($(wc -c <"$pkg/firmware.dfu") - 16)) "$pkg/firmware.dfu" >image.bin
# For another terminal: the same image, a catalog for the VELT 520.
sed 's/"Terminal type": "510"/"Terminal type": "520"/' "$pkg/catalog.json" >other.json
"$ppu_tool" build --catalog other.json --sign-key "$keys/dev-signing-key.pem" \
    --content-key-file "$keys/dev-content.key" --output "$pkg/FW3.19_VELT_520.ppu" \
    "$pkg/firmware.dfu" >/dev/null || exit 1
# For the VELT 520 LAN: a catalog for the VELT 520, and an image of its own that names the
# LAN terminal's product (the download finds the terminal by it).
mkdir -p "$work/lan"
head -c 20000 < <(yes "VELT 520 LAN demo firmware 3.19.0") >"$work/lan/payload.bin"
"$ppu_tool" image --header structured --firmware 3.19.0 --loader 1.0.0 --bcd-device 3.19 \
    --product 0x1312 "$work/lan/payload.bin" "$work/lan/firmware.dfu" >/dev/null || exit 1
head -c $(($(wc -c <"$work/lan/firmware.dfu") - 16)) "$work/lan/firmware.dfu" >lan-image.bin
"$ppu_tool" build --catalog other.json --sign-key "$keys/dev-signing-key.pem" \
    --content-key-file "$keys/dev-content.key" --output "$pkg/FW3.19_VELT_520_LAN.ppu" \
    "$work/lan/firmware.dfu" >/dev/null || exit 1
# Tampered: one byte of the signed part changed.
cp "$pkg/FW3.19_VELT_510_vita.ppu" "$pkg/Tampered.ppu"
printf '\x5a' | dd of="$pkg/Tampered.ppu" bs=1 seek=3000 conv=notrunc status=none
export PAVO_CONTENT_KEY_FILE=$keys/dev-content.key

# scenario ROAD: one VELT 510 vita with firmware 2.3.0 and loader 1.0.0 on that road; on the
# LAN road a VELT 520 LAN with the same versions, which its manufacturer data tells (the list
# shows its network adapter's text).
serial=510A0B0C0D004711  # 16 hexadecimal digits, as a LAN terminal's must be
manufacturer='FPZEPHAST 5101.00\u00d7                                002003000         00001001000000'
lan_manufacturer='FPZEPHAST 5201.00\u00d7                                002003000         00001001000000'
scenario() {
    local terminal product_id=0x1302
    case "$1" in
        driver) terminal='"road": "driver", "product": "ZEPHA VELT 510 vita V 2.3.0 V.1.0.0 RTM", "flash_size": 65536' ;;
        com-driver) terminal='"road": "com", "com_port": 3, "dfu_mode": {"road": "driver", "flash_size": 65536}' ;;
        com-winusb) terminal='"road": "com", "com_port": 4, "dfu_mode": {"road": "winusb", "flash_size": 65536}' ;;
        lan-winusb) terminal='"road": "lan", "adapter_instance": "0012", "enable_dhcp": false, "ip_address": "10.0.0.254", "dfu_mode": {"road": "winusb", "flash_size": 65536}' ;;
    esac
    case "$1" in
        driver) ;;
        lan-*)
            product_id=0x1312
            terminal="$terminal"', "product": "VELT 520 LAN", "manufacturer_data": "'"$lan_manufacturer"'"' ;;
        *) terminal="$terminal"', "product": "ZEPHA VELT 510 vita V 2.3.0 V.1.0.0 RTM", "manufacturer_data": "'"$manufacturer"'"' ;;
    esac
    cat >scenario.json <<JSON
{"format": 1, "time_scale": 0.01, "terminals": [
  {"serial": "$serial", "product_id": "$product_id", "bcd_device": "0x0203",
   "pin_replies": ["90 00"], $terminal}]}
JSON
}

# on_windows NAME ARGS...: the console wizard under Wine, stdout to NAME.win.out, stderr to
# NAME.win.err, the exit status in $status. on_linux the same with the Linux wizard.
on_windows() {
    local name=$1
    shift
    env LC_ALL="$language" PAVO_SIM_SCENARIO="$(win "$work/scenario.json")" \
        PAVO_CTAPI_LIBRARY="$ctapi_setting" PAVO_CONTENT_KEY_FILE="$(win "$PAVO_CONTENT_KEY_FILE")" \
        "$wine" "$bin/run_limited.exe" "$(win "$program")" "$@" \
        >"$work/$name.win.out" 2>"$work/$name.win.err"
    status=$?
}
on_linux() {
    local name=$1
    shift
    env LC_ALL="$language" PAVO_SIM_SCENARIO="$work/scenario.json" PAVO_CTAPI_LIBRARY="$linux_ctapi" \
        PAVO_TRUST_ANCHOR_FILE="$keys/dev-trust-anchor.pem" "$linux_wizard" "$@" >"$work/$name.linux.out" 2>"$work/$name.linux.err"
    linux_status=$?
}
show() {
    for f in "$work/$1".*; do
        echo "--- ${f##*/}"
        cat "$f"
    done
}
# same NAME: the Windows run's stdout is the Linux run's, with the Windows paths of the
# Windows run read as the Linux ones. What the status poll happens to catch depends on the
# moment and is left out on both sides: the progress lines, and of the run's messages all but
# its verdict (the same German sentences in every language), with the further lines of a
# message left out (indented under its "> " line).
timing_free() {
    grep -vE '^  (Download|Upload|Manifestation): ' |
        awk '/^> / { drop = !/erfolgreich abgeschlossen|fehlgeschlagen|nicht ermitteln/ }
             drop && /^(> |  )/ { next }
             { drop = 0; print }'
}
same() {
    sed -e 's|\r$||' -e 's|Z:\\|/|g' -e 's|\\|/|g' "$work/$1.win.out" | timing_free >"$work/$1.win.norm"
    timing_free <"$work/$1.linux.out" >"$work/$1.linux.norm"
    if ! cmp -s "$work/$1.win.norm" "$work/$1.linux.norm"; then
        say "$1: the transcript differs from Linux's"
        diff "$work/$1.linux.norm" "$work/$1.win.norm" | head -20
    fi
}

# ---- the command line as on Linux ----------------------------------------------------------
scenario com-driver
for args in "--version" "--help" "--list" "--list --json"; do
    name=${args//-/}
    name=${name// /_}
    # shellcheck disable=SC2086
    on_windows "$name" $args
    # shellcheck disable=SC2086
    on_linux "$name" $args
    [ "$status" -eq 0 ] && [ "$linux_status" -eq 0 ] || { say "$args: exit $status (Linux $linux_status)"; show "$name"; }
    # Lines end with CR LF on Windows, as text files there do.
    grep -qv $'\r$' "$work/$name.win.out" && say "$args: a line without CR LF"
    tr -d '\r' <"$work/$name.win.out" | cmp -s - "$work/$name.linux.out" ||
        { say "$args: output differs from Linux's"; diff "$work/$name.linux.out" <(tr -d '\r' <"$work/$name.win.out") | head; }
done
grep -qF "$serial" "$work/list.win.out" || say "--list does not show $serial"
# Usage errors are 2, as on Linux.
on_windows bogus --bogus
[ "$status" -eq 2 ] && grep -qF "velt-510-vita: " "$work/bogus.win.err" || { say "--bogus: exit $status"; show bogus; }

# The bare name typed in cmd.exe is the console program; its output and exit status reach
# the caller. The window program gives the same output into a file.
(cd "$bin" && "$wine" cmd /c "velt-510-vita --version" >"$work/bare.out" 2>&1)
grep -qF "velt-510-vita " "$work/bare.out" || { say "cmd /c velt-510-vita --version"; cat "$work/bare.out"; }
(cd "$bin" && "$wine" cmd /c "velt-510-vita --bogus" >/dev/null 2>&1)
status=$?
[ "$status" -eq 2 ] || say "cmd /c velt-510-vita --bogus: exit $status, not 2"
"$wine" "$bin/velt-510-vita.exe" --version >"$work/exe.out" 2>&1
cmp -s "$work/exe.out" "$work/version.win.out" || { say "velt-510-vita.exe --version differs"; cat "$work/exe.out"; }

# ---- whole upgrades, one per road ----------------------------------------------------------
package=$pkg/FW3.19_VELT_510_vita.ppu
image=$work/image.bin  # what the terminal's flash holds after a download of $package
# upgrade NAME ROAD ARGS...: a verified run on ROAD, its flash the package's image, its
# transcript Linux's.
upgrade() {
    local name=$1 road=$2
    shift 2
    scenario "$road"
    rm -rf "$work/record" && mkdir "$work/record"
    PAVO_SIM_RECORD=$(win "$work/record") on_windows "$name" --headless --serial "$serial" \
        --package "$(win "$package")" --yes "$@"
    local bad=0
    [ "$status" -eq 0 ] && grep -qF "finished and verified" "$work/$name.win.out" || bad=1
    cmp -s "$work/record/terminal-0.flash" "$image" ||
        { echo "$name: the terminal's flash is not the package's image"; bad=1; }
    grep -qF '"mode": "application"' "$work/record/summary.json" ||
        { echo "$name: the terminal is not back in application mode"; bad=1; }
    if [ "$bad" -ne 0 ]; then
        say "$name: exit $status"
        show "$name"
        cat "$work/record/summary.json" 2>/dev/null
    fi
}
upgrade driver driver
on_linux driver --headless --serial "$serial" --package "$package" --yes
same driver
upgrade com-driver com-driver
upgrade com-winusb com-winusb
on_linux com-winusb --headless --serial "$serial" --package "$package" --yes
same com-winusb
# The LAN terminal: listed with the versions its manufacturer data tells, as on Linux, and
# upgraded with the package for the VELT 520 LAN, judged by its flash and by those versions
# read back (its list text names none).
scenario lan-winusb
on_windows lan-list --list
on_linux lan-list --list
same lan-list
grep -qE "^510a0b0c0d004711 +2\.3\.0 +1\.0\.0 +LAN " "$work/lan-list.linux.out" ||
    { say "the LAN terminal is not listed with 2.3.0 and 1.0.0"; show lan-list; }
package=$pkg/FW3.19_VELT_520_LAN.ppu image=$work/lan-image.bin upgrade lan lan-winusb
grep -qF "Firmware after: V 3.19.0" "$work/lan.win.out" || { say "LAN run: 3.19.0 not read back"; show lan; }
on_linux lan --headless --serial "$serial" --package "$pkg/FW3.19_VELT_520_LAN.ppu" --yes
same lan
# The VELT 510's package does not fit it: refused before anything is sent, as on Linux.
rm -rf "$work/record" && mkdir "$work/record"
PAVO_SIM_RECORD=$(win "$work/record") on_windows lan-510 --headless --serial "$serial" \
    --package "$(win "$package")" --yes
on_linux lan-510 --headless --serial "$serial" --package "$package" --yes
[ "$status" -eq 4 ] && [ "$linux_status" -eq 4 ] || { say "the 510 package on the LAN terminal: exit $status (Linux $linux_status), not 4"; show lan-510; }
grep -qF "Product ID does not match!" "$work/lan-510.win.out" || { say "the 510 package on the LAN terminal: not refused as another product"; show lan-510; }
[ -e "$work/record/terminal-0.received" ] && [ ! -s "$work/record/terminal-0.received" ] ||
    say "the 510 package on the LAN terminal: the terminal received bytes"
same lan-510
# The PC's language is German: the transcript is German, as the Linux wizard's in a German
# locale, byte for byte. (Without the German locale installed, Wine reads its command line as
# ASCII: the package lies in a folder of plain letters for this run.)
mkdir -p "$work/plain"
cp "$package" "$work/plain/"
package=$work/plain/FW3.19_VELT_510_vita.ppu
language=de_DE.UTF-8
upgrade german com-driver
on_linux german --headless --serial "$serial" --package "$package" --yes
language=C.UTF-8
package=$pkg/FW3.19_VELT_510_vita.ppu
grep -qF "Bitte warten" "$work/german.win.out" || say "the German PC's transcript is not German"
same german

# A backup under a folder with ä in its name (the ANSI code page holds it), and one under a
# folder the code page cannot hold (Cyrillic): handed over in the folder's short form.
mkdir -p "$work/Sicherung März" "$work/Резерв"
upgrade backup-umlaut com-driver --backup "$(win "$work/Sicherung März/alt.bak")"
upgrade backup-cyrillic com-driver --backup "$(win "$work/Резерв/alt.bak")"
for backup in "$work/Sicherung März/alt.bak" "$work/Резерв/alt.bak"; do
    # A DFU file: the read-back and its suffix, "UFD" in its signature field.
    [ "$(tail -c 8 "$backup" 2>/dev/null | head -c 3)" = "UFD" ] ||
        say "the backup $backup was not written as a DFU file"
done
# A backup whose own name the code page cannot hold has no short form to go by.
scenario com-driver
on_windows backup-name --headless --serial "$serial" --package "$(win "$package")" --yes \
    --backup "$(win "$work/Резерв/сохранение.bak")"
[ "$status" -eq 5 ] && grep -qF "cannot be handed to the terminal library" "$work/backup-name.win.err" ||
    { say "a backup name outside the code page: exit $status, not 5"; show backup-name; }
[ -e "$work/Резерв/сохранение.bak" ] && say "a backup under another name's form was written"

# A package and a backup more than 260 characters deep.
deep=$work
while [ ${#deep} -lt 280 ]; do deep="$deep/Firmware-Pakete für das Gerät"; done
mkdir -p "$deep"
cp "$package" "$deep/"
package=$deep/FW3.19_VELT_510_vita.ppu
upgrade deep com-driver --backup "$(win "$deep/alt.bak")"
[ "$(tail -c 8 "$deep/alt.bak" 2>/dev/null | head -c 3)" = "UFD" ] || say "the backup under the long path was not written"
package=$pkg/FW3.19_VELT_510_vita.ppu

# ---- a planted CT-API library --------------------------------------------------------------
# The genuine library in a folder on PATH (Wine adds WINEPATH), none named by
# PAVO_CTAPI_LIBRARY; a planted one in the package's folder, which is also the folder the
# wizard starts in. Loaded, the planted one would leave ctvelt32.dll.ran in the working
# directory.
# The program in a folder as an installation has it (the build's bin holds the tests'
# stand-in CT-API library, which would be found first).
mkdir -p "$work/maker" "$work/program"
cp "$bin/simulator/ctvelt32.dll" "$work/maker/"
cp "$bin/velt-510-vita.com" "$bin/PavoDFUUpgrade.dll" "$bin/libpavo_platform.dll" \
    "$bin/libpavo_sim.dll" "$work/program/"
cp "$planted_dll" "$pkg/ctvelt32.dll"
cd "$pkg" || exit 1
program=$work/program/velt-510-vita.com WINEPATH=$(win "$work/maker") ctapi_setting="" \
    upgrade planted com-driver
cd "$work" || exit 1
[ -e "$pkg/ctvelt32.dll.ran" ] && say "the ctvelt32.dll planted in the package's folder was loaded"
rm -f "$pkg/ctvelt32.dll" "$pkg/ctvelt32.dll.ran"

# ---- refusals, with the Linux exit codes ---------------------------------------------------
scenario com-driver
for refused in FW3.19_VELT_520 Tampered; do
    on_windows "$refused" --headless --serial "$serial" --package "$(win "$pkg/$refused.ppu")" --yes
    on_linux "$refused" --headless --serial "$serial" --package "$pkg/$refused.ppu" --yes
    [ "$status" -eq 4 ] && [ "$linux_status" -eq 4 ] || { say "$refused: exit $status (Linux $linux_status), not 4"; show "$refused"; }
    same "$refused"
done
# The JSON result line, with the package named relative to the folder the wizard starts in.
cd "$pkg" || exit 1
on_windows json --headless --json --serial "$serial" --package Tampered.ppu --yes
on_linux json --headless --json --serial "$serial" --package Tampered.ppu --yes
tr -d '\r' <"$work/json.win.out" | cmp -s - "$work/json.linux.out" ||
    { say "--json: the result line differs from Linux's"; show json; }
grep -qF '"verified": false, "exit_code": 4' "$work/json.win.out" || { say "--json: not refused with 4"; show json; }

# A chain file (--chain, named relative to the start folder) in a folder named with ä, é and
# ß: read, and the run goes as on Linux.
# (A chain's names end at a dot: its package's name has none.)
"$root/scripts/make-demo-package.sh" --ppu-tool "$ppu_tool" --keys "$keys" --size 20000 \
    "$pkg/Kette_Teil1.ppu" || exit 1
printf 'Kette_Teil1.\r\n' >PavoUpgrade.ini
scenario com-driver
rm -rf "$work/record" && mkdir "$work/record"
PAVO_SIM_RECORD=$(win "$work/record") on_windows chain --headless --serial "$serial" \
    --chain PavoUpgrade.ini --yes
[ "$status" -eq 0 ] && cmp -s "$work/record/terminal-0.flash" "$work/image.bin" ||
    { say "the chain's run: exit $status, or the flash is not the image"; show chain; }
on_linux chain --headless --serial "$serial" --chain PavoUpgrade.ini --yes
grep -qF "PavoUpgrade.ini" "$work/chain.win.out" "$work/chain.linux.out" &&
    { say "the chain file was refused"; show chain; }
grep -qF "bak.bak" "$work/chain.linux.out" || { say "the Linux run did not take the chain"; show chain; }
same chain
rm -f PavoUpgrade.ini
cd "$work" || exit 1
exit $fail
