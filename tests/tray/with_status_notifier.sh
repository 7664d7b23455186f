#!/usr/bin/env bash
# Runs status_notifier_check.py with the tray probe in a private session bus and on a
# private Xvfb display (Qt's xcb platform; its offscreen platform has no tray at all),
# with nothing of the user's own session. Ends with 77 (skipped) when a tool is missing.
# Usage: with_status_notifier.sh PROBE
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
probe=$1
for tool in dbus-run-session Xvfb /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
/usr/bin/python3 -c 'import dbus, dbus.mainloop.glib; from gi.repository import GLib' ||
  { echo "skipped: python3-dbus or python3-gi is missing"; exit 77; }

tmp=$(mktemp -d)
xvfb=
cleanup() {
  if [[ -n $xvfb ]]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -m 0700 "$tmp/run"

# Xvfb writes its display number to the given descriptor once it accepts clients.
mkfifo "$tmp/display"
exec {display_fd}<>"$tmp/display"
Xvfb -displayfd "$display_fd" -screen 0 640x480x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
display=
read -r -t 30 -u "$display_fd" display || true
exec {display_fd}>&-
if [[ -z $display ]]; then
  cat "$tmp/xvfb.log"
  echo "Xvfb did not start"
  exit 1
fi

env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY -u XDG_CURRENT_DESKTOP \
  -u QT_QPA_PLATFORMTHEME -u XDG_SESSION_TYPE \
  DISPLAY=":$display" QT_QPA_PLATFORM=xcb \
  HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config" \
  XDG_CACHE_HOME="$tmp/cache" XDG_DATA_HOME="$tmp/data" \
  dbus-run-session -- /usr/bin/python3 "$here/status_notifier_check.py" "$probe"
