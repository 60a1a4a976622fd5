#!/usr/bin/env bash
# Writes the network settings of LAN terminal adapters into the Wine prefix's registry,
# where Windows keeps them; lan_settings_test.cpp reads them back through the library.
#   0007  static address 10.0.0.254          0008  DHCP, server 192.168.7.1
#   0009  static address 10.0.0.255          0010  instance id without a TCP/IP key
set -euo pipefail
wine=$1
class='HKLM\SYSTEM\CurrentControlSet\Control\Class\{4D36E972-E325-11CE-BFC1-08002BE10318}'
tcpip='HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces'

add() {
    "$wine" reg add "$1" /v "$2" /t "$3" /d "$4" /f >/dev/null
}

adapter() {  # instance, interface id
    add "$class\\$1" NetCfgInstanceId REG_SZ "$2"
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
echo "LAN adapter settings written"
