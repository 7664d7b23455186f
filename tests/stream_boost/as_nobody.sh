#!/bin/sh
# Runs the test program as an unprivileged user (the refused paths); skipped (77) when
# this user cannot switch users.
[ "$(id -u)" = 0 ] || exit 77
exec setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
