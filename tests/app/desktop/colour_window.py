#!/usr/bin/python3
"""A plain X window to share: colour_window.py TITLE WIDTH HEIGHT.

It names its process (_NET_WM_PID) as the share picker asks of a window, and fills itself
with a colour that changes every 200 ms, so a capture of it keeps seeing damage. Ends on
SIGTERM or when the window is closed or destroyed."""

import os
import select
import signal
import sys

from Xlib import X, Xatom, display as xdisplay

COLOURS = (0x2E7D32, 0x1565C0, 0xC62828)


def main():
    title, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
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
