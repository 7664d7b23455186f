#!/usr/bin/python3
"""A plain X window to share: colour_window.py TITLE WIDTH HEIGHT [TONE_HZ SINK].

It names its process (_NET_WM_PID) as the share picker asks of a window, and fills itself
with a colour that changes every 200 ms, so a capture of it keeps seeing damage. With TONE_HZ
and SINK it also plays a steady sine on that PulseAudio sink through a pacat child, as a game
plays its sound. Ends on SIGTERM or when the window is closed or destroyed."""

import array
import math
import os
import select
import signal
import subprocess
import sys
import threading

from Xlib import X, Xatom, display as xdisplay

COLOURS = (0x2E7D32, 0x1565C0, 0xC62828)
TONE_RATE = 48000


def play_tone(hz, sink):
    """pacat, a child of this process, plays the sine on `sink` until this process ends (its
    input closes then); pacat takes the samples only as fast as it plays them."""
    second = array.array("h", (int(8000 * math.sin(2 * math.pi * hz * i / TONE_RATE))
                               for i in range(TONE_RATE))).tobytes()
    pacat = subprocess.Popen(["pacat", "--playback", "--raw", "--format=s16le",
                              f"--rate={TONE_RATE}", "--channels=1", f"--device={sink}",
                              "--latency-msec=50"], stdin=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)

    def feed():
        try:
            while True:
                pacat.stdin.write(second)
                pacat.stdin.flush()
        except (OSError, ValueError):  # pacat ended
            pass
    threading.Thread(target=feed, daemon=True).start()


def main():
    title, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if len(sys.argv) > 5:
        play_tone(int(sys.argv[4]), sys.argv[5])
    dpy = xdisplay.Display()
    screen = dpy.screen()
    window = screen.root.create_window(
        0, 0, width, height, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
        background_pixel=COLOURS[0], event_mask=X.ExposureMask | X.StructureNotifyMask)
    window.set_wm_name(title)
    window.set_wm_class("colourwindow", "ColourWindow")
    window.change_property(dpy.intern_atom("_NET_WM_NAME"), dpy.intern_atom("UTF8_STRING"), 8,
                           title.encode())
    window.change_property(dpy.intern_atom("_NET_WM_PID"), Xatom.CARDINAL, 32, [os.getpid()])
    delete = dpy.intern_atom("WM_DELETE_WINDOW")
    window.set_wm_protocols([delete])
    window.map()
    dpy.flush()
    turn = 0
    while True:
        while dpy.pending_events():
            event = dpy.next_event()
            if event.type == X.DestroyNotify:
                return
            if event.type == X.ClientMessage and event.data[1][0] == delete:
                return
        readable, _, _ = select.select([dpy.fileno()], [], [], 0.2)
        if not readable:
            turn += 1
            window.change_attributes(background_pixel=COLOURS[turn % len(COLOURS)])
            window.clear_area(0, 0, width, height)
            dpy.flush()


if __name__ == "__main__":
    main()
