#!/usr/bin/env bash
# Runs a command inside a private graphical session: an Xvfb server (no TCP, display number chosen by the
# server itself, so that parallel runs never collide) with the openbox window manager. Everything started here
# is stopped when the command ends; the command's exit status is the script's.
#
#   tests/desktop-session.sh <command> [args...]
#
# The command sees DISPLAY and VELMOR_TEST_X11=1. HOME stays as it is; the window manager's own files go to a
# temporary folder.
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
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 -s 0 3>"$tmp/display" 2>"$tmp/xvfb.log" &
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
status=0
"$@" || status=$?
exit $status
