#!/usr/bin/env python3
"""End-to-end tests of the desktop's local web server through the built executable, on the headless backend.

The platform is a small server of the test on 127.0.0.1 ("velmor_base_url" of node.json names it); the window
is read through the control socket and the server asked with curl.
Run as: server_e2e.py <velmor-desktop> <velmor-desktop-broken-ui> [unittest arguments].
"""

import http.server
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

import desktop_e2e
from desktop_e2e import Home

BROKEN_EXE = None
START_LIMIT = desktop_e2e.START_LIMIT
MAIN_URL = re.compile(r"^http://127\.0\.0\.1:(\d+)/\?boot=([0-9a-f]{32})$")


class FakePlatform:
    """Answers the prefix probe's "/api/config/platform"; everything else is 404."""

    def __init__(self, test):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                status = 200 if self.path == "/api/config/platform" else 404
                body = b"{}"
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)
        self.url = "http://127.0.0.1:%d" % self.server.server_port


def configure(home, base_url):
    home.write("node.json", json.dumps({"settings": {"velmor_base_url": base_url}}))


def main_window(home, limit=START_LIMIT):
    """The main window once the control socket shows it."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            state = home.control_request({"op": "state"})
            for w in state.get("windows", []):
                if w["label"] == "main":
                    return w
        except OSError:
            pass
        time.sleep(0.05)
    raise AssertionError("no main window:\n" + home.output())


def curl(*args):
    done = subprocess.run(["curl", "-s", "-i", "--http1.1", "--max-time", "10", *args], capture_output=True)
    head, _, body = done.stdout.decode(errors="replace").partition("\r\n\r\n")
    lines = head.split("\r\n")
    status = int(lines[0].split(" ")[1]) if lines and lines[0].startswith("HTTP/") else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return status, headers, body


def processes_with(marker):
    """The pids of the processes whose environment holds `marker` (a path of this test's own folder)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def stop_all(home):
    """Every desktop of this home, the relaunched ones included."""
    for pid in processes_with(home.control):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + START_LIMIT
    while processes_with(home.control) and time.monotonic() < deadline:
        time.sleep(0.05)


class Start(unittest.TestCase):
    def test_main_opens_on_the_boot_url_after_the_probes(self):
        platform = FakePlatform(self)
        tokens = []
        for _ in range(2):
            home = Home(self)
            configure(home, platform.url + "/")
            proc = home.start()
            main = main_window(home)
            m = MAIN_URL.match(main["url"])
            self.assertTrue(m, main)
            tokens.append(m.group(2))
            self.assertTrue(main["visible"])
            self.assertTrue(main["focused"])
            self.assertEqual((main["width"], main["height"]), (1240, 820))
            self.assertEqual(main["title"], "Velmor Desktop")
            log = home.log()
            self.assertIn("platform upstream ready", log)
            self.assertIn("api_base=%s/" % platform.url, log)
            self.assertIn("builder_base=http://127.0.0.1:8005", log)  # nothing answers as a builder
            self.assertIn("strip_api_prefix=false", log)
            self.assertNotIn("remote debugging", log)
            # The window's URL is the server's: the boot parameter becomes the cookie.
            status, headers, _ = curl(main["url"])
            self.assertEqual(status, 303)
            self.assertEqual(headers["set-cookie"], "edge=%s; Path=/; HttpOnly; SameSite=Strict" % m.group(2))
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=START_LIMIT), 0)
        self.assertNotEqual(tokens[0], tokens[1])

    def test_remote_debugging_arguments_are_logged(self):
        platform = FakePlatform(self)
        home = Home(self)
        configure(home, platform.url)
        home.env["VELMOR_CDP_PORT"] = " 9222 "
        proc = home.start()
        main_window(home)
        self.assertIn("enabling WebView2 remote debugging for e2e args=\"--remote-debugging-port=9222 "
                      "--remote-allow-origins=http://127.0.0.1:9222,http://localhost:9222\"", home.log())
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0)

    def test_a_broken_ui_shows_the_failure_page_and_binds_nothing(self):
        home = Home(self)
        configure(home, "http://127.0.0.1:9")
        saved = desktop_e2e.EXE
        desktop_e2e.EXE = BROKEN_EXE
        try:
            proc = home.start()
        finally:
            desktop_e2e.EXE = saved
        main = main_window(home)
        self.assertEqual(main["url"], "about:blank")
        self.assertIn("embedded server failed: platform: index.html has no #root mount point", home.log())
        state = home.control_request({"op": "state"})
        self.assertEqual([w["label"] for w in state["windows"]], ["main"])
        listening = subprocess.run(["ss", "-Htlnp"], capture_output=True, text=True).stdout
        self.assertNotIn("pid=%d," % proc.pid, listening)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0)


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs the graphical session of tests/support/ui-session.sh")
class Gtk(unittest.TestCase):
    def test_remote_debugging_opens_nothing_and_is_said_once(self):
        platform = FakePlatform(self)
        home = Home(self)
        configure(home, platform.url)
        del home.env["VELMOR_SHELL"]
        for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            home.env[name] = os.environ[name]
        home.env["VELMOR_CDP_PORT"] = "9222"
        out = open(os.path.join(home.root, "desktop.out"), "wb")
        self.addCleanup(out.close)
        proc = subprocess.Popen([desktop_e2e.EXE], stdout=out, stderr=subprocess.STDOUT, env=home.env)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        # The main window is mapped with its title. xdotool's search walks the window tree while the toolkit
        # still makes and drops windows of its own, and one gone in between ends the walk with BadWindow: so the
        # search is asked again until the deadline.
        deadline = time.monotonic() + START_LIMIT
        while True:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Velmor Desktop$"],
                                   capture_output=True, text=True, timeout=START_LIMIT)
            if found.returncode == 0 or time.monotonic() > deadline or proc.poll() is not None:
                break
            time.sleep(0.1)
        self.assertEqual(found.returncode, 0, home.output())
        log = home.log()
        self.assertIn("platform upstream ready", log)
        self.assertEqual(log.count("remote debugging is not available in this web view; extra browser arguments "
                                   "ignored"), 1, log)
        listening = subprocess.run(["ss", "-Htln"], capture_output=True, text=True).stdout
        self.assertNotIn(":9222 ", listening)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0, home.output())


