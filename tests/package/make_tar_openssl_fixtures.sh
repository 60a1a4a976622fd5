#!/usr/bin/env bash
# Makes the packages, keys and signatures that tar_openssl_packages_test.cpp opens, with GNU
# tar and the openssl command line only (scripts/make-package-with-openssl.sh and the same
# steps by hand for the broken ones). Run on the build machine as a ctest fixture by the
# Linux build and by the Windows build, whose test programs then open the same files under
# Wine: both builds must give the same members, bytes and refusals.
#
#   make_tar_openssl_fixtures.sh OUTPUT-FOLDER
#
# The keys are made once and kept in OUTPUT-FOLDER/keys (RSA-4096 takes seconds); the
# packages are made afresh on every run.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: make_tar_openssl_fixtures.sh OUTPUT-FOLDER" >&2
    exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
make_package="$here/../../scripts/make-package-with-openssl.sh"
out=$1
keys=$out/keys
mkdir -p "$keys"

# ---- keys -------------------------------------------------------------------------------
rsa_pair() {  # NAME BITS
    if [ ! -s "$keys/$1.pem" ] || [ ! -s "$keys/$1.pub.pem" ]; then
        openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$2" -out "$keys/$1.pem.part" 2>/dev/null
        openssl pkey -in "$keys/$1.pem.part" -pubout -out "$keys/$1.pub.pem"
        mv "$keys/$1.pem.part" "$keys/$1.pem"
    fi
}
rsa_pair signing 4096
rsa_pair other 4096
rsa_pair small 2048
# Texts that are no RSA public key in SubjectPublicKeyInfo form.
[ -s "$keys/ec.pub.pem" ] || openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null |
    openssl pkey -pubout -out "$keys/ec.pub.pem"
openssl rsa -in "$keys/signing.pem" -RSAPublicKey_out -out "$keys/signing.pkcs1.pem" 2>/dev/null
[ -s "$keys/content.key" ] || openssl rand -hex 32 > "$keys/content.key"
[ -s "$keys/other.key" ] || openssl rand -hex 32 > "$keys/other.key"
key=$(tr -d '\n' < "$keys/content.key")
# Content key files of the wrong length and one with a Windows line end.
printf '%s\n' "${key:0:62}" > "$keys/short.key"
printf '%s\n' "${key}ab" > "$keys/long.key"
printf '%s\r\n' "$key" > "$keys/crlf.key"

# Signatures for the seam's own verdicts: over a small file, by the 4096- and 2048-bit keys.
printf 'signed bytes\n' > "$out/data.bin"
openssl dgst -sha512 -sign "$keys/signing.pem" -out "$out/data.sig" "$out/data.bin"
openssl dgst -sha512 -sign "$keys/small.pem" -out "$out/data-small.sig" "$out/data.bin"

# ---- images -----------------------------------------------------------------------------
images=$out/images
rm -rf "$images" && mkdir -p "$images"
# Lengths of every kind: 1000 bytes (no whole number of cipher blocks), 512 (exactly one tar
# block; its cipher text gets a whole block of padding), 16 (one cipher block).
openssl rand -out "$images/fw.bin" 1000
openssl rand -out "$images/boot.bin" 512
printf 'pretreatment 16b' > "$images/pre.bin"
printf 'a manual the wizard does not download\n' > "$images/manual.txt"
# A member whose padding is broken: 1008 bytes, ending in 0x7f, encrypted without padding.
{ cat "$images/fw.bin"; printf 'ABCDEFG\x7f'; } > "$images/fw-unpadded.bin"

catalog() {  # FILE NAME:TYPE...
    local file=$1
    shift
    {
        printf '{\n  "Catalog version": "2",\n  "PPU Header version": "1",\n'
        printf '  "Overview": {"Company": "Test maker", "Subject": "tar and openssl"},\n'
        printf '  "Terminal information": {"Terminal type": "510"},\n  "File list": ['
        local sep=""
        for entry in "$@"; do
            printf '%s\n    {"Subject": "%s", "File name": "%s", "Type": "%s"}' "$sep" \
                "${entry%%:*}" "${entry%%:*}" "${entry#*:}"
            sep=","
        done
        printf '\n  ]\n}\n'
    } > "$file"
}
catalog "$out/catalog.json" fw.bin:Firmware boot.bin:Bootloader pre.bin:Pretreatment \
    manual.txt:Manual

# ---- packages ---------------------------------------------------------------------------
packages=$out/packages
rm -rf "$packages" && mkdir -p "$packages"

# The good package: archive order fw, boot, pre, manual (".ENC" on one member).
"$make_package" "$keys/content.key" "$keys/signing.pem" "$packages/FW.ppu" "$out/catalog.json" \
    "$images/fw.bin" "$images/boot.bin=boot.bin.ENC" "$images/pre.bin" "$images/manual.txt"

