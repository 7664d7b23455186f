#!/usr/bin/python3
"""Window operations, clipboard reads, double clicks, file drops and typing of the toolkit on
a real X display: a private Xvfb with openbox, the program desktop_app (composer_app for
typing) driven through its standard input, checked with xdotool, xprop, xwininfo and xclip,
and file drags from an XDND source of our own (python-xlib).

    run_desktop.py PROGRAM window|clipboard|drop|menu|present|no_display
    run_desktop.py COMPOSER typing

Exit 77 (skipped) when Xvfb, openbox, xdotool, xclip, xprop, xwininfo or python-xlib is
missing."""

import os
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from xvfb import start_xvfb, stop_xvfb  # noqa: E402

TIMEOUT = 20
SCREEN = (1280, 800)
TITLE = "toolkit desktop"
TOOLS = ("Xvfb", "openbox", "xdotool", "xclip", "xprop", "xwininfo")

try:
    from Xlib import X, Xatom, Xutil, display as xdisplay, protocol
except ImportError:
    X = None


class Fail(Exception):
    pass


def check(ok, *what):
    if not ok:
        raise Fail(" ".join(str(w) for w in what))


def wait_until(probe, what, timeout=TIMEOUT):
    """Polls `probe` until it gives a true value; that value."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(0.05)
    raise Fail(f"{what} (last seen: {last!r})")


class Session:
    """A private X server, optionally with openbox, and the program on it."""

    def __init__(self, program, window_manager=True):
        self.tmp = tempfile.mkdtemp(prefix="toolkit-desktop-")
        self.procs = []
        self.app = None
        self.server, display = self._start_xvfb()
        self.env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", HOME=self.tmp,
                        XDG_CONFIG_HOME=os.path.join(self.tmp, "config"),
                        XDG_CACHE_HOME=os.path.join(self.tmp, "cache"),
                        XDG_RUNTIME_DIR=os.path.join(self.tmp, "run"))
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.env.pop("QT_SCALE_FACTOR", None)
        if window_manager:
            self.spawn(["openbox", "--sm-disable"])
            wait_until(self._wm_running, "openbox did not start managing")
        self.program = program

    def _start_xvfb(self):
        try:
            return start_xvfb(f"{SCREEN[0]}x{SCREEN[1]}x24", TIMEOUT)
        except RuntimeError as e:
            raise Fail(str(e)) from e

    def _wm_running(self):
        out = self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
        return "window id #" in out

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def run(self, argv, check=True, input=None):
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True, input=input,
                           timeout=TIMEOUT)
        if check and r.returncode != 0:
            raise Fail(f"{argv} failed: {r.stderr.strip()}")
        return r.stdout.strip()

    def xdotool(self, *args):
        return self.run(["xdotool", *map(str, args)])

    def start_app(self):
        self.app = App(self.program, self.env, os.path.join(self.tmp, "app.log"))
        self.app.expect("ready")
        self.window = int(self.xdotool("search", "--sync", "--name", f"^{TITLE}$").split()[0])
        return self.app

    def geometry(self):
        """(x, y, width, height, map state) of the program's window as the server has it."""
        # xwininfo walks up to the window manager's frame, which is destroyed and made anew
        # while the window is hidden or shown: a query that meets a vanished frame is asked again.
        def query():
            try:
                return self.run(["xwininfo", "-id", str(self.window)])
            except Fail:
                return None
        out = wait_until(query, f"xwininfo -id {self.window} failed throughout")
        values = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
                int(values["Width"]), int(values["Height"]), values["Map State"])

    def wait_geometry(self, want, what):
        """Waits for (x, y, w, h) within a pixel."""
        def probe():
            g = self.geometry()
            return g if all(abs(a - b) <= 1 for a, b in zip(g, want)) else None
        try:
            return wait_until(probe, what)
        except Fail:
            raise Fail(f"{what}: want {want}, have {self.geometry()}")

    def prop(self, name):
        return self.run(["xprop", "-id", str(self.window), name], check=False)

    def close(self):
        if self.app is not None:
            self.app.kill()
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        stop_xvfb(self.server, TIMEOUT)
        shutil.rmtree(self.tmp, ignore_errors=True)


