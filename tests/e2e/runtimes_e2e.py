#!/usr/bin/env python3
"""End-to-end tests of the personal runtimes routes through the built executable, on the headless backend.

One desktop serves every check: its platform is a small server of the test that knows the session "tok", and
its PATH is a folder of the test holding the scripted ACP agent (tests/support/acp-sdk/agent.mjs) as `kimi`
and `grok`, with `git` added only part-way. The routes are asked with curl, as the shell's page asks them.
Run as: runtimes_e2e.py <velmor-desktop> [unittest arguments].
"""

import http.server
import json
import os
import shutil
import sys
import threading
import unittest

import desktop_e2e
from desktop_e2e import Home
from server_e2e import MAIN_URL, curl, main_window

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT = os.path.join(SOURCE, "tests/support/acp-sdk/agent.mjs")
SDK = os.path.join(SOURCE, "tests/support/acp-sdk/node_modules/@agentclientprotocol/sdk/package.json")
USER = "0c000000-0000-4000-8000-000000000001"
KIMI_DENIED = ('{"code":"user_authorization_denied","message":"enable unverified integrations in My AI '
               'subscriptions first","retryable":false,"recovery":"select_another_backend"}')


class Platform:
    """The prefix probe, and "/auth/me" for the session "tok"; every "/auth/me" is counted."""

    def __init__(self, test):
        platform = self
        self.me_calls = 0
        self.lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                status, body = 404, b"{}"
                if self.path == "/api/config/platform":
                    status = 200
                elif self.path == "/api/auth/me":
                    with platform.lock:
                        platform.me_calls += 1
                    if self.headers.get("cookie") == "session=tok":
                        status, body = 200, json.dumps({"id": USER, "email": "a@example.com", "name": "Ana"}).encode()
                    else:
                        status = 401
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                self.do_GET()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)
        self.url = "http://127.0.0.1:%d" % self.server.server_port

    def calls(self):
        with self.lock:
            return self.me_calls