class Connect(unittest.TestCase):
    def test_a_new_url_is_saved_and_the_desktop_restarts_on_a_new_port_and_token(self):
        platform = FakePlatform(self)
        home = Home(self)
        configure(home, platform.url)
        home.start()
        self.addCleanup(stop_all, home)
        first = MAIN_URL.match(main_window(home)["url"])
        port, token = first.group(1), first.group(2)
        cookie = "edge=" + token
        base = "http://127.0.0.1:%s/edge-connect" % port

        status, _, body = curl("-b", cookie, "-d", "server_url=%20", base)
        self.assertEqual(status, 200)
        self.assertIn("Server URL is required.", body)
        status, _, _ = curl("-b", cookie, "-d", "server_url=" + platform.url + "/", base)
        self.assertEqual(status, 303)

        new_url = "http://127.0.0.1:%d" % platform.server.server_port + "/new"
        status, _, body = curl("-b", cookie, "-d", "server_url=" + new_url + "/&action=continue", base)
        self.assertEqual(status, 200)
        self.assertIn("Restarting…", body)
        self.assertEqual(home.read_json("node.json")["settings"]["velmor_base_url"], new_url)

        deadline = time.monotonic() + START_LIMIT
        second = None
        while time.monotonic() < deadline:
            try:
                m = MAIN_URL.match(main_window(home, 1.0)["url"])
                if m and m.group(1) != port:
                    second = m
                    break
            except AssertionError:
                pass
            time.sleep(0.1)
        self.assertTrue(second, home.output())
        self.assertNotEqual(second.group(2), token)
        # The new process's probes used the new URL.
        self.assertIn("api_base=" + new_url, home.log())


class SmokeUi(unittest.TestCase):
    """The built self-test: the server of each program in a folder of its own, checked over loopback."""

    def run_smoke(self, exe, *args):
        home = Home(self)
        temp = self.temp = os.path.join(home.root, "tmp")
        os.mkdir(temp)
        env = dict(home.env, TMPDIR=temp)
        env.pop("VELMOR_SHELL", None)
        env.pop("DISPLAY", None)
        r = subprocess.run([exe, "--smoke-ui", *args], env=env, capture_output=True, timeout=60)
        return r, sorted(os.listdir(temp))

    def test_the_program_passes_and_keeps_only_its_folder_with_the_paths_root(self):
        r, left = self.run_smoke(desktop_e2e.EXE, "extra")
        self.assertEqual(r.returncode, 0, r.stderr)
        # The web UI's own script, styles and modules that index.html names, and the boot script.
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "web", "index.html")) as f:
            index = f.read()
        refs = set(re.findall(r'(?:src|href)="([^"]+)"', index))
        refs = {x for x in refs if not x.startswith(("http://", "https://", "data:", "blob:"))
                and (x.endswith((".js", ".css", ".mjs")) or "/assets/" in x)}
        self.assertRegex(r.stdout.decode(), r"^smoke-ui ok: port=\d+, assets_checked=%d, "
                         r"boot\+platform\+api-guard\+edge-grants\n$" % (len(refs) + 1))
        self.assertEqual(r.stderr, b"")
        # The run's own folder, owner-only, holding the paths root alone.
        self.assertEqual(len(left), 1, left)
        self.assertRegex(left[0], r"^velmor-smoke-.{6}$")
        run = os.path.join(self.temp, left[0])
        self.assertEqual(os.stat(run).st_mode & 0o777, 0o700)
        inside = os.listdir(run)
        self.assertEqual(len(inside), 1, inside)
        self.assertTrue(inside[0].startswith("velmor-smoke-paths-"), inside)

    def test_a_broken_ui_fails_with_the_check_s_text(self):
        r, left = self.run_smoke(BROKEN_EXE)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"smoke-ui failed: platform: index.html has no #root mount point\n")
        self.assertEqual(r.stdout, b"")
        self.assertEqual(left, [])

    def test_a_node_command_after_it_hands_the_program_to_the_node(self):
        r, left = self.run_smoke(desktop_e2e.EXE, "run")
        # The node's command line reads the whole program, the option included.
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.split(b"\n")[0], b"error: unknown option '--smoke-ui'")
        self.assertEqual(r.stdout, b"")
        self.assertEqual(left, [])


if __name__ == "__main__":
    desktop_e2e.EXE = sys.argv[1]
    BROKEN_EXE = sys.argv[2]
    del sys.argv[1:3]
    unittest.main()
