#!/usr/bin/env bash
# Runs a command inside a throw-away headless Wayland session, the Wayland counterpart of ui-session.sh: scratch
# HOME and XDG folders, a private session bus whose address is always set explicitly, a headless compositor on a
# socket named after the session's folder (so that parallel runs never collide) with XWayland, and, where asked,
# the desktop portal. Where the machine allows it the whole session runs in a network namespace with only
# loopback up.
#
#   tests/support/wayland-session.sh <mutter|kwin|weston> <command> [args...]
#
# mutter (GNOME's compositor, headless with one virtual monitor) behaves as a GNOME session does: no tray host and
# a desktop portal without global shortcuts. kwin (`--virtual`) is KDE's: with VELMOR_WAYLAND_PORTAL=kde its
# portal binds global shortcuts and its fake input types keys. weston has no seat: good for a window that shows,
# for nothing that takes input. VELMOR_WAYLAND_PORTAL=gnome starts GNOME's portal instead; without it the bus
# starts the portal's front end on the first call, as a desktop without any portal backend would.
# VELMOR_WAYLAND_SCREENSHOTS=1 starts PipeWire beside mutter, which its screen casts (tests/support/wayland_shot.py)
# go through. VELMOR_WAYLAND_KEYRING=1 starts the user's keyring (gnome-keyring, unlocked) as a login does.
#
# The command sees WAYLAND_DISPLAY (a socket of XDG_RUNTIME_DIR, which a Wayland client must keep), DISPLAY
# (XWayland) and XAUTHORITY where the compositor asks for one, XDG_SESSION_TYPE=wayland, DBUS_SESSION_BUS_ADDRESS,
# VELMOR_WAYLAND_SESSION (the session's folder), VELMOR_WAYLAND=<compositor> and VELMOR_WAYLAND_PID (the
# compositor's, for a test that takes the display away). Every process started here is recorded and stopped,
# newest first (TERM, then KILL), and the folder is removed when the command ends; the command's exit status is
# the script's. A missing program of the session ends the script with status 77, which CTest reports as a skipped
# test.
set -euo pipefail

[ $# -gt 1 ] || { echo "usage: $0 <mutter|kwin|weston> <command> [args...]" >&2; exit 2; }
compositor=$1
shift

need=(dbus-daemon Xwayland xdpyinfo)
case $compositor in
  mutter) need+=(mutter) ;;
  kwin) need+=(kwin_wayland) ;;
  weston) need+=(weston) ;;
  *) echo "wayland-session: unknown compositor $compositor" >&2; exit 2 ;;
esac
portal=${VELMOR_WAYLAND_PORTAL:-}
case $portal in
  "") ;;
  kde) need+=(/usr/libexec/xdg-desktop-portal /usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde) ;;
  gnome) need+=(/usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-gnome) ;;
  *) echo "wayland-session: unknown portal $portal" >&2; exit 2 ;;
esac
[ "${VELMOR_WAYLAND_SCREENSHOTS:-0}" = 1 ] && [ "$compositor" = mutter ] && need+=(pipewire wireplumber gst-launch-1.0)
[ "${VELMOR_WAYLAND_KEYRING:-0}" = 1 ] && need+=(gnome-keyring-daemon)
for tool in "${need[@]}"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "wayland-session: $tool is not installed (scripts/setup test installs it)" >&2
    exit 77
  fi
done