class PersonalRuntimes(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(SDK):
            self.skipTest("the ACP SDK is not installed: tests/steps/15-sdk-shapes.sh could not reach npm")
        self.platform = Platform(self)
        self.home = Home(self)
        self.bin = os.path.join(self.home.root, "bin")
        os.makedirs(self.bin)
        self.agent_log = os.path.join(self.home.root, "agent.log")
        node = shutil.which("node") or "/usr/bin/node"
        for tool, scenario in (("kimi", {"version": "0.12.1", "loginUrl": "https://auth.kimi.example/device",
                                         "loginCode": "KIMI-2345"}),
                               ("grok", {"version": "1.0.0", "versionOnStderr": True})):
            scenario["log"] = self.agent_log
            with open(os.path.join(self.home.root, tool + ".json"), "w") as f:
                json.dump(scenario, f)
            self.script(tool, 'exec %s %s %s "$@"\n' % (node, AGENT, os.path.join(self.home.root, tool + ".json")))
        # Nothing else on PATH: git comes only when the test puts it there.
        self.home.env["PATH"] = self.bin
        self.home.write("node.json", json.dumps({"settings": {"velmor_base_url": self.platform.url}}))
        self.home.store_session("tok")

    def script(self, name, body):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o700)

    def ask(self, method, path, body=None, content_type="application/json", cookie=True):
        args = ["-X", method, "-H", "Host: 127.0.0.1:%s" % self.port]
        if cookie:
            args += ["-b", "edge=" + self.token]
        if body is not None:
            args += ["--data-binary", body]
            if content_type:
                args += ["-H", "Content-Type: " + content_type]
        status, headers, text = curl(*args, "http://127.0.0.1:%s/edge/personal-runtimes%s" % (self.port, path))
        return status, text

    def test_the_routes_through_the_executable(self):
        self.home.start()
        m = MAIN_URL.match(main_window(self.home)["url"])
        self.assertTrue(m)
        self.port, self.token = m.group(1), m.group(2)
        node_key = self.home.read_json("node.json")["settings"]["node_key"]

        # Two status requests of one session: one question to the platform.
        before = self.platform.calls()
        status, text = self.ask("GET", "")
        self.assertEqual(status, 200, text)
        self.assertEqual(self.ask("GET", "")[0], 200)
        self.assertEqual(self.platform.calls() - before, 1)

        cards = json.loads(text)["cards"]
        self.assertEqual([c["provider"] for c in cards], ["codex", "grok", "kimi", "minimax"])
        self.assertEqual(json.loads(text)["device_id"], node_key)
        by = {c["provider"]: c for c in cards}
        self.assertFalse(by["codex"]["probe"]["installed"])
        self.assertEqual(by["codex"]["connection"]["status"], "not_installed")
        self.assertEqual(by["grok"]["probe"]["version"], {"major": 1, "minor": 0, "patch": 0})
        self.assertEqual(by["grok"]["connection"]["status"], "disconnected")
        self.assertEqual(by["kimi"]["probe"]["missing_prerequisites"][0]["name"], "Git")
        self.assertTrue(by["kimi"]["probe"]["missing_prerequisites"][0]["docs_url"].startswith("https://"))
        self.assertEqual([c["enabled"] for c in cards], [True, True, False, False])
        with open(self.home.path("personal-runtimes.json")) as f:
            self.assertEqual(len(json.load(f)["connections"]), 4)

        # The guards, in their order.
        cases = [
            ("no cookie, unknown provider", "POST", "/nobody/test", None, None, False, 403, "boot cookie required"),
            ("capital letter", "POST", "/Codex/test", None, None, True, 404, "unknown provider"),
            ("store alias", "POST", "/open_ai_codex/test", None, None, True, 404, "unknown provider"),
            ("kimi test, switch off", "POST", "/kimi/test", None, None, True, 403, KIMI_DENIED),
            ("GET on the flag", "GET", "/flag", None, None, True, 405, None),
            ("malformed body without cookie", "POST", "/codex/connect", "{", "application/json", False, 400, None),
            ("install as text", "POST", "/codex/install", "yes", "text/plain", True, 415,
             "Expected request with `Content-Type: application/json`"),
        ]
        for name, method, path, body, ctype, cookie, want, want_text in cases:
            with self.subTest(name):
                status, text = self.ask(method, path, body, ctype, cookie)
                self.assertEqual(status, want, text)
                if want_text is not None:
                    self.assertEqual(text, want_text)
        # Without a Content-Type the install is unconfirmed: the Codex driver only names its npm command line.
        status, text = self.ask("POST", "/codex/install")
        self.assertEqual(status, 200, text)
        outcome = json.loads(text)
        self.assertEqual(outcome["outcome"], "confirmation_required")
        self.assertIn("npm", outcome["command"])

        # Switched on: kimi without git cannot connect; with git its browser sign-in starts.
        self.assertEqual(self.ask("POST", "/flag", '{"enabled":true}'), (200, '{"enabled":true}'))
        self.assertTrue(self.home.read_json("node.json")["settings"]["personal_ai_runtimes"])
        status, text = self.ask("POST", "/kimi/connect", '{"flow":"browser"}')
        self.assertEqual(status, 502, text)
        self.assertEqual(json.loads(text)["message"], "Git is required before connecting")
        self.script("git", "exit 0\n")
        status, text = self.ask("POST", "/kimi/connect", '{"flow":"browser"}')
        self.assertEqual(status, 200, text)
        self.assertEqual(json.loads(text), {"verification_uri": "https://auth.kimi.example/device",
                                            "user_code": "KIMI-2345", "pending": True})
        kimi = [c for c in json.loads(self.ask("GET", "")[1])["cards"] if c["provider"] == "kimi"][0]
        self.assertEqual(kimi["connection"]["status"], "connecting")

        # Disconnect runs the agent's logout and forgets the record.
        status, text = self.ask("POST", "/kimi/disconnect")
        self.assertEqual(status, 204, text)
        with open(self.agent_log) as f:
            methods = [json.loads(line)["method"] for line in f if line.strip()]
        self.assertIn("logout", methods)
        with open(self.home.path("personal-runtimes.json")) as f:
            stored = json.load(f)["connections"].values()
        self.assertNotIn("kimi", [c["provider"] for c in stored])

        # Signed out: the status and provider routes want a sign-in, the backends list has the managed entry.
        self.home.write("credentials.json", "{}")
        self.assertEqual(self.ask("GET", ""), (401, "sign in to Velmor first"))
        self.assertEqual(self.ask("POST", "/nobody/test"), (401, "sign in to Velmor first"))
        status, text = self.ask("GET", "/backends")
        self.assertEqual(status, 200)
        self.assertEqual([b["id"] for b in json.loads(text)["backends"]], ["velmor_managed"])


if __name__ == "__main__":
    desktop_e2e.EXE = sys.argv[1]
    del sys.argv[1:2]
    unittest.main()
