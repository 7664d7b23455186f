#!/usr/bin/python3
"""Runs the tray probe against a minimal StatusNotifierWatcher on the session bus and
checks over D-Bus what it shows and how it answers. Usage: status_notifier_check.py PROBE

First without a watcher (the probe must report that there is no tray host), then with
one: the item registers, its menu lists the three entries and the separator, dbusmenu
events and activation come back as the probe's tray actions, and tooltip and check-mark
changes are seen on the bus."""
import os
import queue
import subprocess
import sys
import threading

import dbus
import dbus.bus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
WAIT = 30  # seconds; guards against a hang only

INTROSPECTION = """<node>
 <interface name="org.freedesktop.DBus.Introspectable">
  <method name="Introspect"><arg direction="out" type="s"/></method>
 </interface>
 <interface name="org.freedesktop.DBus.Properties">
  <method name="Get"><arg direction="in" type="s"/><arg direction="in" type="s"/>
   <arg direction="out" type="v"/></method>
  <method name="GetAll"><arg direction="in" type="s"/><arg direction="out" type="a{sv}"/></method>
 </interface>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg direction="in" type="s"/></method>
  <method name="RegisterStatusNotifierHost"><arg direction="in" type="s"/></method>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
 </interface>
</node>
"""

failures = []
probes = []  # every probe started, stopped at the end if still running


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        failures.append(what)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []
        self.registered = threading.Event()

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append((str(service), str(sender)))
        self.StatusNotifierItemRegistered(service)
        self.registered.set()

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([s for s, _ in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    # Qt reads the properties through an interface built from this description.
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[str(name)]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties() if interface == WATCHER else {}


class Probe:
    def __init__(self, path, flag):
        self.process = subprocess.Popen([path, flag], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        probes.append(self.process)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            print("probe: " + line.rstrip("\n"), flush=True)
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self):
        try:
            return self.lines.get(timeout=WAIT)
        except queue.Empty:
            return "<no line>"

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        return self.next_line()

    def finish(self):
        try:
            return self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


def menu_entries(menu):
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    entries = []
    for child in layout[2]:
        entry_id, props = int(child[0]), child[1]
        entries.append((entry_id, {str(k): v for k, v in props.items()}))
    return entries


def visible(entries):
    return [(i, p) for i, p in entries if p.get("visible", True)]


def run_checks(probe_path, watcher):
    # A connection of this thread alone, outside the main loop: one the loop also served
    # could be freed here while the loop's other thread still polls it.
    bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"],
                                 mainloop=dbus.mainloop.NULL_MAIN_LOOP)
    try:
        run_checks_on(bus, probe_path, watcher)
    finally:
        bus.close()


def run_checks_on(bus, probe_path, watcher):

    probe = Probe(probe_path, "1")
    check(probe.next_line() == "ready", "the probe shows its tray with a watcher present")
    check(watcher.registered.wait(WAIT), "the item registers with the watcher")
    if not watcher.items:
        probe.process.kill()
        return
    service, sender = watcher.items[0]
    name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
    item = bus.get_object(name, path)
    props = item.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
    tooltip = props.get("ToolTip")
    check(tooltip is not None and "Zarnu" in [str(t) for t in tooltip[2:]],
          "the item's tooltip is \"Zarnu\"")
    sizes = [(int(w), int(h)) for w, h, _ in props.get("IconPixmap", [])]
    check((32, 32) in sizes, "the item carries a 32 × 32 icon (sizes %s)" % sizes)
    for w, h, data in props.get("IconPixmap", []):
        if (int(w), int(h)) == (32, 32):
            argb = bytes(data)
            pixel = lambda x, y: argb[(y * 32 + x) * 4:(y * 32 + x) * 4 + 4].hex()
            check(pixel(0, 0)[:2] == "00" and pixel(16, 16) == "ff0e1013"
                  and pixel(5, 16) == "ff34d399", "the icon's pixels are the program icon")
    menu = bus.get_object(name, str(props["Menu"]))

    entries = visible(menu_entries(menu))
    shape = [(p.get("type", "standard"), str(p.get("label", "")), str(p.get("toggle-type", "")))
             for _, p in entries]
    check(shape == [("standard", "Show Zarnu", ""),
                    ("standard", "Close button hides to tray", "checkmark"),
                    ("separator", "", ""),
                    ("standard", "Quit Zarnu", "")],
          "the menu lists Show Zarnu, the check item, a separator and Quit Zarnu: %s" % shape)
    if len(entries) != 4:
        probe.process.kill()
        return
    ids = {str(p.get("label")): i for i, p in entries}
    toggle = lambda: int(dict(visible(menu_entries(menu)))[ids["Close button hides to tray"]]
                         .get("toggle-state", -1))
    check(all(p.get("enabled", True) for _, p in entries), "every entry is enabled")
    check(toggle() == 1, "the check item starts checked")

    def event(label):
        menu.Event(dbus.Int32(ids[label]), "clicked", dbus.Int32(0, variant_level=1),
                   dbus.UInt32(0), dbus_interface=MENU)

    event("Close button hides to tray")
    check(probe.next_line() == "action close-to-tray false", "clicking the check item unchecks it")
    check(toggle() == 0, "the menu shows the check item unchecked")
    event("Close button hides to tray")
    check(probe.next_line() == "action close-to-tray true", "clicking it again checks it")
    check(probe.command("check 0") == "ok" and toggle() == 0,
          "setting the check item shows on the bus")

    check(probe.command("tooltip (2) Zarnu") == "ok", "the probe sets the tooltip")
    tooltip = item.Get(ITEM, "ToolTip", dbus_interface=dbus.PROPERTIES_IFACE)
    check("(2) Zarnu" in [str(t) for t in tooltip[2:]], "the new tooltip shows on the bus")

    event("Show Zarnu")
    check(probe.next_line() == "action show", "\"Show Zarnu\" gives Show")
    item.Activate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
    check(probe.next_line() == "action show", "activating the icon gives Show")
    event("Quit Zarnu")
    check(probe.next_line() == "action quit", "\"Quit Zarnu\" gives Quit")
    check(probe.finish() == 0, "the probe ends after Quit")


def main():
    probe_path = sys.argv[1]

    probe = Probe(probe_path, "1")
    line = probe.next_line()
    status = probe.finish()
    check(line == "no tray: not available: no tray host" and status == 3,
          "without a watcher the probe finds no tray host")

    dbus.mainloop.glib.threads_init()
    bus = dbus.SessionBus(mainloop=dbus.mainloop.glib.DBusGMainLoop())
    bus_name = dbus.service.BusName(WATCHER, bus)
    watcher = Watcher(bus)
    loop = GLib.MainLoop()

    def worker():
        try:
            run_checks(probe_path, watcher)
        except Exception as error:  # a D-Bus error fails the test with its text
            check(False, "D-Bus error: %s" % error)
        finally:
            GLib.idle_add(loop.quit)

    threading.Thread(target=worker, daemon=True).start()
    loop.run()
    del bus_name
    print("%d failed" % len(failures) if failures else "all passed", flush=True)
    return 1 if failures else 0


def stop_probes():
    for process in probes:
        if process.poll() is None:
            process.kill()
            process.wait()


if __name__ == "__main__":
    try:
        status = main()
    finally:
        stop_probes()
    sys.exit(status)
