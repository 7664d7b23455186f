#!/usr/bin/python3
"""The application in front on a private Xvfb with openbox: python-xlib windows carrying
the _NET_WM_PID of children run from copied binaries.

    run_foreground.py PROBE

PROBE is zarnu_foreground_probe. A missing tool fails the test."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "toolkit", "tests"))
from xvfb import start_xvfb, stop_xvfb  # noqa: E402

TIMEOUT = 30
TOOLS = ("Xvfb", "openbox", "xdotool")


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def wait_until(probe, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.05)
    raise Fail(what)


class Desktop:
    def __init__(self, probe):
        from Xlib import display as xdisplay
        self.probe = probe
        self.tmp = tempfile.mkdtemp(prefix="zarnu-foreground-")
        self.procs = []
        self.xvfb, self.display_name = start_xvfb("1024x768x24", TIMEOUT)
        self.env = dict(os.environ, DISPLAY=self.display_name)
        self.procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.d = xdisplay.Display(self.display_name)
        self.root = self.d.screen().root
        wait_until(lambda: self.prop(self.root, "_NET_SUPPORTING_WM_CHECK"),
                   "openbox did not start managing")

    def atom(self, name):
        return self.d.intern_atom(name)

    def prop(self, win, name):
        from Xlib import X
        p = win.get_full_property(self.atom(name), X.AnyPropertyType)
        return list(p.value) if p is not None else None

    def child(self, rel_path):
        """A copy of sleep at rel_path under the temporary folder, running."""
        path = os.path.join(self.tmp, rel_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy(shutil.which("sleep"), path)
        proc = subprocess.Popen([path, "600"])
        self.procs.append(proc)
        return proc.pid

    def window(self, pid, title):
        from Xlib import X, Xatom
        screen = self.d.screen()
        w = self.root.create_window(50, 50, 400, 300, 0, screen.root_depth, X.InputOutput,
                                    X.CopyFromParent, background_pixel=screen.black_pixel)
        w.set_wm_name(title)
        w.change_property(self.atom("_NET_WM_PID"), Xatom.CARDINAL, 32, [pid])
        # A window mapped while openbox is still starting can be missed: map it again.
        deadline = time.monotonic() + TIMEOUT
        while True:
            w.map()
            self.d.sync()
            try:
                wait_until(lambda: w.id in (self.prop(self.root, "_NET_CLIENT_LIST") or []),
                           f"window {title!r} was not managed", timeout=2)
                break
            except Fail:
                if time.monotonic() > deadline:
                    raise
                w.unmap()
                self.d.sync()
        return w

    def activate(self, w):
        subprocess.run(["xdotool", "windowactivate", "--sync", str(w.id)], env=self.env,
                       check=True, timeout=TIMEOUT, capture_output=True)
        wait_until(lambda: (self.prop(self.root, "_NET_ACTIVE_WINDOW") or [None])[0] == w.id,
                   "the window did not become active")

    def front(self):
        out = subprocess.run([self.probe], env=self.env, capture_output=True, text=True,
                             timeout=TIMEOUT)
        check(out.returncode == 0, f"probe failed: {out.stderr}")
        return out.stdout.strip()

    def close(self):
        self.d.close()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait()
        stop_xvfb(self.xvfb)
        shutil.rmtree(self.tmp, ignore_errors=True)


def run(desk):
    got = desk.front()
    check(got == "?", f"a bare desktop: {got}")

    game = desk.window(desk.child("games/Game.EXE"), "A Game")
    desk.activate(game)
    got = desk.front()
    check(got == "game.exe", f"a game in front: {got}")

    # Another copy of this program (the same file name) is this program.
    other = desk.window(desk.child("elsewhere/" + os.path.basename(desk.probe)), "Zarnu")
    desk.activate(other)
    got = desk.front()
    check(got == "Zarnu", f"another copy in front: {got}")

    # A window whose process is gone cannot be named.
    gone = subprocess.Popen([shutil.which("true")])
    gone.wait()
    ghost = desk.window(gone.pid, "Ghost")
    desk.activate(ghost)
    got = desk.front()
    check(got == "?", f"a window of an ended process: {got}")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print("missing tools:", ", ".join(missing))
        return 1
    try:
        import Xlib  # noqa: F401
    except ImportError:
        print("python3-xlib is missing")
        return 1
    desk = Desktop(os.path.abspath(sys.argv[1]))
    try:
        run(desk)
        print("ok")
    except Fail as e:
        print("FAIL:", e)
        return 1
    finally:
        desk.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
