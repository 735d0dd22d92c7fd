#!/usr/bin/env python3
"""End-to-end test of the desktop's self-update through the built executable on the headless backend.

A copy of velmor-desktop in a folder of its own, an https peer (tests/support/https_peer.py) as the platform
and its release feed, and releases signed with minisign and the build's test key. The tray's check and the
update prompt's "Install" run the whole road: a folder this user cannot write is refused, a package with one
flipped byte fails its signature, and a good one replaces the executable (the old one kept beside it) and is
started in its place while the desktop ends with 0. A download kept for later, because a run was under way,
is installed on the way out when a signal ends the desktop, and services that a failed install left running in
the desktop are stopped, each with its record, when one does.
Run as: update_e2e.py <path of velmor-desktop> <the build's updater.key> [unittest arguments].
"""

import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_e2e  # noqa: E402
import server_e2e  # noqa: E402
from desktop_e2e import Home, START_LIMIT  # noqa: E402

EXE = None
KEY = None
HERE = os.path.dirname(os.path.abspath(__file__))
FEED = "/api/public/desktop/releases/linux/x86_64/0.3.0"


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class Peer:
    """The https peer with its throwaway authority, stopped with the test."""

    def __init__(self, test, root):
        self.dir = os.path.join(root, "peer")
        os.makedirs(self.dir)
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "support", "https_peer.py"), self.dir],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        test.addCleanup(lambda: (self.proc.kill(), self.proc.wait()))
        self.port = int(self.proc.stdout.readline())

    def url(self, path=""):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def routes(self, routes):
        tmp = os.path.join(self.dir, "routes.tmp")
        with open(tmp, "w") as f:
            json.dump(routes, f)
        os.replace(tmp, os.path.join(self.dir, "routes.json"))


