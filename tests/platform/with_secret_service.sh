#!/usr/bin/env bash
# Runs the credential tests' Secret Service cases against a private session bus with its
# own gnome-keyring daemon (in a temporary HOME), then the no-service cases with no bus
# at all. Fails when a case fails or was skipped. Usage: with_secret_service.sh TEST_BINARY
set -euo pipefail

if [[ ${1-} == --in-session ]]; then
  # Inside dbus-run-session: the daemon runs in the foreground so that it is stopped by
  # its process id (a daemonised one can outlive a short session).
  printf %s zarnu-test | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >/dev/null 2>&1 &
  daemon=$!
  trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT
  for ((i = 0; ; i++)); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q 'boolean true' && break
    if ((i == 100)) || ! kill -0 "$daemon" 2>/dev/null; then
      echo "gnome-keyring-daemon did not come up"
      exit 1
    fi
    sleep 0.1
  done
  "$2" --gtest_filter='*SecretService*:-NoSecretService.*'
  exit 0
fi

bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 0700 "$tmp/run" "$tmp/run-empty"

# A private environment: nothing of the user's own session, keyring or display.
isolated=(env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY
          -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK
          HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
          XDG_CACHE_HOME="$tmp/cache")

check() {  # name, output file, exit status
  cat "$2"
  if [[ $3 -ne 0 ]]; then echo "$1: failed (status $3)"; exit 1; fi
  if grep -q '^\[  SKIPPED \]' "$2"; then echo "$1: a case was skipped"; exit 1; fi
  if ! grep -Eq '^\[  PASSED  \] [1-9][0-9]* test' "$2"; then echo "$1: no case ran"; exit 1; fi
}

status=0
"${isolated[@]}" XDG_RUNTIME_DIR="$tmp/run" \
  dbus-run-session -- bash "$0" --in-session "$bin" >"$tmp/with.txt" 2>&1 || status=$?
check "with a Secret Service" "$tmp/with.txt" $status

status=0
"${isolated[@]}" XDG_RUNTIME_DIR="$tmp/run-empty" "$bin" --gtest_filter='NoSecretService.*' \
  >"$tmp/without.txt" 2>&1 || status=$?
check "without a session bus" "$tmp/without.txt" $status
