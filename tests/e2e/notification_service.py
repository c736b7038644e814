#!/usr/bin/python3
"""A desktop notification service for the private session bus of a test.

Owns org.freedesktop.Notifications, prints "ready", then one JSON line per notification
received: {"id", "app_name", "replaces_id", "app_icon", "summary", "body", "actions",
"desktop_entry", "image_path"}. A line "click ID" on standard input clicks that notification (its
"default" action), as a user's click in the desktop's notification bubble does.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Service(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.last_id = 0

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        self.last_id = int(replaces_id) if replaces_id else self.last_id + 1
        print(json.dumps({
            "id": self.last_id,
            "app_name": str(app_name),
            "replaces_id": int(replaces_id),
            "app_icon": str(app_icon),
            "summary": str(summary),
            "body": str(body),
            "actions": [str(action) for action in actions],
            "desktop_entry": str(hints.get("desktop-entry", "")),
            "image_path": str(hints.get("image-path", "")),
        }), flush=True)
        return dbus.UInt32(self.last_id)

    @dbus.service.method(NAME, in_signature="u")
    def CloseNotification(self, notification_id):
        pass

    @dbus.service.method(NAME, out_signature="as")
    def GetCapabilities(self):
        return dbus.Array(["actions", "body"], signature="s")

    @dbus.service.method(NAME, out_signature="ssss")
    def GetServerInformation(self):
        return ("test notification service", "tests", "1", "1.2")

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, notification_id, action):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = Service(bus)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)

    def on_input(channel, condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        command, _, argument = line.strip().partition(" ")
        if command == "click":
            service.ActionInvoked(dbus.UInt32(int(argument)), "default")
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_input)
    print("ready", flush=True)
    loop.run()
    del service, name


if __name__ == "__main__":
    main()
