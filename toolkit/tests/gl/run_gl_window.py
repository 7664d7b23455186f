#!/usr/bin/env python3
"""Runs gl_window in a private Xvfb server: with ZARNU_RENDERER=gpu it must draw through
OpenGL; without the variable through the raster renderer; and where OpenGL cannot be had
(Qt's offscreen platform, no display) it must say so once and draw through the raster
renderer. Exit 77 (skipped) when Xvfb is missing."""

import os
import subprocess
import sys

from run_xvfb import start_xvfb, stop

WARNING = "OpenGL renderer unavailable; using the CPU renderer"


def run(binary, mode, env):
    done = subprocess.run([binary, mode], env=env, capture_output=True, text=True, timeout=120)
    print(done.stdout, end="")
    print(done.stderr, end="", file=sys.stderr)
    return done.returncode, done.stderr.count(WARNING)


def main():
    binary = sys.argv[1]
    server, display = start_xvfb()
    if server is None:
        print("Xvfb missing: skipped")
        return 77
    failed = []
    try:
        base = {k: v for k, v in os.environ.items() if k not in ("ZARNU_RENDERER", "DISPLAY")}
        cases = [
            ("gpu renderer", "gl", dict(base, DISPLAY=display, QT_QPA_PLATFORM="xcb",
                                        ZARNU_RENDERER="gpu"), 0),
            ("no choice", "cpu", dict(base, DISPLAY=display, QT_QPA_PLATFORM="xcb"), 0),
            ("cpu renderer", "cpu", dict(base, DISPLAY=display, QT_QPA_PLATFORM="xcb",
                                         ZARNU_RENDERER="cpu"), 0),
            ("gpu renderer without OpenGL", "cpu",
             dict(base, QT_QPA_PLATFORM="offscreen", ZARNU_RENDERER="gpu"), 1),
        ]
        for name, mode, env, warnings in cases:
            print("==", name)
            status, seen = run(binary, mode, env)
            if status != 0:
                failed.append(f"{name}: exit {status}")
            if seen != warnings:
                failed.append(f"{name}: the fallback warning {seen} times, want {warnings}")
    finally:
        stop(server)
    for f in failed:
        print("FAIL", f)
    if not failed:
        print("PASS")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
