#!/usr/bin/env bash
# Runs a test program with a private session bus and a second private bus as the system bus
# (DBUS_SYSTEM_BUS_ADDRESS), both served by fake_services.py's screen saver and logind, and
# ZARNU_KEEP_AWAKE_FAKE=1 so that the program's bus cases run. Fails when a case fails or
# was skipped. The buses start no services and are stopped by their process ids.
# Usage: with_fake_buses.sh PROGRAM [ARGUMENT...]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
for tool in dbus-daemon timeout /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing"; exit 1; }
done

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

# Starts a server in the background that writes one line to the descriptor put in place of
# {fd} once it serves; sets `line` to it.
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

bus() {  # name
  cat >"$tmp/$1.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$tmp/$1.socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  start "$1" dbus-daemon --config-file="$tmp/$1.conf" --nofork --print-address='{fd}'
}

bus session
session=$line
bus system
system=$line
export DBUS_SESSION_BUS_ADDRESS=$session DBUS_SYSTEM_BUS_ADDRESS=$system
start fakes /usr/bin/python3 "$here/fake_services.py" '{fd}'

status=0
env -u DISPLAY -u WAYLAND_DISPLAY ZARNU_KEEP_AWAKE_FAKE=1 HOME="$tmp" \
  timeout -k 5 90 "$@" >"$tmp/out.txt" 2>&1 || status=$?
cat "$tmp/out.txt"
if ((status == 124)); then echo "the program did not end within 90 s"; fi
if ((status != 0)); then exit "$status"; fi
if grep -q '^\[  SKIPPED \]' "$tmp/out.txt"; then echo "a case was skipped"; exit 1; fi
grep -Eq '^\[  PASSED  \] [1-9][0-9]* test' "$tmp/out.txt" || { echo "no case ran"; exit 1; }
