#!/usr/bin/env bash
# Checks the naming rule (docs/architecture.md, "Names"; the rule itself is .clang-tidy) on
# the C++ lines a change adds to the product (library, package, platform, simulator, wizard,
# tools, shared): every .cpp and .h file there that differs from BASE is run through
# clang-tidy's readability-identifier-naming, and a finding counts only when it names a
# line that is new or changed since BASE. Older code that predates the rule is left alone
# until someone changes it.
#
#   scripts/check-naming.sh [BASE] [BUILD_DIR]
#
# BASE is a commit (default: HEAD, i.e. the changes not yet committed); BUILD_DIR holds
# compile_commands.json (default: build/). Exit 0 when every new name follows the rule,
# 1 with the findings listed otherwise, 2 when the check cannot run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
base=${1:-HEAD}
build=${2:-$root/build}
cd "$root"
specs=()
for folder in library package platform simulator wizard tools shared; do
    specs+=("$folder/*.cpp" "$folder/*.h")
done

tidy=$(command -v clang-tidy || command -v clang-tidy-14 || true)
if [ -z "$tidy" ]; then
    echo "check-naming: clang-tidy is missing; install the clang-tidy package" >&2
    exit 2
fi
if [ ! -e "$build/compile_commands.json" ]; then
    echo "check-naming: $build/compile_commands.json is missing; configure the build first" \
        "(cmake --preset default)" >&2
    exit 2
fi
if ! git rev-parse --verify --quiet "$base^{commit}" >/dev/null; then
    echo "check-naming: $base is not a commit of this repository" >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/check-naming-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The changed lines, as "path:line" (the new side of each hunk).
# Product code only: tests, benchmarks and fuzz targets keep GoogleTest's CamelCase style.
git diff -U0 --no-color --diff-filter=AMR "$base" -- "${specs[@]}" |
    awk '
    /^\+\+\+ b\// { file = substr($0, 7); next }
    /^@@/ {
        split($3, range, ",")
        start = substr(range[1], 2) + 0
        count = (2 in range) ? range[2] + 0 : 1
        for (i = 0; i < count; ++i) print file ":" start + i
    }' | sort -u > "$work/lines"
if [ ! -s "$work/lines" ]; then
    echo "check-naming: no C++ line changed since $base"
    exit 0
fi

# The translation units to run: the changed sources the build compiles, and for a changed
# header the first compiled source that includes it.
grep -o '"file": *"[^"]*"' "$build/compile_commands.json" | sed 's/.*"\([^"]*\)"$/\1/' |
    sort -u > "$work/compiled"
cut -d: -f1 "$work/lines" | sort -u | while read -r file; do
    case "$file" in
        *.cpp) grep -Fx "$root/$file" "$work/compiled" || true ;;
        *.h)
            name=$(basename "$file")
            while read -r unit; do
                if grep -q "#include [\"<]\([^\">]*/\)\?$name[\">]" "$unit" 2>/dev/null; then
                    echo "$unit"
                    break
                fi
            done < "$work/compiled"
            ;;
    esac
done | sort -u > "$work/units"

status=0
while read -r unit; do
    "$tidy" --quiet -p "$build" "$unit" 2>/dev/null || true
done < "$work/units" | grep 'readability-identifier-naming' | sed "s|^$root/||" | sort -u |
    while IFS= read -r finding; do
        where=$(echo "$finding" | cut -d: -f1,2)
        if grep -Fxq "$where" "$work/lines"; then
            echo "$finding"
        fi
    done > "$work/findings" || true

if [ -s "$work/findings" ]; then
    cat "$work/findings"
    echo "check-naming: $(wc -l < "$work/findings") new name(s) break the naming rule" \
        "(docs/architecture.md, \"Names\"): rename them, or add a name the design" \
        "gives to the allow-list in .clang-tidy" >&2
    status=1
else
    echo "check-naming: every name on the $(wc -l < "$work/lines") changed line(s) follows the rule"
fi
exit "$status"
