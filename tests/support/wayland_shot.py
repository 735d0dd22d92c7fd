#!/usr/bin/python3
"""The whole output of the compositor of tests/support/wayland-session.sh as a PNG, through the compositor's own
D-Bus interface, which nobody is asked to allow in the test session:
  mutter: org.gnome.Mutter.ScreenCast (a monitor's stream through PipeWire, one frame taken with GStreamer);
          the session must have started PipeWire (VELMOR_WAYLAND_SCREENSHOTS=1)
  kwin:   org.kde.KWin.ScreenShot2 (the pixels through a pipe)
  weston: weston-screenshooter (over weston's debug protocol, which the session turns on)
Run as: wayland_shot.py <out.png>. Written beside its place, then renamed."""

import os
import struct
import subprocess
import sys
import threading
import zlib

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

LIMIT = 20


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(conn, name, path, interface, method, args, reply):
    return conn.call_sync(name, path, interface, method, args, GLib.VariantType(reply), Gio.DBusCallFlags.NONE,
                          LIMIT * 1000, None).unpack()


def mutter(out):
    conn = bus()
    name = "org.gnome.Mutter.ScreenCast"
    (session,) = call(conn, name, "/org/gnome/Mutter/ScreenCast", name, "CreateSession",
                      GLib.Variant("(a{sv})", ({},)), "(o)")
    (stream,) = call(conn, name, session, name + ".Session", "RecordMonitor",
                     GLib.Variant("(sa{sv})", ("", {"cursor-mode": GLib.Variant("u", 0)})), "(o)")
    loop = GLib.MainLoop()
    node = []

    def added(_conn, _sender, _path, _iface, _signal, params):
        node.append(params.unpack()[0])
        loop.quit()

    conn.signal_subscribe(name, name + ".Stream", "PipeWireStreamAdded", stream, None, Gio.DBusSignalFlags.NONE,
                          added)
    call(conn, name, session, name + ".Session", "Start", None, "()")
    GLib.timeout_add_seconds(LIMIT, loop.quit)
    loop.run()
    try:
        if not node:
            sys.exit("wayland_shot: mutter gave no PipeWire stream")
        subprocess.run(["gst-launch-1.0", "-q", "pipewiresrc", "path=%d" % node[0], "num-buffers=1", "!",
                        "videoconvert", "!", "pngenc", "!", "filesink", "location=" + out], check=True, timeout=LIMIT)
    finally:
        call(conn, name, session, name + ".Session", "Stop", None, "()")


def png(path, width, height, rows):
    """An 8-bit RGB PNG of `rows` (each width * 3 bytes)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + row for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def kwin(out):
    conn = bus()
    read_end, write_end = os.pipe()
    data = bytearray()

    def drain():
        while True:
            block = os.read(read_end, 1 << 20)
            if not block:
                break
            data.extend(block)

    reader = threading.Thread(target=drain)
    reader.start()
    fds = Gio.UnixFDList.new()
    index = fds.append(write_end)
    os.close(write_end)
    reply, _ = conn.call_with_unix_fd_list_sync(
        "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureActiveScreen",
        GLib.Variant("(a{sv}h)", ({"include-cursor": GLib.Variant("b", False),
                                   "native-resolution": GLib.Variant("b", True)}, index)),
        GLib.VariantType("(a{sv})"), Gio.DBusCallFlags.NONE, LIMIT * 1000, fds, None)
    del fds  # our copy of the pipe's write end: the reader sees its end once kwin closes its own
    reader.join(LIMIT)
    os.close(read_end)
    meta = reply.unpack()[0]
    width, height, stride = meta["width"], meta["height"], meta["stride"]
    # ARGB32 as the image library keeps it: blue, green, red, alpha in memory.
    rows = []
    for y in range(height):
        line = data[y * stride:y * stride + width * 4]
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
        rows.append(bytes(rgb))
    png(out, width, height, rows)


def weston(out):
    folder = os.path.dirname(os.path.abspath(out))
    before = set(os.listdir(folder))
    subprocess.run(["weston-screenshooter"], cwd=folder, check=True, timeout=LIMIT)
    made = [name for name in set(os.listdir(folder)) - before if name.startswith("wayland-screenshot")]
    if len(made) != 1:
        sys.exit("wayland_shot: weston-screenshooter wrote %s" % made)
    os.replace(os.path.join(folder, made[0]), out)


def main():
    out = sys.argv[1]
    # A name of this run's own, so that two sessions writing the same screenshot never take each other's part.
    part = "%s.%d.part" % (out, os.getpid())
    {"mutter": mutter, "kwin": kwin, "weston": weston}[os.environ["VELMOR_WAYLAND"]](part)
    os.replace(part, out)


if __name__ == "__main__":
    main()
