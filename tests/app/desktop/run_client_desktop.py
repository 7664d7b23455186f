#!/usr/bin/python3
"""The client's main window on a real X display: a private Xvfb with openbox, optionally a
tray host (trayer), the loopback server on an ephemeral port, and the real zarnu-client.

    run_client_desktop.py CLIENT tray      log in, close hides to the tray, a second launch
                                           raises the window, the icon property, quit from
                                           the tray menu
    run_client_desktop.py CLIENT no_tray   without a tray host the close button quits
    run_client_desktop.py CLIENT chat      a PNG and a file list pasted and a file dropped
                                           upload; a message from someone else while the
                                           window is not focused asks for attention; a
                                           message the server stored but whose echo the
                                           link lost is confirmed by the fresh history

Exit 77 (skipped) when Xvfb, openbox, xdotool, xprop, xwininfo, python-xlib or (for tray) trayer is
missing."""

import json
import os
import urllib.request
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "toolkit", "tests"))
from xvfb import start_xvfb, stop_xvfb  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "toolkit", "tests", "desktop"))
import run_desktop  # noqa: E402  (checks, waits, the clipboard offer, the XDND drag source)

PYTHON = "/usr/bin/python3"
TIMEOUT = 30
SCREEN = (1280, 800)
TOOLS = ("Xvfb", "openbox", "xdotool", "xprop", "xwininfo", "xclip")
TITLE_BAR = 32  # the client's own title bar, window-logical px
CLOSE_FROM_RIGHT = 24  # centre of the close button from the window's right edge


Fail, check = run_desktop.Fail, run_desktop.check


def wait_until(probe, what, timeout=TIMEOUT):
    return run_desktop.wait_until(probe, what, timeout)


