#!/usr/bin/env python3
"""End-to-end tests of the built velmor-desktop on the GTK backend in a Wayland session, each group inside
tests/support/wayland-session.sh with its compositor. The desktop's windows go through XWayland.
  Mutter (GNOME's compositor, no global shortcut portal; PipeWire for screen casts): the session logged, the main
    window, the tray through a StatusNotifier watcher, the emergency shortcut unavailable and why, a computer-use
    session's heads-up window in the corner and above a newer native window, the window tools' description, a
    link handed over by a later start, quit through the tray's menu; then a lost display ends the desktop in order.
  Kwin (KDE's compositor with its portal): the shortcut bound through the portal, and a key pressed through kwin's
    fake input pauses.
  Weston: the window shows and a stop signal ends the desktop.
Screenshots go to $VELMOR_SCREENSHOTS when it is set.
Run as: wayland-session.sh <compositor> wayland_e2e.py <path of velmor-desktop> [unittest arguments].
"""

import http.server
import json
import os
import re
import select
import signal
import subprocess
import sys
import threading
import time
import unittest

import desktop_e2e
import windows_e2e
from desktop_e2e import START_LIMIT, Home
from server_e2e import FakePlatform, curl
from windows_e2e import WATCHER, gdbus, main_address, visible_main, wait_for

SUPPORT = os.path.join(windows_e2e.SOURCE, "tests", "support")
AGENT = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"
NO_PORTAL = "this session offers no global shortcut portal"
X11_ONLY = " In this session only X11 (XWayland) windows are visible; native Wayland windows are not listed."
HUD = "Velmor Desktop — computer use"
# The session's environment that the desktop must see; the rest of its folders are the test's own.
SESSION_VARIABLES = ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP",
                     "DBUS_SESSION_BUS_ADDRESS")


class HeldModel:
    """A chat-completions endpoint that keeps each request until the test lets it go, then answers "done": a run
    that lasts as long as the test needs its computer-use session. The requests are kept."""

    def __init__(self, test):
        self.requests = []
        self.go = threading.Event()
        model = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                model.requests.append(json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0")))))
                model.go.wait(START_LIMIT)
                body = json.dumps({"id": "c", "object": "chat.completion", "choices": [
                    {"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": "done"}}]})
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body.encode())

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)
        test.addCleanup(self.go.set)
        self.url = "http://127.0.0.1:%d/v1" % self.server.server_port


def store_provider_key(home):
    """The chat-completions key in the session's Secret Service (its keyring, VELMOR_WAYLAND_KEYRING=1), where the
    desktop looks first."""
    store = ("import gi; gi.require_version('Secret', '1'); from gi.repository import Secret; "
             "s = Secret.Schema.new('velmor-edge', Secret.SchemaFlags.NONE, {n: Secret.SchemaAttributeType.STRING "
             "for n in ('service', 'target', 'user')}); "
             "assert Secret.password_store_sync(s, {'service': 'velmor-edge', "
             "'target': 'llm/openai_compat.velmor-edge', 'user': 'llm/openai_compat'}, Secret.COLLECTION_DEFAULT, "
             "'key', 'k', None)")
    stored = subprocess.run(["/usr/bin/python3", "-c", store], env=home.env, capture_output=True, timeout=START_LIMIT)
    assert stored.returncode == 0, stored.stderr


def read(path):
    """A file's text; empty while it is not there."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def screenshot(name):
    """The compositor's whole output, when screenshots are asked for; its path."""
    folder = os.environ.get("VELMOR_SCREENSHOTS")
    if not folder:
        return None
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    subprocess.run(["/usr/bin/python3", os.path.join(SUPPORT, "wayland_shot.py"), path], check=True,
                   timeout=START_LIMIT)
    return path


def pixel(path, x, y):
    """The red, green and blue of one pixel of a PNG."""
    code = ("import sys, gi; gi.require_version('GdkPixbuf', '2.0'); from gi.repository import GdkPixbuf; "
            "p = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1]); x, y = int(sys.argv[2]), int(sys.argv[3]); "
            "d = p.get_pixels(); at = y * p.get_rowstride() + x * p.get_n_channels(); print(d[at], d[at+1], d[at+2])")
    out = subprocess.run(["/usr/bin/python3", "-c", code, path, str(x), str(y)], capture_output=True, text=True,
                         check=True, timeout=START_LIMIT).stdout
    return tuple(int(v) for v in out.split())


