#!/usr/bin/env python3
"""A screen-cast back end of the desktop portal for the tests: the real xdg-desktop-portal front
end routes org.freedesktop.portal.ScreenCast to it (org.freedesktop.impl.portal.ScreenCast), and
it answers Start with one PipeWire video node the test made, as a desktop would after the user
picked a window in its dialog.

Every call is logged as one JSON line to --log: {"method", "app_id", "options"} with the options
as plain values (restore_data as a list). --refuse answers Start with 1 (the user cancelled); --never-answer leaves Start open, as a
dialog nobody answers, and logs the front end's Request.Close when the caller withdraws it;
--close-after S closes the session S seconds after Start, as a user who stops sharing.
The restore data it hands out is --restore-data, so the test can see it offered back."""
import argparse
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PATH = "/org/freedesktop/portal/desktop"
IMPL = "org.freedesktop.impl.portal.ScreenCast"
WINDOW = 2


def plain(value):
    """dbus-python values as JSON-friendly ones."""
    if isinstance(value, (dbus.Struct, dbus.Array, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.UInt32, dbus.Int32, dbus.UInt64, dbus.Int64, dbus.Byte, dbus.UInt16, dbus.Int16)):
        return int(value)
    return value


class Session(dbus.service.Object):
    @dbus.service.method("org.freedesktop.impl.portal.Session", in_signature="", out_signature="")
    def Close(self):
        self.backend.log("Session.Close", "", {})
        self.remove_from_connection()

    @dbus.service.signal("org.freedesktop.impl.portal.Session", signature="")
    def Closed(self):
        pass


class Request(dbus.service.Object):
    @dbus.service.method("org.freedesktop.impl.portal.Request", in_signature="", out_signature="")
    def Close(self):
        self.backend.log("Request.Close", "", {})
        self.remove_from_connection()


class ScreenCast(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self.bus = bus
        self.args = args
        self.pending = []  # Start calls left unanswered
        self.sessions = {}
        self.props = {"AvailableSourceTypes": dbus.UInt32(args.source_types),
                      "AvailableCursorModes": dbus.UInt32(1), "version": dbus.UInt32(4)}

    def log(self, method, app_id, options):
        with open(self.args.log, "a") as f:
            f.write(json.dumps({"method": method, "app_id": str(app_id), "options": plain(options)}) + "\n")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.props[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.props, signature="sv") if interface == IMPL else dbus.Dictionary({}, signature="sv")

    @dbus.service.method(IMPL, in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        self.log("CreateSession", app_id, options)
        session = Session(self.bus, session_handle)
        session.backend = self
        self.sessions[str(session_handle)] = session
        return dbus.UInt32(0), dbus.Dictionary({}, signature="sv")

    @dbus.service.method(IMPL, in_signature="oosa{sv}", out_signature="ua{sv}")
    def SelectSources(self, handle, session_handle, app_id, options):
        self.log("SelectSources", app_id, options)
        return dbus.UInt32(0), dbus.Dictionary({}, signature="sv")

    @dbus.service.method(IMPL, in_signature="oossa{sv}", out_signature="ua{sv}",
                         async_callbacks=("reply", "reply_error"))
    def Start(self, handle, session_handle, app_id, parent_window, options, reply, reply_error):
        self.log("Start", app_id, options)
        if self.args.never_answer:
            # A dialog the user leaves open: the request stays until someone closes it.
            request = Request(self.bus, handle)
            request.backend = self
            self.pending.append(reply)
            return
        reply(*self.start_answer())
        if self.args.close_after and not self.args.refuse:
            # The user stops sharing from the desktop's own indicator.
            def close():
                self.log("Session.Closed", app_id, {})
                self.sessions[str(session_handle)].Closed()
                return False
            GLib.timeout_add(int(self.args.close_after * 1000), close)

    def start_answer(self):
        if self.args.refuse:
            return dbus.UInt32(1), dbus.Dictionary({}, signature="sv")
        stream = dbus.Struct((dbus.UInt32(self.args.node),
                              dbus.Dictionary({"source_type": dbus.UInt32(WINDOW)}, signature="sv")), signature=None)
        results = {"streams": dbus.Array([stream], signature="(ua{sv})"),
                   "persist_mode": dbus.UInt32(2),
                   "restore_data": dbus.Struct((dbus.String("lumotest"), dbus.UInt32(1),
                                                dbus.String(self.args.restore_data, variant_level=1)), signature="suv")}
        return dbus.UInt32(0), dbus.Dictionary(results, signature="sv")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--name", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--node", type=int, default=0)
    p.add_argument("--refuse", action="store_true")
    p.add_argument("--never-answer", action="store_true")
    p.add_argument("--close-after", type=float, default=0, help="seconds after Start to close the session")
    p.add_argument("--source-types", type=int, default=3)
    p.add_argument("--restore-data", default="janela-da-reuniao")
    args = p.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    ScreenCast(bus, args)
    # The name last: once the test sees it, every object answers.
    name = dbus.service.BusName(args.name, bus, do_not_queue=True)
    print("pronto", name.get_name(), flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
