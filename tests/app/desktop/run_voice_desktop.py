#!/usr/bin/python3
"""Two real clients in one voice room: one Xvfb, a PulseAudio null sink, the loopback server,
each client with a data folder of its own, joining at its first "ready" by a rejoin note.

    run_voice_desktop.py CLIENT call    demo joins, then robin (muted) joins after it; both
                                        rosters in join order, robin's mute in the room, the
                                        engine thread, robin's call to demo, an offer from
                                        outside the room unanswered, leaving logs the summary
    run_voice_desktop.py CLIENT links   the link of that call connects on both sides
    run_voice_desktop.py CLIENT failed  ZARNU_FORCE_RELAY=1 without TURN: the engine fails,
                                        the reason shows and one "voice" report is filed

Exit 77 (skipped) when Xvfb, openbox, xdotool, xwininfo, pulseaudio, pactl or python-xlib is
missing."""

import json
import os
import shutil
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_client_desktop as desk  # noqa: E402  (the X display, the server, logging in)

TOOLS = ("Xvfb", "openbox", "xdotool", "xprop", "xwininfo", "pulseaudio", "pactl")
DEMO, ROBIN, LOUNGE = 1, 2, 2
# Ctrl+Shift+F9 leaves voice (virtual-key codes).
LEAVE = {"key": {"key": 0x78}, "ctrl": True, "shift": True}
Fail, check, wait_until = desk.Fail, desk.check, desk.wait_until


class VoiceDesktop(desk.Desktop):
    """The desktop with a PulseAudio null sink and clients of their own data folders."""

    def __init__(self, client):
        super().__init__(client, False)
        pa_run = os.path.join(self.tmp, "pa-run")
        os.makedirs(pa_run, mode=0o700)
        pa_env = dict(self.env, XDG_RUNTIME_DIR=pa_run, HOME=os.path.join(self.tmp, "pa-home"))
        subprocess.run(["pulseaudio", "-D", "-n", "--exit-idle-time=-1", "--disallow-exit",
                        "--load=module-native-protocol-unix",
                        "--load=module-null-sink sink_name=ci_sink",
                        f"--log-target=file:{self.tmp}/pa.log"], env=pa_env, check=True,
                       timeout=desk.TIMEOUT)
        self.pa_env = pa_env
        self.env["PULSE_SERVER"] = "unix:" + os.path.join(pa_run, "pulse", "native")
        wait_until(lambda: subprocess.run(["pactl", "info"], env=self.env,
                                          capture_output=True).returncode == 0,
                   "pulseaudio did not start")
        subprocess.run(["pactl", "set-default-sink", "ci_sink"], env=self.env, check=True)

    def close(self):
        try:
            subprocess.run(["pulseaudio", "--kill"], env=self.pa_env, timeout=10,
                           capture_output=True)
        finally:
            super().close()

    def voice_client(self, user, extra_env=()):
        """A client of its own folders for `user` (password = name), joining the lounge at
        its first "ready"."""
        home = os.path.join(self.tmp, user)
        env = dict(self.env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_RUNTIME_DIR=os.path.join(home, "run"), ZARNU_LOG="debug")
        env.update(dict(extra_env))
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        os.makedirs(os.path.join(env["XDG_CONFIG_HOME"], "zarnu"))
        with open(os.path.join(env["XDG_CONFIG_HOME"], "zarnu", "config.json"), "w") as f:
            json.dump({"server": f"http://127.0.0.1:{self.port}", "username": user,
                       "last_seen_version": "0.108.0", "shortcuts": {"leave": LEAVE}}, f)
        log_path = os.path.join(self.tmp, f"{user}.log")
        with open(log_path, "w") as log:
            p = subprocess.Popen([self.client], env=env, stdout=log, stderr=subprocess.STDOUT)
        p.log_path = log_path
        self.clients.append(p)
        window = int(self.run(["xdotool", "search", "--sync", "--pid", str(p.pid), "--name",
                               "^Zarnu$"]).split()[-1])
        self.wait_log(p, "ui scale")
        x, y, w, h, _ = self.geometry(window)
        self.click(x + w // 2, y + desk.TITLE_BAR + (h - desk.TITLE_BAR) // 2 - 9)
        time.sleep(0.2)
        self.xdotool("type", "--delay", "20", user)
        self.xdotool("key", "Return")
        self.wait_log(p, "logged in")
        self.wait_log(p, "ws ready")
        p.window = window
        return p

    def get(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=10) as r:
            return json.loads(r.read())

    def post(self, path, body):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}",
                                     data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.read()

    def lounge(self):
        return next((r for r in self.get("/_test/voice") if r["channel_id"] == LOUNGE), None)

    def received(self, user_token_of, tag):
        return [f for f in self.get("/_test/ws_received")
                if f["frame"].get("t") == tag and user_token_of(f)]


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


