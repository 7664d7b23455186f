#!/usr/bin/python3
"""Activity detection on a private Xvfb with openbox: python-xlib windows carrying the
_NET_WM_PID of children run from copied binaries, a fixture HOME with Steam's files.

    run_activity.py PROBE

PROBE is zarnu_activity_probe. A missing tool fails the test."""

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
SCREEN = (1024, 768)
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
        self.tmp = tempfile.mkdtemp(prefix="zarnu-activity-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.procs = []
        self.xvfb, self.display_name = start_xvfb(f"{SCREEN[0]}x{SCREEN[1]}x24", TIMEOUT)
        self.env = dict(os.environ, DISPLAY=self.display_name, HOME=self.home)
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

    def window(self, pid, title, fullscreen=False, geometry=(50, 50, 400, 300)):
        from Xlib import X, Xatom
        screen = self.d.screen()
        w = self.root.create_window(*geometry, 0, screen.root_depth, X.InputOutput,
                                    X.CopyFromParent, background_pixel=screen.black_pixel)
        w.set_wm_name(title)
        w.change_property(self.atom("_NET_WM_NAME"), self.atom("UTF8_STRING"), 8,
                          title.encode())
        w.change_property(self.atom("_NET_WM_PID"), Xatom.CARDINAL, 32, [pid])
        if fullscreen:
            w.change_property(self.atom("_NET_WM_STATE"), Xatom.ATOM, 32,
                              [self.atom("_NET_WM_STATE_FULLSCREEN")])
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

    def covers_screen(self, w):
        from Xlib import X
        def full():
            g = w.get_geometry()
            pos = w.translate_coords(self.root, 0, 0)
            return (g.width, g.height) == SCREEN and (pos.x, pos.y) == (0, 0)
        wait_until(full, "the full-screen window does not cover the screen")

    def detect(self):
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
    check(desk.detect() == "none", "a bare desktop gave a game")

    editor = desk.window(desk.child("apps/editor"), "Notes - Editor")
    desk.activate(editor)
    check(desk.detect() == "none", "a plain framed window became the activity")

    rocket_pid = desk.child("lib/steamapps/common/Rocket/rocket_game")
    desk.window(rocket_pid, "Rocket Game - v1.0.2")
    got = desk.detect()
    check(got == f"game Rocket Game|{rocket_pid}|-", f"launcher folder game: {got}")

    # A browser full screen in front is never the activity; the game in its folder stays.
    browser = desk.window(desk.child("apps/firefox"), "Video - Mozilla Firefox", fullscreen=True)
    desk.activate(browser)
    desk.covers_screen(browser)
    got = desk.detect()
    check(got == f"game Rocket Game|{rocket_pid}|-", f"with a browser in front: {got}")

    # The client's own executable name is never a game, even full screen in front.
    own = desk.window(desk.child("lib/steamapps/common/x/zarnu_activity_probe"), "Zarnu",
                      fullscreen=True)
    desk.activate(own)
    desk.covers_screen(own)
    got = desk.detect()
    check(got == f"game Rocket Game|{rocket_pid}|-", f"with the client's name in front: {got}")

    # A borderless full-screen game in front, outside every launcher folder, wins.
    runner_pid = desk.child("opt/runner/runner")
    runner = desk.window(runner_pid, "Plain Runner | Vulkan", fullscreen=True)
    desk.activate(runner)
    desk.covers_screen(runner)
    got = desk.detect()
    check(got == f"game Plain Runner|{runner_pid}|-", f"borderless game in front: {got}")

    # Steam's running game names the process under steamapps/common; the foreground still wins.
    steam = os.path.join(desk.home, ".steam")
    os.makedirs(steam)
    with open(os.path.join(steam, "registry.vdf"), "w") as f:
        f.write('"Registry" { "HKCU" { "Software" { "Valve" { "Steam" {\n'
                '  "RunningAppID" "620"\n  "Apps" { "620" { "name" "Rocket League" } }\n'
                '} } } } }\n')
    got = desk.detect()
    check(got == f"game Plain Runner|{runner_pid}|-", f"Steam game behind a foreground game: {got}")
    desk.activate(editor)
    got = desk.detect()
    check(got == f"game Rocket League|{rocket_pid}|620", f"Steam's game: {got}")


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
    desk = Desktop(sys.argv[1])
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
