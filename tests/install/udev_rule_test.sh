#!/usr/bin/env bash
# The udev rule's matches applied to mocked devices (umockdev): the user at the seat gets
# the USB node of a VELT terminal in DFU mode and the serial port of one in application mode
# - what the programs open - and not the USB node of a terminal in application mode, its
# interfaces, nor another maker's device in DFU mode or serial port.
#
# The rule's keys are evaluated here against the mocked device's sysfs entry as udev does:
# SUBSYSTEM, ENV{...} (the device's properties), ATTR{...} (its attributes), ATTRS{...}
# (its own or a parent's), IMPORT{builtin}="usb_id" (ID_USB_INTERFACES from the cached
# descriptors). A key this test does not know fails it, so a changed rule is never taken
# for matching.
#
#   udev_rule_test.sh RULE_FILE DEVICES.umockdev
set -euo pipefail
trap 'echo "FAILED: ${BASH_SOURCE[0]} stopped at line $LINENO" >&2' ERR

rules=$(realpath "$1")
devices=$(realpath "$2")
if [ -z "${UMOCKDEV_DIR:-}" ]; then
    command -v umockdev-run >/dev/null || {
        echo "FAILED: umockdev-run is not installed (apt-get install umockdev)" >&2
        exit 1
    }
    exec umockdev-run -d "$devices" -- bash "${BASH_SOURCE[0]}" "$rules" "$devices"
fi
failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

declare -A env
# What udev's usb_id builtin puts in ID_USB_INTERFACES: ":CCSSPP" for each distinct
# interface of the cached configuration, then ":".
usb_interfaces() {
    local -a bytes
    read -r -a bytes <<<"$(od -An -v -tx1 "$1/descriptors" | tr '\n' ' ')"
    local offset=18 text="" entry
    while [ $((offset + 1)) -lt ${#bytes[@]} ]; do
        local length=$((16#${bytes[offset]}))
        [ "$length" -ge 2 ] || break
        if [ "${bytes[offset + 1]}" = 04 ] && [ "$length" -ge 9 ]; then
            entry=":${bytes[offset + 5]}${bytes[offset + 6]}${bytes[offset + 7]}"
            [[ "$text" == *"$entry"* ]] || text+=$entry
        fi
        offset=$((offset + length))
    done
    [ -z "$text" ] || text+=":"
    printf '%s' "$text"
}

attribute() {
    [ -f "$1/$2" ] || return 1
    local value
    value=$(cat "$1/$2")
    printf '%s' "${value%$'\n'}"
}

# A rule this test cannot evaluate: a verdict no case expects.
unevaluated() {
    echo "$*" >&2
    printf 'unevaluated'
}

# Prints the rule's verdict for the device at sysfs path $1: its MODE and TAGs, or nothing.
evaluate() {
    local sys=$1 line key operator value name have result=""
    env=()
    while IFS='=' read -r name value; do
        env[$name]=$value
    done <"$sys/uevent"
    env[SUBSYSTEM]=$(basename "$(readlink "$sys/subsystem")")
    while IFS= read -r line; do
        [[ "$line" =~ ^[[:space:]]*(#|$) ]] && continue
        local matched=1 assigned=""
        local -a keys
        IFS=',' read -r -a keys <<<"$line"
        for key in "${keys[@]}"; do
            key=${key# }
            [[ "$key" =~ ^([A-Z_]+(\{[^}]*\})?)(==|!=|\+=|=)\"(.*)\"$ ]] ||
                { unevaluated "the rule's key [$key] is not understood"; return; }
            name=${BASH_REMATCH[1]} operator=${BASH_REMATCH[3]} value=${BASH_REMATCH[4]}
            if [ "$operator" = "==" ] || [ "$operator" = "!=" ]; then
                case "$name" in
                    SUBSYSTEM) have=${env[SUBSYSTEM]} ;;
                    ENV\{*\}) name=${name#ENV\{} && have=${env[${name%\}}]:-} ;;
                    ATTR\{*\}) name=${name#ATTR\{} && have=$(attribute "$sys" "${name%\}}" || true) ;;
                    ATTRS\{*\})
                        name=${name#ATTRS\{} name=${name%\}} have=""
                        local dir=$sys
                        # shellcheck disable=SC2053
                        while [ "$dir" != /sys/devices ] && [ "$dir" != / ]; do
                            if have=$(attribute "$dir" "$name") && [[ "$have" == $value ]]; then
                                break
                            fi
                            have=""
                            dir=$(dirname "$dir")
                        done ;;
                    *) unevaluated "the rule matches on $name, which this test does not evaluate"; return ;;
                esac
                # shellcheck disable=SC2053
                if [[ "$have" == $value ]]; then
                    [ "$operator" = "==" ] || matched=0
                else
                    [ "$operator" = "!=" ] || matched=0
                fi
                [ "$matched" = 1 ] || break
            else
                case "$name=$value" in
                    'IMPORT{builtin}=usb_id') env[ID_USB_INTERFACES]=$(usb_interfaces "$sys") ;;
                    MODE=* | TAG=*) assigned+=" $name=$value" ;;
                    *) unevaluated "the rule assigns $name, which this test does not evaluate"; return ;;
                esac
            fi
        done
        [ "$matched" = 1 ] && result+=$assigned
    done <"$rules"
    printf '%s' "${result# }"
}

granted='MODE=0660 TAG=uaccess'
usb=/sys/devices/pci0000:00/0000:00:14.0/usb1
#        device (sysfs)                     expected verdict   what it is
cases=(
    "$usb/1-1                               granted            VELT terminal in DFU mode: its USB node"
    "$usb/1-1/1-1:1.0                       -                  the DFU-mode terminal's interface"
    "$usb/1-2                               -                  VELT terminal in application mode: its USB node"
    "$usb/1-2/1-2:1.0                       -                  the application-mode terminal's interface"
    "$usb/1-2/1-2:1.0/tty/ttyACM0           granted            the application-mode terminal's serial port"
    "$usb/1-3                               -                  another maker's device in DFU mode"
    "$usb/1-4/1-4:1.0/ttyUSB0/tty/ttyUSB0   -                  another maker's serial port"
)
for entry in "${cases[@]}"; do
    read -r sys expected description <<<"$entry"
    [ -f "$sys/uevent" ] || { fail "the mocked device $sys is missing"; continue; }
    want=""
    [ "$expected" != granted ] || want=$granted
    got=$(evaluate "$sys")
    [ "$got" = "$want" ] || fail "$description ($sys): the rule gives [${got}], expected [${want}]"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) of the udev rule failed" >&2
    exit 1
fi
echo "the udev rule gives the seat's user the DFU-mode USB node and the serial port, nothing else"
