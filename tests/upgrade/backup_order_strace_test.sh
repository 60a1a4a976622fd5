#!/usr/bin/env bash
# The backup reaches the disk before the terminal is written, as the system calls show it:
# a traced run with a backup on the maker's driver, under strace. The backup must be created
# new (O_EXCL) with mode 0600, its writer closed, the file fsync'd and its folder fsync'd –
# all before the first block of the download goes out (the support trace's line of the
# first transfer request with data in, written to stderr, marks that moment).
# Arguments: the trace test program (upgrade_trace_tests).
set -uo pipefail
program=$1
if ! command -v strace >/dev/null; then
    echo "SKIP: strace is not installed (scripts/install-deps.sh installs it)"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/velt-strace-XXXXXX")
trap 'rm -rf "$work"' EXIT
if ! strace -f -qq -s 160 -e trace=openat,close,fsync,write -o "$work/calls" \
    env PAVO_PLATFORM=sim PAVO_TRACE=1 \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$program" \
    --gtest_filter='Roads/TracedRun.ShowsRequestsAndStatusButNoFirmware/driver' \
    >"$work/out" 2>&1; then
    if grep -q "Operation not permitted" "$work/out" "$work/calls" 2>/dev/null; then
        echo "SKIP: strace may not trace here (no ptrace)"
        exit 77
    fi
    echo "the traced run failed:"
    cat "$work/out"
    exit 1
fi

# A call another thread interrupted is logged in two pieces ("<unfinished ...>", then
# "<... fsync resumed>"): joined again, per thread, before the calls are read.
awk '{
    if (index($0, "<unfinished ...>")) { line = $0; sub(/ <unfinished \.\.\.>.*/, "", line); pending[$1] = line; next }
    if (match($0, /<\.\.\. [a-z0-9_]+ resumed>/)) { print pending[$1] substr($0, RSTART + RLENGTH); delete pending[$1]; next }
    print
}' "$work/calls" >"$work/joined"

# One verdict line from the calls in order; fds are followed from openat to close.
verdict=$(awk '
    function path_of(line) { if (match(line, /"[^"]*"/)) return substr(line, RSTART + 1, RLENGTH - 2); return "" }
    function result_of(line) { n = split(line, parts, "= "); return parts[n] + 0 }
    /openat\(/ && /old\.bak"/ && /O_CREAT/ {
        if ($0 !~ /O_EXCL/ || $0 !~ /, 0600\)/) { print "created without O_EXCL or mode 0600: " $0; exit }
        backup = path_of($0); folder = backup; sub(/\/[^\/]*$/, "", folder)
        writer = result_of($0); writer_open = 1; fd_path[writer] = backup; next
    }
    /openat\(/ && backup != "" { p = path_of($0); fd = result_of($0); if (fd >= 0) fd_path[fd] = p; next }
    /close\(/ && backup != "" {
        if (match($0, /close\([0-9]+/)) { fd = substr($0, RSTART + 6, RLENGTH - 6) + 0
            if (writer_open && fd == writer) writer_open = 0
            delete fd_path[fd] }
        next
    }
    /fsync\(/ && backup != "" && / = 0$/ {
        if (match($0, /fsync\([0-9]+/)) { fd = substr($0, RSTART + 6, RLENGTH - 6) + 0
            if (fd_path[fd] == backup) file_synced = 1
            if (fd_path[fd] == folder && file_synced) folder_synced = 1 }
        next
    }
    /write\(2, "pavo-trace: driver request 0x0031246d in [1-9]/ {
        if (backup == "") { print "a block went out before any backup was created"; exit }
        if (writer_open) { print "the backup was still open at the first block"; exit }
        if (!file_synced) { print "the backup was not fsync'"'"'d before the first block"; exit }
        if (!folder_synced) { print "the backup'"'"'s folder was not fsync'"'"'d after it, before the first block"; exit }
        print "ok"; exit
    }
    END { if (backup == "") print "no backup was created" }
' "$work/joined")
if [ "$verdict" != "ok" ]; then
    echo "${verdict:-no block of the download was seen}"
    grep -E 'old\.bak|fsync|0x0031246d in [1-9]' "$work/joined" | head -20
    exit 1
fi
echo "backup created 0600, closed, fsync'd with its folder, then the download"
