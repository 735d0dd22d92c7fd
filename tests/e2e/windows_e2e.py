#!/usr/bin/env python3
"""End-to-end tests of the desktop's window parts in the built velmor-desktop executable, on the headless
backend: links handed over by later starts, the emergency shortcut, the tray's menu and the last-run version;
and the group Gtk on the GTK backend, inside tests/support/ui-session.sh: the main window closed to the tray and
brought back by the shortcut and by the tray item, and quit through the tray's menu; the emergency shortcut
changed through the local edge API, refused while another X client holds it, and pausing on its press.
Run as: windows_e2e.py <path of velmor-desktop> [unittest arguments].
"""

import ctypes
import ctypes.util
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest
import uuid

import desktop_e2e
from desktop_e2e import START_LIMIT, Home
from server_e2e import curl

AGENT = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"
IGNORED = "ignored invalid Velmor desktop link"


def wait_for(check, limit=START_LIMIT):
    deadline = time.monotonic() + limit
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class Links(unittest.TestCase):
    def test_a_batch_without_a_valid_link_is_ignored_once(self):
        home = Home(self)
        proc = home.start()
        for link in ("velmor://run?task=Fix+it&agent={%s}" % AGENT.upper(), "velmor://agent/%s" % AGENT):
            r = home.run(link)
            self.assertEqual(r.returncode, 0, r.stderr)
        r = home.run("velmor://run?task=+++&agent=" + AGENT, "velmor://Agent/" + AGENT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: IGNORED in home.log()), home.log())
        time.sleep(0.3)
        self.assertEqual(home.log().count(IGNORED), 1, home.log())
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0)


    def test_a_later_start_opens_its_link_in_main_once_the_interface_has_loaded(self):
        home = Home(self)
        proc = home.start()
        main = lambda: [w for w in home.control_request({"op": "state"})["windows"] if w["label"] == "main"]
        self.assertTrue(wait_for(lambda: main() and "?boot=" in main()[0]["url"]), home.output())
        origin = main()[0]["url"].split("/?boot=")[0]
        began = time.monotonic()
        r = home.run("velmor://run?task=Fix+it&agent={%s}" % AGENT.upper())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(time.monotonic() - began, 4.0)
        # Still on its first page: the link waits.
        time.sleep(0.3)
        self.assertIn("?boot=", main()[0]["url"])
        self.assertTrue(home.control_request({"op": "page_loaded", "window": "main", "url": origin + "/"})["ok"])
        self.assertTrue(wait_for(lambda: "/desktop/open?" in main()[0]["url"]), main())
        url = main()[0]["url"]
        prefix = origin + "/desktop/open?agent=" + AGENT + "&request="
        self.assertTrue(url.startswith(prefix), url)
        request, task = url[len(prefix):].split("&task=")
        self.assertEqual(str(uuid.UUID(request)), request)
        self.assertEqual(uuid.UUID(request).version, 4)
        self.assertEqual(task, "Fix+it")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0)

    def test_xdg_open_of_a_link_reaches_the_running_desktop(self):
        home = Home(self)
        proc = home.start()
        query = ["xdg-mime", "query", "default", "x-scheme-handler/velmor"]
        handler = lambda: subprocess.run(query, capture_output=True, env=home.env).stdout.strip()
        # The entry the desktop writes at start.
        self.assertTrue(wait_for(lambda: handler() == b"velmor-desktop.desktop"), handler())
        # An invalid link shows in the running desktop's log: the start that xdg-open made handed it over.
        # xdg-open asks the scheme's handler only in a graphical session; it looks no further than DISPLAY.
        r = subprocess.run(["xdg-open", "velmor://agent/%s/" % AGENT], capture_output=True,
                           env=dict(home.env, DISPLAY=":0"), timeout=START_LIMIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: IGNORED in home.log()), home.log())
        self.assertIsNone(proc.poll())
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0)


class TrayAndShortcut(unittest.TestCase):
    def test_the_default_shortcut_is_held_and_quit_ends_with_0(self):
        home = Home(self)
        proc = home.start()
        self.assertTrue(home.control_request({"op": "shortcut", "accelerator": "Ctrl+Alt+K"})["ok"])
        self.assertFalse(home.control_request({"op": "shortcut", "accelerator": "Ctrl+Shift+F12"})["ok"])
        # The press paused for good: "node.json" says so, for the next start too.
        self.assertTrue(wait_for(lambda: "kill switch engaged via global hotkey" in home.log()), home.log())
        self.assertTrue(home.read_json("node.json")["runtime_paused"])
        tray = home.control_request({"op": "state"})["tray"]
        self.assertEqual(tray["tooltip"], "Velmor Desktop — stays running when you close the window")
        update = [item for item in tray["items"] if item["id"] == "update"][0]
        self.assertEqual((update["text"], update["enabled"]), ("Update available", False))
        # Saved at every start.
        self.assertTrue(wait_for(lambda: home.read_json("node.json").get("last_run_version")))
        self.assertTrue(home.control_request({"op": "tray_click", "id": "quit"})["ok"])
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0)
        self.assertIn("desktop shutdown done", home.log())


SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WATCHER = os.path.join(SOURCE, "platform", "ui", "gtk", "testdata", "sni_watcher.py")


def visible_main():
    """The main window's id while it is mapped, else None. xdotool's search walks the window tree while the
    toolkit still makes and drops windows of its own, and one gone in between ends the walk with BadWindow: an
    error is asked again."""
    for _ in range(20):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Velmor Desktop$"],
                               capture_output=True, text=True, timeout=START_LIMIT)
        if found.returncode == 0:
            return found.stdout.split()[0]
        if "BadWindow" not in found.stderr:
            return None
        time.sleep(0.05)
    return None


def gdbus(*args):
    done = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True,
                          timeout=START_LIMIT)
    if done.returncode != 0:
        raise AssertionError("gdbus %s: %s" % (" ".join(args), done.stderr))
    return done.stdout


PAINTED = """
import sys, time, gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
deadline = time.monotonic() + float(sys.argv[2])
while True:
    shot = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    # The web view paints a moment after its page has loaded: until then the middle of the screen is one
    # colour, and text brings many.
    pixels, stride, step = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
    w, h = shot.get_width(), shot.get_height()
    colours = set()
    for y in range(h // 10, h * 9 // 10, 4):
        row = pixels[y * stride:][:w * step]
        colours.update(row[x * step:x * step + 3] for x in range(w // 10, w * 9 // 10, 3))
    if len(colours) > 8:
        break
    if time.monotonic() > deadline:
        sys.exit("the screen stayed unpainted")
    time.sleep(0.1)
shot.savev(sys.argv[1], "png", [], [])
"""


def screenshot(path):
    """The whole screen as a PNG once the web view has painted, written beside its place and then renamed."""
    subprocess.run(["/usr/bin/python3", "-c", PAINTED, path + ".part", str(START_LIMIT)], check=True,
                   timeout=START_LIMIT * 2)
    os.replace(path + ".part", path)


MAIN_ORIGIN = re.compile(rb"127\.0\.0\.1:(\d{1,5})/\?boot=([0-9a-f]{32})")


def main_address(pid):
    """The port and boot token of the main window's first address, read from the running desktop's memory.
    On this backend nothing else shows them: the page drops the token from its address at once and keeps it
    only in a cookie the page cannot read, and the desktop rightly never logs it. The test started the
    desktop, so it may read its memory; each candidate is tried against the server before it is believed."""
    found = set()
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", buffering=0) as mem:
        for line in maps:
            fields = line.split()
            if len(fields) < 2 or not fields[1].startswith("rw"):
                continue
            if len(fields) > 5 and fields[5].startswith("/"):
                continue  # a file's data: no strings made at run time
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if end - start > 1 << 30:
                continue  # the sanitizers' shadow and other reservations, not the program's heap
            tail = b""
            for at in range(start, end, 1 << 23):
                try:
                    mem.seek(at)
                    data = tail + mem.read(min(1 << 23, end - at))
                except OSError:
                    break
                found.update(MAIN_ORIGIN.findall(data))
                tail = data[-64:]
    for port, token in sorted(found):
        port, token = port.decode(), token.decode()
        status, _, _ = curl("-H", "Host: 127.0.0.1:" + port, "-b", "edge=" + token,
                            "http://127.0.0.1:%s/edge/killswitch" % port)
        if status == 200:
            return port, token
    return None


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


def xlib():
    """The X client library with the calls these tests make."""
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XKeysymToKeycode.restype = ctypes.c_ubyte
    x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int,
                           ctypes.c_int, ctypes.c_int]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x


class KeyHolder:
    """Another X client holding one key combination on the root window for as long as it stays connected."""

    SHIFT, CONTROL = 1 << 0, 1 << 2

    def __init__(self, keysym, modifiers):
        x = xlib()
        self.x = x
        self.display = x.XOpenDisplay(None)
        if not self.display:
            raise AssertionError("no X display for the other client")
        code = x.XKeysymToKeycode(self.display, keysym)
        x.XGrabKey(self.display, code, modifiers, x.XDefaultRootWindow(self.display), 0, 1, 1)
        x.XSync(self.display, 0)

    def close(self):
        if self.display:
            self.x.XCloseDisplay(self.display)
            self.display = None


