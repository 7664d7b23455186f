#!/usr/bin/env python3
"""Runs a command against a private Xvfb server (Mesa's software OpenGL serves GLX there).

Usage: run_xvfb.py COMMAND [ARGS...]. The command sees DISPLAY and QT_QPA_PLATFORM=xcb; its
exit status is passed on. Exit 77 (skipped) when Xvfb is missing."""

import os
import select
import shutil
import subprocess
import sys
import time

TIMEOUT = 30


def start_xvfb():
    """The server process and its display name; (None, None) without Xvfb."""
    xvfb = shutil.which("Xvfb")
    if xvfb is None:
        return None, None
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        [xvfb, "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + TIMEOUT
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], 0.2)
        if ready:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
    os.close(read_end)
    if not number.strip():
        server.kill()
        server.wait()
        raise RuntimeError("Xvfb gave no display number")
    return server, ":" + number.decode().strip()


def stop(server):
    server.terminate()
    try:
        server.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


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
