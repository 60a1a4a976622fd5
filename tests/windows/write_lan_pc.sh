#!/usr/bin/env bash
# Describes a PC with LAN terminals in a Wine prefix's registry, with Wine's own registry
# tools only: the network settings of the terminals' adapters where Windows keeps them, and
# the USB devices of the adapters where SetupAPI finds them (an interface of the USB device class
# whose Control\Linked is 1 is present to Wine's SetupAPI).
#
# Adapter settings (lan_settings_test.cpp reads them):
#   0007  static address 10.0.0.254          0008  DHCP, server 192.168.7.1
#   0009  static address 10.0.0.255          0010  instance id without a TCP/IP key
# and values of the wrong type, which count as absent:
#   0012  EnableDHCP the text "0" (a DHCP server and a static address are there too)
#   0013  IPAddress a DWORD                  0014  DhcpServer binary bytes of an address
# USB devices (list_test.cpp lists them; Wine's SetupAPI skips a device without ClassGUID):
#   VID_2F3A&PID_1302\0123456789ABCDEF  adapter 0007, "VELT 510 vita LAN Gerät"
#                                       listed, its description in the ANSI code page
#   VID_2F3A&PID_1302\FEDCBA9876543210  adapter 0009 (no usable address)    not listed
#   VID_2F3A&PID_1302\0123456789ABCDEG  adapter 0008, no 16 hex digits      not listed
#   VID_1234&PID_1302\00000000000000AA  adapter 0008, another maker          not listed
#   VID_2F3A&PID_1303\COMPORT000000003  no adapter, "VELT 510 vita (COM3)": a CT-API
#                                       terminal on port 3 (the stand-in opens none)
#
# The values go into one registry file imported by one `regedit /S`: no command line and no
# shell of Wine's in between (Wine's cmd refused one of the `reg add` lines of an earlier
# version on another machine), and one Wine start instead of one per value. What was
# written is then read back with one `reg query`, so a prefix that lacks a value fails
# here, with its name, rather than later in a test.
set -euo pipefail
wine=$1
work_dir=$(mktemp -d)
trap 'rm -rf "$work_dir"' EXIT
reg_file=$work_dir/lan_pc.reg
printf 'REGEDIT4\r\n' >"$reg_file"
net='{4D36E972-E325-11CE-BFC1-08002BE10318}'
usb='{a5dcbf10-6530-11d2-901f-00c04fb951ed}'
class="HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\$net"
tcpip='HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces'
written=()  # "key|value name" of every value, for the read-back

quoted() {  # a registry file's string: backslash and quote escaped
    local text=${1//\\/\\\\}
    printf '"%s"' "${text//\"/\\\"}"
}

multi_sz() {  # REGEDIT4 hex(7): the strings' bytes, each ended by 00, and a final 00
    local bytes="" part
    local IFS=$'\n'
    for part in $(printf '%s' "$1" | sed 's/\\0/\n/g'); do
        bytes+=$(printf '%s' "$part" | od -An -v -tx1 | tr -s ' \n' ',' | sed 's/^,//')
        bytes+="00,"
    done
    printf 'hex(7):%s00' "$bytes"
}

add() {  # key, value name, type, data (REG_MULTI_SZ: strings separated by \0)
    local data
    case $3 in
        REG_SZ) data=$(quoted "$4") ;;
        REG_DWORD) data=$(printf 'dword:%08x' "$4") ;;
        REG_MULTI_SZ) data=$(multi_sz "$4") ;;
        REG_SZ_1252)  # REGEDIT4 hex(1): a text beyond ASCII as Windows-1252 bytes and its NUL
            data="hex(1):$( (printf '%s' "$4" | iconv -f UTF-8 -t CP1252; printf '\0') | od -An -v -tx1 | tr -s ' \n' ',' | sed 's/^,//; s/,$//')" ;;
        REG_BINARY) data="hex:$(printf '%s' "$4" | od -An -v -tx1 | tr -s ' \n' ',' | sed 's/^,//; s/,$//')" ;;
        *) echo "write_lan_pc.sh: no type $3" >&2; exit 1 ;;
    esac
    printf '\r\n[%s]\r\n%s=%s\r\n' "${1/#HKLM/HKEY_LOCAL_MACHINE}" "$(quoted "$2")" "$data" >>"$reg_file"
    written+=("$1|$2")
}

adapter() {  # instance, interface id
    add "$class\\$1" NetCfgInstanceId REG_SZ "$2"
}

usb_device() {  # vendor&product, serial part of the instance id, adapter instance, description
    local instance="USB\\$1\\$2"
    local enum="HKLM\\SYSTEM\\CurrentControlSet\\Enum\\$instance"
    add "$enum" HardwareID REG_MULTI_SZ "USB\\$1&REV_0100\\0USB\\$1"
    add "$enum" ClassGUID REG_SZ "$net"
    add "$enum" Driver REG_SZ "$net\\$3"
    add "$enum" DeviceDesc REG_SZ_1252 "$4"
    usb_interface "$1" "$2"
}