# Into a loopback-only network namespace first, once.
if [ -z "${VELMOR_UI_SESSION_NETNS:-}" ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
   unshare --net true 2>/dev/null; then
  export VELMOR_UI_SESSION_NETNS=1
  # And, where allowed, a mount namespace with a /tmp/.X11-unix of its own: the compositors choose XWayland's
  # display number themselves, and the socket file of one session's display must be out of reach of every other
  # session's servers, started or stopped, since the desktop takes that file's going as the display's loss.
  if unshare --net --mount true 2>/dev/null; then
    exec unshare --net --mount bash -c 'ip link set lo up && mkdir -p /tmp/.X11-unix &&
      mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec "$0" "$@"' "$0" "$compositor" "$@"
  fi
  exec unshare --net bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$compositor" "$@"
fi

session=$(mktemp -d "${TMPDIR:-/tmp}/velmor-wayland.XXXXXX")
: >"$session/pids"
compositor_pid=
stop() {
  local pid
  # The compositor's own children (XWayland above all) first, while it can still reap them.
  if [ -n "$compositor_pid" ]; then
    for pid in $(pgrep -P "$compositor_pid" 2>/dev/null || true); do kill "$pid" 2>/dev/null || true; done
  fi
  for pid in $(tac "$session/pids"); do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 40); do
    local alive=0
    for pid in $(cat "$session/pids"); do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.05
  done
  for pid in $(tac "$session/pids"); do kill -9 "$pid" 2>/dev/null || true; done
  # Our children are reaped here: nothing else would in a container whose first process does not.
  for pid in $(cat "$session/pids"); do { wait "$pid"; } 2>/dev/null || true; done
  rm -rf "$session"
}
trap stop EXIT
track() { echo "$1" >>"$session/pids"; }
fail() {
  echo "wayland-session: $1" >&2
  [ -n "${2:-}" ] && [ -f "$2" ] && tail -n 20 "$2" >&2
  exit 1
}
# waits up to 10 s for a command to succeed
await() {
  for _ in $(seq 400); do "$@" >/dev/null 2>&1 && return 0; sleep 0.025; done
  return 1
}

mkdir -m 700 -p "$session/run" "$session/home" "$session/data" "$session/config" "$session/cache"
export HOME="$session/home" XDG_RUNTIME_DIR="$session/run" XDG_DATA_HOME="$session/data" \
       XDG_CONFIG_HOME="$session/config" XDG_CACHE_HOME="$session/cache"
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY XDG_CURRENT_DESKTOP

# --nofork in the background keeps the bus our own child, so that its pid is the one to stop.
dbus-daemon --session --nofork --nopidfile --print-address=4 4>"$session/bus" </dev/null >"$session/bus.log" 2>&1 &
track $!
await test -s "$session/bus" || fail "the session bus did not start" "$session/bus.log"
export DBUS_SESSION_BUS_ADDRESS="$(head -1 "$session/bus")"

socket="wayland-velmor-${session##*.}"
size=${VELMOR_TEST_SCREEN:-1280x800}
case $compositor in
  mutter)
    # XWayland starts with mutter and asks for the cookie of its -auth file.
    mutter --headless --wayland --virtual-monitor "$size" --wayland-display="$socket" \
      </dev/null >"$session/compositor.log" 2>&1 &
    ;;
  kwin)
    # The installed binary carries a file capability that a container's bounding set may lack (then exec fails
    # with EPERM); a plain copy carries none. The checks of screenshots and fake input are the user's to grant on
    # a desktop; here nobody is asked.
    kwin=kwin_wayland
    if ! kwin_wayland --version >/dev/null 2>&1; then
      cp "$(command -v kwin_wayland)" "$session/kwin_wayland"
      kwin="$session/kwin_wayland"
    fi
    KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1 KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 "$kwin" --virtual --socket "$socket" \
      --width "${size%x*}" --height "${size#*x}" --xwayland --no-lockscreen \
      </dev/null >"$session/compositor.log" 2>&1 &
    ;;
  weston)
    # Without pixman the headless backend draws nothing; its screenshots need the debug protocol.
    weston --backend=headless-backend.so --use-pixman --socket="$socket" --width="${size%x*}" --height="${size#*x}" \
      --idle-time=0 --xwayland --debug --log="$session/weston.log" </dev/null >"$session/compositor.log" 2>&1 &
    ;;
