#!/usr/bin/env bash
# Runs status_notifier_check.py with the tray probe on a private session bus and a private
# Xvfb display (Qt's xcb platform; its offscreen platform has no tray at all), with nothing
# of the user's own session. The bus starts no services, both servers write to files of
# their own rather than to this script's output, and both are stopped by their process
# ids. Ends with 77 (skipped) when a tool is missing.
# Usage: with_status_notifier.sh PROBE
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
probe=$1
for tool in dbus-daemon Xvfb timeout /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
/usr/bin/python3 -c 'import dbus, dbus.mainloop.glib; from gi.repository import GLib' ||
  { echo "skipped: python3-dbus or python3-gi is missing"; exit 77; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
mkdir -m 0700 "$tmp/run"

# Starts a server in the background that writes one line (its display number, its bus
# address) to the descriptor put in place of {fd} once it serves; sets `line` to it.
start() {  # name, command...
  local name=$1 fd
  shift
  mkfifo "$tmp/$name.fifo"
  exec {fd}<>"$tmp/$name.fifo"
  "${@//\{fd\}/$fd}" >"$tmp/$name.log" 2>&1 &
  pids+=($!)
  line=
  read -r -t 30 -u "$fd" line || true
  exec {fd}>&-
  if [[ -z $line ]]; then
    cat "$tmp/$name.log"
    echo "$name did not start"
    exit 1
  fi
}

start xvfb Xvfb -displayfd '{fd}' -screen 0 640x480x24 -nolisten tcp
display=$line

# No service directories: nothing is started on the bus's behalf.
cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$tmp/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
start bus dbus-daemon --config-file="$tmp/bus.conf" --nofork --print-address='{fd}'
address=$line

# The guard ends a check that hangs well before CTest's limit, with its probes (timeout
# signals the whole process group), so that the servers are still stopped here.
status=0
env -u WAYLAND_DISPLAY -u XDG_CURRENT_DESKTOP -u QT_QPA_PLATFORMTHEME -u XDG_SESSION_TYPE \
  DBUS_SESSION_BUS_ADDRESS="$address" DISPLAY=":$display" QT_QPA_PLATFORM=xcb \
  HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config" \
  XDG_CACHE_HOME="$tmp/cache" XDG_DATA_HOME="$tmp/data" \
  timeout -k 5 90 /usr/bin/python3 "$here/status_notifier_check.py" "$probe" || status=$?
if ((status == 124)); then echo "the check did not end within 90 s"; fi
exit "$status"
