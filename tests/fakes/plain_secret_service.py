#!/usr/bin/python3
"""A Secret Service stand-in that offers only "plain" sessions (no encryption).

Usage: plain_secret_service.py LOG. Owns org.freedesktop.secrets on the session bus; OpenSession with any
other algorithm fails with NotSupported, as a real service without the encrypted kind would. Each
OpenSession ("open <algorithm>") and Session.Close ("close <path>") is appended to LOG.
"""
import sys

from gi.repository import Gio, GLib

SERVICE = """<node><interface name="org.freedesktop.Secret.Service">
<method name="OpenSession"><arg type="s" direction="in"/><arg type="v" direction="in"/>
<arg type="v" direction="out"/><arg type="o" direction="out"/></method>
<property name="Collections" type="ao" access="read"/></interface></node>"""
SESSION = """<node><interface name="org.freedesktop.Secret.Session"><method name="Close"/></interface></node>"""

log = open(sys.argv[1], "a", buffering=1)
service_info = Gio.DBusNodeInfo.new_for_xml(SERVICE).interfaces[0]
session_info = Gio.DBusNodeInfo.new_for_xml(SESSION).interfaces[0]
count = 0


def on_session(conn, sender, path, iface, method, params, inv):
    log.write("close %s\n" % path)
    conn.unregister_object(registered.pop(path))
    inv.return_value(None)


registered = {}


def on_service(conn, sender, path, iface, method, params, inv):
    global count
    algorithm = params.unpack()[0]
    log.write("open %s\n" % algorithm)
    if algorithm != "plain":
        inv.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "algorithm not supported")
        return
    count += 1
    session = "/org/freedesktop/secrets/session/s%d" % count
    registered[session] = conn.register_object(session, session_info, on_session, None, None)
    inv.return_value(GLib.Variant("(vo)", (GLib.Variant("s", ""), session)))


def on_property(conn, sender, path, iface, name):
    return GLib.Variant("ao", [])


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.register_object("/org/freedesktop/secrets", service_info, on_service, on_property, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE, None, None)
GLib.MainLoop().run()
