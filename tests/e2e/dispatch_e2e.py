#!/usr/bin/env python3
"""End-to-end tests of the platform's task queue on this PC through the built executable, on the headless
backend, with one started desktop and a stored session: a queued task of another kind is refused, a computer-use
task for an agent without granted applications comes back with the run path's text, and with the platform gone
the loop backs off and logs while the desktop keeps running and still ends with 0 on SIGTERM. The platform is a
small server of the test holding the queue.
Run as: dispatch_e2e.py <velmor-desktop> [unittest arguments].
"""

import http.server
import json
import re
import sys
import threading
import time
import unittest
import uuid

import desktop_e2e
import server_e2e
from desktop_e2e import Home

SESSION = "dispatch-session-7f3a"
# Far above what a cycle takes on a loaded machine, far below the poll's own 25 s.
WAIT = 20.0
NO_APPLICATION = ("I can control apps on this PC, but this agent has no app allowed yet. Open the agent's Tools → "
                  "Computer use, add the app it needs (e.g. Telegram), then ask again.")


class QueuePlatform:
    """Registration, a long poll over a queue of tasks, the agent's runtime configuration and the result posts.
    Every connection serves one request, so a stopped platform refuses the next one."""

    def __init__(self, test, tasks):
        self.tasks = list(tasks)
        self.requests = []
        self.results = {}
        self.changed = threading.Condition()
        platform = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self, status, body):
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def route(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with platform.changed:
                    platform.requests.append((self.command, self.path, self.headers.get("Cookie"), body))
                if self.path == "/api/config/platform":
                    return self.answer(200, b"{}")
                # The client finds the API below "/api" by the probe above.
                if not self.path.startswith("/api/"):
                    return self.answer(404, b'{"detail":"not here"}')
                self.path = self.path[len("/api"):]
                if self.path == "/edge/nodes/me" and self.command == "PUT":
                    return self.answer(200, b"{}")
                if re.fullmatch(r"/edge/nodes/[^/]+/tasks/poll", self.path) and self.command == "POST":
                    return self.answer(200, json.dumps({"task": platform.next_task()}).encode())
                m = re.fullmatch(r"/edge/tasks/([^/]+)/result", self.path)
                if m and self.command == "POST":
                    with platform.changed:
                        platform.results[m.group(1)] = body.decode()
                        platform.changed.notify_all()
                    return self.answer(200, b"{}")
                if re.fullmatch(r"/edge/agents/[^/]+/runtime-config", self.path):
                    return self.answer(200, b'{"name":"Helper","system_prompt":"Be brief.","model":"m"}')
                return self.answer(404, b'{"detail":"not here"}')

            do_GET = do_POST = do_PUT = route

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.stopped = False
        test.addCleanup(self.stop)
        self.url = "http://127.0.0.1:%d" % self.server.server_port

    def next_task(self):
        # A short long poll: the queue's head, or none after a moment so the loop does not spin.
        with self.changed:
            if not self.tasks:
                self.changed.wait(0.3)
            return self.tasks.pop(0) if self.tasks else None

    def wait_results(self, ids):
        deadline = time.monotonic() + WAIT
        with self.changed:
            while not all(i in self.results for i in ids):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("results posted: %s; requests: %s" % (self.results, self.requests))
                self.changed.wait(left)
            return {i: self.results[i] for i in ids}

    def stop(self):
        if not self.stopped:
            self.stopped = True
            self.server.shutdown()
            self.server.server_close()


def wait_log(home, pattern, since=0, limit=WAIT):
    """The first match of `pattern` in the desktop log after its first `since` characters."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        found = re.search(pattern, home.log()[since:])
        if found:
            return found
        time.sleep(0.05)
    raise AssertionError("no %r in the log:\n%s" % (pattern, home.log()))


def result_body(error):
    return json.dumps({"error": error, "files_created": [], "ok": False, "result_text": ""},
                      separators=(",", ":"), ensure_ascii=False)


class Dispatch(unittest.TestCase):
    def test_queued_tasks_are_answered_and_a_lost_platform_backs_off(self):
        agent = str(uuid.uuid4())
        cases = [  # (task as the poll gives it, posted body)
            ({"id": str(uuid.uuid4()), "prompt": "say hi", "agent_id": agent, "kind": "agent"},
             result_body("This device only runs computer-use tasks right now.")),
            ({"id": str(uuid.uuid4()), "prompt": "open the notes", "agent_id": agent, "kind": "computer"},
             result_body(NO_APPLICATION)),
        ]
        platform = QueuePlatform(self, [task for task, _ in cases])
        home = Home(self)
        server_e2e.configure(home, platform.url + "/")
        home.store_session(SESSION)
        proc = home.start()

        posted = platform.wait_results([task["id"] for task, _ in cases])
        for task, body in cases:
            with self.subTest(kind=task["kind"]):
                self.assertEqual(posted[task["id"]], body)
        # The refused task never reached the run path: one runtime configuration, for the computer-use task.
        configs = [r for r in platform.requests if r[1].endswith("/runtime-config")]
        self.assertEqual([r[1] for r in configs], ["/api/edge/agents/%s/runtime-config" % agent])
        # Every queue request carries the stored session.
        for method, path, cookie, _ in platform.requests:
            if path.startswith("/api/edge/"):
                self.assertEqual(cookie, "session=" + SESSION, (method, path))
        wait_log(home, r"dispatch: registered node \[redacted\] at " + re.escape(platform.url))

        # The platform goes away: the loop backs off 1 s, then 2 s, and the desktop stays up.
        before = len(home.log())
        platform.stop()
        wait_log(home, r"dispatch: register_node failed: velmor platform error: ", before)
        wait_log(home, r"dispatch poll error: velmor platform error: [^\n]*; backing off 1s\n[\s\S]*"
                       r"dispatch poll error: [^\n]*; backing off 2s", before)
        self.assertIsNone(proc.poll())
        self.assertTrue(home.control_request({"op": "state"})["ok"])

        log = home.log()
        node_key = home.read_json("node.json")["settings"]["node_key"]
        for secret in (node_key, SESSION):
            self.assertNotIn(secret, log)
        proc.send_signal(server_e2e.signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=desktop_e2e.START_LIMIT), 0, home.output())


if __name__ == "__main__":
    desktop_e2e.EXE = sys.argv[1]
    del sys.argv[1:2]
    unittest.main()
