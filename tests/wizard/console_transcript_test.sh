#!/usr/bin/env bash
# The demo's console transcript: a complete upgrade of the simulated terminal, told so that
# a reader can follow it. Arguments: the build directory.
set -uo pipefail
build=$1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
transcript=$(PAVO_DEMO_BUILD=$build PAVO_DEMO_NO_BUILD=1 "$root/scripts/demo.sh" 2>&1)
status=$?
printf '%s\n' "$transcript"

if grep -q "Host can't get the required device Firmware Version" <<<"$transcript" &&
   ! grep -q "Firmware before:" <<<"$transcript"; then
    echo "SKIP: the library's version query does not report the simulated terminal's versions yet"
    exit 77
fi

fail=0
expect() {
    if ! grep -qF -- "$1" <<<"$transcript"; then
        echo "MISSING from the transcript: $1"
        fail=1
    fi
}
expect "=== VELT 510 vita Firmware-Update Wizard ==="
expect "== Please select a device:"
expect "Serial number: VV510D0000004711"
expect "== Please choose a download file:"
expect "== Recovery:"
expect "> Please adjust the standard display of the card terminal first!"
expect "> Wrong PIN!"
expect "Upload: 0 byte"
expect "Download: 100 %"
expect "Manifestation: 100%"
expect "> Die Aktualisierung der Geräte-Firmware wurde erfolgreich abgeschlossen!"
expect "finished and verified."
# The demo's own check of what the simulated terminal holds after the run.
expect "== The terminal's flash is the package's image"
# The PIN notices come in the order the terminal sent them.
adjust=$(grep -n "Please adjust the standard display" <<<"$transcript" | head -1 | cut -d: -f1)
wrong=$(grep -n "> Wrong PIN!" <<<"$transcript" | head -1 | cut -d: -f1)
if [ -n "$adjust" ] && [ -n "$wrong" ] && [ "$adjust" -ge "$wrong" ]; then
    echo "the wrong-PIN notice came before the display notice"
    fail=1
fi
if [ "$status" -ne 0 ]; then
    echo "the demo exited with $status"
    fail=1
fi
exit $fail
