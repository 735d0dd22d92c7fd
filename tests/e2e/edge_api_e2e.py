#!/usr/bin/env python3
"""The local edge API of the built executable on the headless backend, asked with curl as the page would ask it:
main's URL and boot token and the picker's dialog through the control socket (VELMOR_SHELL_CONTROL). One
desktop serves every check of a test, so the file runs in seconds. The kill switch also runs against a real
node (`velmor-desktop run` on the same folders), whose own status shows each pause and resume.

Run as: edge_api_e2e.py <velmor-desktop> [unittest arguments].
"""

import hashlib
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

import desktop_e2e
from desktop_e2e import Home, START_LIMIT
from node_e2e import read_reply, sign
from server_e2e import FakePlatform, MAIN_URL, configure, curl, main_window

AGENT = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"
FLAGS = ('{"approvals":false,"computerUse":true,"diagnostics":true,"firstRun":true,"localGrants":true,'
         '"localRun":true,"personalModelRunsV3":true,"personalRuntimes":true,"pickApplication":true,'
         '"unifiedMainWindow":true,"updateScheduler":true,"updates":true}')


class Node:
    """`velmor-desktop run` on the desktop's own folders, with this user as its owner, and its status straight
    from its socket."""

    KEY = "edge-e2e-node-key-0123456789"

    def start(self, home, platform_url):
        home.write("node.json", json.dumps({"settings": {"velmor_base_url": platform_url, "node_key": self.KEY},
                                            "runtime_ipc_owner_sid": "S-1-22-1-%d" % os.geteuid()}))
        out = open(os.path.join(home.root, "node.out"), "wb")
        home.test.addCleanup(out.close)
        self.home = home
        self.proc = subprocess.Popen([desktop_e2e.EXE, "run"], stdout=out, stderr=subprocess.STDOUT, env=home.env)
        home.test.addCleanup(self.stop)
        digest = hashlib.sha256(self.KEY.encode()).hexdigest()[:24]
        self.path = os.path.join(home.env["XDG_RUNTIME_DIR"], "velmor", "velmor-edge-" + digest)
        deadline = time.monotonic() + START_LIMIT
        while self.paused() is None:
            home.test.assertIsNone(self.proc.poll(), self.output())
            home.test.assertLess(time.monotonic(), deadline, self.output())
            time.sleep(0.05)

    def output(self):
        with open(os.path.join(self.home.root, "node.out"), "rb") as f:
            return f.read().decode(errors="replace")

    def paused(self):
        """The node's own word on pausing, or None while its socket does not answer."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.settimeout(10)
            s.connect(self.path)
            data = json.dumps(sign(self.KEY, {"type": "status"}), separators=(",", ":")).encode()
            s.sendall(struct.pack("<I", len(data)) + data)
            reply = read_reply(s)
        except OSError:
            return None
        finally:
            s.close()
        return reply["body"]["result"]["paused"] if reply else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(START_LIMIT)


class Desktop:
    """A started desktop with a folder of desktop entries, and curl through its local server."""

    def __init__(self, test, node=None):
        self.test = test
        platform = FakePlatform(test)
        self.home = Home(test)
        configure(self.home, platform.url)
        if node:
            node.start(self.home, platform.url)
        bin_dir = os.path.join(self.home.root, "bin")
        apps = os.path.join(self.home.env["XDG_DATA_HOME"], "applications")
        os.makedirs(bin_dir)
        os.makedirs(apps)
        self.programs = {}
        for name, title in (("calc", "Calculator"), ("zed", "Zed Editor")):
            program = os.path.join(bin_dir, name)
            with open(program, "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(program, 0o755)
            self.programs[name] = program
            with open(os.path.join(apps, name + ".desktop"), "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=%s\nExec=%s %%U\n" % (title, program))
        self.home.env["XDG_DATA_DIRS"] = os.path.join(self.home.root, "no-data-dirs")
        self.proc = self.home.start()
        m = MAIN_URL.match(main_window(self.home)["url"])
        test.assertTrue(m)
        self.port, self.token = m.group(1), m.group(2)
        self.base = "http://127.0.0.1:%s" % self.port

    def ask(self, method, path, body=None, cookie=True, token=None):
        args = ["-X", method, "-H", "Host: 127.0.0.1:%s" % self.port]
        if cookie:
            args += ["-b", "edge=%s" % (token or self.token)]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "--data-binary", body]
        return curl(*args, self.base + path)

    def node_json(self):
        with open(self.home.path("node.json"), "rb") as f:
            return f.read()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.test.assertEqual(self.proc.wait(timeout=START_LIMIT), 0, self.home.output())

    def open_dialogs(self):
        return [d for d in self.home.control_request({"op": "state"})["dialogs"] if d["kind"] == "open_file"]


class Edge(unittest.TestCase):
    def test_the_api_through_the_executable(self):
        d = Desktop(self)
        node_before = d.node_json()

        # The frame: the flags byte for byte; no cookie or another token is 403 and changes nothing.
        status, headers, body = d.ask("GET", "/edge/capabilities")
        self.assertEqual((status, headers["content-type"], body), (200, "application/json", FLAGS))
        for cookie, token in ((False, None), (True, "f" * 32)):
            for method, path, body in (("GET", "/edge/killswitch", None),
                                       ("POST", "/edge/killswitch", '{"paused":true}'),
                                       ("POST", "/edge/agents/%s/grants/applications" % AGENT, '{"executable":"/x"}'),
                                       ("POST", "/edge/pick-application", None)):
                status, headers, text = d.ask(method, path, body, cookie=cookie, token=token)
                self.assertEqual((status, text), (403, "boot cookie required"), path)
        self.assertEqual(d.node_json(), node_before)
        self.assertFalse(os.path.exists(d.home.path("desktop-agent-grants.json")))
        self.assertEqual(d.open_dialogs(), [])
        self.assertEqual(d.ask("POST", "/edge/killswitch", "{paused", cookie=False)[0], 400)

        # Applications from the desktop entries, searched.
        status, _, body = d.ask("GET", "/edge/applications?q=ZED")
        self.assertEqual(json.loads(body), {"applications": [
            {"display_name": "Zed Editor", "executable": d.programs["zed"], "source": "installed"}]})
        self.assertEqual(d.ask("GET", "/edge/applications?q=a&q=b", cookie=False)[2],
                         "Failed to deserialize query string: duplicate field `q`")

        # The picker: the framework's dialog, answered through the control socket.
        for answer, want in (({"path": "/opt/Café/app"}, (200, '{"executable":"/opt/Café/app"}')), ({}, (204, ""))):
            reply = {}
            thread = threading.Thread(target=lambda: reply.update(r=d.ask("POST", "/edge/pick-application")))
            thread.start()
            deadline = time.monotonic() + START_LIMIT
            while not d.open_dialogs() and time.monotonic() < deadline:
                time.sleep(0.05)
            dialog = d.open_dialogs()[0]
            self.assertEqual(dialog["title"], "Allow an app")
            self.assertEqual(dialog["filters"], [{"name": "Applications", "extensions": [],
                                                  "mime_types": ["application/x-executable",
                                                                 "application/x-shellscript"]}])
            self.assertTrue(d.home.control_request(dict({"op": "dialog_answer", "id": dialog["id"]}, **answer))["ok"])
            thread.join(START_LIMIT)
            self.assertEqual((reply["r"][0], reply["r"][2]), want)

        # Grants, then a run: refused while nothing is granted, then started and followed to its end (no model
        # answers here, so it fails), its session gone afterwards.
        status, _, body = d.ask("POST", "/edge/agents/%s/run" % AGENT, '{"task":"t","computer_consent":true}')
        self.assertEqual((status, body), (400, "grant at least one application first"))
        status, _, body = d.ask("POST", "/edge/agents/%s/grants/applications" % AGENT,
                                '{"executable":"%s"}' % d.programs["calc"])
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(d.ask("GET", "/edge/grants")[2])["agents"][0]["agent_id"], AGENT)
        status, _, body = d.ask("POST", "/edge/agents/%s/run" % AGENT, '{"task":"open it","computer_consent":true}')
        self.assertEqual(status, 200, body)
        run_id = json.loads(body)["run_id"]
        deadline = time.monotonic() + START_LIMIT
        while True:
            status, _, body = d.ask("GET", "/edge/runs/" + run_id.upper())
            if '"status":"running"' not in body or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        result = json.loads(body)
        self.assertEqual((status, result["run_id"], result["ok"]), (200, run_id, False), body)
        self.assertEqual(d.ask("GET", "/edge/session")[2], '{"paused":false,"session":null}')
        self.assertEqual(d.ask("POST", "/edge/runs/%s/cancel" % AGENT)[2], '{"ok":true}')
        config = d.home.read_json("node.json")
        self.assertEqual([(a["id"], a["platform_id"], a["name"]) for a in config["agents"]], [(AGENT, AGENT, "Agent")])

        # The kill switch and the emergency shortcut, each saved.
        self.assertEqual(d.ask("POST", "/edge/killswitch", '{"paused":true}')[2], '{"paused":true}')
        self.assertTrue(d.home.read_json("node.json")["runtime_paused"])
        self.assertEqual(d.ask("GET", "/edge/session")[2], '{"paused":true,"session":null}')
        self.assertEqual(d.ask("POST", "/edge/killswitch", '[false]')[2], '{"paused":false}')
        self.assertFalse(d.home.read_json("node.json")["runtime_paused"])
        status, _, body = d.ask("PUT", "/edge/emergency-shortcut", '{"shortcut":"Ctrl+Shift+F12"}')
        self.assertEqual((status, body), (200, '{"configured":"Ctrl+Shift+F12","active_shortcuts":["Ctrl+Shift+F12"],'
                                               '"choices":["Ctrl+Alt+K","Ctrl+Shift+F12","Ctrl+Alt+F12"],'
                                               '"unavailable_reason":null}'))
        self.assertEqual(d.home.read_json("node.json")["emergency_shortcut"], "Ctrl+Shift+F12")
        d.stop()

        # The consent record keeps the audit chain whole.
        verified = d.home.run("audit", "verify")
        self.assertEqual(verified.returncode, 0, verified.stderr)


    def test_the_kill_switch_reaches_a_running_node(self):
        node = Node()
        d = Desktop(self, node)
        self.assertFalse(node.paused())
        self.assertEqual(d.ask("POST", "/edge/killswitch", '{"paused":true}')[2], '{"paused":true}')
        self.assertTrue(node.paused())
        self.assertEqual(d.ask("POST", "/edge/killswitch", '{"paused":false}')[2], '{"paused":false}')
        self.assertFalse(node.paused())
        # Paused again, then the node goes: resuming fails and the pause stays saved.
        self.assertEqual(d.ask("POST", "/edge/killswitch", '{"paused":true}')[0], 200)
        node.stop()
        status, _, body = d.ask("POST", "/edge/killswitch", '{"paused":false}')
        gone = "connect to Velmor runtime service failed: No such file or directory"
        self.assertEqual((status, body), (500, gone + "; could not confirm daemon Stop: " + gone))
        self.assertTrue(d.home.read_json("node.json")["runtime_paused"])
        self.assertEqual(d.ask("GET", "/edge/killswitch")[2], '{"paused":true}')
        d.stop()


if __name__ == "__main__":
    desktop_e2e.EXE = sys.argv[1]
    del sys.argv[1:2]
    unittest.main()
