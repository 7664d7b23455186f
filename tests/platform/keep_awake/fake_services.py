#!/usr/bin/python3
"""Fakes of the screen saver (org.freedesktop.ScreenSaver, session bus) and of logind
(org.freedesktop.login1, the bus at DBUS_SYSTEM_BUS_ADDRESS) that record the calls they get.
Each logind inhibit hands out the write end of a pipe and keeps the read end, so that the
fake can tell whether the caller still holds the inhibit.

The control object org.zarnu.test.KeepAwakeFake /fake on the session bus answers Calls (the
recorded calls, in order), OpenInhibitors (how many handed-out descriptors are still open
somewhere), Script(part, mode) with part "screensaver" or "logind" and mode "serve", "fail"
(the method answers an AccessDenied error) or "absent" (the name is released) and Reset.
Writes "ready" to the descriptor given as its argument (standard output without one) once it
serves."""
import os
import select
import sys

import dbus
import dbus.bus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SCREEN_SAVER = "org.freedesktop.ScreenSaver"
LOGIN1 = "org.freedesktop.login1"
CONTROL = "org.zarnu.test.KeepAwakeFake"


class Failure(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.AccessDenied"


class Fake:
    def __init__(self, session, system):
        self.buses = {"screensaver": (session, SCREEN_SAVER), "logind": (system, LOGIN1)}
        self.names = {}
        self.calls = []
        self.modes = {}
        self.pipes = []  # read ends of handed-out inhibitors
        self.reset()

    def reset(self):
        for part in self.buses:
            self.script(part, "serve")
        self.calls = []
        self.next_cookie = 1
        for fd in self.pipes:
            os.close(fd)
        self.pipes = []

    def script(self, part, mode):
        bus, name = self.buses[part]
        if mode == "absent":
            self.names.pop(part, None)
        elif part not in self.names:
            self.names[part] = dbus.service.BusName(name, bus, do_not_queue=True)
        self.modes[part] = mode

    def check(self, part):
        if self.modes[part] == "fail":
            raise Failure("refused by the test")

    def open_inhibitors(self):
        poller = select.poll()
        for fd in self.pipes:
            poller.register(fd, select.POLLIN)
        closed = {fd for fd, events in poller.poll(0) if events & (select.POLLHUP | select.POLLERR)}
        return sum(1 for fd in self.pipes if fd not in closed)


class ScreenSaver(dbus.service.Object):
    def __init__(self, bus, fake):
        super().__init__(bus, "/org/freedesktop/ScreenSaver")
        self.fake = fake

    @dbus.service.method(SCREEN_SAVER, in_signature="ss", out_signature="u")
    def Inhibit(self, application, reason):
        self.fake.check("screensaver")
        cookie = self.fake.next_cookie
        self.fake.next_cookie += 1
        self.fake.calls.append(f"ScreenSaver.Inhibit {application}|{reason} -> {cookie}")
        return dbus.UInt32(cookie)

    @dbus.service.method(SCREEN_SAVER, in_signature="u", out_signature="")
    def UnInhibit(self, cookie):
        self.fake.calls.append(f"ScreenSaver.UnInhibit {int(cookie)}")


class Manager(dbus.service.Object):
    def __init__(self, bus, fake):
        super().__init__(bus, "/org/freedesktop/login1")
        self.fake = fake

    @dbus.service.method(LOGIN1 + ".Manager", in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        self.fake.check("logind")
        read_end, write_end = os.pipe()
        self.fake.pipes.append(read_end)
        self.fake.calls.append(f"login1.Inhibit {what}|{who}|{why}|{mode}")
        handed = dbus.types.UnixFd(write_end)  # a copy of its own
        os.close(write_end)
        return handed


class Control(dbus.service.Object):
    def __init__(self, bus, fake):
        super().__init__(bus, "/fake")
        self.fake = fake

    @dbus.service.method(CONTROL, in_signature="", out_signature="as")
    def Calls(self):
        return dbus.Array(self.fake.calls, signature="s")

    @dbus.service.method(CONTROL, in_signature="", out_signature="u")
    def OpenInhibitors(self):
        return dbus.UInt32(self.fake.open_inhibitors())

    @dbus.service.method(CONTROL, in_signature="ss", out_signature="")
    def Script(self, part, mode):
        self.fake.script(str(part), str(mode))

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def Reset(self):
        self.fake.reset()


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    session = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    system = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    fake = Fake(session, system)
    objects = [ScreenSaver(session, fake), Manager(system, fake), Control(session, fake)]
    control = dbus.service.BusName(CONTROL, session, do_not_queue=True)
    with os.fdopen(int(sys.argv[1]) if len(sys.argv) > 1 else 1, "w", closefd=False) as out:
        print("ready", file=out, flush=True)
    GLib.MainLoop().run()
    del objects, control


if __name__ == "__main__":
    sys.exit(main())
