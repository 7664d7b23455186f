#!/usr/bin/python3
"""The capture tests on a private Xvfb with openbox.

    run_capture_desktop.py PROGRAM [ARGS...]

Runs the GoogleTest PROGRAM with DISPLAY set; its exit code is the result. Exit 77
(skipped) when Xvfb, openbox, xdotool or xrandr is missing."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "toolkit", "tests"))
from xvfb import start_xvfb, stop_xvfb  # noqa: E402

TIMEOUT = 30
TOOLS = ("Xvfb", "openbox", "xdotool", "xrandr", "xprop")


def wm_running(env):
    r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                       capture_output=True, text=True, timeout=TIMEOUT)
    return r.returncode == 0 and "window id" in r.stdout


def start_openbox(env, tmp, procs):
    """openbox, started once more if it ended before managing the screen."""
    for attempt in range(2):
        out = os.path.join(tmp, f"openbox-{attempt}.log")
        with open(out, "w") as f:
            p = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=f,
                                 stderr=subprocess.STDOUT)
        procs.append(p)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and p.poll() is None:
            if wm_running(env):
                return
            time.sleep(0.05)
        if wm_running(env):
            return
        if p.poll() is None:
            p.kill()
            p.wait()
    with open(out) as f:
        said = f.read()[-400:]
    raise RuntimeError(f"openbox did not start managing (its last words: {said!r})")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print("missing tools:", ", ".join(missing))
        return 77
    tmp = tempfile.mkdtemp(prefix="zarnu-capture-desktop-")
    procs = []
    xvfb, display = start_xvfb("1280x800x24", TIMEOUT)
    try:
        env = dict(os.environ, DISPLAY=display, HOME=tmp)
        start_openbox(env, tmp, procs)
        # In a session of its own, so that no child of a crashed test outlives the run.
        program = subprocess.Popen(sys.argv[1:], env=env, start_new_session=True)
        try:
            return program.wait(timeout=300)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
            try:
                os.killpg(program.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=TIMEOUT)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        stop_xvfb(xvfb)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
