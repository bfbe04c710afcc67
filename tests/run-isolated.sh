#!/usr/bin/env bash
# Runs one test executable in a world of its own (support/world.sh: fresh TMPDIR, HOME, XDG folders
# and working directory), removed afterwards; with --gui, on a private Xvfb display (1920x1080),
# otherwise on Qt's offscreen platform.
set -u
gui=0
if [ "${1:-}" = "--gui" ]; then gui=1; shift; fi

. "$(dirname "${BASH_SOURCE[0]}")/support/world.sh"

root=$(mktemp -d "${TMPDIR:-/tmp}/zvtest.XXXXXX") || exit 1
xvfb_pid=
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$root"
}
trap cleanup EXIT

zv_make_world "$root" || exit 1
zv_enter_world
mkdir -p "${ZV_TEST_ARTIFACTS:-$root/artifacts}"
export ZV_TEST_ARTIFACTS="${ZV_TEST_ARTIFACTS:-$root/artifacts}"

if [ "$gui" = 1 ]; then
    exec 3> "$root/display"
    zv_exec_xvfb 3 >"$root/xvfb.log" 2>&1 &
    xvfb_pid=$!
    exec 3>&-
    for _ in $(seq 100); do [ -s "$root/display" ] && break; sleep 0.1; done
    if [ ! -s "$root/display" ]; then echo "Xvfb did not start:"; cat "$root/xvfb.log"; exit 1; fi
    export DISPLAY=":$(head -n1 "$root/display")" QT_QPA_PLATFORM=xcb
    export LIBGL_ALWAYS_SOFTWARE=1
fi

cd "$root/work" || exit 1
"$@"
exit $?