# Copies under the same base name in folders of their own: the name is the vector.
variant() { mkdir -p "$packages/$1" && cp "$packages/FW.ppu" "$packages/$1/FW.ppu"; }
flip() {  # FILE OFFSET: one bit of the byte there inverted
    local byte
    byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
    printf "\\x$(printf %02x $((byte ^ 0x20)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
size() { stat -c %s "$1"; }

# A byte inside the firmware member's cipher text (tar -R names its header's block).
fw_block=$(tar -tRf "$packages/FW.ppu" 2>/dev/null | sed -n 's/^block \([0-9]*\): fw.bin$/\1/p')
variant tampered-payload && flip "$packages/tampered-payload/FW.ppu" $(((fw_block + 1) * 512 + 100))
variant tampered-signature &&
    flip "$packages/tampered-signature/FW.ppu" $(($(size "$packages/FW.ppu") - 100))
variant truncated && truncate -s 2048 "$packages/truncated/FW.ppu"
mkdir -p "$packages/short" && head -c 512 "$packages/FW.ppu" > "$packages/short/FW.ppu"
mkdir -p "$packages/renamed" && cp "$packages/FW.ppu" "$packages/renamed/OTHER.ppu"
mkdir -p "$packages/other-key"
"$make_package" "$keys/content.key" "$keys/other.pem" "$packages/other-key/FW.ppu" \
    "$out/catalog.json" "$images/fw.bin" "$images/boot.bin" "$images/pre.bin" "$images/manual.txt"
mkdir -p "$packages/small-key"
"$make_package" "$keys/content.key" "$keys/small.pem" "$packages/small-key/FW.ppu" \
    "$out/catalog.json" "$images/fw.bin" "$images/boot.bin" "$images/pre.bin" "$images/manual.txt"

# The same steps as make-package-with-openssl.sh by hand, for members the script would not
# make: MEMBER=FILE encrypted with padding, MEMBER=nopad:FILE without, MEMBER=plain:FILE
# not encrypted at all (the catalog's FILE takes the same prefixes).
pack() {  # OUTPUT SIGNING-KEY CATALOG-FILE MEMBER=SPEC...
    local output=$1 signing=$2 catalog_file=$3
    shift 3
    local base=${output##*/} work iv
    iv=$(printf '%s' "$base" | openssl dgst -sha256 -r | cut -c1-32)
    work=$(mktemp -d)
    mkdir "$work/m"
    local members=()
    for spec in "catalog.json=$catalog_file" "$@"; do
        local member=${spec%%=*} source=${spec#*=}
        case "$source" in
            nopad:*) openssl enc -aes-256-cbc -nopad -K "$key" -iv "$iv" -in "${source#nopad:}" -out "$work/m/$member" ;;
            plain:*) cp "${source#plain:}" "$work/m/$member" ;;
            *) openssl enc -aes-256-cbc -K "$key" -iv "$iv" -in "$source" -out "$work/m/$member" ;;
        esac
        members+=("$member")
    done
    tar --format=ustar --owner=0 --group=0 --numeric-owner -C "$work/m" -cf "$work/a.tar" -- "${members[@]}"
    openssl dgst -sha512 -sign "$signing" -out "$work/sig" "$work/a.tar"
    mkdir -p "$(dirname "$output")"
    cat "$work/a.tar" "$work/sig" > "$output"
    rm -rf "$work"
}

# A catalog padded to whole blocks and encrypted without padding: its final block ends in
# '}' (0x7d), no padding length.
catalog "$out/catalog-fw.json" fw.bin:Firmware
tr -d '\n' < "$out/catalog-fw.json" > "$out/catalog-fw-unpadded.json"
while [ $(($(size "$out/catalog-fw-unpadded.json") % 16)) -ne 0 ]; do
    sed -i 's/^{/{ /' "$out/catalog-fw-unpadded.json"
done
pack "$packages/bad-padding-catalog/FW.ppu" "$keys/signing.pem" \
    "nopad:$out/catalog-fw-unpadded.json" fw.bin="$images/fw.bin"
pack "$packages/bad-padding-firmware/FW.ppu" "$keys/signing.pem" "$out/catalog-fw.json" \
    fw.bin="nopad:$images/fw-unpadded.bin"

catalog "$out/catalog-fw-boot.json" fw.bin:Firmware boot.bin:Bootloader
pack "$packages/missing-member/FW.ppu" "$keys/signing.pem" "$out/catalog-fw-boot.json" \
    fw.bin="$images/fw.bin"
# The reader reads as many members as the catalog lists: the unlisted one comes first.
pack "$packages/unnamed-member/FW.ppu" "$keys/signing.pem" "$out/catalog-fw.json" \
    extra.bin="$images/boot.bin" fw.bin="$images/fw.bin"
catalog "$out/catalog-boot.json" boot.bin:Bootloader
pack "$packages/no-firmware/FW.ppu" "$keys/signing.pem" "$out/catalog-boot.json" \
    boot.bin="$images/boot.bin"
: > "$out/empty.bin"
pack "$packages/empty-member/FW.ppu" "$keys/signing.pem" "$out/catalog-fw.json" \
    fw.bin="plain:$out/empty.bin"
# Folders whose names need more than ASCII: the package and its keys opened from there.
mkdir -p "$packages/Prüfung ä é ß" "$keys/Schlüssel ß"
cp "$packages/FW.ppu" "$packages/Prüfung ä é ß/FW.ppu"
cp "$keys/content.key" "$keys/signing.pub.pem" "$keys/Schlüssel ß/"
# Key files are used only when no other user may read them (a public key read as a content
# key too, where it must be refused as malformed).
chmod 600 "$keys"/*.key "$keys"/*.pem "$keys/Schlüssel ß"/*
echo "made the tar and openssl fixtures in $out"