# A native Wayland window of plain red over the whole output, newer than every window of the desktop.
COVER = """
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk, GLib
w = Gtk.Window(title="cover")
w.set_default_size(1280, 800)
css = Gtk.CssProvider()
css.load_from_data(b"window { background: #ff0000; }")
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_USER)
def drawn(clock):
    # Said once its first frame has gone to the compositor.
    clock.disconnect(handler)
    GLib.timeout_add(100, lambda: print("drawn", flush=True))
w.realize()
clock = w.get_frame_clock()
handler = clock.connect("after-paint", drawn)
w.show_all()
w.present()
Gtk.main()
"""


class WaylandDesktop:
    """The desktop on the GTK backend in the session, its log at debug level for the page-load line."""

    def __init__(self, test, home=None, tray=False):
        self.test = test
        self.home = home or Home(test)
        del self.home.env["VELMOR_SHELL"]
        for name in SESSION_VARIABLES:
            if name in os.environ:
                self.home.env[name] = os.environ[name]
        self.home.env["VELMOR_LOG"] = "debug"
        self.record = os.path.join(self.home.root, "watcher.log")
        if tray:
            watcher = subprocess.Popen(["/usr/bin/python3", WATCHER, self.record], env=self.home.env)
            test.addCleanup(lambda: (watcher.kill(), watcher.wait()))

    def start(self):
        out = open(os.path.join(self.home.root, "desktop.out"), "wb")
        self.test.addCleanup(out.close)
        self.proc = subprocess.Popen([desktop_e2e.EXE], stdout=out, stderr=subprocess.STDOUT, env=self.home.env)
        self.test.addCleanup(lambda: self.proc.poll() is None and (self.proc.kill(), self.proc.wait()))
        self.test.assertTrue(wait_for(lambda: visible_main() or self.proc.poll() is not None), self.home.output())
        self.test.assertIsNone(self.proc.poll(), self.home.output())
        loaded = lambda: "main window page loaded" in self.home.log()
        self.test.assertTrue(wait_for(lambda: loaded() or self.proc.poll() is not None), self.home.log())
        self.test.assertIsNone(self.proc.poll(), self.home.output())
        self.test.assertTrue(loaded(), self.home.log())
        address = main_address(self.proc.pid)
        self.test.assertIsNotNone(address, self.home.output())
        self.port, self.token = address
        return self

    def ask(self, method, path, body=None):
        args = ["-X", method, "-H", "Host: 127.0.0.1:" + self.port, "-b", "edge=" + self.token]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "--data-binary", body]
        status, _, text = curl(*args, "http://127.0.0.1:%s%s" % (self.port, path))
        return status, text

    def shortcut(self):
        status, text = self.ask("GET", "/edge/emergency-shortcut")
        self.test.assertEqual(status, 200, text)
        return json.loads(text)

    def assert_session_logged(self):
        line = re.search(r" INFO velmor_desktop_lib: display session kind=wayland XDG_SESSION_TYPE=wayland "
                         r"WAYLAND_DISPLAY=(\S+) DISPLAY=(\S+)\n", self.home.log())
        self.test.assertIsNotNone(line, self.home.log())
        self.test.assertEqual(line.groups(), (os.environ["WAYLAND_DISPLAY"], os.environ["DISPLAY"]))
        self.test.assertEqual(self.home.log().count("display session"), 1)