com_device() {  # vendor&product, serial part of the instance id, friendly name
    local enum="HKLM\\SYSTEM\\CurrentControlSet\\Enum\\USB\\$1\\$2"
    add "$enum" HardwareID REG_MULTI_SZ "USB\\$1&REV_0100\\0USB\\$1"
    add "$enum" ClassGUID REG_SZ '{4D36E978-E325-11CE-BFC1-08002BE10318}'  # ports
    add "$enum" FriendlyName REG_SZ "$3"
    usb_interface "$1" "$2"
}

usb_interface() {  # vendor&product, serial part of the instance id
    local instance="USB\\$1\\$2"
    local link
    link="##?#usb#$(echo "$1#$2" | tr '[:upper:]' '[:lower:]')#$usb"
    local interface="HKLM\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\$usb\\$link"
    add "$interface" DeviceInstance REG_SZ "$instance"
    add "$interface\\#" SymbolicLink REG_SZ "\\\\?\\${link#\#\#?\#}"
    add "$interface\\#\\Control" Linked REG_DWORD 1
}

adapter 0007 '{7A000007-0000-4000-8000-000000000007}'
add "$tcpip\\{7A000007-0000-4000-8000-000000000007}" EnableDHCP REG_DWORD 0
add "$tcpip\\{7A000007-0000-4000-8000-000000000007}" IPAddress REG_MULTI_SZ 10.0.0.254

adapter 0008 '{7A000008-0000-4000-8000-000000000008}'
add "$tcpip\\{7A000008-0000-4000-8000-000000000008}" EnableDHCP REG_DWORD 1
add "$tcpip\\{7A000008-0000-4000-8000-000000000008}" DhcpServer REG_SZ 192.168.7.1

adapter 0009 '{7A000009-0000-4000-8000-000000000009}'
add "$tcpip\\{7A000009-0000-4000-8000-000000000009}" EnableDHCP REG_DWORD 0
add "$tcpip\\{7A000009-0000-4000-8000-000000000009}" IPAddress REG_MULTI_SZ 10.0.0.255

adapter 0010 '{7A000010-0000-4000-8000-000000000010}'

adapter 0012 '{7A000012-0000-4000-8000-000000000012}'
add "$tcpip\\{7A000012-0000-4000-8000-000000000012}" EnableDHCP REG_SZ 0
add "$tcpip\\{7A000012-0000-4000-8000-000000000012}" IPAddress REG_MULTI_SZ 10.0.0.7
add "$tcpip\\{7A000012-0000-4000-8000-000000000012}" DhcpServer REG_SZ 192.168.9.1

adapter 0013 '{7A000013-0000-4000-8000-000000000013}'
add "$tcpip\\{7A000013-0000-4000-8000-000000000013}" EnableDHCP REG_DWORD 0
add "$tcpip\\{7A000013-0000-4000-8000-000000000013}" IPAddress REG_DWORD 167772167

adapter 0014 '{7A000014-0000-4000-8000-000000000014}'
add "$tcpip\\{7A000014-0000-4000-8000-000000000014}" EnableDHCP REG_DWORD 1
add "$tcpip\\{7A000014-0000-4000-8000-000000000014}" DhcpServer REG_BINARY 192.168.9.1

usb_device 'VID_2F3A&PID_1302' 0123456789ABCDEF 0007 'VELT 510 vita LAN Gerät'
usb_device 'VID_2F3A&PID_1302' FEDCBA9876543210 0009 'VELT 510 vita LAN'
usb_device 'VID_2F3A&PID_1302' 0123456789ABCDEG 0008 'VELT 510 vita LAN'
usb_device 'VID_1234&PID_1302' 00000000000000AA 0008 'Another LAN adapter'
com_device 'VID_2F3A&PID_1303' COMPORT000000003 'VELT 510 vita (COM3)'
# A new prefix is set up by the first Wine start; set it up and wait for it before importing.
"$wine" wineboot --init
import_and_check() {
    if ! (cd "$work_dir" && "$wine" regedit /S lan_pc.reg >"$work_dir/out.txt" 2>&1); then
        cat "$work_dir/out.txt" >&2
        echo "Importing the LAN PC's registry file failed" >&2
        return 1
    fi
    # One `reg query` of the whole control set, as "KEY|value name" lines in capitals.
    if ! "$wine" reg query 'HKLM\SYSTEM\CurrentControlSet' /s >"$work_dir/query.txt" 2>&1; then
        cat "$work_dir/query.txt" >&2
        echo "Reading the Wine prefix's registry back failed" >&2
        return 1
    fi
    tr -d '\r' <"$work_dir/query.txt" | awk '
        /^HKEY_/ { key = toupper($0); next }
        /^    [^ ]/ { sub(/^    /, ""); split($0, part, "    "); print key "|" toupper(part[1]) }
    ' >"$work_dir/present.txt"
    local entry wanted missing=0
    for entry in "${written[@]}"; do
        wanted=${entry/#HKLM/HKEY_LOCAL_MACHINE}
        if ! grep -qxF -- "${wanted^^}" "$work_dir/present.txt"; then
            echo "Not in the Wine prefix's registry: ${entry%%|*} value ${entry#*|}" >&2
            missing=1
        fi
    done
    return "$missing"
}
# A second try only for a Wine start that failed on a loaded machine; the import writes the
# same values again.
if ! import_and_check && ! import_and_check; then
    echo "Writing the LAN PC's registry failed twice" >&2
    exit 1
fi
echo "LAN adapters and their USB devices written (${#written[@]} values)"
