#!/usr/bin/env bash
# The programs and libraries of the build tree - the copies the demo, the tests and CI run -
# never load a library from the working directory: no RUNPATH or RPATH entry is empty (the
# dynamic linker reads an empty entry as the working directory) or relative other than
# through $ORIGIN, and a library planted in the working directory under the name of every
# library a program needs is not loaded.
#
#   search_paths_test.sh BUILD_DIR PROGRAM...
set -euo pipefail
trap 'echo "FAILED: ${BASH_SOURCE[0]} stopped at line $LINENO" >&2' ERR

build=$(cd "$1" && pwd)
shift
programs=()
for program in "$@"; do
    programs+=("$(realpath "$program")")
done
failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# shellcheck source=search_paths.sh
source "$(dirname "${BASH_SOURCE[0]}")/search_paths.sh"
check_search_paths "$build" "$build"
checked=$search_path_files
[ "$checked" -gt 0 ] || fail "no file of $build carries a search path: nothing was checked"

work=$(mktemp -d "${TMPDIR:-/tmp}/velt-search-paths-XXXXXX")
# Tests run side by side on the same serial numbers: each keeps its locks to itself.
export PAVO_LOCK_DIR=$work/locks
trap 'rm -rf "$work"' EXIT
planted=$work/planted
mkdir -p "$planted"
# A library whose constructor leaves a mark, under the name of every library the programs
# need.
printf '%s\n' '#include <stdio.h>' \
    '__attribute__((constructor)) static void mark(void) {' \
    '    FILE* f = fopen("PLANTED-LIBRARY-RAN", "w");' \
    '    if (f) fclose(f);' \
    '}' >"$work/planted.c"
cc -shared -fPIC -o "$work/planted.so" "$work/planted.c"
for program in "${programs[@]}"; do
    for needed in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        cp "$work/planted.so" "$planted/$needed"
    done
done
[ -n "$(ls "$planted")" ] || fail "the programs need no library: nothing was planted"
# The dynamic linker's own record shows every file it tried: none in the working directory,
# whether the planted file would have loaded or not (a planted libc cannot).
for program in "${programs[@]}"; do
    rm -f "$planted/PLANTED-LIBRARY-RAN" "$work"/loaded.*
    (cd "$planted" && LD_DEBUG=libs LD_DEBUG_OUTPUT="$work/loaded" "$program" --help \
        >/dev/null 2>&1) || true
    tried=$( (cat "$work"/loaded.* 2>/dev/null || true) | sed -n 's/.*trying file=//p' | sort -u)
    [ -n "$tried" ] || fail "the dynamic linker recorded nothing for ${program#"$build"/}"
    from_here=$(while IFS= read -r path; do
        case "$path" in
            /*) [[ "$(realpath -m "$path")" != "$planted"/* ]] || echo "$path" ;;
            ?*) echo "$path" ;;
        esac
    done <<<"$tried")
    [ -z "$from_here" ] || fail "${program#"$build"/} looked for libraries in its working" \
        "directory: $(tr '\n' ' ' <<<"$from_here")"
    [ ! -e "$planted/PLANTED-LIBRARY-RAN" ] ||
        fail "${program#"$build"/} ran a library planted in its working directory"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) of the build tree's search paths failed" >&2
    exit 1
fi
echo "$checked files of the build tree checked: no empty or relative search path; no planted library loaded"
