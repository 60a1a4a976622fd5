#!/usr/bin/env bash
# The wizard and ppu-tool hold decrypted firmware and the content key in memory: neither
# may be dumped or read by a debugger of another user. The kernel shows a process that is
# not dumpable by giving its /proc entries to root: the wizard, started as an ordinary user
# and waiting for its terminal, must have /proc/PID/status owned by root. ppu-tool, which
# does its work too fast to be watched, must ask for it first thing (strace).
# Arguments: the build directory.
set -uo pipefail
build=$(cd "$1" && pwd)
wizard=$build/wizard/app/velt-510-vita
ppu_tool=$build/tools/ppu-tool/ppu-tool
work=$(mktemp -d "${TMPDIR:-/tmp}/velt-dumpable-XXXXXX")
# Tests run side by side on the same serial numbers: each keeps its locks to itself.
export PAVO_LOCK_DIR=$work/locks
chmod 755 "$work"
mkdir -m 1777 "$PAVO_LOCK_DIR"  # the wizard runs as another user
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail=0

if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
    echo "SKIP: needs root and setpriv to start the wizard as another user"
    exit 77
fi
user_id=$(id -u nobody 2>/dev/null || echo 65534)
echo "not a package" > "$work/waiting.ppu"
chmod 644 "$work/waiting.ppu"
# A serial no terminal has: the wizard waits for it to be plugged in.
(cd "$work" && exec setpriv --reuid="$user_id" --regid="$user_id" --clear-groups \
    env PAVO_PLATFORM=sim HOME="$work" "$wizard" --headless --serial NOTATTACHED00000 \
    --package "$work/waiting.ppu" --yes >"$work/out" 2>&1) &
pid=$!
# Its first words come after the start of main, where it gives up being dumpable.
for _ in $(seq 1 100); do
    [ -s "$work/out" ] && break
    sleep 0.05
done
if [ ! -s "$work/out" ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "the wizard did not start and wait as user $user_id:"
    cat "$work/out"
    fail=1
else
    running_as=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
    owner=$(stat -c %u "/proc/$pid/status")
    if [ "$running_as" != "$user_id" ]; then
        echo "the wizard runs as $running_as, not as $user_id"
        fail=1
    elif [ "$owner" != 0 ]; then
        echo "the wizard's /proc entries belong to $owner: it can be dumped with its secrets"
        fail=1
    fi
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
pid=

if command -v strace >/dev/null; then
    strace -qq -e trace=prctl -o "$work/calls" "$ppu_tool" --version >/dev/null 2>&1
    if ! grep -q "PR_SET_DUMPABLE, SUID_DUMP_DISABLE" "$work/calls"; then
        echo "ppu-tool does not give up being dumpable:"
        cat "$work/calls"
        fail=1
    fi
else
    echo "strace is missing: ppu-tool not checked (scripts/install-deps.sh installs it)"
fi
exit $fail
