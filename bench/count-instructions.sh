#!/usr/bin/env bash
# Instruction counts of the listing and package figures, taken with callgrind: unlike CPU
# time they hardly move between runs (within 0.1 %) whatever else the machine is doing, so
# they can show whether a cost grows with the terminals (or exceeds its floor) by a few percent.
# They count user-space instructions only; the system calls of a Linux listing, where the
# kernel's share lies, are counted with strace.
#
#   bench/count-instructions.sh [BUILD_DIR]     (default: build; a RelWithDebInfo build)
#
# Each benchmark runs once per size under valgrind (one iteration: callgrind is slow), and
# only the instructions inside the call being measured are collected.
set -euo pipefail

build=${1:-build}
bench=$build/bench
for program in discovery/linux_discovery_bench discovery/discovery_bench \
               package/package_open_bench; do
    if [ ! -x "$bench/$program" ]; then
        echo "$bench/$program is missing: build the benchmarks first" \
             "(cmake --build --preset default)" >&2
        exit 1
    fi
done
for tool in valgrind callgrind_annotate umockdev-wrapper strace; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Instructions collected inside the functions matching the given toggle patterns. The mocked
# bus's wrapper must start valgrind, not the other way round: valgrind would follow the
# wrapper's own process and lose the preloaded library.
collected() {  # output file, wrapper ("" for none), valgrind options and program...
    local out=$1 wrapper=$2
    shift 2
    $wrapper valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >"$out.stdout" 2>"$out.log"
    grep -o 'Collected : [0-9]*' "$out.log" | grep -o '[0-9]*$'
}

# The number of calls of a function in a callgrind file.
calls_of() {  # callgrind file, function name
    python3 - "$1" "$2" <<'EOF'
import re, sys
names, current, total = {}, None, 0
for line in open(sys.argv[1]):
    m = re.match(r'(c?fn)=\((\d+)\)(?: (.*))?', line)
    if m:
        if m.group(3):
            names[m.group(2)] = m.group(3)
        if m.group(1) == 'cfn':
            current = names.get(m.group(2), '')
        continue
    m = re.match(r'calls=(\d+)', line)
    if m and current is not None and current.split('(')[0] == sys.argv[2]:
        total += int(m.group(1))
print(total)
EOF
}

echo "ListVELTDevices on the Linux backend (mocked bus): instructions per listing per terminal"
for n in 1 2 4 8 16 32; do
    out=$work/linux.$n
    total=$(collected "$out" umockdev-wrapper --toggle-collect=ListVELTDevices \
        "$bench/discovery/linux_discovery_bench" \
        --benchmark_filter="BM_ListVELTDevicesOnLinux/$n\$" --benchmark_min_time=0.01)
    calls=$(calls_of "$out" ListVELTDevices)
    echo "  $n terminals: $((total / calls / n)) ($calls calls, $total in all)"
done

echo "The same, one listing right after udev reported a change: instructions per terminal"
for n in 1 2 4 8 16 32; do
    out=$work/linux-change.$n
    total=$(collected "$out" umockdev-wrapper --toggle-collect=ListVELTDevices \
        "$bench/discovery/linux_discovery_bench" \
        --benchmark_filter="BM_ListVELTDevicesOnLinuxAfterAChange/$n\$" --benchmark_min_time=0.01)
    calls=$(calls_of "$out" ListVELTDevices)
    echo "  $n terminals: $((total / calls / n)) ($calls calls, $total in all)"
done

# The system calls the calling thread makes from its first bus walk until the mocked bus is
# taken down: one benchmark iteration (two listings: the size query and the fill).
syscalls_per_iteration() {  # strace output prefix
    python3 - "$1" <<'EOF'
import glob, re, sys
files = glob.glob(sys.argv[1] + '.*')
main = max(files, key=lambda name: sum(1 for _ in open(name)))
lines = open(main).read().split('\n')
walk = 'sys/bus/usb/devices/", O_RDONLY|O_NONBLOCK|O_CLOEXEC|O_DIRECTORY'
start = next(i for i, line in enumerate(lines) if walk in line)
end = next((i for i in range(start, len(lines))
            if re.match(r'(unlink|unlinkat|rmdir)\(', lines[i])), len(lines))
print(sum(1 for line in lines[start:end] if re.match(r'\w+\(', line)))
EOF
}

echo "ListVELTDevices on the Linux backend (mocked bus): system calls per listing per terminal"
for n in 1 2 4 8 16 32; do
    mkdir -p "$work/strace.$n"
    umockdev-wrapper strace -f -ff -o "$work/strace.$n/t" \
        "$bench/discovery/linux_discovery_bench" --benchmark_filter="BM_ListVELTDevicesOnLinux/$n\$" \
        --benchmark_min_time=0.01 >"$work/strace.$n/stdout" 2>&1
    if ! grep -q ' 1 per_terminal' "$work/strace.$n/stdout"; then
        echo "  $n terminals: the benchmark ran more than one iteration under strace" >&2
        continue
    fi
    calls=$(syscalls_per_iteration "$work/strace.$n/t")
    echo "  $n terminals: $((calls / 2 / n))"
done

echo "ListVELTDevices on the simulated PC: instructions per listing"
for n in 4 8 16 32; do
    out=$work/sim.$n
    total=$(collected "$out" "" --toggle-collect=ListVELTDevices \
        "$bench/discovery/discovery_bench" --benchmark_filter="/$n\$" --benchmark_min_time=0.01)
    calls=$(calls_of "$out" ListVELTDevices)
    echo "  $n terminals: $((total / calls)) per listing, $((total / calls / n)) per terminal"
done

echo "Opening a package against the OpenSSL floor: instructions of each"
for mib in 16 64; do
    out=$work/package.$mib
    collected "$out" "" --toggle-collect='*OpenPpuPackageWithKeys*' --toggle-collect='*OpenSslFloor*' \
        "$bench/package/package_open_bench" --benchmark_filter="BM_OpenOverFloor/$mib/" >/dev/null
    callgrind_annotate --inclusive=yes "$out" 2>/dev/null |
        grep -E '^ *[0-9,]+ +\([ 0-9.]+%\) +[^ ]+\.cpp:.*(OpenPpuPackageWithKeys|OpenSslFloor)\(' |
        sed -E 's/^ *([0-9,]+) .*(OpenPpuPackageWithKeys|OpenSslFloor).*/\2 \1/' |
        tr -d , | sort | awk -v mib="$mib" '
            /^Open[Pp]/ { open = $2 } /^OpenSsl/ { floor = $2 }
            END { printf "  %s MiB: open %d, floor %d, open / floor %.5f\n",
                  mib, open, floor, open / floor }'
done
