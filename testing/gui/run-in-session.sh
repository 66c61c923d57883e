#!/usr/bin/env bash
# Runs a command inside a private desktop session: an Xvfb display, a D-Bus session bus with an
# unlocked gnome-keyring (Secret Service, default collection) and a fresh HOME with its own XDG
# folders, all removed afterwards. Used by the GUI and credential-store tests of every suite.
#
#   testing/gui/run-in-session.sh COMMAND [ARG…]
#
# Inside, NORVANE_SESSION_DIR names the session's scratch folder. A command started from inside
# a session runs in that same session.
set -euo pipefail

if [ -n "${NORVANE_SESSION_DIR:-}" ]; then exec "$@"; fi
if [ "$#" -eq 0 ]; then echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; fi

session="$(mktemp -d "${TMPDIR:-/tmp}/nv-session.XXXXXX")"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  # WebKit's helper processes can outlive the program by a moment and still write their shader
  # cache here: try again for a while, and never let the clean-up decide the test's status.
  for _ in $(seq 1 20); do
    rm -rf "$session" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "run-in-session: could not remove $session" >&2
  return 0
}
trap cleanup EXIT

mkdir -p "$session/home" "$session/runtime" "$session/config" "$session/data" "$session/cache" "$session/state"
chmod 700 "$session/runtime"
export HOME="$session/home"
export XDG_RUNTIME_DIR="$session/runtime" XDG_CONFIG_HOME="$session/config" XDG_DATA_HOME="$session/data"
export XDG_CACHE_HOME="$session/cache" XDG_STATE_HOME="$session/state"
export NORVANE_SESSION_DIR="$session"
export NO_AT_BRIDGE=1 GTK_A11Y=none
# GTK, fontconfig and Xlib keep process-wide allocations until exit; in sanitizer builds their
# leak reports would fail every GUI test. Options given by the caller still win.
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# Xvfb picks a free display and writes its number once it accepts clients.
exec 3>"$session/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset >"$session/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 1 100); do
  [ -s "$session/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$session/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
[ -s "$session/display" ] || { echo "run-in-session: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$session/display")"

# The keyring must be unlocked, else the default collection is missing. The password only
# protects this throw-away keyring.
status=0
dbus-run-session -- bash -c '
  printf %s "norvane-test-keyring" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!
  for _ in $(seq 1 100); do
    if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
         --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
      break
    fi
    sleep 0.05
  done
  status=0
  "$@" || status=$?
  kill "$keyring" 2>/dev/null || true
  wait "$keyring" 2>/dev/null || true
  exit $status
' run-in-session "$@" 2> >(grep --line-buffered -v "Failed to set fd limit\|Activating service name\|Successfully activated service" >&2) || status=$?
exit "$status"