XK_F12 = 0xFFC9


def close_window(window):
    """Asks the window manager to close a window, as a taskbar or the title bar's close button does: a
    _NET_CLOSE_WINDOW request on the root window, which the manager turns into the client's WM_DELETE_WINDOW.
    A synthetic Alt+F4 does the same through the manager's key binding, but under load the manager now and then
    drops a key press that arrives while it still handles the window's activation."""
    x = xlib()
    display = x.XOpenDisplay(None)
    if not display:
        raise AssertionError("no X display to ask the window manager through")
    try:
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.send_event = 1
        event.xclient.window = window
        event.xclient.message_type = x.XInternAtom(display, b"_NET_CLOSE_WINDOW", 0)
        event.xclient.format = 32
        event.xclient.data[0] = 0  # CurrentTime
        event.xclient.data[1] = 2  # the request comes from a pager or taskbar
        substructure = (1 << 19) | (1 << 20)  # SubstructureNotifyMask | SubstructureRedirectMask
        x.XSendEvent(display, x.XDefaultRootWindow(display), 0, substructure, ctypes.byref(event))
        x.XSync(display, 0)
    finally:
        x.XCloseDisplay(display)


def visible_window(name):
    """Whether a window whose whole title is `name` is mapped."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % re.escape(name)],
                           capture_output=True, text=True, timeout=START_LIMIT)
    return found.returncode == 0


class Gtk(unittest.TestCase):
    def start_desktop(self, home=None, tray=True):
        """The desktop on this backend, with a tray watcher unless told otherwise, once its main window shows.
        The session's window manager has no system tray of its own."""
        home = home or Home(self)
        del home.env["VELMOR_SHELL"]
        for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            home.env[name] = os.environ[name]
        home.env["VELMOR_LOG"] = "debug"  # for the line that says the page has loaded
        record = os.path.join(home.root, "watcher.log")
        if tray:
            watcher = subprocess.Popen(["/usr/bin/python3", WATCHER, record])
            self.addCleanup(lambda: (watcher.kill(), watcher.wait()))
        out = open(os.path.join(home.root, "desktop.out"), "wb")
        self.addCleanup(out.close)
        proc = subprocess.Popen([desktop_e2e.EXE], stdout=out, stderr=subprocess.STDOUT, env=home.env)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.assertTrue(wait_for(lambda: visible_main() or proc.poll() is not None), home.output())
        self.assertIsNone(proc.poll(), home.output())
        return home, record, proc

    def test_main_closes_to_the_tray_and_comes_back_by_the_shortcut_and_the_item_and_the_menu_quits(self):
        home, record, proc = self.start_desktop()

        def registered():
            try:
                with open(record) as f:
                    return re.search(r"registered (\S+) (org\.kde\.StatusNotifierItem-\S+)", f.read())
            except FileNotFoundError:
                return None
        self.assertTrue(wait_for(registered), home.output())
        dest = registered().group(2)
        item = ["--dest", dest, "--object-path", "/StatusNotifierItem"]
        menu = ["--dest", dest, "--object-path", "/StatusNotifierItem/Menu"]
        tooltip = gdbus(*item, "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem",
                        "ToolTip")
        self.assertIn("Velmor Desktop — stays running when you close the window", tooltip)
        self.assertTrue(wait_for(lambda: "main window page loaded" in home.log()), home.log())
        if os.environ.get("VELMOR_SCREENSHOTS"):
            os.makedirs(os.environ["VELMOR_SCREENSHOTS"], exist_ok=True)
            screenshot(os.path.join(os.environ["VELMOR_SCREENSHOTS"], "desktop-main.png"))

        def close_main():
            # The window manager's close asks; the window hides.
            main = visible_main()
            self.assertIsNotNone(main)
            close_window(int(main))
            self.assertTrue(wait_for(lambda: visible_main() is None), home.output() + home.log())
            self.assertIsNone(proc.poll(), home.output())

        close_main()
        # The first close says where the desktop went: to the tray.
        self.assertTrue(wait_for(lambda: visible_window("Still running in the tray")), home.log())
        if os.environ.get("VELMOR_SCREENSHOTS"):
            screenshot(os.path.join(os.environ["VELMOR_SCREENSHOTS"], "close-notice-with-tray.png"))
        subprocess.run(["xdotool", "key", "ctrl+alt+k"], check=True, timeout=START_LIMIT)
        self.assertTrue(wait_for(lambda: visible_main() is not None), home.output())
        self.assertTrue(wait_for(lambda: "kill switch engaged via global hotkey" in home.log()), home.log())

        close_main()
        gdbus(*item, "--method", "org.kde.StatusNotifierItem.Activate", "10", "20")
        self.assertTrue(wait_for(lambda: visible_main() is not None), home.output())

        layout = gdbus(*menu, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
        quit_item = re.search(r"\((\d+), \{[^}]*'label': <'Quit Velmor Desktop'>", layout)
        self.assertIsNotNone(quit_item, layout)
        gdbus(*menu, "--method", "com.canonical.dbusmenu.Event", quit_item.group(1), "clicked", "<0>", "0")
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0, home.output())
        self.assertIn("desktop shutdown done", home.log())


    def test_the_scheme_is_registered_at_start_and_xdg_open_brings_a_link_to_the_running_desktop(self):
        old = "velmor-desktop-handler.desktop"
        home = Home(self)
        applications = os.path.join(home.env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, old), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Old\nExec=/bin/false %u\n"
                    "MimeType=x-scheme-handler/velmor;\n")
        mimeapps = os.path.join(home.env["XDG_CONFIG_HOME"], "mimeapps.list")
        os.makedirs(os.path.dirname(mimeapps), exist_ok=True)
        with open(mimeapps, "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/velmor=%s\n" % old)
        home, _, proc = self.start_desktop(home)
        query = ["xdg-mime", "query", "default", "x-scheme-handler/velmor"]
        handler = lambda: subprocess.run(query, capture_output=True, env=home.env, timeout=START_LIMIT).stdout.strip()
        self.assertTrue(wait_for(lambda: handler() == b"velmor-desktop.desktop"), handler())
        self.assertFalse(os.path.exists(os.path.join(applications, old)))
        with open(mimeapps) as f:
            self.assertNotIn(old, f.read())
        self.assertTrue(wait_for(lambda: "main window page loaded" in home.log()), home.log())

        # Hidden to the tray, then a link through xdg-open: a second start hands it over, and the running
        # desktop opens it in its main window and shows that.
        main = visible_main()
        self.assertIsNotNone(main)
        close_window(int(main))
        self.assertTrue(wait_for(lambda: visible_main() is None), home.output())
        loads = home.log().count("main window page loaded")
        r = subprocess.run(["xdg-open", "velmor://agent/%s" % AGENT], capture_output=True, env=home.env,
                           timeout=START_LIMIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: visible_main() is not None), home.output())
        self.assertTrue(wait_for(lambda: home.log().count("main window page loaded") > loads), home.log())
        self.assertNotIn(IGNORED, home.log())
        if os.environ.get("VELMOR_SCREENSHOTS"):
            os.makedirs(os.environ["VELMOR_SCREENSHOTS"], exist_ok=True)
            screenshot(os.path.join(os.environ["VELMOR_SCREENSHOTS"], "desktop-link.png"))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0, home.output())

    def test_a_display_the_web_engine_cannot_reach_ends_the_desktop_in_order_with_one_line(self):
        # The web engine's sandbox reaches the X server through its socket file only; this process still has
        # the server's other address. Kept under a second name and put back afterwards, for the tests after.
        socket_file = "/tmp/.X11-unix/X" + os.environ["DISPLAY"].lstrip(":").split(".")[0]
        kept = socket_file + ".kept-%d" % os.getpid()
        os.link(socket_file, kept)
        os.unlink(socket_file)
        self.addCleanup(lambda: os.path.exists(kept) and os.replace(kept, socket_file))
        home = Home(self)
        del home.env["VELMOR_SHELL"]
        for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            home.env[name] = os.environ[name]
        r = home.run(timeout=START_LIMIT)
        os.replace(kept, socket_file)
        output = r.stdout + r.stderr
        line = b"lost the display %s; quitting" % os.environ["DISPLAY"].encode()
        self.assertEqual(r.returncode, 1, output)
        self.assertEqual(output.count(line), 1, output)
        self.assertNotIn(b"ERROR **", output)
        log = home.log()
        self.assertIn(line.decode(), log)
        self.assertIn("desktop shutting down", log)
        self.assertIn("desktop shutdown done", log)

    def test_a_stop_signal_ends_the_desktop_in_order_and_leaves_no_child(self):
        # GLib, the web engine and its JavaScript heap start threads of their own, some before main().
        home, _, proc = self.start_desktop()
        self.assertTrue(wait_for(lambda: "main window page loaded" in home.log()), home.log())
        desktop_e2e.assert_one_thread_takes_the_stop_signals(self, proc.pid)
        children = desktop_e2e.descendants(proc.pid)
        self.assertTrue(children, "the web engine's processes")
        proc.send_signal(signal.SIGHUP)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0, home.output())
        log = home.log()
        self.assertIn("desktop shutting down", log)
        self.assertIn("desktop shutdown done", log)
        self.assertTrue(wait_for(lambda: not any(desktop_e2e.alive(p) for p in children), 10),
                        [p for p in children if desktop_e2e.alive(p)])

    def test_without_a_tray_the_close_notice_points_elsewhere_and_settings_quit_ends_with_0(self):
        home, _, proc = self.start_desktop(tray=False)
        self.assertTrue(wait_for(lambda: "main window page loaded" in home.log()), home.log())
        main = visible_main()
        self.assertIsNotNone(main)
        close_window(int(main))
        self.assertTrue(wait_for(lambda: visible_main() is None), home.output() + home.log())
        # Not "in the tray": there is none to reopen it from.
        self.assertTrue(wait_for(lambda: visible_window("Still running")), home.log())
        self.assertFalse(visible_window("Still running in the tray"))
        if os.environ.get("VELMOR_SCREENSHOTS"):
            os.makedirs(os.environ["VELMOR_SCREENSHOTS"], exist_ok=True)
            screenshot(os.path.join(os.environ["VELMOR_SCREENSHOTS"], "close-notice-without-tray.png"))
        # Starting it again brings the window back; Settings' Quit (POST /edge/quit) ends the desktop with 0.
        second = subprocess.run([desktop_e2e.EXE], env=home.env, capture_output=True, timeout=START_LIMIT)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertTrue(wait_for(lambda: visible_main() is not None), home.output())
        address = main_address(proc.pid)
        self.assertIsNotNone(address, home.output())
        port, token = address
        status, _, body = curl("-X", "POST", "-H", "Host: 127.0.0.1:" + port, "-b", "edge=" + token,
                               "http://127.0.0.1:%s/edge/quit" % port)
        self.assertEqual((status, body), (204, ""))
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0, home.output())
        self.assertIn("desktop shutdown done", home.log())

    def test_the_emergency_shortcut_set_through_the_api_pauses_on_its_press_and_is_refused_while_held(self):
        home, _, proc = self.start_desktop()
        self.assertTrue(wait_for(lambda: "main window page loaded" in home.log()), home.log())
        address = main_address(proc.pid)
        self.assertIsNotNone(address, home.output())
        port, token = address

        def ask(method, path, body=None):
            args = ["-X", method, "-H", "Host: 127.0.0.1:" + port, "-b", "edge=" + token]
            if body is not None:
                args += ["-H", "Content-Type: application/json", "--data-binary", body]
            status, _, text = curl(*args, "http://127.0.0.1:%s%s" % (port, path))
            return status, text

        put = lambda: ask("PUT", "/edge/emergency-shortcut", '{"shortcut":"Ctrl+Shift+F12"}')
        # Held by another client: refused, and the default one stays registered.
        holder = KeyHolder(XK_F12, KeyHolder.CONTROL | KeyHolder.SHIFT)
        self.addCleanup(holder.close)
        self.assertEqual(put(), (409, "the key combination is used by another program"))
        status, text = ask("GET", "/edge/emergency-shortcut")
        self.assertEqual((status, json.loads(text)["configured"], json.loads(text)["active_shortcuts"]),
                         (200, "Ctrl+Alt+K", ["Ctrl+Alt+K"]), text)
        holder.close()

        # Let go: taken, and its press pauses.
        status, text = put()
        self.assertEqual((status, json.loads(text)["active_shortcuts"]), (200, ["Ctrl+Shift+F12"]), text)
        self.assertEqual(ask("GET", "/edge/killswitch"), (200, '{"paused":false}'))
        subprocess.run(["xdotool", "key", "ctrl+shift+F12"], check=True, timeout=START_LIMIT)
        self.assertTrue(wait_for(lambda: ask("GET", "/edge/killswitch") == (200, '{"paused":true}')), home.log())
        # The switch answers from memory at once; "node.json" follows when its save is done.
        self.assertTrue(wait_for(lambda: home.read_json("node.json")["runtime_paused"]), home.log())
        self.assertEqual(home.read_json("node.json")["emergency_shortcut"], "Ctrl+Shift+F12")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0, home.output())


if __name__ == "__main__":
    desktop_e2e.EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
