#!/usr/bin/python3
"""A small status-notifier host for the private session bus of a test, and a menu client.

    tray_host.py watch                      own org.kde.StatusNotifierWatcher; print "ready",
                                            then one JSON line per registered item:
                                            {"service": <bus name>, "path": <object path>}
    tray_host.py menu SERVICE PATH          print the item's properties and menu as JSON
    tray_host.py click SERVICE PATH LABEL   send "clicked" to the menu entry with that label
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items.append(f"{name}{path}")
        print(json.dumps({"service": name, "path": path}), flush=True)
        self.StatusNotifierItemRegistered(f"{name}{path}")

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": True,
            "ProtocolVersion": dbus.Int32(0),
        }


def watch():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    loop.run()
    del watcher, name


def entries(bus, service, path):
    item = bus.get_object(service, path)
    properties = dbus.Interface(item, PROPERTIES).GetAll(ITEM)
    menu = bus.get_object(service, properties["Menu"])
    _, layout = dbus.Interface(menu, MENU).GetLayout(0, -1, dbus.Array([], signature="s"))
    result = []
    for child in layout[2]:
        child_id, props, _ = child
        result.append({
            "id": int(child_id),
            "type": str(props.get("type", "standard")),
            "label": str(props.get("label", "")),
            "enabled": bool(props.get("enabled", True)),
            "visible": bool(props.get("visible", True)),
        })
    return {key: str(properties[key]) for key in ("Id", "Title", "Status", "IconName")}, menu, result


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "watch":
        return watch()
    bus = dbus.SessionBus()
    if command == "menu" and len(sys.argv) == 4:
        properties, _, items = entries(bus, sys.argv[2], sys.argv[3])
        print(json.dumps({"properties": properties, "entries": items}))
        return None
    if command == "click" and len(sys.argv) == 5:
        _, menu, items = entries(bus, sys.argv[2], sys.argv[3])
        target = next(entry for entry in items if entry["label"] == sys.argv[4])
        # No reply awaited: "Quit" may end the application before it answers.
        dbus.Interface(menu, MENU).Event(dbus.Int32(target["id"]), "clicked",
                                         dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                                         ignore_reply=True)
        bus.flush()
        return None
    sys.exit(__doc__)


main()