class Desktop:
    """A private X server with openbox, the loopback server, and client processes."""

    def __init__(self, client, tray_host):
        self.client = client
        self.tmp = tempfile.mkdtemp(prefix="zarnu-desktop-")
        self.procs = []
        self.clients = []
        self.xvfb, display = start_xvfb(f"{SCREEN[0]}x{SCREEN[1]}x24", TIMEOUT)
        config_home = os.path.join(self.tmp, "config")
        self.env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", HOME=self.tmp,
                        XDG_CONFIG_HOME=config_home,
                        XDG_CACHE_HOME=os.path.join(self.tmp, "cache"),
                        XDG_RUNTIME_DIR=os.path.join(self.tmp, "run"))
        for key in ("QT_SCALE_FACTOR", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(key, None)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.start_window_manager()
        if tray_host:
            self.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                        "--height", "24"])
            wait_until(self.tray_owner, "trayer did not take the tray selection")
        self.port = self.start_server()
        os.makedirs(os.path.join(config_home, "zarnu"))
        with open(os.path.join(config_home, "zarnu", "config.json"), "w") as f:
            json.dump({"server": f"http://127.0.0.1:{self.port}", "username": "demo",
                       "last_seen_version": "0.108.0"}, f)

    def tray_owner(self):
        from Xlib import display as xdisplay
        d = xdisplay.Display(self.env["DISPLAY"])
        try:
            owner = d.get_selection_owner(d.intern_atom("_NET_SYSTEM_TRAY_S0"))
            return getattr(owner, "id", owner) != 0  # a window, or 0 without an owner
        finally:
            d.close()

    def start_server(self):
        port_file = os.path.join(self.tmp, "port")
        self.server = subprocess.Popen(
            [PYTHON, os.path.join(ROOT, "tests", "fakeserver", "server.py"), "--port-file",
             port_file, "--demo"], stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.tmp, "server.log"), "w"))
        self.procs.append(self.server)

        def port():
            try:
                with open(port_file) as f:
                    return int(f.read().strip() or 0)
            except (OSError, ValueError):
                return 0
        return wait_until(port, "the loopback server did not start")

    def wm_running(self):
        return "window id #" in self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                         check=False)

    def start_window_manager(self):
        """openbox, started once more if it ended before managing the screen; its own
        messages are kept in the scratch folder and told when it never manages."""
        for attempt in range(2):
            out = os.path.join(self.tmp, f"openbox-{attempt}.log")
            with open(out, "w") as f:
                p = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                     stdout=f, stderr=subprocess.STDOUT)
            self.procs.append(p)
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline and p.poll() is None:
                if self.wm_running():
                    return
                time.sleep(0.05)
            if self.wm_running():
                return
            if p.poll() is None:
                p.kill()
                p.wait()
        with open(out) as f:
            said = f.read()[-400:]
        raise Fail(f"openbox did not start managing (its last words: {said!r})")

    def spawn(self, argv):
        p = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def run(self, argv, check=True):
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=TIMEOUT)
        if check and r.returncode != 0:
            raise Fail(f"{argv} failed: {r.stderr.strip()}")
        return r.stdout.strip()

    def xdotool(self, *args):
        return self.run(["xdotool", *map(str, args)])

    def start_client(self):
        log_path = os.path.join(self.tmp, f"client{len(self.clients)}.log")
        with open(log_path, "w") as log:
            p = subprocess.Popen([self.client], env=self.env, stdout=log,
                                 stderr=subprocess.STDOUT)
        p.log_path = log_path
        self.clients.append(p)
        return p

    def log(self, p):
        with open(p.log_path, errors="replace") as f:
            return f.read()

    def wait_log(self, p, text):
        def seen():
            if text in self.log(p):
                return True
            if p.poll() is not None:
                raise Fail(f"the client ended ({p.returncode}) before {text!r}")
            return False
        wait_until(seen, f"no {text!r} in the client's log")

    def main_window(self):
        out = self.xdotool("search", "--sync", "--name", "^Zarnu$")
        return int(out.split()[-1])

    def geometry(self, window):
        values = {}
        for line in self.run(["xwininfo", "-id", str(window)]).splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
                int(values["Width"]), int(values["Height"]), values["Map State"])

    def visible(self, window):
        return self.geometry(window)[4] == "IsViewable"

    def active(self):
        return int(self.run(["xdotool", "getactivewindow"], check=False) or 0)

    def click(self, x, y, button=1):
        self.xdotool("mousemove", x, y, "click", button)

    def close_button(self, window):
        x, y, w, _, _ = self.geometry(window)
        self.click(x + w - CLOSE_FROM_RIGHT, y + TITLE_BAR // 2)

    def log_in(self, client, window):
        """Clicks the password field (the login card sits in the middle of the content), types
        the demo password and submits."""
        self.wait_log(client, "ui scale")
        x, y, w, h, _ = self.geometry(window)
        self.click(x + w // 2, y + TITLE_BAR + (h - TITLE_BAR) // 2 - 9)
        time.sleep(0.2)
        self.xdotool("type", "--delay", "20", "demo")
        self.xdotool("key", "Return")
        self.wait_log(client, "logged in")
        self.wait_log(client, "ws ready")

    def ended(self, p, timeout=TIMEOUT):
        try:
            p.wait(timeout=timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def close(self):
        for p in self.clients + self.procs[::-1]:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        stop_xvfb(self.xvfb)

    def dump_logs(self):
        for p in self.clients:
            sys.stderr.write(f"--- {p.log_path}\n{self.log(p)}")


def case_tray(d):
    client = d.start_client()
    window = d.main_window()
    d.wait_log(client, "ui scale")
    icon = d.run(["xprop", "-id", str(window), "_NET_WM_ICON"], check=False)
    check("Icon (32 x 32)" in icon, "no 32 x 32 _NET_WM_ICON:", icon[:80])
    d.log_in(client, window)

    d.close_button(window)
    d.wait_log(client, "window hidden to the tray")
    wait_until(lambda: not d.visible(window), "the window stayed on screen after close")
    check(client.poll() is None, "the client ended on close with a tray icon")

    second = d.start_client()
    check(d.ended(second), "the second launch did not end")
    check(second.returncode == 0, "second launch exit status", second.returncode)
    check("already running" in d.log(second), "the second launch did not hand over")
    wait_until(lambda: d.visible(window), "the window did not come back")
    wait_until(lambda: d.active() == window, "the window is not the active one")

    # Quit from the tray menu: the icon sits in trayer's panel at the top right; the
    # menu's last entry is "Quit Zarnu".
    panel = int(d.xdotool("search", "--sync", "--onlyvisible", "--class", "trayer").split()[0])
    x, y, w, h, _ = d.geometry(panel)
    for _ in range(3):  # the menu may not hold the keyboard yet when the keys come
        d.click(x + w - h // 2, y + h // 2, button=3)
        time.sleep(1)
        d.xdotool("key", "Up")
        time.sleep(0.2)
        d.xdotool("key", "Return")
        if d.ended(client, timeout=10):
            break
        d.xdotool("key", "Escape")
    check(client.poll() is not None, "the client did not end after Quit from the tray")
    check(client.returncode == 0, "exit status after Quit", client.returncode)


def case_no_tray(d):
    client = d.start_client()
    window = d.main_window()
    d.wait_log(client, "no tray icon; the close button quits")
    d.close_button(window)
    check(d.ended(client), "the close button did not quit without a tray host")
    check(client.returncode == 0, "exit status after close", client.returncode)


def png_file(d, name):
    path = os.path.join(d.tmp, name)
    with open(path, "wb") as f:
        f.write(run_desktop.png_bytes())
    return path


def uploads(d, client):
    return d.log(client).count("image uploaded")


def call(d, method, path, body=None, token=None):
    """A request to the loopback server; its JSON answer."""
    headers = {"Content-Type": "application/json"}
    if token:
        headers["authorization"] = "Bearer " + token
    request = urllib.request.Request(f"http://127.0.0.1:{d.port}{path}", method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers=headers)
    return json.loads(urllib.request.urlopen(request, timeout=TIMEOUT).read() or b"null")


def case_chat(d):
    client = d.start_client()
    window = d.main_window()
    d.log_in(client, window)
    x, y, w, h, _ = d.geometry(window)

    # A PNG on the clipboard, then a copied file list, each pasted with Ctrl+V.
    for target, data in [("image/png", run_desktop.png_bytes()),
                         ("text/uri-list", ("file://" + png_file(d, "copied.png") + "\r\n")
                          .encode())]:
        before = uploads(d, client)
        offer = run_desktop.offer(d, target, data)
        d.click(x + w // 2, y + h - 40)  # the composer
        d.xdotool("key", "ctrl+v")
        wait_until(lambda: uploads(d, client) > before, f"a pasted {target} was not uploaded")
        run_desktop.stop(d, offer)

    # A picture file dragged from another program and dropped on the window.
    before = uploads(d, client)
    source = run_desktop.XdndSource(d.env["DISPLAY"], window)
    try:
        uri = "file://" + png_file(d, "dropped.png")
        accepted, _ = source.hover({"text/uri-list": (uri + "\r\n").encode()}, (x + w // 2, y + h // 2))
        check(accepted, "the window did not accept the file")
        source.drop()
    finally:
        source.close()
    wait_until(lambda: uploads(d, client) > before, "a dropped picture was not uploaded")

    # The server stores a message and the link drops before its echo: after the reconnect the
    # fresh history confirms it; it is neither given back to the box nor sent again.
    call(d, "POST", "/_test/drop_before_echo", {"count": 1})
    d.click(x + w // 2, y + h - 40)  # the composer
    d.xdotool("type", "--delay", "20", "stored once")
    d.xdotool("key", "Return")
    d.wait_log(client, "messages confirmed by the history after the link came back")
    token = call(d, "POST", "/login", {"username": "demo", "password": "demo"})["token"]
    stored = [m for m in call(d, "GET", "/channels/1/messages?limit=50", token=token)["messages"]
              if "stored once" in m["content"]]
    check(len(stored) == 1, f"the server holds {len(stored)} copies: {stored}")
    sends = [f for f in call(d, "GET", "/_test/ws_received")
             if '"msg_send"' in f["frame"] and "stored once" in f["frame"]]
    check(len(sends) == 1, f"the client sent it {len(sends)} times")
    check("back in the box" not in d.log(client) and
          "messages sent but not confirmed before the link dropped count" not in d.log(client),
          "the stored message came back into the box")

    # Someone else writes while another window has the focus.
    other = d.spawn([PYTHON, "-c", "import time\nfrom Xlib import display, X\n"
                     "d = display.Display()\n"
                     "w = d.screen().root.create_window(0, 0, 200, 200, 0, X.CopyFromParent)\n"
                     "w.set_wm_name('other'); w.map(); d.sync(); time.sleep(60)"])
    other_window = int(d.xdotool("search", "--sync", "--name", "^other$").split()[0])
    d.xdotool("windowactivate", "--sync", other_window)
    d.wait_log(client, "window unfocused")
    message = {"id": 9000, "channel_id": 1, "author_id": 4242, "author": "robin",
               "content": "are you there?", "created_at": int(time.time() * 1000),
               "attachments": []}
    frame = json.dumps({"t": "msg_new", "d": message})
    request = urllib.request.Request(f"http://127.0.0.1:{d.port}/_test/ws_send",
                                     data=json.dumps({"frames": [frame]}).encode(),
                                     headers={"Content-Type": "application/json"})
    urllib.request.urlopen(request, timeout=TIMEOUT).read()
    wait_until(lambda: "_NET_WM_STATE_DEMANDS_ATTENTION" in d.run(
        ["xprop", "-id", str(window), "_NET_WM_STATE"], check=False),
        "no attention asked for while unfocused")
    other.terminate()


CASES = {"tray": (case_tray, True), "no_tray": (case_no_tray, False),
         "chat": (case_chat, False)}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        sys.exit(__doc__)
    client, name = sys.argv[1], sys.argv[2]
    case, tray_host = CASES[name]
    needed = TOOLS + (("trayer",) if tray_host else ())
    missing = [t for t in needed if shutil.which(t) is None]
    try:
        import Xlib  # noqa: F401
    except ImportError:
        missing.append("python3-xlib")
    if missing:
        print("skipped: missing", " ".join(missing))
        sys.exit(77)
    d = Desktop(client, tray_host)
    try:
        case(d)
    except Fail as e:
        d.dump_logs()
        print(f"FAIL {name}: {e}", file=sys.stderr)
        sys.exit(1)
    finally:
        d.close()
    print(f"ok {name}")


if __name__ == "__main__":
    main()
