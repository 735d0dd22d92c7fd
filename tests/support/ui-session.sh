#!/usr/bin/env bash
# Runs a command inside a throw-away graphical session for the tests of the GTK backend of the framework layer:
# scratch HOME and XDG folders, an Xvfb server (display number chosen by the server itself, so that parallel
# runs never collide), a private session bus whose address is always set explicitly (with it unset, GLib would
# autolaunch a bus that outlives the test), and the openbox window manager. Where the machine allows it (root, or
# unprivileged user namespaces) the whole session runs in a network namespace that has only loopback up: the web
# engine resolves the names of pages it never loads, and nothing must leave the machine.
#
#   tests/support/ui-session.sh <command> [args...]
#
# Every process started here is recorded and stopped, newest first (TERM, then KILL), and the folder is removed
# when the command ends; the command's exit status is the script's. A missing program of the session ends the
# script with status 77, which CTest reports as a skipped test.
set -euo pipefail

[ $# -gt 0 ] || { echo "usage: $0 <command> [args...]" >&2; exit 2; }

for tool in Xvfb dbus-daemon openbox xprop; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "ui-session: $tool is not installed (scripts/setup test installs it)" >&2
    exit 77
  fi
done

# Into a loopback-only network namespace first, once.
if [ -z "${VELMOR_UI_SESSION_NETNS:-}" ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
   unshare --net true 2>/dev/null; then
  export VELMOR_UI_SESSION_NETNS=1
  exec unshare --net bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

session=$(mktemp -d "${TMPDIR:-/tmp}/velmor-ui-session.XXXXXX")
: >"$session/pids"
stop() {
  local pid
  # Newest first: the window manager and the bus go before the X server they talk to.
  for pid in $(tac "$session/pids"); do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 20); do
    local alive=0
    for pid in $(cat "$session/pids"); do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.05
  done
  for pid in $(tac "$session/pids"); do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$session"
}
trap stop EXIT
track() { echo "$1" >>"$session/pids"; }

mkdir -m 700 -p "$session/run" "$session/home" "$session/data" "$session/config" "$session/cache"
export HOME="$session/home" XDG_RUNTIME_DIR="$session/run" XDG_DATA_HOME="$session/data" \
       XDG_CONFIG_HOME="$session/config" XDG_CACHE_HOME="$session/cache"

# -displayfd: the server writes the number it picked once it accepts clients.
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 "${VELMOR_TEST_SCREEN:-1280x800x24}" -s 0 \
  3>"$session/display" >"$session/xvfb.log" 2>&1 &
track $!
for _ in $(seq 200); do [ -s "$session/display" ] && break; sleep 0.05; done
if [ ! -s "$session/display" ]; then
  echo "ui-session: Xvfb did not start" >&2
  cat "$session/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(tr -d '\n' <"$session/display")"

# --nofork in the background keeps the bus our own child, so that its pid is the one to stop.
dbus-daemon --session --nofork --nopidfile --print-address=4 4>"$session/bus" </dev/null >"$session/bus.log" 2>&1 &
track $!
for _ in $(seq 200); do [ -s "$session/bus" ] && break; sleep 0.05; done
if [ ! -s "$session/bus" ]; then
  echo "ui-session: the session bus did not start" >&2
  cat "$session/bus.log" >&2
  exit 1
fi
export DBUS_SESSION_BUS_ADDRESS="$(head -1 "$session/bus")"

openbox --sm-disable >"$session/openbox.log" 2>&1 </dev/null &
track $!
for _ in $(seq 200); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done
if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
  echo "ui-session: openbox did not start" >&2
  cat "$session/openbox.log" >&2
  exit 1
fi

# No accessibility bus unless a test asks for one.
export NO_AT_BRIDGE="${NO_AT_BRIDGE:-1}" VELMOR_UI_SESSION="$session"

status=0
"$@" &
track $!
wait $! || status=$?
exit $status
