#!/usr/bin/python3
# Plays a screen reader over AT-SPI: prints the accessible tree of one process's windows, then the
# name and busy events it sends, until its standard input closes.
#   atspi-reader.py PID
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

pid = int(sys.argv[1])


def application():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def walk(node, depth):
    print("node", depth, node.get_role_name(), repr(node.get_name()), flush=True)
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            walk(child, depth + 1)


def heard(event):
    source = event.source
    if source is None or source.get_process_id() != pid:
        return
    # The name as the reader asks for it on hearing the event, as screen readers do, and whether
    # the window says it is busy.
    value = source.get_name() if event.type.startswith("object:property-change") else event.detail1
    frame = app.get_child_at_index(0)
    busy = int(frame.get_state_set().contains(Atspi.StateType.BUSY))
    print("event", event.type, source.get_role_name(), repr(value), "busy=%d" % busy, flush=True)


app = None
for _ in range(100):
    app = application()
    if app is not None:
        break
    GLib.usleep(100 * 1000)
if app is None:
    print("no application with pid", pid, flush=True)
    sys.exit(1)
walk(app, 0)

listener = Atspi.EventListener.new(heard)
for kind in ("object:property-change:accessible-name", "object:state-changed:busy",
             "object:text-changed", "object:announcement"):
    listener.register(kind)

loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, lambda *_: loop.quit() or False)
print("ready", flush=True)
loop.run()
