#!/usr/bin/python3
"""The viewer's window on a real X display (a private Xvfb with openbox): the screen probe
(the whole viewer, its peer connection replaced by a recorded stream) plays flat colour blocks
made by ffmpeg (converted by BT.601, limited range), once as H.264 (decoded to RGBA) and once
as AV1 (decoded to NV12), and window shots are checked: black bars above and below the picture
in the first window, left and right after a resize to a wide window; each block's centre within
6 of the colour it was made with, the two codecs within 3 of each other (and AV1 once more
under the CPU renderer); the frame-number bits
move; a drag of the volume slider sends one "volume" line; two quick clicks make the window
fullscreen and Escape leaves it; "stop" closes it.

    run_viewer_screen.py PROBE

Exit 77 (skipped) when Xvfb, openbox, xdotool, xprop, xwininfo, python-xlib, ffmpeg, libx264
or libaom-av1 is missing."""

import json
import os
import queue
import shutil
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "toolkit", "tests", "desktop"))
import run_desktop  # noqa: E402  (the private X server with openbox, checks and waits)

Fail, check, wait_until = run_desktop.Fail, run_desktop.check, run_desktop.wait_until

TIMEOUT = 60
PICTURE = (1280, 720)
# The blocks of the upper half, left to right, and the frame number's bits in the lower half
# (white for a set bit, least significant first).
COLOURS = ((200, 60, 60), (60, 180, 80), (50, 70, 200), (220, 200, 60))
BITS = 8
NEAR_SENT = 6
NEAR_EACH_OTHER = 3


def blocks_filter():
    """A 160 × 90 picture of the blocks, grown without blending to 1280 × 720, then BT.601."""
    def channel(i):
        top = COLOURS
        upper = (f"if(lt(X,W/4),{top[0][i]},if(lt(X,W/2),{top[1][i]},"
                 f"if(lt(X,3*W/4),{top[2][i]},{top[3][i]})))")
        lower = f"255*mod(trunc(N/pow(2,trunc(X*{BITS}/W))),2)"
        return f"'if(lt(Y,H/2),{upper},{lower})'"
    return (f"format=gbrp,geq=r={channel(0)}:g={channel(1)}:b={channel(2)},"
            f"scale={PICTURE[0]}:{PICTURE[1]}:flags=neighbor,"
            "scale=out_color_matrix=bt601:out_range=tv,format=yuv420p")


def make_stream(tmp, codec):
    out = os.path.join(tmp, "blocks." + ("obu" if codec == "av1" else "h264"))
    encoder = (["-c:v", "libaom-av1", "-usage", "realtime", "-cpu-used", "8", "-g", "60",
                "-crf", "20", "-b:v", "0", "-f", "obu"] if codec == "av1" else
               ["-c:v", "libx264", "-profile:v", "baseline", "-g", "60", "-crf", "16",
                "-x264-params", "aud=1", "-bsf:v", "h264_mp4toannexb", "-f", "h264"])
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "color=c=black:s=160x90:r=60", "-frames:v", "60", "-vf", blocks_filter(),
                    *encoder, out], check=True, timeout=240)
    return out


def missing_tools():
    missing = [t for t in run_desktop.TOOLS + ("ffmpeg",) if shutil.which(t) is None]
    if run_desktop.X is None:
        missing.append("python3-xlib")
    if not missing:
        encoders = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True,
                                  text=True).stdout
        missing += [e for e in ("libx264", "libaom-av1") if e not in encoders]
    return missing


