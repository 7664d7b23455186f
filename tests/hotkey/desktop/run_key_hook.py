#!/usr/bin/python3
"""The key hook on a private Xvfb with openbox, driven by xdotool.

    run_key_hook.py PROBE

PROBE is zarnu_hotkey_probe. Push to talk and its release tail, shortcuts once per press,
the side button as X1, captures that skip Esc and bare modifiers, a focused xev window that
still gets every key, and the text without a display. A missing tool fails the test."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "toolkit", "tests"))
from xvfb import start_xvfb, stop_xvfb  # noqa: E402

TIMEOUT = 30
TOOLS = ("Xvfb", "openbox", "xdotool", "xev", "xprop")
M, N, F8 = 77, 78, 119
MODS_CS = "Mods { ctrl: true, shift: true, alt: false }"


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


class Lines:
    """A process whose output lines are collected on a thread."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def all(self):
        with self.lock:
            return list(self.lines)

    def items(self):
        """(monotonic seconds, text) of each stream item."""
        out = []
        for line in self.all():
            if line.startswith("item "):
                _, us, text = line.split(" ", 2)
                out.append((int(us) / 1e6, text))
        return out

    def texts(self):
        return [text for _, text in self.items()]

    def wait_items(self, n, what):
        return wait_until(lambda: len(self.items()) >= n and self.items(), what)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=TIMEOUT)


class Desktop:
    def __init__(self, probe):
        self.probe = probe
        self.tmp = tempfile.mkdtemp(prefix="zarnu-keyhook-")
        self.procs = []
        self.xvfb, display = start_xvfb("1024x768x24", TIMEOUT)
        self.env = dict(os.environ, DISPLAY=display, HOME=self.tmp)
        self.procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(lambda: "window id #" in self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]),
                   "openbox did not start managing")

    def run(self, argv):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True,
                              timeout=TIMEOUT).stdout

    def xdo(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True, timeout=TIMEOUT)

    def start_probe(self, *args, env=None):
        p = Lines([self.probe, *args], env or self.env)
        self.procs.append(p)
        return p

    def close(self):
        for p in reversed(self.procs):
            if isinstance(p, Lines):
                p.stop()
            elif p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=TIMEOUT)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        stop_xvfb(self.xvfb)
        shutil.rmtree(self.tmp, ignore_errors=True)


def installed(probe):
    probe.wait_items(1, "the hook reported nothing")
    check(probe.texts()[0] == "Installed", f"first item {probe.texts()[0]!r}, not Installed")


def case_keys(desk):
    xev = Lines(["xev", "-name", "zarnu-xev"], desk.env)
    desk.procs.append(xev)
    win = wait_until(lambda: desk.run(["xdotool", "search", "--name", "zarnu-xev"]).split(),
                     "the xev window did not appear")[0]
    desk.xdo("windowactivate", "--sync", win)
    wait_until(lambda: desk.run(["xdotool", "getwindowfocus"]).strip() == win,
               "the xev window did not take the focus")
    probe = desk.start_probe("keys", f"ptt={M}", f"mute={F8}", "leave=x1")
    installed(probe)

    desk.xdo("keydown", "n")
    desk.xdo("keydown", "m")
    desk.xdo("keydown", "m")  # a repeated press
    released = time.monotonic()
    desk.xdo("keyup", "m")
    desk.xdo("keyup", "n")
    items = probe.wait_items(3, "no push-to-talk release")
    check([t for _, t in items[1:3]] == ["PushToTalk true", "PushToTalk false"],
          f"push-to-talk items {items}")
    tail = items[2][0] - released
    check(0.150 <= tail < 10, f"release came {tail:.3f} s after the key went up")

    for _ in range(2):
        desk.xdo("keydown", "F8")
        desk.xdo("keydown", "F8")
        desk.xdo("keyup", "F8")
    desk.xdo("click", "8")
    desk.xdo("keydown", "m")  # a marker after the shortcuts
    probe.wait_items(7, "shortcuts and the marker did not all arrive")
    texts = probe.texts()
    check(texts[3:7] == ["ShortcutPressed ToggleMute", "ShortcutPressed ToggleMute",
                         "ShortcutPressed LeaveVoice", "PushToTalk true"], f"items {texts}")
    desk.xdo("keyup", "m")

    # The focused program got every key, the reported ones included.
    def xev_saw():
        out = "\n".join(xev.all())
        return all(f"{kind} event" in out and f"keycode {code} " in out
                   for kind in ("KeyPress", "KeyRelease") for code in (57, 58, 74))
    wait_until(xev_saw, "the focused xev window missed keys")
    # xev reads no standard input: closing it would leave the teardown waiting its timeout.
    xev.proc.terminate()
    xev.stop()
    probe.stop()
    check(any("push-to-talk hook removed" in line for line in probe.all()),
          "no \"push-to-talk hook removed\" at the end")


def case_capture(desk):
    probe = desk.start_probe("capture")
    installed(probe)
    desk.xdo("key", "Escape")
    desk.xdo("key", "Control_L")
    desk.xdo("click", "8")
    desk.xdo("key", "a")
    probe.wait_items(4, "captures did not arrive")
    check(probe.texts()[1:4] == ["Captured Key(162)", "Captured Mouse(X1)", "Captured Key(65)"],
          f"captured {probe.texts()}")
    probe.stop()


def case_capture_shortcut(desk):
    probe = desk.start_probe("capture_shortcut")
    installed(probe)
    desk.xdo("key", "Escape")
    desk.xdo("key", "Shift_L")
    desk.xdo("key", "ctrl+shift+m")
    desk.xdo("keydown", "Alt_L")
    desk.xdo("click", "9")
    desk.xdo("keyup", "Alt_L")
    probe.wait_items(3, "shortcut captures did not arrive")
    check(probe.texts()[1:3] == [
        f"CapturedShortcut Shortcut {{ key: Key(77), mods: {MODS_CS} }}",
        "CapturedShortcut Shortcut { key: Mouse(X2), mods: Mods { ctrl: false, shift: false, alt: true } }"],
        f"captured {probe.texts()}")
    probe.stop()


def case_no_display(desk):
    env = {k: v for k, v in desk.env.items() if k != "DISPLAY"}
    probe = desk.start_probe("keys", f"ptt={M}", env=env)
    probe.wait_items(1, "nothing reported without a display")
    check(probe.texts() == ["Unavailable global shortcuts unavailable: no X11 display"],
          f"items {probe.texts()}")
    check(any("WARN" in line and "push-to-talk hook unavailable" in line for line in probe.all()),
          "no WARN line")
    probe.stop()
    check(probe.proc.returncode == 0, "the probe did not end cleanly")


def case_restarts(desk):
    """A changed watch value opens a new hook while the old one closes its connection."""
    out = subprocess.run([desk.probe, "restart", "30"], env=desk.env, capture_output=True,
                         text=True, timeout=TIMEOUT * 4)
    check(out.returncode == 0 and "restarts done" in out.stdout,
          f"restarts: status {out.returncode}: {out.stdout[-500:]} {out.stderr[-2000:]}")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print("missing tools:", ", ".join(missing))
        return 1
    desk = Desktop(sys.argv[1])
    try:
        for case in (case_no_display, case_capture, case_capture_shortcut, case_keys,
                     case_restarts):
            case(desk)
            print("ok", case.__name__)
    except Fail as e:
        print("FAIL:", e)
        for p in desk.procs:
            if isinstance(p, Lines):
                print("---", p.proc.args[0])
                print("\n".join(p.all()[-40:]))
        return 1
    finally:
        desk.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
