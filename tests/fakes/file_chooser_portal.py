#!/usr/bin/python3
"""A stand-in for the desktop's file-chooser portal (org.freedesktop.portal.FileChooser, version 3).

Usage: file_chooser_portal.py LOG ANSWERS. Owns org.freedesktop.portal.Desktop on the session bus. Each
OpenFile or SaveFile call is appended to LOG as one JSON line (method, title, filters, current_folder,
current_name, directory, modal) and answered with the next line of ANSWERS: a path (sent as a file URI),
or "cancel". The Request's Response signal goes to the caller alone, as the real portal's does: the
toolkit subscribes without a match rule.
"""
import json
import sys
import urllib.parse

from gi.repository import Gio, GLib

PORTAL = """<node><interface name="org.freedesktop.portal.FileChooser">
<method name="OpenFile"><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
<method name="SaveFile"><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
<property name="version" type="u" access="read"/></interface></node>"""

log = open(sys.argv[1], "a", buffering=1)
answers = open(sys.argv[2], "rb").read().split(b"\n")
info = Gio.DBusNodeInfo.new_for_xml(PORTAL).interfaces[0]


def text_of(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).rstrip(b"\0").decode("utf-8", "replace")
    if isinstance(value, list):  # a byte string unpacks as a list of numbers
        return bytes(value).rstrip(b"\0").decode("utf-8", "replace")
    return value


def on_call(conn, sender, path, iface, method, params, inv):
    parent, title, options = params.unpack()
    record = {
        "method": method,
        "title": title,
        "filters": options.get("filters", []),
        "current_folder": text_of(options.get("current_folder")),
        "current_name": options.get("current_name"),
        "directory": options.get("directory", False),
        "modal": options.get("modal", True),
        "parent": parent.split(":")[0],
    }
    log.write(json.dumps(record) + "\n")
    token = options.get("handle_token", "t")
    request = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
    inv.return_value(GLib.Variant("(o)", (request,)))
    answer = answers.pop(0) if answers else b"cancel"
    if answer == b"cancel":
        result = GLib.Variant("(ua{sv})", (1, {}))
    else:
        uri = "file://" + urllib.parse.quote_from_bytes(answer, safe="/")
        result = GLib.Variant("(ua{sv})", (0, {"uris": GLib.Variant("as", [uri])}))
    # A moment after the method's reply, as a person would answer: the toolkit (GTK 3.24) frees its request
    # data on the Response and still reads it when the method's reply is handled after that.
    GLib.timeout_add(150, lambda: conn.emit_signal(sender, request, "org.freedesktop.portal.Request", "Response",
                                                   result) and False)


def on_property(conn, sender, path, iface, name):
    return GLib.Variant("u", 3)


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.register_object("/org/freedesktop/portal/desktop", info, on_call, on_property, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, None, None)
GLib.MainLoop().run()