def hud_geometry():
    """The heads-up window's geometry while it is mapped, as XWayland has it, and its window id."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=START_LIMIT).stdout
    found = re.search(r"(0x[0-9a-f]+) \"%s\": \([^)]*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)" % re.escape(HUD), tree)
    if not found:
        return None
    # Mapped: its title's dash keeps xdotool's search from finding it by name.
    info = subprocess.run(["xwininfo", "-id", found.group(1)], capture_output=True, text=True, timeout=START_LIMIT)
    if "Map State: IsViewable" not in info.stdout:
        return None
    return found.group(1), tuple(int(v) for v in found.groups()[1:])


class Mutter(unittest.TestCase):
    def test_window_tray_heads_up_window_and_a_shortcut_the_session_cannot_have(self):
        model = HeldModel(self)
        platform = FakePlatform(self)
        home = Home(self)
        home.write("node.json", json.dumps({"settings": {"velmor_base_url": platform.url}, "agents": [
            {"id": AGENT, "name": "Agent", "system_prompt": "",
             "model": {"provider": "open_ai_compat", "model": "m", "base_url": model.url}}]}))
        d = WaylandDesktop(self, home, tray=True)
        store_provider_key(d.home)
        d.start()
        d.assert_session_logged()
        screenshot("wayland-mutter-main.png")

        # The tray: the item registers with the session's watcher.
        registered = lambda: re.search(r"registered \S+ (org\.kde\.StatusNotifierItem-\S+)", read(d.record))
        self.assertTrue(wait_for(registered), d.home.output())
        dest = registered().group(1)

        # No portal offers global shortcuts here: said in the status, the log and the page's boot object.
        self.assertEqual(d.shortcut(), {"configured": "Ctrl+Alt+K", "active_shortcuts": [],
                                        "choices": ["Ctrl+Alt+K", "Ctrl+Shift+F12", "Ctrl+Alt+F12"],
                                        "unavailable_reason": NO_PORTAL})
        self.assertIn(" WARN velmor_desktop_lib::emergency_shortcut: emergency shortcut unavailable; shown in Desktop "
                      "settings shortcut=Ctrl+Alt+K error=\"%s\"\n" % NO_PORTAL, d.home.log())
        self.assertEqual(d.ask("PUT", "/edge/emergency-shortcut", '{"shortcut":"Ctrl+Shift+F12"}'), (409, NO_PORTAL))
        status, boot = d.ask("GET", "/__velmor_desktop_boot.js")
        self.assertEqual(status, 200, boot)
        self.assertIn('"displaySession":"wayland"', boot)

        # A computer-use session: the heads-up window in the bottom-right corner, 16 px in, kept above.
        status, text = d.ask("POST", "/edge/agents/%s/grants/applications" % AGENT, '{"executable":"/usr/bin/xterm"}')
        self.assertEqual(status, 200, text)
        status, text = d.ask("POST", "/edge/agents/%s/run" % AGENT, '{"task":"look","computer_consent":true}')
        self.assertEqual(status, 200, text)
        self.assertTrue(wait_for(lambda: hud_geometry() is not None), d.home.log())
        window, geometry = hud_geometry()
        self.assertEqual(geometry, (420, 270, 1280 - 16 - 420, 800 - 16 - 270))
        state = subprocess.run(["xprop", "-id", window, "_NET_WM_STATE"], capture_output=True, text=True).stdout
        self.assertIn("_NET_WM_STATE_ABOVE", state)
        # The main window to the tray first: the compositor keeps a new window below the one that has the focus.
        windows_e2e.close_window(int(visible_main()))
        self.assertTrue(wait_for(lambda: visible_main() is None), d.home.log())
        cover = subprocess.Popen(["/usr/bin/python3", "-c", COVER], env=dict(os.environ, GDK_BACKEND="wayland"),
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (cover.kill(), cover.wait()))
        self.assertTrue(select.select([cover.stdout], [], [], START_LIMIT)[0], "the cover never drew")
        self.assertEqual(cover.stdout.readline(), "drawn\n")
        # Once the cover has painted the left of the screen red, the window's corner is still the window's.
        shot = None
        for _ in range(10):
            shot = screenshot("wayland-mutter-hud-over-a-native-window.png")
            if shot is None or pixel(shot, 100, 400) == (255, 0, 0):
                break
            time.sleep(0.1)
        if shot:
            self.assertEqual(pixel(shot, 100, 400), (255, 0, 0))
            self.assertNotEqual(pixel(shot, 844 + 210, 514 + 200), (255, 0, 0))
        cover.kill()
        cover.wait()

        # The model was told what the window tools can see here.
        self.assertTrue(wait_for(lambda: model.requests), d.home.log())
        tools = {t["function"]["name"]: t["function"]["description"] for t in model.requests[0]["tools"]}
        for name, observes in (("computer_windows", True), ("computer_capture_window", True),
                               ("computer_activate_window", False)):
            self.assertEqual(tools[name].endswith(X11_ONLY), observes, tools[name])
        model.go.set()
        self.assertTrue(wait_for(lambda: hud_geometry() is None), d.home.log())

        # A later start hands its link over: the running desktop shows its window again on the link's page.
        loads = d.home.log().count("main window page loaded")
        second = d.home.run("velmor://agent/%s" % AGENT)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertTrue(wait_for(lambda: visible_main() is not None), d.home.output())
        self.assertTrue(wait_for(lambda: d.home.log().count("main window page loaded") > loads), d.home.log())

        # Quit through the tray's menu.
        menu = ["--dest", dest, "--object-path", "/StatusNotifierItem/Menu"]
        layout = gdbus(*menu, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
        quit_item = re.search(r"\((\d+), \{[^}]*'label': <'Quit Velmor Desktop'>", layout)
        self.assertIsNotNone(quit_item, layout)
        gdbus(*menu, "--method", "com.canonical.dbusmenu.Event", quit_item.group(1), "clicked", "<0>", "0")
        self.assertEqual(d.proc.wait(timeout=START_LIMIT), 0, d.home.output())
        self.assertIn("desktop shutdown done", d.home.log())

    def test_z_a_lost_display_ends_the_desktop_in_order(self):
        # Last in the session: the compositor goes, and XWayland with it.
        d = WaylandDesktop(self).start()
        os.kill(int(os.environ["VELMOR_WAYLAND_PID"]), signal.SIGKILL)
        self.assertEqual(d.proc.wait(timeout=START_LIMIT * 2), 1, d.home.output())
        output = d.home.output()
        line = "lost the display %s; quitting" % os.environ["DISPLAY"]
        self.assertEqual(output.count(line), 1, output)
        self.assertNotIn("ERROR **", output)
        self.assertIn(line, d.home.log())
        self.assertIn("desktop shutdown done", d.home.log())


class Kwin(unittest.TestCase):
    def test_the_shortcut_bound_through_the_portal_pauses_on_a_key_press(self):
        d = WaylandDesktop(self).start()
        d.assert_session_logged()
        self.assertEqual(d.shortcut()["active_shortcuts"], ["Ctrl+Alt+K"])
        self.assertIsNone(d.shortcut()["unavailable_reason"])
        self.assertNotIn("emergency shortcut unavailable", d.home.log())
        self.assertEqual(d.ask("GET", "/edge/killswitch"), (200, '{"paused":false}'))
        screenshot("wayland-kwin-main.png")
        # Ctrl, Alt and K as a keyboard of the compositor types them, wherever the focus is.
        subprocess.run(["/usr/bin/python3", os.path.join(SUPPORT, "kwin_fake_key.py"), "29", "56", "37"], check=True,
                       timeout=START_LIMIT)
        self.assertTrue(wait_for(lambda: "kill switch engaged via global hotkey" in d.home.log()), d.home.log())
        self.assertTrue(wait_for(lambda: d.home.read_json("node.json")["runtime_paused"]), d.home.log())
        self.assertEqual(d.ask("GET", "/edge/killswitch"), (200, '{"paused":true}'))
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.proc.wait(timeout=START_LIMIT), 0, d.home.output())


class Weston(unittest.TestCase):
    def test_the_window_shows_and_a_stop_signal_ends_the_desktop(self):
        d = WaylandDesktop(self).start()
        d.assert_session_logged()
        screenshot("wayland-weston-main.png")
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.proc.wait(timeout=START_LIMIT), 0, d.home.output())
        self.assertIn("desktop shutdown done", d.home.log())


if __name__ == "__main__":
    desktop_e2e.EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
