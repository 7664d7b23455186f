#!/usr/bin/python3
"""Two real clients in one voice room: one Xvfb, a PulseAudio null sink, the loopback server,
each client with a data folder of its own, joining at its first "ready" by a rejoin note.

    run_voice_desktop.py CLIENT call    demo joins, then robin (muted) joins after it: the
                                        room in join order, robin's mute in demo's roster,
                                        the engine threads, robin's call to demo, leaving
                                        logs the summary, an offer from outside the room
                                        unanswered
    run_voice_desktop.py CLIENT links   the link of that call connects on both sides; robin
                                        mutes and deafens by its shortcuts and demo hears of it
    run_voice_desktop.py CLIENT resume  the server cuts robin's session while it holds the
                                        place: robin resumes and the link is kept
    run_voice_desktop.py CLIENT rejoin  the same without a held place (--voice-hold 0): robin
                                        joins afresh and calls again; the link connects anew
    run_voice_desktop.py CLIENT expired the same when robin comes back after the hold (3 s) ended
    run_voice_desktop.py CLIENT failed  ZARNU_FORCE_RELAY=1 without TURN: the engine fails,
                                        the reason is logged and one "voice" report is filed
    run_voice_desktop.py CLIENT voicemsg
                                        outside a call, demo's microphone hears a tone: a
                                        recording stopped at once is not sent ("Too short to
                                        send."); one of 3 s goes to #general, robin fetches
                                        it for its waveform, plays it, and the sink plays
                                        the tone then
    run_voice_desktop.py CLIENT watch   the server announces demo's stream in the lounge:
                                        robin's Watch buttons (sidebar, voice panel) open a
                                        viewer window and send stream_watch; closing that
                                        window or the same button (Watching) sends
                                        stream_leave, the viewer ends and Watch watches anew
    run_voice_desktop.py CLIENT golive  demo shares a plain window (colour_window.py) from
                                        its voice panel's Go live and the share picker: it
                                        announces stream_start, its engine encodes; robin's
                                        Watch opens a viewer that answers demo's offer, the
                                        link connects and the viewer shows the window, and
                                        robin's sink plays the tone the window's process
                                        plays on a sink of its own; robin closes the viewer
                                        (stream_leave), the tone stops and demo stays
                                        live; the LIVE block's
                                        stop button sends stream_stop; live again from the
                                        window the picker remembered, closing it does too;
                                        live and watched once more, robin and then demo
                                        leave the room: stream_leave and stream_stop go out
                                        before their voice_leave
    run_voice_desktop.py CLIENT quit    demo live with robin watching (picture and sound):
                                        SIGTERM to demo, then (both back, live and watched
                                        again) to robin; each quit ends with status 0, no
                                        sanitizer report and no abort of a client or of
                                        robin's viewer; --rounds N repeats both orders

    --screenshots DIR   saves root-window PNGs (grabbed with python-xlib) as DIR/CASE-joining.png,
                        -connected, -muted and -deafened where the case gets there, in links
                        also -speaking (robin's microphone hears a tone), -folded (robin
                        hides the levels) and -menu (robin's card of demo); voicemsg: -short,
                        -received, -playing; watch: -live, -watching, -watching-again and
                        -watching-anew, each also with -stopped; golive: -picker, -live,
                        -watched, -left, -stopped, -picker-again (and -failure when it
                        fails)

Exit 77 (skipped) when Xvfb, openbox, xdotool, xprop, xwininfo, pulseaudio, pactl, parec
or python-xlib is missing."""

import argparse
import array
import ctypes
import json
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import types
import urllib.request
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_client_desktop as desk  # noqa: E402  (the X display, the server, logging in)

TOOLS = ("Xvfb", "openbox", "xdotool", "xprop", "xwininfo", "pulseaudio", "pactl", "parec",
         "pacat")
DEMO, ROBIN, GENERAL, LOUNGE = 1, 2, 1, 2
STRANGER = 77  # a user id that is in no room
# Generous: two sanitised clients with voice engines on a shared, loaded machine.
VOICE_TIMEOUT = 120
# Global shortcuts (virtual-key codes), robin's only: both clients watch the one display.
F7, F8, F9, F10 = 0x76, 0x77, 0x78, 0x79
ROBIN_SHORTCUTS = {name: {"key": {"key": key}, "ctrl": True, "shift": True}
                   for name, key in (("mute", F7), ("deafen", F8), ("leave", F9))}
# demo's one, in golive only: leaving the room while live.
DEMO_SHORTCUTS = {"leave": {"key": {"key": F10}, "ctrl": True, "shift": True}}
# Each client's windows side by side on a wide screen.
SCREEN = (2080, 800)
WINDOW = (1030, 760)
# Controls in a window of that size, from its top left (negative: from the right or bottom).
MIC_BUTTON = (-237, -32)
PLAY_BUTTON = (324, 442)  # the play button of the first message after the history
RECORDER_NOTICE = (240, -80, 300, 24)  # the line of "Too short to send."
AMBER = (0xFB, 0xBF, 0x24)  # its colour
WATCH_BUTTON = (161, 253)  # beside demo among the lounge's occupants in the sidebar
PANEL_WATCH_BUTTON = (129, 627)  # in demo's row of robin's voice panel, levels shown
HIDE_LEVELS_BUTTON = (88, 452)  # robin's voice panel: a microphone, muted, deafened, levels shown
FOLDED_FRIEND_ROW = (80, 628)  # demo's row in robin's voice panel, the levels folded
GO_LIVE_BUTTON = (146, 415)  # demo's voice panel: no microphone (its notice shown), levels shown
# The LIVE block's stop button there, filled with the danger colour, in this column; the block
# grows upwards with its notes.
STOP_STREAM_COLUMN = (196, 150, 500)
DANGER = (0xF8, 0x71, 0x71)
# The share picker: its rows (robin's window, then the shared one) by their left borders, which
# the accent colour draws on the selected row, and its Go live button.
SHARE_ROWS = ((264, 165, 8, 28), (264, 217, 8, 28))
PICKER_GO_LIVE = (765, 528)
ACCENT = (0x34, 0xD3, 0x99)
SHARED_TITLE = "Chess practice"
VIEWER_TITLE = "demo · " + SHARED_TITLE  # robin's viewer of demo's stream
SHARED_WINDOW_AT = (1560, 480)  # the quit case's shared window, over robin's chat
VIEWER_WINDOW = (1240, 300, 640, 400)  # where it is moved: x, y, width, height on the screen
# The shared window's colours (colour_window.py), one at a time.
SHARED_COLOURS = ((0x2E, 0x7D, 0x32), (0x15, 0x65, 0xC0), (0xC6, 0x28, 0x28))
# The shared window's own sound, on a null sink of its own: the clients play on ci_sink.
SHARED_TONE = 660
GAME_SINK = "game_sink"
LISTEN_RATE = 16000
TONE_RATE = 48000
Fail, check = desk.Fail, desk.check


