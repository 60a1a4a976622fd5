#!/usr/bin/env bash
# A .ppu opens with the wizard from a file manager: the MIME type file is one that
# update-mime-database takes and names *.ppu (in any case) as application/x-velt-ppu, and
# the desktop entry is valid, claims that type and hands the file to the wizard.
#
#   mime_type_test.sh MIME_XML DESKTOP_ENTRY
set -euo pipefail
mime_xml=$1
desktop=$2
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
work=$(mktemp -d "${TMPDIR:-/tmp}/velt-mime-XXXXXX")
trap 'rm -rf "$work"' EXIT

type=$(sed -n 's/.*<mime-type type="\([^"]*\)".*/\1/p' "$mime_xml")
[ "$type" = application/x-velt-ppu ] || fail "$mime_xml declares '${type}', not application/x-velt-ppu"
xmllint --noout "$mime_xml" || fail "$mime_xml is not well-formed XML (above)"

# As dpkg's shared-mime-info trigger does it for /usr/share/mime.
mkdir -p "$work/mime/packages"
cp "$mime_xml" "$work/mime/packages/"
XDG_DATA_HOME=$work XDG_DATA_DIRS=$work update-mime-database "$work/mime" 2>"$work/update.log" || fail "update-mime-database refuses it: $(cat "$work/update.log")"
[ ! -s "$work/update.log" ] || fail "update-mime-database warns: $(cat "$work/update.log")"
# globs2 lines: weight:type:pattern[:flags]; a "cs" flag would make FW.PPU another type.
line=$(grep -E "^[0-9]+:$type:\*\.ppu(:|$)" "$work/mime/globs2") ||
    fail "the database names no *.ppu for $type: $(cat "$work/mime/globs2")"
case $line in *:cs*) fail "*.ppu is case-sensitive: $line" ;; esac
grep -qxF "$type" "$work/mime/types" || fail "the database has no type $type"

desktop-file-validate "$desktop" || fail "the desktop entry is not valid (above)"
grep -qxE "MimeType=([^;]*;)*$type;([^;]*;)*" "$desktop" || fail "the desktop entry does not claim $type"
# %f: the wizard gets the one file's local path as its positional argument.
grep -qxE 'Exec=velt-510-vita %f' "$desktop" || fail "the desktop entry's Exec does not pass the file (%f)"
echo "ok: *.ppu is $type and opens with $(sed -n 's/^Exec=//p' "$desktop")"
