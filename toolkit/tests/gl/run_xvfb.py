#!/usr/bin/env python3
"""Runs a command against a private Xvfb server (Mesa's software OpenGL serves GLX there).

Usage: run_xvfb.py COMMAND [ARGS...]. The command sees DISPLAY and QT_QPA_PLATFORM=xcb; its
exit status is passed on. Exit 77 (skipped) when Xvfb is missing."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from xvfb import start_xvfb, stop_xvfb  # noqa: E402

TIMEOUT = 30


def stop(server):
    stop_xvfb(server, TIMEOUT)


def main():
    server, display = start_xvfb()
    if server is None:
        print("Xvfb missing: skipped")
        return 77
    try:
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
        return subprocess.run(sys.argv[1:], env=env, timeout=300).returncode
    finally:
        stop(server)


if __name__ == "__main__":
    sys.exit(main())