def png_of(bgrx, width, height):
    """A PNG of a ZPixmap grab (BGRX pixels, rows top down)."""
    rows = bytearray()
    for y in range(height):
        row = bgrx[y * width * 4:(y + 1) * width * 4]
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = row[2::4], row[1::4], row[0::4]
        rows += b"\0" + rgb

    def chunk(tag, body):
        return (struct.pack(">I", len(body)) + tag + body +
                struct.pack(">I", zlib.crc32(tag + body) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


def end_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def wait_until(probe, what, timeout=VOICE_TIMEOUT, every=0.2):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(every)
    raise Fail(f"{what} (last seen: {last!r})")


class VoiceDesktop(desk.Desktop):
    """The desktop with a PulseAudio null sink and clients of their own data folders."""

    def __init__(self, client, case, shots=None, server_args=()):
        self.server_args = list(server_args)
        self.tokens = {}  # user id -> session tokens seen, kept after a session ends
        self.feeding = threading.Event()  # set: the tone sources' feeders end
        self.case = case
        self.shots = shots
        desk.SCREEN = SCREEN
        super().__init__(client, False)
        pa_run = os.path.join(self.tmp, "pa-run")
        os.makedirs(pa_run, mode=0o700)
        pa_env = dict(self.env, XDG_RUNTIME_DIR=pa_run, HOME=os.path.join(self.tmp, "pa-home"))
        # Each client has a HOME of its own, so no shared cookie: anonymous access, on a
        # socket in this test's private folder.
        # A child of this script (not a daemon), ended with it even when the script is killed.
        self.procs.append(subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
             "--load=module-native-protocol-unix auth-anonymous=1",
             "--load=module-null-sink sink_name=ci_sink", f"--log-target=file:{self.tmp}/pa.log"],
            env=pa_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=end_with_parent))
        self.env["PULSE_SERVER"] = "unix:" + os.path.join(pa_run, "pulse", "native")
        wait_until(lambda: subprocess.run(["pactl", "info"], env=self.env,
                                          capture_output=True).returncode == 0,
                   "pulseaudio did not start")
        subprocess.run(["pactl", "set-default-sink", "ci_sink"], env=self.env, check=True,
                       timeout=VOICE_TIMEOUT)

    def start_server(self):
        port_file = os.path.join(self.tmp, "port")
        self.server = subprocess.Popen(
            [desk.PYTHON, os.path.join(desk.ROOT, "tests", "fakeserver", "server.py"),
             "--port-file", port_file, "--demo", *self.server_args],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.tmp, "server.log"), "w"))
        self.procs.append(self.server)

        def port():
            try:
                with open(port_file) as f:
                    return int(f.read().strip() or 0)
            except (OSError, ValueError):
                return 0
        return wait_until(port, "the loopback server did not start")

    def voice_client(self, user, extra_env=(), shortcuts=None, place=0, audio=None):
        """A client of its own folders for `user` (password = name), logged in, its window
        moved to the `place`-th slot of the screen; `audio` is its settings' "audio" record."""
        home = os.path.join(self.tmp, user)
        env = dict(self.env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_RUNTIME_DIR=os.path.join(home, "run"), NO_COLOR="1",
                   ZARNU_LOG="debug,zarnu_client::net::ws=trace")
        env.update(dict(extra_env))
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        os.makedirs(os.path.join(env["XDG_CONFIG_HOME"], "zarnu"), exist_ok=True)
        config_path = os.path.join(env["XDG_CONFIG_HOME"], "zarnu", "config.json")
        config = {}
        if os.path.exists(config_path):  # started again: what it remembers stays
            with open(config_path) as f:
                config = json.load(f)
        config.update({"server": f"http://127.0.0.1:{self.port}", "username": user,
                       "last_seen_version": "0.108.0"})
        if shortcuts:
            config["shortcuts"] = shortcuts
        if audio:
            config["audio"] = audio
        with open(config_path, "w") as f:
            json.dump(config, f)
        log_path = os.path.join(self.tmp, f"{user}.log")
        with open(log_path, "w") as log:
            p = subprocess.Popen([self.client], env=env, stdout=log, stderr=subprocess.STDOUT)
        p.log_path = log_path
        p.user = user
        self.clients.append(p)
        window = self.window_of(p)
        self.wait_log(p, "ui scale")
        self.xdotool("windowsize", window, *WINDOW)
        self.xdotool("windowmove", window, place * (SCREEN[0] // 2), 0)
        wait_until(lambda: self.geometry(window)[:3] == (place * (SCREEN[0] // 2), 0, WINDOW[0]),
                   f"{user}'s window did not move")
        x, y, w, h, _ = self.geometry(window)
        self.click(x + w // 2, y + desk.TITLE_BAR + (h - desk.TITLE_BAR) // 2 - 9)
        time.sleep(0.2)
        self.xdotool("type", "--delay", "20", user)
        self.xdotool("key", "Return")
        self.wait_log(p, "logged in")
        self.wait_log(p, "ws ready")
        p.window = window
        return p

    def run(self, argv, check=True):
        try:
            r = subprocess.run(argv, env=self.env, capture_output=True, text=True,
                               timeout=VOICE_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Fail(f"{argv} did not end within {VOICE_TIMEOUT} s")
        if check and r.returncode != 0:
            raise Fail(f"{argv} failed: {r.stderr.strip()}")
        return r.stdout.strip()

    def window_of(self, p):
        """The client's main window, once it shows."""
        def find():
            if p.poll() is not None:
                raise Fail(f"{p.user} ended ({p.returncode}) before its window showed")
            # --all: the pid and the name (xdotool's default is either).
            found = self.run(["xdotool", "search", "--all", "--pid", str(p.pid), "--name",
                              "^Zarnu$"], check=False).split()
            return int(found[-1]) if found else None
        return wait_until(find, f"no window of {p.user}", every=0.5)

    def wait_log(self, p, text, count=1, timeout=VOICE_TIMEOUT):
        """Waits for `text` to show `count` times in the client's log."""
        def seen():
            if self.log(p).count(text) >= count:
                return True
            if p.poll() is not None:
                raise Fail(f"{p.user} ended ({p.returncode}) before {text!r}")
            return False
        wait_until(seen, f"{count} x {text!r} not in {p.user}'s log", timeout)

    def shot(self, moment):
        if self.shots is None:
            return
        os.makedirs(self.shots, exist_ok=True)
        time.sleep(1)  # the windows redraw
        path = os.path.join(self.shots, f"{self.case}-{moment}.png")
        from Xlib import X, display as xdisplay
        dpy = xdisplay.Display(self.env["DISPLAY"])
        try:
            data = dpy.screen().root.get_image(0, 0, *SCREEN, X.ZPixmap, 0xFFFFFFFF).data
        finally:
            dpy.close()
        with open(path, "wb") as f:
            f.write(png_of(data, *SCREEN))
        print("screenshot", path)

    def get(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=30) as r:
            return json.loads(r.read())

    def post(self, path, body):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}",
                                     data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def lounge(self):
        return next((r for r in self.get("/_test/voice") if r["channel_id"] == LOUNGE), {})

    def user_tokens(self, user):
        tokens = self.tokens.setdefault(user, set())
        tokens |= {s["token"] for s in self.get("/_test/sessions") if s["user"]["id"] == user}
        return tokens

    def tagged_from(self, user):
        """(tag, content) of every frame the server received from `user`'s sessions, in
        order."""
        tokens = self.user_tokens(user)
        out = []
        for f in self.get("/_test/ws_received"):
            if f["token"] in tokens:
                frame = json.loads(f["frame"])
                out.append((frame.get("t"), frame.get("d")))
        return out

    def frames_from(self, user, tag):
        """The frames with `tag` the server received from `user`'s sessions, in order."""
        return [d for t, d in self.tagged_from(user) if t == tag]

    def requests(self, method, prefix, user=None):
        """The HTTP requests whose path starts with `prefix`; with `user`, of that user's
        sessions only (files are fetched without a token)."""
        tokens = self.user_tokens(user) if user is not None else None
        return [r for r in self.get("/_test/requests") if r["method"] == method and
                r["path"].startswith(prefix) and
                (tokens is None or
                 r["headers"].get("authorization", "").removeprefix("Bearer ") in tokens)]

    def tone_source(self, name, hz):
        """A microphone that hears a steady sine of `hz`: a PulseAudio pipe source fed in
        real time until the desktop closes (the clients' microphones stall on
        module-sine-source). Gives its description, for a client's "input" setting; the null
        sink's monitor stays the default source."""
        fifo = os.path.join(self.tmp, f"{name}.fifo")
        description = f"Tone{hz}Hz"
        self.run(["pactl", "load-module", "module-pipe-source", f"source_name={name}",
                  f"file={fifo}", "format=s16le", f"rate={TONE_RATE}", "channels=1",
                  f"source_properties=device.description={description}"])
        self.run(["pactl", "set-default-source", "ci_sink.monitor"])
        # One second holds a whole number of periods of any whole `hz`.
        second = array.array("h", (int(8000 * math.sin(2 * math.pi * hz * i / TONE_RATE))
                                   for i in range(TONE_RATE))).tobytes()
        block = TONE_RATE // 100 * 2  # 10 ms

        def feed():
            try:
                with open(fifo, "wb", buffering=0) as f:
                    start, sent = time.monotonic(), 0
                    while not self.feeding.is_set():
                        at = sent * block % len(second)
                        f.write(second[at:at + block])
                        sent += 1
                        ahead = start + sent / 100 - time.monotonic()
                        if ahead < -0.05:  # held up (nobody read): no burst to catch up
                            start, ahead = start - ahead, 0
                        self.feeding.wait(max(0.0, ahead))
            except OSError:  # the sound server ended first
                pass
        threading.Thread(target=feed, daemon=True).start()
        return description

    def close(self):
        self.feeding.set()
        super().close()

    def listen(self, seconds):
        """The next `seconds` of what the null sink plays: mono s16le samples at LISTEN_RATE."""
        want = int(seconds * LISTEN_RATE) * 2
        rec = subprocess.Popen(["parec", "-d", "ci_sink.monitor", "--raw", "--format=s16le",
                                f"--rate={LISTEN_RATE}", "--channels=1", "--latency-msec=20"],
                               env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        data = bytearray()
        try:
            deadline = time.monotonic() + seconds + VOICE_TIMEOUT / 4
            while len(data) < want and time.monotonic() < deadline:
                chunk = rec.stdout.read1(want - len(data))
                if not chunk:
                    break
                data += chunk
        finally:
            rec.kill()
            rec.wait()
        if len(data) < want:
            raise Fail(f"parec gave {len(data)} of {want} bytes")
        return array.array("h", bytes(data))

    def at(self, p, x, y):
        """(x, y) from the top left of the client's window, on the screen; from its bottom
        or right edge for negative values."""
        wx, wy, w, h, _ = self.geometry(p.window)
        return wx + (x if x >= 0 else w + x), wy + (y if y >= 0 else h + y)

    def colour_count(self, p, box, rgb, tolerance=40):
        """How many pixels of the box (x, y, width, height in the client's window, as `at`
        takes them) are within `tolerance` of the colour in each channel."""
        from Xlib import X, display as xdisplay
        x, y = self.at(p, box[0], box[1])
        dpy = xdisplay.Display(self.env["DISPLAY"])
        try:
            data = dpy.screen().root.get_image(x, y, box[2], box[3], X.ZPixmap,
                                               0xFFFFFFFF).data
        finally:
            dpy.close()
        r, g, b = rgb
        return sum(1 for i in range(0, len(data) - 3, 4)  # BGRX
                   if abs(data[i + 2] - r) <= tolerance and abs(data[i + 1] - g) <= tolerance and
                   abs(data[i] - b) <= tolerance)

    def click_in(self, p, x, y, button=1):
        self.click(*self.at(p, x, y), button)


def rejoin(user, muted=False):
    return ("ZARNU_REJOIN_VOICE", f"user={user},channel={LOUNGE}" + (",muted" if muted else ""))


def threads(p):
    names = []
    for task in os.listdir(f"/proc/{p.pid}/task"):
        try:
            with open(f"/proc/{p.pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def connected(user):
    """The engine's line for a link to `user` that reached connected."""
    return f"peer connection state user={user} state=2"


def in_room(d, robin_muted=False, robin_audio=None, demo_shortcuts=None):
    """demo, then robin, in the lounge; robin has the shortcuts."""
    demo = d.voice_client("demo", [rejoin(DEMO)], demo_shortcuts)
    d.wait_log(demo, "rejoining voice after the update")
    wait_until(lambda: d.lounge().get("members") == [DEMO], "demo is not in the lounge")
    robin = d.voice_client("robin", [rejoin(ROBIN, muted=robin_muted)], ROBIN_SHORTCUTS, 1,
                           robin_audio)
    d.wait_log(robin, "rejoining voice after the update")
    wait_until(lambda: d.lounge().get("members") == [DEMO, ROBIN],
               "the lounge does not hold demo, then robin")
    d.shot("joining")
    return demo, robin


def linked(d, demo, robin, count=1):
    """The link connects on both sides (`count` times so far)."""
    d.wait_log(demo, connected(ROBIN), count)
    d.wait_log(robin, connected(DEMO), count)


def robin_state(d):
    states = {s["user"]: s for s in d.lounge().get("states", [])}
    return states.get(ROBIN, {})


def shortcut(d, robin, keys, action):
    before = d.log(robin).count(f"shortcut action={action}")
    d.xdotool("key", keys)
    d.wait_log(robin, f"shortcut action={action}", before + 1)


def case_call(d):
    demo, robin = in_room(d, robin_muted=True)
    for p in (demo, robin):
        check("zarnu-voice" in threads(p), f"no engine thread in {p.user}: {threads(p)}")
    # robin's mute, sent after its join, is in the room and reaches demo.
    wait_until(lambda: robin_state(d).get("muted") is True, "robin's mute is not in the room")
    d.wait_log(demo, "ws frame tag=voice_state")
    # robin stands after demo, so robin calls: its offer reaches the server for demo.
    wait_until(lambda: [f for f in d.frames_from(ROBIN, "rtc_offer") if f.get("to") == DEMO],
               "robin sent demo no offer")
    check(not d.frames_from(DEMO, "rtc_offer"), "demo called robin, who stands after it")

    # robin leaves by its shortcut: the summary is logged; a call this short is not filed.
    shortcut(d, robin, "ctrl+shift+F9", 2)
    d.wait_log(robin, "call summary:")
    log = d.log(robin)
    summary = log[log.index("call summary:"):]
    length = int(re.search(r"call (\d+) s", summary).group(1))
    filed = re.search(r"file=(\w+)", summary).group(1)
    # A loaded machine can stretch the call past 20 s: then only trouble files it.
    check(filed == "false" or (length >= 20 and "flagged:" in summary),
          f"a {length} s call was filed={filed}: {summary[:600]}")
    wait_until(lambda: d.lounge().get("members") == [DEMO], "robin did not leave")
    wait_until(lambda: d.frames_from(ROBIN, "voice_leave"), "robin sent no voice_leave")

    # An offer from someone outside the room: no answer, one INFO line.
    d.post("/_test/ws_send", {"frames": [json.dumps(
        {"t": "rtc_offer", "d": {"from": STRANGER, "sdp": "v=0\r\n"}})]})
    d.wait_log(demo, f"offer from outside the room; ignored from={STRANGER}")
    time.sleep(2)
    check(not [f for f in d.frames_from(DEMO, "rtc_answer") if f.get("to") == STRANGER],
          "demo answered an offer from outside the room")


def case_links(d):
    # For the pictures, robin speaks (a tone) so that demo shows its ring.
    speaks = {"input": d.tone_source("robin_mic", 660)} if d.shots else None
    demo, robin = in_room(d, robin_audio=speaks)
    linked(d, demo, robin)
    d.shot("connected")
    if speaks:
        d.shot("speaking")

    # robin mutes: the room says so and demo hears of it.
    states_seen = d.log(demo).count("ws frame tag=voice_state")
    shortcut(d, robin, "ctrl+shift+F7", 0)
    wait_until(lambda: robin_state(d).get("muted") is True, "robin's mute is not in the room")
    d.wait_log(demo, "ws frame tag=voice_state", states_seen + 1)
    d.shot("muted")

    states_seen = d.log(demo).count("ws frame tag=voice_state")
    shortcut(d, robin, "ctrl+shift+F8", 1)
    wait_until(lambda: robin_state(d).get("deafened") is True,
               "robin's deafening is not in the room")
    d.wait_log(demo, "ws frame tag=voice_state", states_seen + 1)
    d.shot("deafened")
    check("voice link lost" not in d.log(demo) + d.log(robin), "a link fell during the call")
    if d.shots:
        d.click_in(robin, *HIDE_LEVELS_BUTTON)
        d.shot("folded")
        d.click_in(robin, *FOLDED_FRIEND_ROW, button=3)
        d.shot("menu")


def case_resume(d):
    demo, robin = in_room(d)
    linked(d, demo, robin)
    offers = len(d.frames_from(ROBIN, "rtc_offer"))
    states = {p.user: d.log(p).count("peer connection state") for p in (demo, robin)}

    check(d.post("/_test/ws_drop", {"user": ROBIN})["sessions"] == 1, "robin had no session")
    d.wait_log(robin, "websocket down")
    d.wait_log(robin, "ws ready", 2)
    wait_until(lambda: [j for j in d.frames_from(ROBIN, "voice_join") if j.get("resume")],
               "robin did not resume its place")
    wait_until(lambda: (d.lounge().get("members"), d.lounge().get("suspended")) ==
               ([DEMO, ROBIN], []), "the lounge does not hold both again")
    time.sleep(5)  # what a rebuild would send comes within this
    check(len(d.frames_from(ROBIN, "rtc_offer")) == offers, "robin called demo again")
    check(not d.frames_from(DEMO, "rtc_offer"), "demo called robin")
    for p in (demo, robin):
        check(d.log(p).count("peer connection state") == states[p.user],
              f"{p.user}'s link changed state over the resume")
        check("voice link lost" not in d.log(p), f"{p.user}'s link fell over the resume")


def case_rejoin(d, refused=0):
    demo, robin = in_room(d)
    linked(d, demo, robin)
    offers = len(d.frames_from(ROBIN, "rtc_offer"))

    if refused:
        d.post("/_test/ws", {"reject": 503, "times": refused})
    check(d.post("/_test/ws_drop", {"user": ROBIN})["sessions"] == 1, "robin had no session")
    # No place is held, or no longer: demo sees robin leave and closes its link.
    d.wait_log(demo, f"peer connection closed user={ROBIN}")
    if refused:
        wait_until(lambda: d.lounge().get("members") == [DEMO], "robin's place did not end")
        check(d.log(robin).count("ws ready") == 1, "robin came back before its place ended")
    d.wait_log(robin, "ws ready", 2)
    # "resume" is left out when false.
    wait_until(lambda: [j for j in d.frames_from(ROBIN, "voice_join") if not j.get("resume")][1:],
               "robin did not join afresh")
    check(not [j for j in d.frames_from(ROBIN, "voice_join") if j.get("resume")],
          "robin asked to resume a place the server did not hold")
    wait_until(lambda: d.lounge().get("members") == [DEMO, ROBIN],
               "the lounge does not hold demo, then robin, again")
    wait_until(lambda: len(d.frames_from(ROBIN, "rtc_offer")) > offers,
               "robin did not call demo again")
    linked(d, demo, robin, 2)


def case_failed(d):
    d.env["ZARNU_FORCE_RELAY"] = "1"
    demo = d.voice_client("demo")
    d.wait_log(demo, "voice engine failed")
    check("force_relay needs a TURN server" in d.log(demo), "the engine failed for another reason")
    voice = lambda: [r["report"] for r in d.get("/_test/reports")  # noqa: E731
                     if r["report"].get("context") == "voice"]
    wait_until(voice, "no voice report reached the server")
    time.sleep(3)
    reports = voice()
    check(len(reports) == 1, f"{len(reports)} voice reports filed")
    check(reports[0]["message"] == "voice engine failed: force_relay needs a TURN server",
          f"the report says {reports[0]['message']!r}")


def tone_share(block, hz):
    """The share of a block's energy at `hz` (Goertzel): about 1 for a pure tone there."""
    coeff = 2 * math.cos(2 * math.pi * hz / LISTEN_RATE)
    s1 = s2 = 0.0
    energy = 0.0
    for x in block:
        s1, s2 = x + coeff * s1 - s2, s1
        energy += x * x
    power = s1 * s1 + s2 * s2 - coeff * s1 * s2
    return 2 * power / (len(block) * energy) if energy else 0.0


def rms_dbfs(block):
    mean = sum(x * x for x in block) / len(block)
    return 10 * math.log10(mean / 32768 ** 2) if mean else -120.0


def tone_blocks(samples, hz, block_ms=100):
    """How many blocks of the samples carry a tone of `hz` (louder than -50 dBFS and mostly
    that tone)."""
    n = LISTEN_RATE * block_ms // 1000
    blocks = [samples[i:i + n] for i in range(0, len(samples) - n + 1, n)]
    return sum(1 for b in blocks if rms_dbfs(b) > -50 and tone_share(b, hz) > 0.5)


def record_note(d, p, seconds):
    """`p` records a voice message of about `seconds` from the composer's microphone button and
    sends it with Enter (pressed at once after the click for a very short one). Gives the
    length the engine logged."""
    recorded = d.log(p).count("voice note recorded")
    x, y = MIC_BUTTON
    if seconds == 0:
        d.xdotool("mousemove", *d.at(p, x, y), "click", 1, "key", "Return")
    else:
        started = d.log(p).count("voice note recording")
        d.click_in(p, x, y)
        d.wait_log(p, "voice note recording", started + 1)
        time.sleep(seconds)
        d.xdotool("key", "Return")
    d.wait_log(p, "voice note recorded", recorded + 1)
    return int(re.findall(r"voice note recorded ms=(\d+)", d.log(p))[-1])


def case_voicemsg(d):
    demo = d.voice_client("demo", audio={"input": d.tone_source("tone", 440)})
    robin = d.voice_client("robin", place=1)

    # Too short: recorded, not sent.
    ms = record_note(d, demo, 0)
    check(ms < 500, f"a recording stopped at once lasted {ms} ms")
    # The notice is only drawn: amber text over the input row.
    wait_until(lambda: d.colour_count(demo, RECORDER_NOTICE, AMBER) > 20,
               "no notice over the composer after a recording too short", timeout=10)
    d.shot("short")
    time.sleep(1)
    check(not d.requests("POST", "/upload", DEMO), "a recording too short was uploaded")

    # About 3 s of the tone: uploaded, sent in #general, robin fetches it for the waveform.
    ms = record_note(d, demo, 3)
    check(2500 <= ms <= 6000, f"a 3 s recording lasted {ms} ms")
    uploaded = wait_until(lambda: d.requests("POST", "/upload", DEMO),
                          "demo did not upload the voice message")
    check(len(uploaded) == 1, f"{len(uploaded)} uploads")
    sent = wait_until(lambda: d.frames_from(DEMO, "msg_send"), "demo sent no message")
    check(len(sent) == 1 and sent[0]["channel_id"] == GENERAL and len(sent[0]["attachments"]) == 1,
          f"demo sent {sent}")
    note = sent[0]["attachments"][0]
    # demo keeps the waveform of its own recording: the fetch is robin's.
    wait_until(lambda: d.requests("GET", f"/files/{note}"),
               "robin did not fetch the voice message for its waveform")
    d.shot("received")

    # robin plays it: the sink plays the tone then, and not before.
    quiet = d.listen(1.5)
    check(tone_blocks(quiet, 440) == 0, "the tone sounds before robin plays the message")
    d.click_in(robin, *PLAY_BUTTON)
    d.wait_log(robin, "voice note playing")
    heard = []
    listening = threading.Thread(target=lambda: heard.append(d.listen(2.5)))
    listening.start()
    d.shot("playing")  # while it plays
    listening.join()
    check(heard, "parec failed")
    blocks = tone_blocks(heard[0], 440)
    check(blocks >= 10, f"the tone sounds in {blocks} of 25 blocks of robin's playback")
    check("no waveform for this voice message" not in d.log(robin),
          "robin could not read the waveform")


def viewer_pids(p):
    """The pids of the client's running viewers: its children started with --viewer (an ended
    one that is not reaped yet has no command line)."""
    def read(path):
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:  # gone meanwhile
            return b""
    children = set()
    for task in os.listdir(f"/proc/{p.pid}/task"):
        children |= set(read(f"/proc/{p.pid}/task/{task}/children").split())
    return sorted(int(c) for c in children
                  if b"--viewer" in read(f"/proc/{c.decode()}/cmdline").split(b"\0"))


def viewer_window(d, p, pid):
    """The viewer's window once it shows with the title naming demo's stream, moved into the
    right half (off the shared window and demo's) at a size of its own."""
    def find():
        if pid not in viewer_pids(p):
            raise Fail(f"{p.user}'s viewer {pid} ended before its window showed")
        for window in d.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid),
                             "--name", "."], check=False).split():
            if d.run(["xdotool", "getwindowname", window], check=False) == VIEWER_TITLE:
                return int(window)
        return None
    window = wait_until(find, f"no viewer window titled {VIEWER_TITLE!r}", every=0.5)
    d.xdotool("windowsize", window, *VIEWER_WINDOW[2:])
    d.xdotool("windowmove", window, *VIEWER_WINDOW[:2])
    wait_until(lambda: d.geometry(window)[:4] == VIEWER_WINDOW, "the viewer's window did not move")
    return window


def viewer_ended(d, p, pid):
    wait_until(lambda: pid not in viewer_pids(p), f"{p.user}'s viewer {pid} did not end")


def watch_then_stop(d, robin, button, stop, streams, moment):
    """robin's Watch at `button` opens a viewer window and sends stream_watch; `stop(window)`
    makes robin stop watching: stream_leave goes out and the viewer ends. False when the viewer
    gave up waiting for an offer (it does after 20 s) before robin stopped: the round is over."""
    sent = len(streams())
    press_until(d, robin, button, lambda: viewer_pids(robin), "robin's Watch opened no viewer")
    pid = viewer_pids(robin)[0]
    window = viewer_window(d, robin, pid)
    wait_until(lambda: len(streams()) > sent, "robin sent no stream_watch")
    d.shot(moment)
    if pid not in viewer_pids(robin):
        viewer_ended(d, robin, pid)
        wait_until(lambda: len(streams()) > sent + 1, "robin's viewer gave up; no stream_leave")
        return False
    stop(window, lambda: len(streams()) > sent + 1)
    viewer_ended(d, robin, pid)
    return True


def case_watch(d):
    demo, robin = in_room(d)
    d.post("/_test/stream", {"user": DEMO, "title": SHARED_TITLE})
    d.wait_log(robin, "ws frame tag=stream_state")
    d.shot("live")
    streams = lambda: [(t, c) for t, c in d.tagged_from(ROBIN)  # noqa: E731
                       if t.startswith("stream_")]

    def by_toggle(button):
        """The Watch button, now robin's Watching, pressed again."""
        return lambda window, left: press_until(d, robin, button, left,
                                                "robin's Watching button sent no stream_leave")

    def by_closing(window, left):
        close_window(d, window)
        wait_until(left, "closing the viewer's window sent no stream_leave")
    # Watch beside demo in the sidebar, then in the voice panel, then in the sidebar again:
    # each opens a viewer window for demo's stream, which waits for an offer (none comes:
    # nobody streams). robin closes the first viewer's window, stops the second from the
    # Watching button and the third by closing it again: after either, Watch watches anew. A
    # round the viewer ended first (a loaded machine) is done again.
    rounds = ((WATCH_BUTTON, by_closing, "watching"),
              (PANEL_WATCH_BUTTON, by_toggle(PANEL_WATCH_BUTTON), "watching-again"),
              (WATCH_BUTTON, by_closing, "watching-anew"))
    for button, stop, moment in rounds:
        wait_until(lambda: watch_then_stop(d, robin, button, stop, streams, moment),
                   "robin's viewer always ended before robin stopped watching", every=0)
        d.shot(moment + "-stopped")
    time.sleep(1)
    check("viewer did not start" not in d.log(robin), "robin's viewer did not start")
    check(not viewer_pids(robin), f"robin's viewers {viewer_pids(robin)} did not end")
    n = len(streams()) // 2
    check(n >= len(rounds) and streams() == [("stream_watch", {"streamer": DEMO}),
                                             ("stream_leave", {"streamer": DEMO})] * n,
          f"robin sent {streams()}")
    check(demo.poll() is None and robin.poll() is None, "a client ended")


def shared_window(d, title, tone=()):
    """A plain window of its own process to share, once it shows; `tone` = (hz, sink): its
    process plays that sine there."""
    p = d.spawn([desk.PYTHON, os.path.join(HERE, "colour_window.py"), title, "480", "270",
                 *map(str, tone)])
    wait_until(lambda: d.run(["xdotool", "search", "--all", "--pid", str(p.pid), "--name",
                              f"^{title}$"], check=False), f"the window {title!r} did not show")
    return p


def press_until(d, p, button, done, what):
    """Clicks the button until `done()` holds: under load the window may draw it late."""
    def pressed():
        if p.poll() is not None:
            raise Fail(f"{p.user} ended ({p.returncode}): {what}")
        d.click_in(p, *button)
        try:
            wait_until(done, what, timeout=10)
            return True
        except Fail:
            return False
    wait_until(pressed, what, every=0)


def colour_runs(d, p, column, rgb, tolerance=8, gap=4):
    """The runs (first y, last y) of pixels of about that colour down a column (x, top,
    bottom) of the client's window; a run goes on over `gap` pixels of another colour (a
    glyph on a button)."""
    from Xlib import X, display as xdisplay
    x, top = d.at(p, column[0], column[1])
    dpy = xdisplay.Display(d.env["DISPLAY"])
    try:
        data = dpy.screen().root.get_image(x, top, 1, column[2] - column[1], X.ZPixmap,
                                           0xFFFFFFFF).data
    finally:
        dpy.close()
    runs, start, last = [], None, None
    for i in range(len(data) // 4):
        bgr = data[i * 4:i * 4 + 3]
        if all(abs(bgr[2 - c] - rgb[c]) <= tolerance for c in range(3)):
            if start is None:
                start = i
            last = i
        elif start is not None and i - last > gap:
            runs.append((column[1] + start, column[1] + last))
            start = None
    if start is not None:
        runs.append((column[1] + start, column[1] + last))
    return runs


def stop_button(d, p):
    """The LIVE block's stop button, where it is drawn now."""
    runs = [r for r in colour_runs(d, p, STOP_STREAM_COLUMN, DANGER) if r[1] - r[0] >= 10]
    check(len(runs) == 1, f"no single stop button in demo's voice panel: {runs}")
    return STOP_STREAM_COLUMN[0], (runs[0][0] + runs[0][1]) // 2


def selected_row(d, p):
    """The share picker's selected row (0 or 1), None before it lists the sources."""
    return next((i for i in (0, 1) if d.colour_count(p, SHARE_ROWS[i], ACCENT) > 20), None)


def wait_alive(p, probe, what):
    """wait_until, failing at once when the client `p` ends meanwhile."""
    def probing():
        if p.poll() is not None:
            raise Fail(f"{p.user} ended ({p.returncode}): {what}")
        return probe()
    return wait_until(probing, what)


def go_live(d, demo, moment):
    """demo opens the share picker from its voice panel, picks the shared window (the second
    row, after robin's window) and goes live; gives the "stream_start" it sent and the row
    the picker had selected when it listed the sources."""
    starts = len(d.frames_from(DEMO, "stream_start"))
    press_until(d, demo, GO_LIVE_BUTTON, lambda: selected_row(d, demo) is not None,
                "demo's share picker did not list the windows")
    listed = selected_row(d, demo)
    d.shot(moment)
    press_until(d, demo, (SHARE_ROWS[1][0] + 130, SHARE_ROWS[1][1] + 14),
                lambda: selected_row(d, demo) == 1, "demo could not pick the shared window")
    press_until(d, demo, PICKER_GO_LIVE,
                lambda: len(d.frames_from(DEMO, "stream_start")) > starts,
                "demo sent no stream_start")
    return d.frames_from(DEMO, "stream_start")[-1], listed


def encoding(d, p):
    """How many of the engine's once-a-second rate lines say a picture was encoded."""
    return len([n for n in re.findall(r"stream rates captured=\d+ encoded=(\d+)", d.log(p))
                if int(n) > 0])


def relayed(d, p, pid, text):
    """Whether the client's log holds a line of its viewer `pid` saying `text`."""
    return any(text in line and f"viewer={pid}" in line for line in d.log(p).splitlines())


def shared_picture(d, window):
    """The share of the middle of the viewer's window drawn in one of the shared window's
    colours (its picture is letterboxed in the window's middle)."""
    x, y, w, h, _ = d.geometry(window)
    box = (w // 2 - 40, h // 2 - 40, 80, 80)
    spot = types.SimpleNamespace(window=window)
    return sum(d.colour_count(spot, box, rgb) for rgb in SHARED_COLOURS) / (box[2] * box[3])


def close_window(d, window):
    """Clicks the close button openbox draws at the right end of the window's title bar."""
    extents = re.findall(r"\d+", d.run(["xprop", "-id", str(window), "_NET_FRAME_EXTENTS"],
                                       check=False).partition("=")[2])
    check(len(extents) == 4, f"no frame extents of the window {window}")
    _, right, top, _ = map(int, extents)
    x, y, w, _, _ = d.geometry(window)
    d.click(x + w + right - 8, y - top // 2)


def case_golive(d):
    demo, robin = in_room(d, demo_shortcuts=DEMO_SHORTCUTS)
    d.run(["pactl", "load-module", "module-null-sink", f"sink_name={GAME_SINK}"])
    shared = shared_window(d, SHARED_TITLE, (SHARED_TONE, GAME_SINK))
    start, _ = go_live(d, demo, "picker")
    check(start == {"title": SHARED_TITLE}, f"demo went live with {start}")
    with open(os.path.join(d.tmp, "demo", "config", "zarnu", "config.json")) as f:
        remembered = json.load(f).get("stream", {}).get("last_source")
    check(SHARED_TITLE in json.dumps(remembered), f"demo remembered the source {remembered}")
    # The server announces it; the engine captures and encodes the window.
    d.wait_log(robin, "ws frame tag=stream_state")
    d.wait_log(demo, "stream engine event=Live")
    wait_alive(demo, lambda: encoding(d, demo) >= 2, "demo's engine encoded no picture")
    check(tone_blocks(d.listen(1), SHARED_TONE) == 0,
          "the shared window's tone sounds on the clients' sink before robin watches")
    d.shot("live")

    # robin's Watch opens a viewer: demo's engine offers it a link, the viewer answers through
    # robin, the link connects and the viewer shows the shared window's picture.
    press_until(d, robin, WATCH_BUTTON, lambda: viewer_pids(robin),
                "robin's Watch opened no viewer")
    pid = viewer_pids(robin)[0]
    window = viewer_window(d, robin, pid)
    offers = wait_alive(demo, lambda: [f for f in d.frames_from(DEMO, "stream_offer")
                                       if f.get("to") == ROBIN], "demo sent robin no stream_offer")
    check(len(offers) == 1 and offers[0]["sdp"].startswith("v=0") and
          "m=video" in offers[0]["sdp"], f"demo's offer: {offers}")
    answers = wait_alive(robin, lambda: d.frames_from(ROBIN, "stream_answer"),
                         "robin sent no stream_answer")
    check(len(answers) == 1 and answers[0]["to"] == DEMO and answers[0]["sdp"].startswith("v=0"),
          f"robin's answer: {answers}")
    d.wait_log(demo, f"stream route viewer={ROBIN}")
    wait_alive(robin, lambda: relayed(d, robin, pid, "video reader started"),
               "robin's viewer did not start reading the video")
    wait_alive(robin, lambda: shared_picture(d, window) > 0.9,
               "robin's viewer does not show the shared window's picture")
    # demo's engine records the window's process's sound; robin's viewer plays it.
    wait_alive(robin, lambda: tone_blocks(d.listen(2), SHARED_TONE) >= 10,
               "robin's sink does not play the shared window's tone")
    d.shot("watched")

    # robin closes the viewer's window: robin leaves, the viewer ends, demo stays live and its
    # engine goes on encoding.
    close_window(d, window)
    wait_until(lambda: d.frames_from(ROBIN, "stream_leave"), "robin sent no stream_leave")
    viewer_ended(d, robin, pid)
    check(tone_blocks(d.listen(1), SHARED_TONE) == 0,
          "the shared window's tone still sounds after robin's viewer ended")
    check([t for t, _ in d.tagged_from(ROBIN) if t in ("stream_watch", "stream_leave")] ==
          ["stream_watch", "stream_leave"] and
          d.frames_from(ROBIN, "stream_leave") == [{"streamer": DEMO}] and
          d.frames_from(ROBIN, "stream_watch") == [{"streamer": DEMO}],
          f"robin sent {d.tagged_from(ROBIN)}")
    encoded = encoding(d, demo)
    wait_alive(demo, lambda: encoding(d, demo) >= encoded + 2,
               "demo's engine stopped encoding after robin left")
    check(not d.frames_from(DEMO, "stream_stop"), "demo's stream stopped")
    check(d.log(robin).count("ws frame tag=stream_state") == 1, "demo's stream ended")
    d.shot("left")

    # The LIVE block's stop button ends it.
    press_until(d, demo, stop_button(d, demo), lambda: d.frames_from(DEMO, "stream_stop"),
                "demo's stop button sent no stream_stop")
    d.wait_log(robin, "ws frame tag=stream_state", 2)
    d.shot("stopped")

    # Again: the picker selects the window shared last; closing that window ends the stream.
    start, listed = go_live(d, demo, "picker-again")
    check(listed == 1, f"the picker selected row {listed}, not the window shared last")
    check(start == {"title": SHARED_TITLE}, f"demo went live again with {start}")
    shared.terminate()
    wait_alive(demo, lambda: len(d.frames_from(DEMO, "stream_stop")) == 2,
               "closing the shared window sent no stream_stop")
    d.wait_log(demo, "capture source ended")
    check(demo.poll() is None and robin.poll() is None, "a client ended")

    # Leaving the room while live and watched: each tells the server the stream's or the
    # watch's end before the room's, so a server that takes them in order ends both.
    shared = shared_window(d, SHARED_TITLE, (SHARED_TONE, GAME_SINK))
    go_live(d, demo, "picker-third")
    d.wait_log(demo, "stream engine event=Live", 3)
    watches = len(d.frames_from(ROBIN, "stream_watch"))
    press_until(d, robin, WATCH_BUTTON,
                lambda: len(d.frames_from(ROBIN, "stream_watch")) > watches,
                "robin's Watch sent no stream_watch")
    shortcut(d, robin, "ctrl+shift+F9", 2)
    wait_until(lambda: d.frames_from(ROBIN, "voice_leave"), "robin sent no voice_leave")
    ends = [t for t, _ in d.tagged_from(ROBIN) if t in ("stream_leave", "voice_leave")]
    check(ends[-2:] == ["stream_leave", "voice_leave"], f"robin's last frames: {ends}")
    shortcut(d, demo, "ctrl+shift+F10", 2)
    wait_until(lambda: d.frames_from(DEMO, "voice_leave"), "demo sent no voice_leave")
    ends = [t for t, _ in d.tagged_from(DEMO) if t in ("stream_stop", "voice_leave")]
    check(ends[-2:] == ["stream_stop", "voice_leave"] and
          len(d.frames_from(DEMO, "stream_stop")) == 3, f"demo's last frames: {ends}")
    shared.terminate()
    check(demo.poll() is None and robin.poll() is None, "a client ended")


# What a process leaves in its log when it dies of a heap fault, a sanitizer report or an
# uncaught exception.
ABORT_MARKS = ("double free", "corruption", "malloc_consolidate", "invalid chunk", "free(): ",
               "AddressSanitizer", "runtime error:", "terminate called")


def reports(d):
    """The sanitizer reports written so far (ASAN_OPTIONS' log_path): one file per report."""
    return sorted(f for f in os.listdir(d.reports) if not f.startswith("."))


def live_and_watched(d, demo, robin, live):
    """demo goes live with the shared window unless it is `live` already, robin watches: the
    viewer shows the picture and plays the sound. Gives the viewer's pid."""
    if not live:
        go_live_shared(d, demo)
    # In demo's row of robin's voice panel: the sidebar's rows follow the room's order, which
    # a client started again changes.
    press_until(d, robin, PANEL_WATCH_BUTTON, lambda: viewer_pids(robin),
                "robin's Watch opened no viewer")
    pid = viewer_pids(robin)[0]
    wait_alive(robin, lambda: relayed(d, robin, pid, "video reader started"),
               "robin's viewer did not start reading the video")
    wait_alive(robin, lambda: relayed(d, robin, pid, "game audio output open"),
               "robin's viewer did not open the game sound")
    return pid


def go_live_shared(d, demo):
    """demo goes live with the shared window and encodes it."""
    # The picker selects the window shared last; the first time it is the second row.
    starts = len(d.frames_from(DEMO, "stream_start"))
    lives = d.log(demo).count("stream engine event=Live")
    encoded = encoding(d, demo)
    press_until(d, demo, GO_LIVE_BUTTON, lambda: selected_row(d, demo) is not None,
                "demo's share picker did not list the windows")
    row = selected_row(d, demo) if starts else 1
    press_until(d, demo, (SHARE_ROWS[row][0] + 130, SHARE_ROWS[row][1] + 14),
                lambda: selected_row(d, demo) == row, "demo could not pick the shared window")
    press_until(d, demo, PICKER_GO_LIVE,
                lambda: len(d.frames_from(DEMO, "stream_start")) > starts,
                "demo sent no stream_start")
    d.wait_log(demo, "stream engine event=Live", lives + 1)
    wait_alive(demo, lambda: encoding(d, demo) > encoded, "demo's engine encoded no picture")


def quit_client(d, p, others):
    """SIGTERM to the client `p`: gives what went wrong (empty when it ended cleanly)."""
    before = reports(d)
    seen = {q.user: len(d.log(q)) for q in others}
    p.send_signal(signal.SIGTERM)
    faults = []
    signalled = time.monotonic()
    try:
        p.wait(timeout=VOICE_TIMEOUT)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        faults.append(f"{p.user} did not end")
    d.quit_times.setdefault(p.user, []).append(time.monotonic() - signalled)
    if p.returncode != 0:
        faults.append(f"{p.user} ended with {p.returncode}")
    time.sleep(1)  # a viewer let go still writes its end
    for q in [p] + others:
        text = d.log(q)[seen.get(q.user, 0):]
        faults += [f"{q.user}'s log: {mark!r}" for mark in ABORT_MARKS if mark in text]
    faults += [f"report {r}" for r in reports(d) if r not in before]
    return faults


def again(d, p, place):
    """The client started again with its folders, rejoining the lounge; its old log kept."""
    d.clients.remove(p)
    d.rotated = getattr(d, "rotated", 0) + 1
    os.rename(p.log_path, f"{p.log_path}.{d.rotated}")
    user = p.user
    q = d.voice_client(user, [rejoin(DEMO if user == "demo" else ROBIN)],
                       ROBIN_SHORTCUTS if user == "robin" else None, place)
    d.wait_log(q, "rejoining voice after the update")
    wait_until(lambda: sorted(d.lounge().get("members", [])) == [DEMO, ROBIN],
               "the lounge does not hold demo and robin")
    return q


def case_quit(d, rounds=1):
    # Sanitizer reports into files of their own, whichever process (a client or a viewer)
    # writes one; a leak at the end is no abort.
    d.reports = os.path.join(d.tmp, "reports")
    os.makedirs(d.reports)
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        kept = [o for o in d.env.get(name, "").split(":")
                if o and not o.startswith(("log_path=", "detect_leaks="))]
        d.env[name] = ":".join(kept + ["detect_leaks=0", "log_path=" +
                                       os.path.join(d.reports, name.split("_")[0].lower())])
    demo, robin = in_room(d)
    d.run(["pactl", "load-module", "module-null-sink", f"sink_name={GAME_SINK}"])
    shared = shared_window(d, SHARED_TITLE, (SHARED_TONE, GAME_SINK))
    # Off robin's voice panel, whose Watch button robin presses.
    window = d.run(["xdotool", "search", "--all", "--pid", str(shared.pid), "--name",
                    f"^{SHARED_TITLE}$"]).split()[-1]
    d.xdotool("windowmove", window, *SHARED_WINDOW_AT)
    # Where openbox puts it: its frame there, the window inside the frame.
    wait_until(lambda: all(0 <= got - at <= 40 for got, at in
                           zip(d.geometry(int(window))[:2], SHARED_WINDOW_AT)),
               "the shared window did not move")
    quits = {"demo": [0, 0], "robin": [0, 0]}  # quits, faulty quits
    d.quit_times = {}  # user -> seconds from SIGTERM to the end, each quit
    live = False  # demo's stream goes on while robin comes back
    for n in range(rounds):
        for first in ("demo", "robin"):
            pid = live_and_watched(d, demo, robin, live)
            live = True
            quitting, staying = (demo, robin) if first == "demo" else (robin, demo)
            before = reports(d)
            faults = quit_client(d, quitting, [staying])
            if first == "demo":
                # The server ends the stream of the session gone; robin's viewer goes with
                # it, and demo comes back.
                d.post("/_test/stream", {"user": DEMO, "live": False})
                viewer_ended(d, robin, pid)
                demo = again(d, demo, 0)
                live = False
            else:
                wait_until(lambda: not os.path.exists(f"/proc/{pid}/cmdline") or
                           not open(f"/proc/{pid}/cmdline", "rb").read(),
                           f"robin's viewer {pid} did not end")
                robin = again(d, robin, 1)
            # A report written since, by a viewer that ended after the quit, counts too.
            faults += [f"report {r}" for r in reports(d)
                       if r not in before and f"report {r}" not in faults]
            quits[first][0] += 1
            if faults:
                quits[first][1] += 1
                print(f"round {n + 1}, {first} quit first: {faults}", flush=True)
    for user, (count, faulty) in quits.items():
        times = sorted(d.quit_times.get(user, [0]))
        print(f"{user} quit first: {count} quits, {faulty} with a fault; SIGTERM to the end "
              f"{times[len(times) // 2]:.2f} s median, {times[-1]:.2f} s longest", flush=True)
    check(all(faulty == 0 for _, faulty in quits.values()), f"faulty quits: {quits}")


CASES = {"call": (case_call, ()), "links": (case_links, ()), "resume": (case_resume, ()),
         "rejoin": (case_rejoin, ("--voice-hold", "0")),
         # Two refused reconnects take robin 1 + 2 + 4 s: longer than the hold.
         "expired": (lambda d: case_rejoin(d, refused=2), ("--voice-hold", "3")),
         "failed": (case_failed, ()), "voicemsg": (case_voicemsg, ()),
         "watch": (case_watch, ()), "golive": (case_golive, ()), "quit": (case_quit, ())}


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("client")
    parser.add_argument("case", choices=CASES)
    parser.add_argument("--screenshots", metavar="DIR")
    parser.add_argument("--rounds", type=int, default=1, help="quit: rounds of both orders")
    args = parser.parse_args()
    case, server_args = CASES[args.case]
    missing = [t for t in TOOLS if shutil.which(t) is None]
    try:
        import Xlib  # noqa: F401
    except ImportError:
        missing.append("python3-xlib")
    if missing:
        print("skipped: missing", " ".join(missing))
        sys.exit(77)
    shots = os.path.abspath(args.screenshots) if args.screenshots else None
    d = VoiceDesktop(args.client, args.case, shots, server_args)
    try:
        if args.case == "quit":
            case(d, args.rounds)
        else:
            case(d)
    except Fail as e:
        d.shot("failure")
        d.dump_logs()
        print(f"FAIL {args.case}: {e}", file=sys.stderr)
        sys.exit(1)
    finally:
        d.close()
    shutil.rmtree(d.tmp, ignore_errors=True)  # kept when the case fails
    print(f"ok {args.case}")


if __name__ == "__main__":
    main()