class App:
    """The program: commands in, lines out; its standard error kept in a file."""

    def __init__(self, program, env, log_path):
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([program], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log)
        self.buffer = b""

    def send(self, line):
        print("  >", line)
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def next_line(self, deadline):
        while b"\n" not in self.buffer:
            if time.monotonic() >= deadline:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    raise Fail("the program ended early:\n" + self.stderr())
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        line = line.decode()
        print("  <", line)
        return line

    def expect(self, prefix, timeout=TIMEOUT):
        """The next line starting with `prefix`; lines before it are passed over."""
        return self.expect_match(lambda line: line.startswith(prefix), prefix, timeout)

    def expect_match(self, match, what, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            line = self.next_line(deadline)
            if line is None:
                raise Fail(f"no line {what!r} from the program")
            if match(line):
                return line

    def lines_until(self, prefix):
        """Every line up to and including the next starting with `prefix`."""
        out = []
        deadline = time.monotonic() + TIMEOUT
        while True:
            line = self.next_line(deadline)
            if line is None:
                raise Fail(f"no line {prefix!r} from the program")
            out.append(line)
            if line.startswith(prefix):
                return out

    def stderr(self):
        self.log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def quit(self):
        self.send("quit")
        try:
            rc = self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Fail("the program did not exit on quit")
        self.proc = None
        check(rc == 0, "the program exited with", rc, "\n" + self.stderr())

    def kill(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None
        self.log.close()


def numbers(line):
    return [int(v) for v in line.split()[1:]]


# Window operations ---------------------------------------------------------------------

# A title bar's move begins once the pressed pointer has gone this far (Qt's start drag
# distance): the window follows from there.
DRAG_START = (12, 0)


def drag_pointer(s, start, delta, started, move=False):
    """Press at `start` (root coordinates), wait for `started`, move by `delta`, release. For
    a `move`, the pointer first goes DRAG_START, where the window manager takes it."""
    s.xdotool("mousemove", *start)
    s.xdotool("mousedown", 1)
    s.app.expect(started)
    if move:
        time.sleep(0.1)
        s.xdotool("mousemove", start[0] + DRAG_START[0], start[1] + DRAG_START[1])
    time.sleep(0.3)  # the window manager takes the pointer
    steps = 5
    for i in range(1, steps + 1):
        s.xdotool("mousemove", start[0] + delta[0] * i // steps, start[1] + delta[1] * i // steps)
        time.sleep(0.05)
    s.xdotool("mouseup", 1)


def frame_extents(s):
    out = s.prop("_NET_FRAME_EXTENTS")
    return [int(v) for v in out.partition("=")[2].split(",")] if "=" in out else None


def title_point(g):
    return g[0] + 150, g[1] + 20


def expected_resize(g, edge, dx, dy, minimum):
    """Where a drag-resize from `edge` by (dx, dy) leaves the window; the opposite edges stay."""
    x, y, w, h = g[:4]
    nx, ny, nw, nh = x, y, w, h
    if "e" in edge:
        nw = max(w + dx, minimum[0])
    if "w" in edge:
        nw = max(w - dx, minimum[0])
        nx = x + w - nw
    if "s" in edge:
        nh = max(h + dy, minimum[1])
    if "n" in edge:
        nh = max(h - dy, minimum[1])
        ny = y + h - nh
    return nx, ny, nw, nh


# (edge, dx, dy): from the window's size then, with the minimum 300 x 200 set first.
RESIZES = [
    ("se", 60, 40),
    ("w", -50, 0),
    ("n", 0, -40),
    ("nw", 30, 20),
    ("w", 400, 0),     # down to the minimum width; the right edge stays
    ("n", 0, 400),     # down to the minimum height; the bottom edge stays
    ("se", 150, 120),
    ("e", -500, 0),
    ("s", 0, -500),
    ("sw", -40, 30),
]
MINIMUM = (300, 200)


def case_window(program):
    s = Session(program)
    try:
        app = s.start_app()
        app.send("move 400 250")
        g = s.wait_geometry((400, 250, 400, 300), "move_to did not place the window")
        app.expect("moved 400 250")

        print("drag-move")
        drag_pointer(s, title_point(g), (120, 80), "start drag", move=True)
        g = s.wait_geometry((520 - DRAG_START[0], 330 - DRAG_START[1], 400, 300),
                            "dragging the title bar did not move the window")
        app.expect(f"moved {520 - DRAG_START[0]} {330 - DRAG_START[1]}")

        print("drag-resize")
        app.send(f"min-size {MINIMUM[0]} {MINIMUM[1]}")
        app.expect("done min-size")
        hints = s.prop("WM_NORMAL_HINTS")
        check(f"minimum size: {MINIMUM[0]} by {MINIMUM[1]}" in hints,
              "minimum size not in WM_NORMAL_HINTS:", hints)
        for edge, dx, dy in RESIZES:
            want = expected_resize(g, edge, dx, dy, MINIMUM)
            print(f" resize {edge} by ({dx}, {dy}): {g[:4]} -> {want}")
            app.send(f"resize {edge}")
            app.expect("done resize")
            drag_pointer(s, title_point(g), (dx, dy), "start resize")
            before = g
            g = s.wait_geometry(want, f"resize {edge} by ({dx}, {dy})")
            if want[2:] != before[2:4]:
                app.expect(f"resized {want[2]} {want[3]}")
            # The toolkit's own idea of the window matches the server's.
            app.send("geometry")
            have = numbers(app.expect("geometry").replace(" visible=yes", ""))
            check(have == list(want), f"after resize {edge} the program has {have}, want {want}")
        app.send("size 400 300")
        g = s.wait_geometry(g[:2] + (400, 300), "resize task")
        app.expect("resized 400 300")
        app.expect("maximized no")

        print("maximise")
        app.send("maximize")
        check(app.expect("maximized") == "maximized yes", "maximize: the query said no")
        wait_until(lambda: all(a in s.prop("_NET_WM_STATE") for a in
                               ("_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ")),
                   "no maximised state in _NET_WM_STATE")
        s.wait_geometry((0, 0) + SCREEN, "maximised window does not fill the screen")
        app.expect(f"resized {SCREEN[0]} {SCREEN[1]}")
        check(app.expect("maximized") == "maximized yes", "resized while maximised: query said no")
        app.send("query-maximized")
        check(app.expect("maximized") == "maximized yes", "query while maximised said no")
        app.send("maximize")
        check(app.expect("maximized") == "maximized no", "second maximize: the query said yes")
        wait_until(lambda: "MAXIMIZED" not in s.prop("_NET_WM_STATE"),
                   "maximised state stays in _NET_WM_STATE")
        g = s.wait_geometry(g[:4], "restore from maximised")
        app.send("query-maximized")
        check(app.expect("maximized") == "maximized no", "query after restore said yes")

        # A double click on the title bar maximises and restores: the press of its first
        # click, which may start a drag, keeps the pointer with the window.
        print("double click")
        for want, at in (("yes", title_point(g)), ("no", (150, 20))):
            s.xdotool("mousemove", *at)
            s.xdotool("click", "--repeat", "2", "--delay", "60", "1")
            app.expect("double click")
            check(app.expect("maximized") == f"maximized {want}",
                  f"a double click on the title bar did not make it maximized {want}")
        g = s.wait_geometry(g[:4], "restore by a double click")

        print("minimise")
        app.send("minimize")
        wait_until(lambda: "Iconic" in s.prop("WM_STATE"), "minimize: WM_STATE is not Iconic")
        check("_NET_WM_STATE_HIDDEN" in s.prop("_NET_WM_STATE"), "minimised but not hidden")
        app.send("restore")
        wait_until(lambda: "Normal" in s.prop("WM_STATE"), "restore: WM_STATE is not Normal")
        s.wait_geometry(g[:4], "restored window moved")
        check(s.geometry()[4] == "IsViewable", "restored window not viewable")

        print("hide and show")
        app.send("hide")
        wait_until(lambda: s.geometry()[4] == "IsUnMapped", "hide left the window mapped")
        app.send("show")
        wait_until(lambda: s.geometry()[4] == "IsViewable", "show did not map the window")
        s.wait_geometry(g[:4], "the window came back elsewhere")

        print("frame on and off")
        for on, extents in (("on", lambda e: e != [0, 0, 0, 0]), ("off", lambda e: e == [0] * 4)):
            app.send("frame " + on)
            wait_until(lambda: extents(frame_extents(s)), f"frame {on}: extents")
            wait_until(lambda: s.geometry()[2:] == g[2:4] + ("IsViewable",),
                       f"frame {on}: the window changed size or was unmapped")

        print("double click")
        body = (g[0] + 200, g[1] + 150)
        s.xdotool("mousemove", *body)
        s.xdotool("click", "--repeat", 2, "--delay", 80, 1)
        first = app.expect("press")
        second = app.expect("press")
        check(first.startswith("press clicks=1") and second.startswith("press clicks=2"),
              "a double click gave", first, "/", second)
        s.xdotool("click", 1)
        time.sleep(1.0)  # beyond the double-click interval
        s.xdotool("click", 1)
        first = app.expect("press")
        second = app.expect("press")
        check(first.startswith("press clicks=1") and second.startswith("press clicks=1"),
              "two slow clicks gave", first, "/", second)

        print("system menu")
        supported = s.run(["xprop", "-root", "_NET_SUPPORTED"])
        check("_GTK_SHOW_WINDOW_MENU" not in supported, "openbox lists _GTK_SHOW_WINDOW_MENU")
        app.send("system-menu")
        app.expect("done system-menu")
        wait_until(lambda: "window system menu: none on this desktop" in app.stderr(),
                   "no log line for the missing system menu")

        app.quit()
    finally:
        s.close()


# Clipboard -----------------------------------------------------------------------------

# 3 x 2 pixels, RGBA: red, green, blue; half-transparent white, black, grey.
PIXELS = [(255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255),
          (255, 255, 255, 128), (0, 0, 0, 255), (128, 128, 128, 255)]
WIDTH, HEIGHT = 3, 2


def png_bytes():
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b""
    for y in range(HEIGHT):
        rows += b"\0" + b"".join(bytes(p) for p in PIXELS[y * WIDTH:(y + 1) * WIDTH])
    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) +
            chunk(b"IEND", b""))


def bmp_bytes():
    """24-bit, bottom-up: the alpha is 255 everywhere."""
    stride = (WIDTH * 3 + 3) & ~3
    rows = b""
    for y in reversed(range(HEIGHT)):
        row = b"".join(bytes((b, g, r)) for r, g, b, _ in PIXELS[y * WIDTH:(y + 1) * WIDTH])
        rows += row + b"\0" * (stride - len(row))
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + 40 + len(rows), 0, 0, 14 + 40) + info + rows


