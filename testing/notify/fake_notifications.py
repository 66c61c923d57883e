#!/usr/bin/env python3
"""A stand-in for the desktop's notification server on the session bus.

Owns org.freedesktop.Notifications and appends every Notify call to a log file as one JSON
line (app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout), so a
test can read exactly what the program sent.

  fake_notifications.py --log FILE [--caps body,body-markup] [--hang]

--caps sets the answer of GetCapabilities; --hang never answers Notify (time-out tests).
"""
import argparse
import json
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s" name="app_name"/>
      <arg direction="in" type="u" name="replaces_id"/>
      <arg direction="in" type="s" name="app_icon"/>
      <arg direction="in" type="s" name="summary"/>
      <arg direction="in" type="s" name="body"/>
      <arg direction="in" type="as" name="actions"/>
      <arg direction="in" type="a{sv}" name="hints"/>
      <arg direction="in" type="i" name="expire_timeout"/>
      <arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
  </interface>
</node>
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--caps", default="body")
    ap.add_argument("--hang", action="store_true")
    opts = ap.parse_args()
    caps = [c for c in opts.caps.split(",") if c]
    log = open(opts.log, "a", encoding="utf-8")
    state = {"next_id": 1, "held": []}
    loop = GLib.MainLoop()

    def on_call(_conn, _sender, _path, _iface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (caps,)))
        elif method == "Notify":
            if opts.hang:
                state["held"].append(invocation)  # never answered
                return
            app_name, replaces_id, app_icon, summary, body, actions, hints, expire = params.unpack()
            log.write(json.dumps({
                "app_name": app_name, "replaces_id": replaces_id, "app_icon": app_icon,
                "summary": summary, "body": body, "actions": actions, "hints": hints,
                "expire_timeout": expire}, ensure_ascii=False) + "\n")
            log.flush()
            invocation.return_value(GLib.Variant("(u)", (state["next_id"],)))
            state["next_id"] += 1
        elif method == "CloseNotification":
            invocation.return_value(None)
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "norvane-tests", "1", "1.2")))

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    bus.register_object(PATH, node.interfaces[0], on_call, None, None)

    def lost(*_):
        print("fake_notifications: could not own " + NAME, file=sys.stderr)
        loop.quit()
        sys.exit(1)

    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, None, lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
