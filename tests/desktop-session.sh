#!/usr/bin/env bash
# Runs a command inside a private graphical session: an Xvfb server (no TCP, display number chosen by the
# server itself, so that parallel runs never collide) with the openbox window manager, and a private session
# bus on which the accessibility bus starts when an application or a client first asks for it. Everything
# started here is stopped when the command ends; the command's exit status is the script's.
#
#   tests/desktop-session.sh <command> [args...]
#
# The screen is 1280x1024x24 unless VELMOR_TEST_SCREEN names another size; VELMOR_TEST_XVFB_ARGS adds options
# of the server (such as "-extension MIT-SHM"). The command sees DISPLAY, DBUS_SESSION_BUS_ADDRESS, a private
# XDG_RUNTIME_DIR and VELMOR_TEST_X11=1. HOME stays as it is; the window manager's own files go to a temporary
# folder.
set -euo pipefail

[ $# -gt 0 ] || { echo "usage: $0 <command> [args...]" >&2; exit 2; }

tmp=$(mktemp -d)
xvfb_pid=
wm_pid=
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkfifo "$tmp/display"
# -s 0: no screen saver, which computer use would take for a locked screen.
# shellcheck disable=SC2086
Xvfb -displayfd 3 -nolisten tcp -screen 0 "${VELMOR_TEST_SCREEN:-1280x1024x24}" -s 0 ${VELMOR_TEST_XVFB_ARGS:-} \
  3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
if ! read -r -t 20 number <"$tmp/display"; then
  echo "desktop-session: Xvfb did not start" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"

mkdir -p "$tmp/config" "$tmp/cache"
XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" openbox --sm-disable >"$tmp/wm.log" 2>&1 &
wm_pid=$!
# The window manager is ready once it names its check window on the root.
for _ in $(seq 200); do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then break; fi
  sleep 0.05
done
if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
  echo "desktop-session: openbox did not start" >&2
  cat "$tmp/wm.log" >&2
  exit 1
fi

export VELMOR_TEST_X11=1
mkdir -m 700 "$tmp/run"
status=0
# The session bus ends with the command, and the accessibility bus and its registry with it.
XDG_RUNTIME_DIR="$tmp/run" dbus-run-session -- "$@" || status=$?
exit $status