def offer(s, target, data):
    """xclip owns the clipboard with `data` as `target` until stopped."""
    path = os.path.join(s.tmp, "offer")
    with open(path, "wb") as f:
        f.write(data)
    p = s.spawn(["xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", path])
    wait_until(lambda: target in s.run(["xclip", "-o", "-selection", "clipboard", "-t",
                                        "TARGETS"], check=False), f"xclip does not offer {target}")
    return p


def stop(s, p):
    p.terminate()
    p.wait()
    s.procs.remove(p)


def pixel_text(pixels):
    return " ".join(",".join(map(str, p)) for p in pixels)


FILES_DIR = "/tmp/zarnu drop"
# (uri-list line, path read or None when it is no local file)
URIS = [
    ("file:///tmp/zarnu%20drop/caf%C3%A9%20menu.txt", "/tmp/zarnu drop/café menu.txt"),
    ("file:///tmp/plain.txt", "/tmp/plain.txt"),
    ("# a comment line", None),
    ("https://example.com/file.txt", None),
    ("file://localhost/tmp/local%20host.txt", "/tmp/local host.txt"),
    ("file://fileserver/share/remote.txt", None),  # another machine's file
]


def case_clipboard(program):
    s = Session(program)
    try:
        app = s.start_app()
        print("text")
        text = "grüße 🙂 text"
        p = offer(s, "UTF8_STRING", text.encode())
        app.send("read-text")
        got = app.expect("text")
        check(got == "text " + text, "text read gave", got)
        stop(s, p)

        print("images")
        opaque = [(r, g, b, 255) for r, g, b, _ in PIXELS]
        for target, data, fmt, rgba in [("image/png", png_bytes(), "png", PIXELS),
                                        ("image/bmp", bmp_bytes(), "bmp", opaque)]:
            p = offer(s, target, data)
            app.send("read-image")
            got = app.expect("image")
            check(got == f"image {fmt} {WIDTH} {HEIGHT}", target, "read gave", got)
            app.send("read-rgba")
            got = app.expect("rgba")
            check(got == f"rgba {WIDTH} {HEIGHT} {pixel_text(rgba)}", target, "pixels gave", got)
            app.send("read-text")
            check(app.expect("text") == "text none", "a picture read as text")
            app.send("read-pictures")
            got = app.expect("pictures")
            check(got == f"pictures 0 {fmt}", target, "pictures read gave", got)
            stop(s, p)

        print("file list")
        p = offer(s, "text/uri-list", "".join(u + "\r\n" for u, _ in URIS).encode())
        app.send("read-files")
        count = app.expect("files")
        want = [path for _, path in URIS if path]
        got = [app.expect("file ")[5:] for _ in range(int(count.split()[1]))]
        check(got == want, "file list read gave", got, "want", want)
        app.send("read-pictures")
        got = app.expect("pictures")
        check(got == f"pictures {len(want)} none", "pictures of a file list gave", got)
        stop(s, p)
        app.quit()
    finally:
        s.close()