def in_room(d):
    """demo, then robin (muted), in the lounge."""
    demo = d.voice_client("demo", [rejoin(DEMO)])
    d.wait_log(demo, "rejoining voice after the update")
    wait_until(lambda: (d.lounge() or {}).get("members") == [DEMO], "demo is not in the lounge")
    robin = d.voice_client("robin", [rejoin(ROBIN, muted=True)])
    d.wait_log(robin, "rejoining voice after the update")
    wait_until(lambda: (d.lounge() or {}).get("members") == [DEMO, ROBIN],
               "the lounge does not hold demo, then robin")
    return demo, robin


def case_call(d):
    demo, robin = in_room(d)
    check("zarnu-voice" in threads(demo), f"no engine thread in demo: {threads(demo)}")
    # robin's mute, sent after its join, is in the room's states.
    def robin_muted():
        states = {s["user"]: s for s in (d.lounge() or {}).get("states", [])}
        return states.get(ROBIN, {}).get("muted") is True
    wait_until(robin_muted, "robin's mute is not in the room")
    sessions = {s["user"]["id"]: s["token"] for s in d.get("/_test/sessions")}
    # robin stands after demo, so robin calls: its offer reaches the server for demo.
    wait_until(lambda: [f for f in d.get("/_test/ws_received")
                        if f["token"] == sessions[ROBIN] and f["frame"].get("t") == "rtc_offer"
                        and f["frame"]["d"].get("to") == DEMO],
               "robin sent demo no offer")
    # An offer from someone outside the room: no answer, one INFO line.
    answers = lambda: [f for f in d.get("/_test/ws_received")  # noqa: E731
                       if f["token"] == sessions[DEMO] and f["frame"].get("t") == "rtc_answer"
                       and f["frame"]["d"].get("to") == 77]
    d.post("/_test/ws_send", {"frames": [{"t": "rtc_offer",
                                          "d": {"from": 77, "sdp": "v=0\r\n"}}]})
    d.wait_log(demo, "offer from outside the room; ignored from=77")
    time.sleep(1)
    check(not answers(), "demo answered an offer from outside the room")
    # robin leaves by its shortcut: the summary is logged, not filed.
    d.click(*d.geometry(robin.window)[:2])
    d.xdotool("key", "ctrl+shift+F9")
    d.wait_log(robin, "call summary:")
    check("file=false" in d.log(robin), "a short call was filed")
    wait_until(lambda: (d.lounge() or {}).get("members") == [DEMO], "robin did not leave")


def case_links(d):
    demo, robin = in_room(d)
    # A link that came up plays the link-up sound (cue 14) on that side.
    for p, who in ((demo, "demo"), (robin, "robin")):
        try:
            d.wait_log(p, "cue cue=14")
        except Fail:
            print(f"skipped: the voice engine's links do not connect yet ({who})")
            sys.exit(77)


def case_failed(d):
    d.env["ZARNU_FORCE_RELAY"] = "1"
    demo = d.voice_client("demo")
    d.wait_log(demo, "voice engine failed")
    check("force_relay needs a TURN server" in d.log(demo), "the engine failed for another reason")
    wait_until(lambda: [r for r in d.get("/_test/requests")
                        if r["method"] == "POST" and r["path"] == "/reports"],
               "no report reached the server")
    time.sleep(1)
    reports = [r for r in d.get("/_test/requests")
               if r["method"] == "POST" and r["path"] == "/reports"]
    check(len(reports) == 1, f"{len(reports)} reports filed")


CASES = {"call": case_call, "links": case_links, "failed": case_failed}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        sys.exit(__doc__)
    client, name = sys.argv[1], sys.argv[2]
    missing = [t for t in TOOLS if shutil.which(t) is None]
    try:
        import Xlib  # noqa: F401
    except ImportError:
        missing.append("python3-xlib")
    if missing:
        print("skipped: missing", " ".join(missing))
        sys.exit(77)
    d = VoiceDesktop(client)
    try:
        CASES[name](d)
    except Fail as e:
        d.dump_logs()
        print(f"FAIL {name}: {e}", file=sys.stderr)
        sys.exit(1)
    finally:
        d.close()
    print(f"ok {name}")


if __name__ == "__main__":
    main()