esac
compositor_pid=$!
track $compositor_pid
await test -S "$XDG_RUNTIME_DIR/$socket" || fail "$compositor did not open its socket" "$session/compositor.log"
# A name in the runtime folder, not a full path: the web engine's sandbox looks for the socket there.
export WAYLAND_DISPLAY=$socket XDG_SESSION_TYPE=wayland

# XWayland's display: weston names it in its log once it listens (it starts the server on the first client);
# mutter and kwin start the server at once, with the display and the -auth file on its command line.
display=
for _ in $(seq 400); do
  if [ "$compositor" = weston ]; then
    display=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$session/weston.log" 2>/dev/null | tail -1)
  else
    for pid in $(pgrep -P "$compositor_pid" -x Xwayland || true); do
      args=$(tr '\0' '\n' </proc/"$pid"/cmdline)
      display=$(grep -m1 '^:[0-9]' <<<"$args" || true)
      auth=$(grep -A1 -x -- -auth <<<"$args" | tail -n +2 | head -1 || true)
      [ -n "$auth" ] && export XAUTHORITY=$auth
    done
  fi
  [ -n "$display" ] && break
  sleep 0.025
done
[ -n "$display" ] || fail "$compositor started no XWayland" "$session/compositor.log"
export DISPLAY=$display
await xdpyinfo || fail "XWayland on $DISPLAY does not answer" "$session/compositor.log"

if [ "${VELMOR_WAYLAND_SCREENSHOTS:-0}" = 1 ] && [ "$compositor" = mutter ]; then
  pipewire >"$session/pipewire.log" 2>&1 </dev/null &
  track $!
  await test -S "$XDG_RUNTIME_DIR/pipewire-0" || fail "PipeWire did not start" "$session/pipewire.log"
  wireplumber >"$session/wireplumber.log" 2>&1 </dev/null &
  track $!
fi

# The user's keyring, unlocked as a login unlocks it (an empty password creates it without a prompt), before anything
# on the bus would start a locked one.
if [ "${VELMOR_WAYLAND_KEYRING:-0}" = 1 ]; then
  printf '\n' | gnome-keyring-daemon --unlock --components=secrets >"$session/keyring.log" 2>&1 ||
    fail "the keyring did not start" "$session/keyring.log"
fi

has_name() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
# The portal's backend and front end as our children, not started by the bus, so that they have this session's
# environment; the front end picks its backend by XDG_CURRENT_DESKTOP.
if [ -n "$portal" ]; then
  case $portal in
    kde) export XDG_CURRENT_DESKTOP=KDE
         backend=/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde name=org.freedesktop.impl.portal.desktop.kde ;;
    gnome) export XDG_CURRENT_DESKTOP=GNOME
         backend=/usr/libexec/xdg-desktop-portal-gnome name=org.freedesktop.impl.portal.desktop.gnome ;;
  esac
  QT_QPA_PLATFORM=wayland "$backend" >"$session/portal-$portal.log" 2>&1 </dev/null &
  track $!
  await has_name "$name" || fail "the $portal portal did not start" "$session/portal-$portal.log"
  /usr/libexec/xdg-desktop-portal >"$session/portal.log" 2>&1 </dev/null &
  track $!
  await has_name org.freedesktop.portal.Desktop || fail "the portal's front end did not start" "$session/portal.log"
fi

# No accessibility bus unless a test asks for one.
export NO_AT_BRIDGE="${NO_AT_BRIDGE:-1}" VELMOR_WAYLAND_SESSION="$session" VELMOR_WAYLAND=$compositor \
       VELMOR_WAYLAND_PID=$compositor_pid

status=0
"$@" &
track $!
wait $! || status=$?
# What the compositor said, when what ran in its session failed.
if [ "$status" != 0 ] && [ "$status" != 77 ]; then
  echo "wayland-session: the end of $compositor's log:" >&2
  tail -n 30 "$session/compositor.log" >&2
fi
exit $status
