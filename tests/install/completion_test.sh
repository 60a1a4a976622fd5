#!/usr/bin/env bash
# The bash completion of velt-510-vita and ppu-tool, driven as bash drives it (COMP_WORDS,
# COMP_CWORD, then COMPREPLY) against the given programs and a simulated PC: options,
# sub-commands, their options, files for file arguments and the attached terminals' serial
# numbers for --serial.
#
#   completion_test.sh COMPLETION_FILE WIZARD PPU_TOOL SCENARIO CTAPI_LIBRARY
set -euo pipefail
trap 'echo "FAILED: ${BASH_SOURCE[0]} stopped at line $LINENO" >&2' ERR

completion=$1
wizard=$2
ppu_tool=$3
export PAVO_PLATFORM=sim PAVO_SIM_SCENARIO=$4 PAVO_CTAPI_LIBRARY=$5
failures=0
work=$(mktemp -d "${TMPDIR:-/tmp}/velt-completion-XXXXXX")
# Tests run side by side on the same serial numbers: each keeps its locks to itself.
export PAVO_LOCK_DIR=$work/locks
trap 'rm -rf "$work"' EXIT
touch "$work/upgrade.ppu" "$work/upgrade.bak"

# shellcheck source=/dev/null
source "$completion"
[ "$(complete -p velt-510-vita)" = "complete -F _velt_510_vita velt-510-vita" ] || {
    echo "FAILED: the completion file does not register velt-510-vita" >&2
    failures=$((failures + 1))
}
[ "$(complete -p ppu-tool)" = "complete -F _velt_ppu_tool ppu-tool" ] || {
    echo "FAILED: the completion file does not register ppu-tool" >&2
    failures=$((failures + 1))
}

# check FUNCTION "WANTED WORDS" "UNWANTED WORDS" WORD...: completes the last WORD.
check() {
    local function=$1 wanted=$2 unwanted=$3
    shift 3
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$function" 2>/dev/null
    local got=" ${COMPREPLY[*]} " word
    for word in $wanted; do
        [[ "$got" == *" $word "* ]] || {
            echo "FAILED: '${*:2}' completes to [${COMPREPLY[*]}], without $word" >&2
            failures=$((failures + 1))
        }
    done
    for word in $unwanted; do
        [[ "$got" != *" $word "* ]] || {
            echo "FAILED: '${*:2}' completes to [${COMPREPLY[*]}], with $word" >&2
            failures=$((failures + 1))
        }
    done
}

cd "$work"
#     function        wanted                                   unwanted           words
check _velt_510_vita "--serial --package --list --json --help" ""                 "$wizard" --
check _velt_510_vita "--serial"                                 "--package --list" "$wizard" --se
check _velt_510_vita "VV510D0000004711"                         "--list"           "$wizard" --serial ""
check _velt_510_vita "VV510D0000004711"                         ""                 "$wizard" --headless --serial VV5
check _velt_510_vita ""                                         "VV510D0000004711" "$wizard" --serial XX
check _velt_510_vita "upgrade.ppu"                              "--list"           "$wizard" --package up
check _velt_510_vita "upgrade.bak"                              ""                 "$wizard" --backup upgrade.b
check _velt_ppu_tool "build inspect image"                      "--help"           "$ppu_tool" ""
check _velt_ppu_tool "inspect image"                            "build"            "$ppu_tool" i
check _velt_ppu_tool "--help --version"                         "build"            "$ppu_tool" -
check _velt_ppu_tool "--catalog --sign-key --output"            "build inspect"    "$ppu_tool" build --
check _velt_ppu_tool "upgrade.ppu"                              "--catalog"        "$ppu_tool" build --output up
check _velt_ppu_tool "upgrade.ppu"                              "build"            "$ppu_tool" inspect up

# The options come from the programs' own --help: each one completed is one the help names
# (inspect may have none but --help).
for sub in build inspect image; do
    COMP_WORDS=("$ppu_tool" "$sub" --)
    COMP_CWORD=2
    _velt_ppu_tool
    [ "${#COMPREPLY[@]}" -gt 0 ] || [ "$sub" = inspect ] || {
        echo "FAILED: ppu-tool $sub -- completes to nothing" >&2
        failures=$((failures + 1))
    }
    help=$("$ppu_tool" "$sub" --help 2>&1 || true)
    for option in "${COMPREPLY[@]}"; do
        grep -qF -- "$option" <<<"$help" || {
            echo "FAILED: ppu-tool $sub completes $option, which its --help does not name" >&2
            failures=$((failures + 1))
        }
    done
done

if [ "$failures" -ne 0 ]; then
    echo "$failures completion check(s) failed" >&2
    exit 1
fi
echo "velt-510-vita and ppu-tool complete their options, sub-commands, files and serial numbers"