# File drops over XDND ------------------------------------------------------------------

class XdndSource:
    """A drag source: on XdndSelection, the bytes of each type in `offers` (type -> bytes)."""

    def __init__(self, display_name, target):
        self.d = xdisplay.Display(display_name)
        self.target = self.d.create_resource_object("window", target)
        root = self.d.screen().root
        self.win = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent, X.InputOnly,
                                      X.CopyFromParent)
        self.requests = []

    def atom(self, name):
        return self.d.intern_atom(name)

    def name(self, atom):
        return self.d.get_atom_name(atom) if atom else "None"

    def send(self, kind, data):
        ev = protocol.event.ClientMessage(window=self.target, client_type=self.atom(kind),
                                          data=(32, (data + [0] * 5)[:5]))
        self.target.send_event(ev)
        self.d.flush()

    def events(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while self.d.pending_events():
                ev = self.d.next_event()
                if ev.type == X.SelectionRequest:
                    self.answer(ev)
                else:
                    yield ev
            select.select([self.d], [], [], 0.05)

    def answer(self, ev):
        target = self.name(ev.target)
        self.requests.append(target)
        prop = ev.property or ev.target
        if target == "TARGETS":
            ev.requestor.change_property(prop, Xatom.ATOM, 32,
                                         [self.atom("TARGETS")] + [self.atom(t) for t in
                                                                   self.offers])
        elif target in self.offers:
            ev.requestor.change_property(prop, ev.target, 8, self.offers[target])
        else:
            prop = X.NONE
        ev.requestor.send_event(protocol.event.SelectionNotify(
            time=ev.time, requestor=ev.requestor, selection=ev.selection, target=ev.target,
            property=prop))
        self.d.flush()

    def wait_message(self, kind):
        want = self.atom(kind)
        for ev in self.events(TIMEOUT):
            if ev.type == X.ClientMessage and ev.client_type == want:
                return ev.data[1]
        raise Fail(f"no {kind} from the target")

    def hover(self, offers, at, action="XdndActionCopy", actions=("XdndActionCopy",)):
        """Enter and one position; the target's (accepted, action)."""
        self.offers = offers
        self.win.change_property(self.atom("XdndActionList"), Xatom.ATOM, 32,
                                 [self.atom(a) for a in actions])
        self.win.set_selection_owner(self.atom("XdndSelection"), X.CurrentTime)
        aware = self.target.get_full_property(self.atom("XdndAware"), Xatom.ATOM)
        check(aware is not None and aware.value[0] >= 5, "the window is not XdndAware (>= 5)")
        types = [self.atom(t) for t in offers][:3]
        self.send("XdndEnter", [self.win.id, 5 << 24] + types)
        self.send("XdndPosition", [self.win.id, 0, (at[0] << 16) | at[1], X.CurrentTime,
                                   self.atom(action)])
        status = self.wait_message("XdndStatus")
        return bool(status[1] & 1), self.name(status[4])

    def drop(self):
        self.send("XdndDrop", [self.win.id, 0, X.CurrentTime])
        finished = self.wait_message("XdndFinished")
        return bool(finished[1] & 1), self.name(finished[2])

    def leave(self):
        self.send("XdndLeave", [self.win.id, 0])
        for _ in self.events(0.2):
            pass

    def close(self):
        self.win.destroy()
        self.d.close()


def uri_list(uris):
    return "".join(u + "\r\n" for u in uris).encode()


DROP_PATHS = ["/tmp/zarnu drop/ünïcode file.png", "/tmp/plain.txt"]
DROP_URIS = ["file:///tmp/zarnu%20drop/%C3%BCn%C3%AFcode%20file.png",
             "file://fileserver/share/remote.png",  # another machine's: left out
             "file:///tmp/plain.txt"]

# (suggested action, actions the source allows, accepted, the target's action). The
# program reads the files where they are: it takes a copy, and refuses a drag that only
# allows a move, after which the source would delete the file.
ACTIONS = [
    ("XdndActionCopy", ("XdndActionCopy",), True, "XdndActionCopy"),
    ("XdndActionMove", ("XdndActionCopy", "XdndActionMove"), True, "XdndActionCopy"),
    ("XdndActionMove", ("XdndActionMove",), False, None),
]


def case_drop(program):
    s = Session(program)
    source = None
    try:
        app = s.start_app()
        g = s.geometry()
        at = (g[0] + 200, g[1] + 150)
        source = XdndSource(s.env["DISPLAY"], s.window)
        files = {"text/uri-list": uri_list(DROP_URIS)}

        def file_events():
            app.send("geometry")
            return [l for l in app.lines_until("geometry")
                    if l.startswith(("hovered", "dropped", "hover-left"))]

        for suggested, allowed, accept, action in ACTIONS:
            print(f"hover and drop: {suggested} of {allowed}")
            status = source.hover(files, at, suggested, allowed)
            check(status[0] == accept and (not accept or status[1] == action),
                  "status", status)
            finished = source.drop()
            check(finished[0] == accept and (not accept or finished[1] == action),
                  "finished", finished)
            want = (["hovered " + p for p in DROP_PATHS] + ["dropped " + p for p in DROP_PATHS]
                    if accept else [])
            seen = file_events()
            check(seen == want, "file events", seen, "want", want)

        print("hover and leave")
        source.hover(files, at)
        source.leave()
        seen = file_events()
        want = ["hovered " + p for p in DROP_PATHS] + ["hover-left"]
        check(seen == want, "file events", seen, "want", want)

        print("text is no file drop")
        accepted, _ = source.hover({"text/plain": b"just text"}, at)
        check(not accepted, "a text drag was accepted")
        accepted, _ = source.drop()
        check(not accepted, "a text drop was accepted")
        seen = file_events()
        check(not any(l.startswith(("hovered", "dropped")) for l in seen),
              "a text drag gave file events:", seen)
        app.quit()
    finally:
        if source is not None:
            source.close()
        s.close()


# Typing into a composer ------------------------------------------------------------------

TYPED = "héllo wörld ✓ 😀👍🏽 🇩🇪"
DEAD_ACUTE = 0xFE51


def keysym_of(c):
    return ord(c) if ord(c) < 0x100 else 0x01000000 | ord(c)


def map_keysyms(display_name, keysyms):
    """Binds each keysym to a free keycode, as a keyboard layout with them would have them.
    Without this xdotool binds a spare keycode for each character as it types, and a program
    that reads the new keymap late takes that key for nothing."""
    d = xdisplay.Display(display_name)
    first = d.display.info.min_keycode
    count = d.display.info.max_keycode - first + 1
    rows = d.get_keyboard_mapping(first, count)
    present = {k for row in rows for k in row}
    free = (first + i for i, row in enumerate(rows) if not any(row))
    width = len(rows[0])
    for keysym in keysyms:
        if keysym not in present:
            d.change_keyboard_mapping(next(free), [(keysym,) * width])
    d.sync()
    d.close()


def case_typing(program):
    """xdotool types text with accents, symbols, emoji, a skin tone and a flag; a dead key
    composes through Qt's compose input method; input-method events reach the input once."""
    s = Session(program)
    # Qt's own compose input method, with the compose table of a UTF-8 locale.
    s.env.update(QT_IM_MODULE="compose",
                 XCOMPOSEFILE="/usr/share/X11/locale/en_US.UTF-8/Compose")
    try:
        map_keysyms(s.env["DISPLAY"], [keysym_of(c) for c in TYPED] + [DEAD_ACUTE])
        app = s.start_app()

        def value():
            app.send("state")
            return app.expect("state ")[len("state "):]

        s.xdotool("windowactivate", "--sync", s.window)
        app.expect("focused")
        print("type", TYPED)
        s.xdotool("type", "--delay", 80, TYPED)
        app.expect_match(lambda l: l == "value " + TYPED, "value " + TYPED)
        check(value() == TYPED, "typed text arrived as", value())

        print("dead key")
        s.xdotool("key", "--delay", 80, "dead_acute", "e")
        want = TYPED + "é"
        app.expect_match(lambda l: l == "value " + want, "value " + want)
        check(value() == want, "the dead key gave", value())

        print("input method events")
        app.send("ime-preedit ni")
        check(value() == want, "composing typed", value())
        app.send("ime-query")
        enabled, x, y, w, h = app.expect("ime ").split()[1:]
        check(enabled == "enabled=1", "the input method was refused:", enabled)
        check(0 < int(x) < 400 and 0 < int(y) < 300 and int(h) > 10,
              "the caret is not in the window:", x, y, w, h)
        app.send("ime-commit 你")
        want += "你"
        app.expect_match(lambda l: l == "value " + want, "value " + want)
        check(value() == want, "the committed text arrived as", value())
        app.quit()
    finally:
        s.close()


# System menu where the window manager has one ----------------------------------------

def case_menu(program):
    """A stand-in window manager that lists _GTK_SHOW_WINDOW_MENU and records the request."""
    s = Session(program, window_manager=False)
    d = None
    try:
        d = xdisplay.Display(s.env["DISPLAY"])
        root = d.screen().root
        menu = d.intern_atom("_GTK_SHOW_WINDOW_MENU")
        root.change_property(d.intern_atom("_NET_SUPPORTED"), Xatom.ATOM, 32,
                             [d.intern_atom("_NET_WM_STATE"), menu])
        root.change_attributes(event_mask=X.SubstructureNotifyMask)
        d.flush()
        app = s.start_app()
        s.xdotool("mousemove", 333, 222)
        app.send("system-menu")
        app.expect("done system-menu")
        deadline = time.monotonic() + TIMEOUT
        request = None
        while request is None and time.monotonic() < deadline:
            while d.pending_events():
                ev = d.next_event()
                if ev.type == X.ClientMessage and ev.client_type == menu:
                    request = ev
            select.select([d], [], [], 0.05)
        check(request is not None, "no _GTK_SHOW_WINDOW_MENU message on the root window")
        check(request.window.id == s.window, "menu asked for window", request.window.id)
        check(list(request.data[1][1:3]) == [333, 222], "menu at", list(request.data[1]))
        check("none on this desktop" not in app.stderr(), "the menu was also logged missing")
        app.quit()
    finally:
        if d is not None:
            d.close()
        s.close()


# The icon, presenting the window, no display ---------------------------------------------

ICON_SIZE = (4, 3)


def icon_pixel(x, y):
    """RGBA, as desktop_app.cpp's icon_pixel."""
    if (x, y) == (0, 2):
        return (0, 0, 0, 0)
    if (x, y) == (3, 2):
        return (255, 255, 255, 128)
    return (40 + 50 * x, 60 * y, 200, 255)


def net_wm_icon(display_name, window):
    """_NET_WM_ICON as (width, height, [(r, g, b, a) ...]) per picture it holds."""
    d = xdisplay.Display(display_name)
    try:
        prop = d.create_resource_object("window", window).get_full_property(
            d.intern_atom("_NET_WM_ICON"), Xatom.CARDINAL)
    finally:
        d.close()
    values = list(prop.value) if prop is not None else []
    pictures = []
    while len(values) >= 2:
        w, h = values[0], values[1]
        argb = values[2:2 + w * h]
        values = values[2 + w * h:]
        pictures.append((w, h, [((v >> 16) & 255, (v >> 8) & 255, v & 255, (v >> 24) & 255)
                                for v in argb]))
    return pictures


class OtherClient:
    """A plain window of another X client, where the user clicks to work elsewhere."""

    def __init__(self, display_name, geometry):
        self.d = xdisplay.Display(display_name)
        screen = self.d.screen()
        self.geometry = geometry
        self.win = screen.root.create_window(*geometry, 0, screen.root_depth,
                                             background_pixel=screen.white_pixel)
        self.win.set_wm_name("other client")
        self.win.set_wm_hints(flags=Xutil.InputHint, input=1)
        self.win.set_wm_normal_hints(flags=Xutil.USPosition | Xutil.USSize, x=geometry[0],
                                     y=geometry[1], width=geometry[2], height=geometry[3])
        self.win.map()
        self.d.flush()
        self.id = self.win.id

    def close(self):
        self.win.destroy()
        self.d.close()


def stacking(s):
    """The managed windows, bottom to top."""
    out = s.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"])
    return [int(v, 16) for v in out.partition("#")[2].replace(",", " ").split()]


def active(s):
    out = s.run(["xdotool", "getactivewindow"], check=False)
    return int(out) if out.isdigit() else None


# (the window's state before, the command that puts it there, its check)
PRESENT_FROM = [
    ("behind another window", None, None),
    ("minimised", "minimize", lambda s: "Iconic" in s.prop("WM_STATE")),
    ("hidden", "hide", lambda s: s.geometry()[4] == "IsUnMapped"),
]


def case_present(program):
    """The icon from WindowSettings, and window::present from a command of another process
    while the user works in another client's window."""
    s = Session(program)
    other = None
    try:
        app = s.start_app()

        print("icon")
        pictures = wait_until(lambda: net_wm_icon(s.env["DISPLAY"], s.window), "no _NET_WM_ICON")
        want = [icon_pixel(x, y) for y in range(ICON_SIZE[1]) for x in range(ICON_SIZE[0])]
        check(pictures == [(*ICON_SIZE, want)], "_NET_WM_ICON is", pictures, "want", want)

        app.send("move 100 100")
        s.wait_geometry((100, 100, 400, 300), "move_to did not place the window")
        other = OtherClient(s.env["DISPLAY"], (200, 150, 400, 300))
        wait_until(lambda: other.id in stacking(s), "openbox does not manage the other window")
        elsewhere = (550, 420)  # on the other window only

        for name, command, state in PRESENT_FROM:
            print("present when", name)
            if command:
                app.send(command)
                wait_until(lambda: state(s), f"{command} did not take")
            s.xdotool("mousemove", *elsewhere)
            s.xdotool("click", 1)
            wait_until(lambda: active(s) == other.id, "a click did not activate the other window: "
                       + s.run(["xwininfo", "-id", str(other.id)]))
            check(stacking(s)[-1] == other.id, "the clicked window is not on top")
            # Working on there: input the window manager sees and the program does not.
            s.xdotool("click", 1)
            app.send("present")
            app.expect("done present")
            wait_until(lambda: active(s) == s.window, f"present when {name}: not the active window")
            wait_until(lambda: s.run(["xdotool", "getwindowfocus"]) == str(s.window),
                       f"present when {name}: no keyboard focus")
            wait_until(lambda: stacking(s)[-1] == s.window, f"present when {name}: not on top")
            check("Normal" in s.prop("WM_STATE") and s.geometry()[4] == "IsViewable",
                  f"present when {name}: not shown:", s.prop("WM_STATE"), s.geometry())
            check("_NET_WM_STATE_HIDDEN" not in s.prop("_NET_WM_STATE"),
                  f"present when {name}: still hidden")
            s.wait_geometry((100, 100, 400, 300), f"present when {name}: the window moved")

        app.quit()
    finally:
        if other is not None:
            other.close()
        s.close()


def free_display():
    """A display number with no server."""
    n = 900
    while os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
        n += 1
    return f":{n}"


# (what is missing, environment changes: None removes the variable)
NO_DISPLAY = [
    ("DISPLAY unset", {"DISPLAY": None}),
    ("DISPLAY unset, xcb asked for", {"DISPLAY": None, "QT_QPA_PLATFORM": "xcb"}),
    ("no server on DISPLAY", {"DISPLAY": free_display()}),
]


def case_no_display(program):
    """Without a display the program is told so by run and exits with 1; Qt never aborts it."""
    base = {k: v for k, v in os.environ.items()
            if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM")}
    for name, changes in NO_DISPLAY:
        print(name)
        env = dict(base)
        for key, value in changes.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        r = subprocess.run([program], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=TIMEOUT)
        check(r.returncode == 1 and "Error: no display" in r.stderr,
              f"{name}: exit {r.returncode}, stderr:", r.stderr)
        check("could not connect to display" not in r.stderr, f"{name}: Qt tried:", r.stderr)


CASES = {"window": case_window, "clipboard": case_clipboard, "drop": case_drop,
         "menu": case_menu, "typing": case_typing, "present": case_present,
         "no_display": case_no_display}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        print(__doc__)
        return 2
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if X is None:
        missing.append("python3-xlib")
    if missing:
        print("missing:", ", ".join(missing), "- skipped")
        return 77
    try:
        CASES[sys.argv[2]](sys.argv[1])
    except Fail as e:
        print("FAIL:", e)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
