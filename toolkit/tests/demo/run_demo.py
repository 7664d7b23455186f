#!/usr/bin/env python3
"""Runs the toolkit demo in a private Xvfb server and drives it with xdotool.

Exit 77 (skipped) when Xvfb or xdotool is missing."""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from xvfb import start_xvfb, stop_xvfb  # noqa: E402

TIMEOUT = 30


class Lines:
    """Lines of a pipe, read without blocking past a deadline."""

    def __init__(self, fd):
        self.fd = fd
        self.buffer = b""

    def next(self, deadline):
        while b"\n" not in self.buffer:
            if time.monotonic() >= deadline:
                raise RuntimeError("demo did not answer in time")
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if ready:
                chunk = os.read(self.fd, 4096)
                if not chunk:
                    raise RuntimeError("demo ended early")
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode().strip()


def wait_for(lines, prefix):
    deadline = time.monotonic() + TIMEOUT
    while True:
        line = lines.next(deadline)
        print("demo:", line)
        if line.startswith(prefix):
            return line


def main():
    demo_binary = sys.argv[1]
    if shutil.which("Xvfb") is None or shutil.which("xdotool") is None:
        print("Xvfb or xdotool missing: skipped")
        return 77
    server, display = start_xvfb()
    demo = None
    try:
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
        shot = os.path.join(tempfile.mkdtemp(prefix="toolkit-demo-"), "shot.png")
        env["TOOLKIT_DEMO_SHOT"] = shot

        def xdotool(*args):
            return subprocess.run(["xdotool", *args], env=env, check=True, capture_output=True,
                                  text=True, timeout=TIMEOUT).stdout.strip()

        demo = subprocess.Popen([demo_binary], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        out = Lines(demo.stdout.fileno())
        wait_for(out, "ready")
        window = xdotool("search", "--sync", "--name", "^toolkit demo$").split()[0]

        xdotool("mousemove", "--window", window, "110", "30", "click", "1")
        wait_for(out, "clicks 1")
        xdotool("mousemove", "--window", window, "110", "30", "click", "1")
        wait_for(out, "clicks 2")

        xdotool("mousemove", "--window", window, "150", "75", "click", "1")
        xdotool("windowfocus", "--sync", window)
        xdotool("type", "--delay", "30", "hello")
        wait_for(out, "input hello")

        def command(line):
            demo.stdin.write(line + "\n")
            demo.stdin.flush()

        def fields(line):
            return dict(part.split("=", 1) for part in line.split()[1:] if "=" in part)

        # Key presses arrive with their modifiers (the text input has the focus and may
        # capture them; the status says so).
        xdotool("key", "--window", window, "ctrl+shift+a")
        key = fields(wait_for(out, "key character=a"))
        if key["ctrl"] != "1" or key["shift"] != "1" or key["alt"] != "0":
            print("FAIL: ctrl+shift+a arrived with", key)
            return 1
        xdotool("key", "--window", window, "ctrl+equal")
        key = fields(wait_for(out, "key character=="))
        if key["ctrl"] != "1" or key["shift"] != "0" or key["unmodified"] != "=":
            print("FAIL: ctrl+equal arrived with", key)
            return 1

        # With Shift: "+" from the "=" key; without modifiers it gives "=" (the X keymap).
        xdotool("key", "--window", window, "ctrl+shift+equal")
        key = fields(wait_for(out, "key character=+"))
        if key["shift"] != "1" or key["unmodified"] != "=":
            print("FAIL: ctrl+shift+equal arrived with", key)
            return 1

        # Window tasks. Without a window manager only the window's own state changes, except
        # hiding, which unmaps it: the X server is asked for that.
        command("maximize")
        state = fields(wait_for(out, "state"))
        if state["maximized"] != "1":
            print("FAIL: maximize gave", state)
            return 1
        command("maximize")
        if fields(wait_for(out, "state"))["maximized"] != "0":
            print("FAIL: a second maximize did not restore")
            return 1
        command("minimize")
        if fields(wait_for(out, "state"))["minimized"] != "1":
            print("FAIL: minimize did not minimise")
            return 1
        command("restore")
        if fields(wait_for(out, "state"))["minimized"] != "0":
            print("FAIL: restore left the window minimised")
            return 1

        def mapped():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                    "^toolkit demo$"], env=env, capture_output=True, text=True,
                                   timeout=TIMEOUT)
            return found.returncode == 0 and found.stdout.strip() != ""

        def wait_mapped(want):
            deadline = time.monotonic() + TIMEOUT
            while mapped() != want:
                if time.monotonic() >= deadline:
                    return False
                time.sleep(0.1)
            return True

        command("hide")
        if fields(wait_for(out, "state"))["visible"] != "0" or not wait_mapped(False):
            print("FAIL: hide left the window on screen")
            return 1
        command("show")
        if fields(wait_for(out, "state"))["visible"] != "1" or not wait_mapped(True):
            print("FAIL: show did not bring the window back")
            return 1

        command("check")
        counts = wait_for(out, "emoji_colored").split()
        emoji, ink = int(counts[1]), int(counts[3])
        print("screenshot:", shot)
        if emoji < 50:
            print("FAIL: the emoji box has too few coloured pixels:", emoji)
            return 1
        if ink < 50:
            print("FAIL: the icon box has too little ink:", ink)
            return 1

        command("quit")
        if demo.wait(timeout=TIMEOUT) != 0:
            print("FAIL: demo exit code", demo.returncode)
            return 1
        demo = None
        shutil.rmtree(os.path.dirname(shot), ignore_errors=True)
        print("PASS")
        return 0
    finally:
        if demo is not None:
            demo.kill()
            demo.wait()
        stop_xvfb(server, TIMEOUT)


if __name__ == "__main__":
    sys.exit(main())
