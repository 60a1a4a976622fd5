#!/usr/bin/env bash
# Makes an upgrade package with nothing but GNU tar and the openssl command line, the way a
# maker without ppu-tool would. The tests use it to prove that the reader opens packages
# that our own tool did not write.
#
#   make-package-with-openssl.sh KEY.hex SIGNING-KEY.pem OUTPUT.ppu CATALOG.json IMAGE[=MEMBER]...
#
# KEY.hex holds the content key as 64 hexadecimal characters. MEMBER is the name in the
# archive (default: the image's file name). The initialisation vector is the first 16
# bytes of SHA-256 over the output's file name, so the package opens only under that name.
#
# openssl enc takes the key on its command line, where other users of this machine can see
# it in the process list: use this script for test keys only, never for the maker's key.
set -euo pipefail

if [ $# -lt 5 ]; then
    sed -n '6,7p' "$0" | sed 's/^#   /usage: /' >&2
    exit 2
fi
key_file=$1 signing_key=$2 output=$3 catalog=$4
shift 4

key=$(tr -d '\r\n' < "$key_file")
if ! [[ $key =~ ^[0-9A-Fa-f]{64}$ ]]; then
    echo "error: $key_file must hold 64 hexadecimal characters" >&2
    exit 1
fi
base=${output##*/}
iv=$(printf '%s' "$base" | openssl dgst -sha256 -r | cut -c1-32)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/members"

encrypt() { openssl enc -aes-256-cbc -K "$key" -iv "$iv" -in "$1" -out "$work/members/$2"; }

members=(catalog.json)
encrypt "$catalog" catalog.json
for argument in "$@"; do
    image=${argument%%=*}
    if [ "$image" = "$argument" ]; then member=${image##*/}; else member=${argument#*=}; fi
    encrypt "$image" "$member"
    members+=("$member")
done

tar --format=ustar --owner=0 --group=0 --numeric-owner -C "$work/members" \
    -cf "$work/archive.tar" -- "${members[@]}"
openssl dgst -sha512 -sign "$signing_key" -out "$work/signature" "$work/archive.tar"
cat "$work/archive.tar" "$work/signature" > "$output.part"
mv "$output.part" "$output"
