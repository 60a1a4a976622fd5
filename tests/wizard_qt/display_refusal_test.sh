#!/usr/bin/env bash
# The window asked for where no display can be opened – a stale DISPLAY (an SSH session's
# forwarding gone), a display that refuses us, a Wayland socket that is not there – ends
# with the usage exit code and one line naming the display and the console alternative:
# no abort, no core file, none of Qt's or the X library's own lines.
#
#   display_refusal_test.sh WIZARD
set -uo pipefail

wizard=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/velt-display-XXXXXX")
server=
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail=0

# A display number no server listens on, and one for the server below.
free_display() {
    local n=$1
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do
        n=$((n + 1))
    done
    echo "$n"
}

refused() {
    local name=$1 display_text=$2
    shift 2
    (cd "$work" && "$@" "$wizard" >"$work/out" 2>"$work/err")
    local status=$?
    local lines
    lines=$(wc -l <"$work/err")
    if [ "$status" -ne 2 ] || [ "$lines" -ne 1 ] || [ -s "$work/out" ] ||
       ! grep -qF -- "$display_text" "$work/err" || ! grep -qF -- "--headless" "$work/err" ||
       ls "$work" | grep -q '^core'; then
        echo "FAIL $name: exit $status (want 2), $lines stderr line(s) (want 1):"
        cat "$work/out" "$work/err"
        fail=1
    else
        echo "ok   $name: $(cat "$work/err")"
    fi
}

stale=$(free_display 73)
refused "stale DISPLAY" "DISPLAY=\":$stale\"" \
    env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=":$stale"

refused "missing Wayland socket" "WAYLAND_DISPLAY=\"velt-none\"" \
    env -u DISPLAY QT_QPA_PLATFORM=wayland XDG_RUNTIME_DIR="$work" WAYLAND_DISPLAY=velt-none

# A live X server that wants a cookie the wizard does not have.
if command -v Xvfb >/dev/null && command -v xauth >/dev/null; then
    guarded=$(free_display $((stale + 1)))
    : >"$work/auth"
    xauth -q -f "$work/auth" add ":$guarded" . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
    Xvfb ":$guarded" -auth "$work/auth" -nolisten tcp >"$work/xvfb.log" 2>&1 &
    server=$!
    for _ in $(seq 100); do
        [ -e "/tmp/.X11-unix/X$guarded" ] && break
        sleep 0.05
    done
    refused "display that refuses" "DISPLAY=\":$guarded\"" \
        env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=":$guarded" \
        XAUTHORITY="$work/no-cookie"
    if ! grep -q "Authorization" "$work/err"; then
        echo "FAIL display that refuses: the line does not say the display refused us"
        fail=1
    fi
else
    echo "FAIL: Xvfb and xauth are needed (scripts/install-deps.sh installs them)"
    fail=1
fi

exit $fail