class Viewer:
    """The probe with its standard streams: lines in, lines out (kept), the log in a file."""

    def __init__(self, session, probe, stream, av1, renderer):
        env = dict(session.env, ZARNU_SCREEN_STREAM=stream, ZARNU_SCREEN_AV1="1" if av1 else "0")
        env.pop("ZARNU_RENDERER", None)  # none: the viewer's own choice, the GPU renderer
        if renderer:
            env["ZARNU_RENDERER"] = renderer
        self.log_path = os.path.join(session.tmp,
                                     f"viewer-{'av1' if av1 else 'h264'}-{renderer}.log")
        self.log = open(self.log_path, "w")
        self.p = subprocess.Popen([probe], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(json.loads(line))

    def send(self, tag, data=None):
        message = {"t": tag} if data is None else {"t": tag, "d": data}
        self.p.stdin.write(json.dumps(message) + "\n")
        self.p.stdin.flush()

    def take(self):
        while not self.lines.empty():
            self.seen.append(self.lines.get())
        return self.seen

    def status(self):
        for line in reversed(self.take()):
            if line["t"] == "status":
                return line["d"]
        return None

    def stop(self):
        self.send("stop")
        try:
            self.p.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            raise Fail("the viewer did not exit after stop")
        self.take()
        closed = [line["d"]["reason"] for line in self.seen if line["t"] == "closed"]
        check(closed == ["stop"], "closed lines:", closed)
        check(self.p.returncode == 0, "the viewer's exit status", self.p.returncode)

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        self.log.close()

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def tail(self):
        return self.text()[-3000:]


def hello():
    return {"streamer": {"id": 7, "username": "bo"}, "title": "blocks",
            "ice": {"stun": [], "turn_url": None, "turn_username": None,
                    "turn_credential": None, "force_relay": False},
            "window": None, "fullscreen": False, "show_stats": True, "delay_ms": 0,
            "delay_auto": False, "volume": 0.8}


def shot(session, window):
    """The window's client area as rows of (r, g, b), and its size."""
    from Xlib import X, display as xdisplay
    d = xdisplay.Display(session.env["DISPLAY"])
    try:
        w = d.create_resource_object("window", window)
        g = w.get_geometry()
        root = d.screen().root
        at = w.translate_coords(root, 0, 0)
        x, y = -at.x, -at.y
        image = root.get_image(x, y, g.width, g.height, X.ZPixmap, 0xFFFFFFFF)
        data = image.data
        if isinstance(data, str):
            data = data.encode("latin-1")

        def pixel(px, py):
            i = (py * g.width + px) * 4  # BGRX at depth 24
            return (data[i + 2], data[i + 1], data[i])
        return pixel, g.width, g.height
    finally:
        d.close()


def keep_shot(pixel, width, height, name):
    """With ZARNU_SCREEN_SHOTS set, the shot as a PPM file in that folder."""
    folder = os.environ.get("ZARNU_SCREEN_SHOTS")
    if not folder:
        return
    rows = bytearray()
    for y in range(height):
        for x in range(width):
            rows.extend(pixel(x, y))
    with open(os.path.join(folder, name.replace(".", "") + ".ppm"), "wb") as f:
        f.write(b"P6 %d %d 255\n" % (width, height) + bytes(rows))


def picture_box(width, height):
    scale = min(width / PICTURE[0], height / PICTURE[1])
    w, h = PICTURE[0] * scale, PICTURE[1] * scale
    return (width - w) / 2, (height - h) / 2, w, h, scale


def to_window(box, x, y):
    left, top, _, _, scale = box
    return int(round(left + x * scale)), int(round(top + y * scale))


def near(a, b, tolerance):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def block_centres():
    """(name, picture point) of each colour block and each bit."""
    w, h = PICTURE
    out = [(f"colour {k}", (w // 8 + k * w // 4, h // 4)) for k in range(4)]
    out += [(f"bit {i}", (w // 16 + i * w // 8, 3 * h // 4)) for i in range(BITS)]
    return out


def read_blocks(pixel, box):
    return {name: pixel(*to_window(box, *point)) for name, point in block_centres()}


def check_blocks(blocks, what):
    for k, want in enumerate(COLOURS):
        got = blocks[f"colour {k}"]
        check(near(got, want, NEAR_SENT), what, f"colour block {k}: {got}, sent {want}")
    number = 0
    for i in range(BITS):
        got = blocks[f"bit {i}"]
        white, black = near(got, (255, 255, 255), NEAR_SENT), near(got, (0, 0, 0), NEAR_SENT)
        check(white or black, what, f"bit {i}: {got} is neither white nor black")
        number |= (1 << i) if white else 0
    check(number < 60, what, f"frame number {number} beyond the recording")
    return number


def check_bars(pixel, width, height, what):
    """Black just outside the picture on the sides the window leaves free, picture inside."""
    box = picture_box(width, height)
    left, top, w, h, _ = box
    inside = pixel(*to_window(box, PICTURE[0] // 8, PICTURE[1] // 4))
    check(near(inside, COLOURS[0], NEAR_SENT), what, "inside the picture:", inside)
    if top >= 8:  # letterbox: above and below, in the middle column (no badge there)
        x = width // 2
        for y in (int(top) - 4, 2):
            check(pixel(x, y) == (0, 0, 0), what, f"above the picture at {x},{y}:", pixel(x, y))
        check(pixel(x, int(top) + 3) != (0, 0, 0), what, "the picture's top edge is black")
    if left >= 8:  # pillarbox: left and right, half-way down
        y = height // 2
        for x in (int(left) - 4, int(left + w) + 3, 2, width - 3):
            check(pixel(x, y) == (0, 0, 0), what, f"beside the picture at {x},{y}:", pixel(x, y))
    check(top >= 8 or left >= 8, what, f"no bars in a {width} × {height} window")


GL_FALLBACK = "OpenGL renderer unavailable; using the CPU renderer"
SLIDER_FILL = (88, 101, 242)  # the toolkit's default slider: the rail up to the handle
SLIDER_WIDTH = 120


def find_slider(pixel, width, height):
    """The volume slider's left end and middle row in the bottom bar: the first pixel of the
    filled rail's colour, looking from the bottom up."""
    for y in range(height - 1, height - 60, -1):
        for x in range(width // 3, width):
            if near(pixel(x, y), SLIDER_FILL, 12):
                top = y
                while near(pixel(x, top - 1), SLIDER_FILL, 12):
                    top -= 1
                return x, (y + top) // 2
    raise Fail("no volume slider in the bottom bar")


def drag_volume(session, viewer, window):
    """The slider dragged from its handle past its right end and let go: a "volume" line
    (the count of them is checked once the viewer has closed)."""
    left, y = find_slider(*shot(session, window))
    def volumes():
        return [line for line in viewer.take() if line["t"] == "volume"]
    before = len(volumes())
    start = left + SLIDER_WIDTH * 2 // 5  # the handle at 80 of 200
    session.xdotool("mousemove", "--window", window, start, y, "mousedown", 1)
    for x in range(start, left + SLIDER_WIDTH + 30, 15):
        session.xdotool("mousemove", "--window", window, x, y)
    session.xdotool("mouseup", 1)
    wait_until(lambda: len(volumes()) > before, "no volume line after the slider was let go")


def wait_picture(session, viewer, window):
    def playing():
        if viewer.p.poll() is not None:
            raise Fail(f"the viewer ended ({viewer.p.returncode}): {viewer.tail()}")
        s = viewer.status()
        return s if s and (s["width"], s["height"]) == PICTURE and s["codec"] else None
    status = wait_until(playing, "no 1280 × 720 picture in the status lines", TIMEOUT)

    def blocks_drawn():
        pixel, width, height = shot(session, window)
        box = picture_box(width, height)
        got = pixel(*to_window(box, PICTURE[0] // 8, PICTURE[1] // 4))
        return not near(got, (0, 0, 0), NEAR_SENT)  # black until the first picture
    wait_until(blocks_drawn, "the picture never reached the window", TIMEOUT)
    return status


def watch(session, probe, stream, av1, renderer=None):
    """Plays `stream`; the block colours from the first window's shot. With the CPU renderer
    only the first shot is checked."""
    what = ("AV1" if av1 else "H.264") + (f" ({renderer} renderer)" if renderer else "")
    viewer = Viewer(session, probe, stream, av1, renderer)
    try:
        viewer.send("hello", hello())
        viewer.send("offer", {"sdp": "v=0\r\n"})
        # The search walks the whole window tree: a window that vanishes under it (openbox's
        # frames come and go) fails it with BadWindow, so it is asked again.
        window = int(wait_until(
            lambda: session.run(["xdotool", "search", "--sync", "--all", "--pid",
                                 str(viewer.p.pid), "--name", "blocks$"], check=False).split(),
            "the viewer's window")[0])
        session.window = window
        status = wait_picture(session, viewer, window)
        print(f"{what}: status {status}")
        codec = "AV1" if av1 else "H.264"
        check(status["codec"] == codec, what, "codec in the status line:", status["codec"])

        pixel, width, height = shot(session, window)
        keep_shot(pixel, width, height, f"{what}-window")
        check_bars(pixel, width, height, f"{what} {width}×{height}:")
        blocks = read_blocks(pixel, picture_box(width, height))
        first = check_blocks(blocks, what)
        if renderer == "cpu":
            viewer.stop()
            return blocks
        check(GL_FALLBACK not in viewer.text(), what, "drawn without the GPU renderer")

        # The picture moves on: another frame number shows within a while.
        def moved():
            p, w, h = shot(session, window)
            return check_blocks(read_blocks(p, picture_box(w, h)), what) != first
        wait_until(moved, f"{what}: the frame number stays {first}", TIMEOUT)

        drag_volume(session, viewer, window)

        # A wide window: bars left and right.
        session.xdotool("windowsize", window, 1200, 420)
        session.wait_geometry(session.geometry()[:2] + (1200, 420), f"{what}: resize")

        def pillarboxed():
            p, w, h = shot(session, window)
            try:
                check_bars(p, w, h, f"{what} {w}×{h}:")
                return True
            except Fail:
                return False
        wait_until(pillarboxed, f"{what}: no bars beside the picture after the resize")
        keep_shot(*shot(session, window), f"{what}-wide")

        # Two quick clicks on the picture: fullscreen; Escape: back to the window.
        x, y, w, h, _ = session.geometry()
        session.xdotool("mousemove", "--window", window, w // 2, h // 2, "click", "--repeat", 2,
                        "--delay", 80, 1)
        wait_until(lambda: session.geometry()[2:4] == run_desktop.SCREEN,
                   f"{what}: a double click did not make the window fullscreen")
        session.xdotool("windowfocus", "--sync", window)
        session.xdotool("key", "Escape")
        wait_until(lambda: session.geometry()[2:4] == (1200, 420),
                   f"{what}: Escape did not leave fullscreen")

        viewer.stop()
        volumes = [line["d"]["volume"] for line in viewer.seen if line["t"] == "volume"]
        check(volumes == [2.0], what, "volume lines after one drag:", volumes)
        return blocks
    except Fail:
        print(viewer.tail(), file=sys.stderr)
        raise
    finally:
        viewer.kill()


def main():
    probe = sys.argv[1]
    missing = missing_tools()
    if missing:
        print("missing:", ", ".join(missing), "- skipped")
        return 77
    session = run_desktop.Session(probe)
    try:
        streams = {codec: make_stream(session.tmp, codec) for codec in ("h264", "av1")}
        shots = {codec: watch(session, probe, stream, codec == "av1")
                 for codec, stream in streams.items()}
        # The CPU renderer's conversion of the NV12 pictures, as the fallback draws them.
        shots["av1 cpu"] = watch(session, probe, streams["av1"], True, "cpu")
        for name, _ in block_centres():
            if name.startswith("colour"):
                for other in ("av1", "av1 cpu"):
                    a, b = shots["h264"][name], shots[other][name]
                    check(near(a, b, NEAR_EACH_OTHER), f"{name}: H.264 {a}, {other} {b}")
        print("PASS")
        return 0
    except Fail as e:
        print("FAIL", e)
        return 1
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(main())
