"""A small GTK 3 window for the accessibility tests: a button, a text entry, a password entry and a label.

    /usr/bin/python3 a11y_fixture.py <title> <events-file>

Appends one line per event to the events file: "ready" once the window is shown, "clicked" for each press of
the button, "text <content>" whenever the text entry changes. GTK's accessibility bridge exposes the window on
the session's accessibility bus.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

title, events_path = sys.argv[1], sys.argv[2]
events = open(events_path, "a", buffering=1, encoding="utf-8")


def event(text):
    events.write(text + "\n")
    events.flush()


def named(widget, name, automation_id):
    accessible = widget.get_accessible()
    accessible.set_name(name)
    if hasattr(accessible, "set_accessible_id"):
        accessible.set_accessible_id(automation_id)
    return widget


window = Gtk.Window(title=title)
window.set_default_size(320, 200)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)

button = named(Gtk.Button(label="Press me"), "Press me", "press")
button.connect("clicked", lambda _: event("clicked"))
entry = named(Gtk.Entry(), "Name field", "name")
entry.connect("changed", lambda e: event("text " + e.get_text()))
password = named(Gtk.Entry(), "Secret", "secret")
password.set_visibility(False)

for widget in (button, entry, password, Gtk.Label(label="Hello")):
    box.add(widget)
window.add(box)
window.connect("destroy", Gtk.main_quit)
window.show_all()
GLib.idle_add(lambda: event("ready") or False)
Gtk.main()