class SelfUpdate(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(KEY):
            self.skipTest("this build checks releases against a key whose secret half is not here")
        self.home = Home(self)
        self.peer = Peer(self, self.home.root)
        self.home.env["SSL_CERT_FILE"] = os.path.join(self.peer.dir, "ca.pem")
        self.app = os.path.join(self.home.root, "app")
        os.makedirs(self.app)
        self.exe = os.path.join(self.app, "velmor-desktop")
        shutil.copy2(EXE, self.exe)
        self.record = os.path.join(self.home.root, "started.txt")
        self.home.write("node.json", json.dumps({"settings": {"velmor_base_url": self.peer.url()}}))

    def tearDown(self):
        subprocess.run(["chattr", "-i", self.app], capture_output=True)

    def offer(self, flip_byte, routes=None):
        """Version 0.4.0 whose package is a script recording how it was started; `routes` are served beside."""
        package = os.path.join(self.home.root, "package")
        with open(package, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n%%s\\n%%s' \"$(pwd)\" \"$#\" \"$VELMOR_RELAUNCH_AFTER_PID\" > %s\n"
                    % self.record)
        os.chmod(package, 0o755)
        subprocess.run(["minisign", "-S", "-s", KEY, "-m", package], check=True, capture_output=True)
        with open(package + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        served = package
        if flip_byte:
            served = package + ".flipped"
            with open(package, "rb") as f:
                data = bytearray(f.read())
            data[-2] ^= 1
            with open(served, "wb") as f:
                f.write(bytes(data))
        manifest = {"version": "0.4.0", "notes": "Fixes.", "pub_date": "2025-03-14T09:26:53Z",
                    "platforms": {"linux-x86_64": {"url": self.peer.url("/package"), "signature": signature}}}
        self.peer.routes(dict({"/api/config/platform": {"body": "{}"}, FEED: {"body": json.dumps(manifest)},
                               "/package": {"file": served}}, **(routes or {})))
        return package

    def dialog(self, proc, message_start):
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline:
            for d in self.home.control_request({"op": "state"})["dialogs"]:
                if d["message"].startswith(message_start):
                    return d
            if proc.poll() is not None:
                self.fail("the desktop ended with %s:\n%s" % (proc.returncode, self.home.output()))
            time.sleep(0.05)
        self.fail("no dialog %r:\n%s" % (message_start, self.home.control_request({"op": "state"})))

    def install_from_prompt(self, proc):
        self.assertTrue(self.home.control_request({"op": "tray_click", "id": "updates"})["ok"])
        prompt = self.dialog(proc, "")
        self.assertIn("Install", prompt["buttons"])
        self.assertTrue(self.home.control_request({"op": "dialog_answer", "id": prompt["id"], "button": "Install"})["ok"])

    def test_the_tray_installs_a_signed_release_and_refuses_what_it_cannot_trust(self):
        original = digest(self.exe)
        self.offer(flip_byte=False)
        # Started from its own copy, as a user would run it.
        desktop_e2e.EXE = self.exe
        proc = self.home.start()

        # A folder this user cannot write: refused before anything stops or is fetched.
        subprocess.run(["chmod", "0555", self.app], check=True)
        if os.access(self.app, os.W_OK):
            subprocess.run(["chattr", "+i", self.app], check=True)
        self.install_from_prompt(proc)
        refused = self.dialog(proc, "Update failed: ")
        self.assertEqual(refused["message"], "Update failed: this installation cannot update itself: %s is not "
                         "writable by this user; install the new version with the system's package manager" % self.app)
        self.home.control_request({"op": "dialog_answer", "id": refused["id"], "button": "OK"})
        subprocess.run(["chattr", "-i", self.app], capture_output=True)
        subprocess.run(["chmod", "0755", self.app], check=True)
        self.assertEqual(digest(self.exe), original)

        # One flipped byte: the signature fails, the desktop goes on.
        self.offer(flip_byte=True)
        self.install_from_prompt(proc)
        failed = self.dialog(proc, "Update failed: ")
        self.assertEqual(failed["message"], "Update failed: the update's signature does not match the downloaded file")
        self.home.control_request({"op": "dialog_answer", "id": failed["id"], "button": "OK"})
        self.assertIsNone(proc.poll())
        self.assertEqual(digest(self.exe), original)
        self.assertFalse(os.path.exists(self.exe + ".old"))

        # The signed release: in place, the old one beside it, started there, and the desktop ends with 0.
        package = self.offer(flip_byte=False)
        self.install_from_prompt(proc)
        try:
            code = proc.wait(timeout=START_LIMIT)
        except subprocess.TimeoutExpired:
            self.fail("the desktop did not end: %s\n%s" % (self.home.control_request({"op": "state"}), self.home.log()))
        self.assertEqual(code, 0)
        self.assertEqual(self.started(), "%s\n0\n%d" % (self.app, proc.pid))
        self.assertEqual(digest(self.exe), digest(package))
        self.assertEqual(digest(self.exe + ".old"), original)

    def started(self):
        """What the package recorded of its start, once it has."""
        deadline = time.monotonic() + START_LIMIT
        while not os.path.exists(self.record) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(self.record) as f:
            return f.read()

    def test_a_download_kept_for_later_is_installed_when_a_signal_ends_the_desktop(self):
        # A computer-use run waits for its model, so the finished download is kept for later, as on a busy PC.
        agent = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"
        config = {"name": "Helper", "system_prompt": "Be brief.", "model": "m"}
        routes = {"/api/edge/agents/%s/runtime-config" % agent: {"body": json.dumps(config)},
                  "/api/llm/chat/completions": {"body": "{}", "delay": 120}}
        self.home.store_session("s1")
        desktop_e2e.EXE = self.exe
        package = self.offer(flip_byte=False, routes=routes)
        proc = self.home.start()
        port, token = server_e2e.MAIN_URL.match(server_e2e.main_window(self.home)["url"]).groups()

        def ask(method, path, body="{}"):
            status, _, text = server_e2e.curl("-X", method, "-H", "Host: 127.0.0.1:" + port, "-b", "edge=" + token,
                                              "-H", "Content-Type: application/json", "--data-binary", body,
                                              "http://127.0.0.1:%s%s" % (port, path))
            self.assertEqual(status, 200, (path, text))
            return json.loads(text) if text else None

        ask("POST", "/edge/agents/%s/grants/applications" % agent, '{"executable":"/usr/bin/true"}')
        ask("POST", "/edge/agents/%s/run" % agent, '{"task":"open it","computer_consent":true}')

        def asked_model():
            with open(os.path.join(self.peer.dir, "requests.jsonl")) as f:
                return "/api/llm/chat/completions" in f.read()
        deadline = time.monotonic() + START_LIMIT
        while not asked_model():
            self.assertLess(time.monotonic(), deadline, self.home.log())
            time.sleep(0.05)
        self.assertEqual(ask("POST", "/edge/update/check")["available"]["version"], "0.4.0")
        ask("POST", "/edge/update/download")
        while ask("GET", "/edge/update/status")["state"] != "downloaded":
            self.assertLess(time.monotonic(), deadline, self.home.log())
            time.sleep(0.05)

        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0, self.home.output() + self.home.log())
        self.assertEqual(self.started(), "%s\n0\n%d" % (self.app, proc.pid))
        self.assertEqual(digest(self.exe), digest(package))
        log = self.home.log()
        self.assertIn("desktop shutting down", log)
        self.assertIn("desktop shutdown done", log)

    def test_services_left_running_by_a_failed_install_are_stopped_with_their_records_by_a_signal(self):
        # An install that fails once the services are stopped starts them again in the desktop itself; a
        # signal then ends the desktop through the same stop of every service as Quit.
        service = "6b0e1d62-4a55-4a0e-9d3b-0c5a1f0e2a11"
        spec = {"id": service, "name": "Yearly", "enabled": True, "trigger": {"type": "schedule", "cron": "0 0 1 1 *"},
                "agent": {"id": "3d1c0c8e-54b4-4f43-9f0a-6f2a8e1f7b21", "name": "Agent", "system_prompt": "",
                          "model": {"provider": "anthropic", "model": "m"}},
                "grants": {}, "task_template": "do it"}
        self.home.write("node.json", json.dumps({"settings": {"velmor_base_url": self.peer.url()}, "services": [spec]}))
        self.offer(flip_byte=False)
        desktop_e2e.EXE = self.exe
        proc = self.home.start()
        port, token = server_e2e.MAIN_URL.match(server_e2e.main_window(self.home)["url"]).groups()

        def records():
            with open(self.home.path("audit.jsonl")) as f:
                return [(r["action"], r["detail"]) for r in map(json.loads, f)
                        if r["action"] in ("service_start", "service_stop")]

        # A folder where the old executable would be kept: the install fails after the stop.
        os.makedirs(os.path.join(self.exe + ".old", "kept"))
        status, _, body = server_e2e.curl("-X", "POST", "-H", "Host: 127.0.0.1:" + port, "-b", "edge=" + token,
                                          "http://127.0.0.1:%s/edge/update/install" % port)
        self.assertNotEqual(status, 200, body)
        deadline = time.monotonic() + START_LIMIT
        while records() != [("service_start", {"id": service})]:
            self.assertLess(time.monotonic(), deadline, (records(), self.home.log()))
            time.sleep(0.05)

        proc.send_signal(signal.SIGHUP)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0, self.home.output() + self.home.log())
        self.assertEqual(records(), [("service_start", {"id": service}),
                                     ("service_stop", {"id": service, "shutdown": True})])
        self.assertIn("desktop shutdown done", self.home.log())


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    KEY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
