#!/usr/bin/python3
"""Types a key combination into kwin_wayland as a keyboard would, through kwin's fake input protocol
(org_kde_kwin_fake_input, version 4): every key goes down in the order given, then up in the reverse order. kwin
offers the protocol to every client only when it runs with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1, as
tests/support/wayland-session.sh starts it. The client library is called directly; the protocol's one interface
is described here as its XML has it.
Run as: kwin_fake_key.py <Linux key code>...   (29 left Ctrl, 56 left Alt, 37 K, 42 left Shift, 88 F12)."""

import ctypes
import sys
import time

INTERFACE_NAME = b"org_kde_kwin_fake_input"
VERSION = 4
# The requests in the protocol's order (their opcodes), each with its signature; keyboard_key is the eleventh.
REQUESTS = [(b"authenticate", b"ss"), (b"pointer_motion", b"ff"), (b"button", b"uu"), (b"axis", b"uf"),
            (b"touch_down", b"2uff"), (b"touch_motion", b"2uff"), (b"touch_up", b"2u"), (b"touch_cancel", b"2"),
            (b"touch_frame", b"2"), (b"pointer_motion_absolute", b"3ff"), (b"keyboard_key", b"4uu")]
AUTHENTICATE, KEYBOARD_KEY = 0, 10
REGISTRY_BIND, DISPLAY_GET_REGISTRY = 0, 1


class Message(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("signature", ctypes.c_char_p), ("types", ctypes.c_void_p)]


class Interface(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("version", ctypes.c_int), ("method_count", ctypes.c_int),
                ("methods", ctypes.POINTER(Message)), ("event_count", ctypes.c_int), ("events", ctypes.c_void_p)]


GLOBAL = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_uint32)
GLOBAL_REMOVE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32)


class RegistryListener(ctypes.Structure):
    _fields_ = [("global_", GLOBAL), ("global_remove", GLOBAL_REMOVE)]


def main():
    codes = [int(code) for code in sys.argv[1:]]
    wl = ctypes.CDLL("libwayland-client.so.0")
    wl.wl_display_connect.restype = ctypes.c_void_p
    wl.wl_display_connect.argtypes = [ctypes.c_char_p]
    wl.wl_display_roundtrip.argtypes = [ctypes.c_void_p]
    wl.wl_display_disconnect.argtypes = [ctypes.c_void_p]
    wl.wl_proxy_add_listener.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    wl.wl_proxy_marshal_constructor.restype = ctypes.c_void_p
    wl.wl_proxy_marshal_constructor_versioned.restype = ctypes.c_void_p

    # Every argument of these requests is a plain value: no types to name.
    no_types = (ctypes.c_void_p * 4)()
    messages = (Message * len(REQUESTS))(*[Message(n, s, ctypes.cast(no_types, ctypes.c_void_p)) for n, s in REQUESTS])
    fake_input = Interface(INTERFACE_NAME, VERSION, len(REQUESTS), messages, 0, None)

    display = wl.wl_display_connect(None)
    if not display:
        sys.exit("kwin_fake_key: no Wayland display")
    registry_interface = Interface.in_dll(wl, "wl_registry_interface")
    registry = wl.wl_proxy_marshal_constructor(ctypes.c_void_p(display), ctypes.c_uint32(DISPLAY_GET_REGISTRY),
                                               ctypes.byref(registry_interface), ctypes.c_void_p(None))
    found = []

    def on_global(_data, _registry, name, interface, version):
        if interface == INTERFACE_NAME:
            found.append((name, min(version, VERSION)))

    listener = RegistryListener(GLOBAL(on_global), GLOBAL_REMOVE(lambda *_: None))
    wl.wl_proxy_add_listener(registry, ctypes.byref(listener), None)
    wl.wl_display_roundtrip(ctypes.c_void_p(display))
    if not found or found[0][1] < VERSION:
        sys.exit("kwin_fake_key: the compositor offers no fake input of version %d" % VERSION)
    name, version = found[0]
    fake = wl.wl_proxy_marshal_constructor_versioned(
        ctypes.c_void_p(registry), ctypes.c_uint32(REGISTRY_BIND), ctypes.byref(fake_input), ctypes.c_uint32(version),
        ctypes.c_uint32(name), ctypes.c_char_p(INTERFACE_NAME), ctypes.c_uint32(version), ctypes.c_void_p(None))
    wl.wl_proxy_marshal(ctypes.c_void_p(fake), ctypes.c_uint32(AUTHENTICATE), ctypes.c_char_p(b"velmor-tests"),
                        ctypes.c_char_p(b"a test of global shortcuts"))
    for state, order in ((1, codes), (0, list(reversed(codes)))):
        for code in order:
            wl.wl_proxy_marshal(ctypes.c_void_p(fake), ctypes.c_uint32(KEYBOARD_KEY), ctypes.c_uint32(code),
                                ctypes.c_uint32(state))
            wl.wl_display_roundtrip(ctypes.c_void_p(display))
            time.sleep(0.02)
    wl.wl_display_disconnect(ctypes.c_void_p(display))


if __name__ == "__main__":
    main()
