#!/usr/bin/env bash
# The wizard's MSI under Wine: `msiexec /i … /qn` puts the programs and the upgrade library
# into Program Files, the shortcuts into the Start menu and an entry with the version among
# the installed programs; the installed console wizard runs from there; a newer MSI (made
# here from the same source, the patch number one higher) replaces it, an older one is
# refused; `msiexec /x … /qn` leaves nothing of ours behind.
# Arguments: wine, the MSI, wixl, the .wxs, the MSI's version, wixl's other arguments.
# WINEPREFIX is set; the working directory is the .wxs's folder.
set -uo pipefail
wine=$1
msi=$2
wixl=$3
wxs=$4
version=$5
shift 5
wixl_arguments=("$@")
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset PAVO_PLATFORM PAVO_SIM_SCENARIO PAVO_CTAPI_LIBRARY

work=$(mktemp -d "${TMPDIR:-/tmp}/velt-msi-XXXXXX")
trap 'rm -rf "$work"' EXIT
win() { printf 'Z:%s' "${1//\//\\}"; }
fail=0
say() {
    echo "$*"
    fail=1
}

drive=$WINEPREFIX/drive_c
folder="$drive/Program Files/VELT/VELT 510 vita"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
# What of ours is in the prefix: files, the Start-menu folder, the installed programs'
# entries, the registry key of the shortcuts.
ours() {
    find "$drive" \( -ipath "*/Program Files/VELT*" -o -ipath "*/Start Menu/Programs/VELT 510 vita*" \) \
        -print 2>/dev/null
    "$wine" reg query "$uninstall_key" /s 2>/dev/null | grep -F "VELT 510 vita Firmware Upgrade"
    "$wine" reg query 'HKCU\Software\VELT' >/dev/null 2>&1 && echo 'HKCU\Software\VELT'
}
# The installed programs' entry of ours: its DisplayVersion.
installed_versions() {
    "$wine" reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' | awk '
        /^HKEY/ { key = $0; name = ""; version = "" }
        $1 == "DisplayName" { sub(/^ *DisplayName +REG_SZ +/, ""); name = $0 }
        $1 == "DisplayVersion" { version = $3 }
        name == "VELT 510 vita Firmware Upgrade" && version != "" { print version; name = "" }'
}

before=$(ours)
if [ -n "$before" ]; then
    echo "The prefix $WINEPREFIX already holds an installation of ours (left by an earlier run?):"
    echo "$before"
    echo "Remove the prefix; the tests make it again."
    exit 1
fi

IFS=. read -r major minor patch <<<"$version"
newer=$major.$minor.$((patch + 1))
"$wixl" "${wixl_arguments[@]}" -D Version="$newer" -o "$work/newer.msi" "$wxs" 2>/dev/null ||
    { echo "wixl could not make the newer MSI"; exit 1; }

# Installed: the programs, the library and the platform layer in Program Files, the
# shortcuts, the entry with the version.
"$wine" msiexec /i "$(win "$msi")" /qn
status=$?
[ "$status" -eq 0 ] || say "msiexec /i: exit $status"
for file in velt-510-vita.com velt-510-vita.exe PavoDFUUpgrade.dll libpavo_platform.dll; do
    [ -f "$folder/$file" ] || say "not installed: $folder/$file"
done
# Nothing else: no CT-API library of the maker's, no simulator.
extra=$(cd "$folder" 2>/dev/null && ls | grep -vxE 'velt-510-vita\.(com|exe)|PavoDFUUpgrade\.dll|libpavo_platform\.dll')
[ -z "$extra" ] || say "installed besides the product: $extra"
menu=$(find "$drive" -ipath "*/Start Menu/Programs/VELT 510 vita/VELT 510 vita Firmware Upgrade.lnk" 2>/dev/null)
[ -n "$menu" ] || say "no Start-menu shortcut"
[ "$(installed_versions)" = "$version" ] || say "installed programs list: '$(installed_versions)', not $version"

# The installed console wizard starts from its folder, with nothing of the build on any path.
installed='C:\Program Files\VELT\VELT 510 vita\velt-510-vita.com'
out=$("$wine" "$installed" --version 2>&1)
grep -qF "velt-510-vita $version " <<<"$out" || say "installed wizard --version: $out"
out=$("$wine" "$installed" --list 2>&1)
status=$?
[ "$status" -eq 0 ] && grep -qF "No VELT terminal is attached." <<<"$out" ||
    say "installed wizard --list: exit $status: $out"

# A newer version replaces it: one entry, the newer version; an older one is refused.
"$wine" msiexec /i "$(win "$work/newer.msi")" /qn
status=$?
[ "$status" -eq 0 ] || say "msiexec /i of the newer MSI: exit $status"
[ "$(installed_versions)" = "$newer" ] ||
    say "after the upgrade the installed programs list '$(installed_versions)', not only $newer"
[ -f "$folder/velt-510-vita.com" ] || say "the upgrade removed the programs"
"$wine" msiexec /i "$(win "$msi")" /qn
status=$?
[ "$status" -ne 0 ] || say "the older MSI was installed over the newer one"
[ "$(installed_versions)" = "$newer" ] || say "after the refused downgrade: '$(installed_versions)'"

# Removed: nothing of ours is left.
"$wine" msiexec /x "$(win "$work/newer.msi")" /qn
status=$?
[ "$status" -eq 0 ] || say "msiexec /x: exit $status"
left=$(ours)
[ -z "$left" ] || say "left behind after msiexec /x: $left"
exit $fail
