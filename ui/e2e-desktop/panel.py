#!/usr/bin/python3
"""A panel's StatusNotifierWatcher on the session bus, for the window tests: owns
org.kde.StatusNotifierWatcher, takes RegisterStatusNotifierItem calls and lists the items (bus name and
object path, "name/path") in RegisteredStatusNotifierItems. Prints "READY" once the name is owned; runs
until killed. The tests click the items themselves (gdbus)."""
import signal
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""
PATH = '/StatusNotifierWatcher'
NAME = 'org.kde.StatusNotifierWatcher'
items = []
watches = {}


def gone(connection, name, entry):
    if entry in items:
        items.remove(entry)
        connection.emit_signal(None, PATH, NAME, 'StatusNotifierItemUnregistered', GLib.Variant('(s)', (entry,)))
    Gio.bus_unwatch_name(watches.pop(entry))


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == 'RegisterStatusNotifierItem':
        (service,) = params.unpack()
        # An item names either its bus name (path /StatusNotifierItem) or its object path (on the sender).
        entry = f'{sender}{service}' if service.startswith('/') else f'{service}/StatusNotifierItem'
        if entry not in items:
            items.append(entry)
            owner = service if not service.startswith('/') else sender
            watches[entry] = Gio.bus_watch_name_on_connection(connection, owner, Gio.BusNameWatcherFlags.NONE,
                                                              None, lambda c, n, e=entry: gone(c, n, e))
            connection.emit_signal(None, PATH, NAME, 'StatusNotifierItemRegistered', GLib.Variant('(s)', (entry,)))
    invocation.return_value(None)


def on_get(connection, sender, path, interface, prop):
    if prop == 'RegisteredStatusNotifierItems':
        return GLib.Variant('as', items)
    if prop == 'IsStatusNotifierHostRegistered':
        return GLib.Variant('b', True)
    return GLib.Variant('i', 0)


def main():
    loop = GLib.MainLoop()
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.register_object(PATH, info, on_call, on_get, None)

    def acquired(*_):
        print('READY', flush=True)

    def lost(*_):
        print('panel.py: the watcher name is taken', file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, acquired, lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == '__main__':
    main()
