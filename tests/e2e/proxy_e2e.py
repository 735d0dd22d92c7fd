#!/usr/bin/env python3
"""End-to-end tests of the platform proxy through the built executable, on the headless backend, with one
started desktop: sign-in keeps the session in both secret stores and out of the browser, the request that goes
upstream is the reduced one, a streamed answer arrives as it is sent, an oversized body never leaves, sign-out
empties both stores; websockets are relayed with the session and refused ones end abnormally. The platform is a
small server of the test; the shell is asked with curl, its sockets opened with the npm ws client.
Run as: proxy_e2e.py <velmor-desktop> [unittest arguments].
"""

import base64
import hashlib
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest
import uuid

import desktop_e2e
import server_e2e
from desktop_e2e import Home


FRAME_PAGE = b"<!DOCTYPE html><html><head><title>demo</title></head><body><p>demo app</p></body></html>"
# The id of the system agent "demo" under the build's default namespace.
DEMO_AGENT = str(uuid.uuid5(uuid.UUID("a251df06-ebfd-41b8-9f0a-e353733f1897"), "demo"))
BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "browser")
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_frame(rfile):
    """One frame of a client: (opcode, payload), the payload unmasked; None at the end of the stream."""
    head = rfile.read(2)
    if len(head) < 2:
        return None
    opcode, length = head[0] & 0x0F, head[1] & 0x7F
    if length == 126:
        length = int.from_bytes(rfile.read(2), "big")
    elif length == 127:
        length = int.from_bytes(rfile.read(8), "big")
    mask = rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
    data = rfile.read(length)
    return opcode, bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def write_frame(wfile, opcode, payload):
    """One unmasked, final frame of the server."""
    n = len(payload)
    size = bytes([n]) if n < 126 else bytes([126]) + n.to_bytes(2, "big") if n < 65536 else \
        bytes([127]) + n.to_bytes(8, "big")
    wfile.write(bytes([0x80 | opcode]) + size + payload)
    wfile.flush()


class Platform:
    """The platform's routes these tests need, every request recorded with its head."""

    def __init__(self, test):
        self.requests = []
        # A socket on a path ending in "/held" is answered once this is set; one ending in "/refused" gets 403.
        self.socket_gate = threading.Event()
        platform = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def answer(self, status, body=b"", headers=()):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def socket(self):
                """The platform's sockets: text and binary messages echoed, a ping answered, a close returned."""
                self.close_connection = True
                if self.path.endswith("/refused"):
                    return self.answer(403, b"no session")
                if self.path.endswith("/held") and not platform.socket_gate.wait(5):
                    return self.answer(503, b"the browser's socket never opened")
                key = self.headers.get("Sec-WebSocket-Key", "").encode()
                accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest()).decode()
                self.send_response(101)
                self.send_header("Upgrade", "websocket")
                self.send_header("Connection", "Upgrade")
                self.send_header("Sec-WebSocket-Accept", accept)
                self.end_headers()
                self.wfile.flush()
                while True:
                    frame = read_frame(self.rfile)
                    if frame is None:
                        return None
                    opcode, payload = frame
                    if opcode in (1, 2):
                        write_frame(self.wfile, opcode, payload)
                    elif opcode == 9:
                        write_frame(self.wfile, 10, payload)
                    elif opcode == 8:
                        write_frame(self.wfile, 8, payload[:2])
                        return None

            def route(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                platform.requests.append((self.command, self.path, list(self.headers.items()), body))
                if (self.headers.get("Upgrade") or "").lower() == "websocket":
                    return self.socket()
                if self.path == "/api/config/platform":
                    return self.answer(200, b"{}")
                if self.path.startswith("/apps/demo/"):
                    return self.answer(200, FRAME_PAGE, [("Content-Type", "text/html; charset=utf-8"),
                                                         ("Referrer-Policy", "unsafe-url")])
                if self.path == "/api/auth/me" or self.path.startswith("/api/agents/"):
                    return self.answer(200, b'{"email":"a@example.com"}', [("Content-Type", "application/json")])
                if self.path == "/api/auth/login":
                    sent = json.loads(body or b"{}")
                    if sent.get("password") != "right":
                        return self.answer(401, b'{"detail":"Invalid email or password"}',
                                           [("Content-Type", "application/json")])
                    return self.answer(200, b'{"ok":true}', [
                        ("Content-Type", "application/json"), ("Set-Cookie", 'session="s1"; Path=/; HttpOnly'),
                        ("Set-Cookie", "theme=dark; Path=/"), ("Set-Cookie", "old=x; MAX-AGE=0")])
                if self.path == "/api/auth/logout":
                    return self.answer(200, b"{}", [("Set-Cookie", "session=; Max-Age=0")])
                if self.path == "/api/echo":
                    head = [[n, v] for n, v in self.headers.items()]
                    return self.answer(200, json.dumps(head).encode(), [("Content-Type", "application/json")])
                if self.path == "/api/stream":
                    self.send_response(200)
                    self.send_header("Content-Type", "text/plain")
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    for i in range(3):
                        piece = ("chunk%d\n" % i).encode()
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                        self.wfile.flush()
                        time.sleep(0.2)
                    self.wfile.write(b"0\r\n\r\n")
                    return None
                return self.answer(404, b"not here")

            do_GET = do_POST = do_PUT = do_DELETE = route

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass  # a relayed socket that the desktop drops resets its connection; nothing to report

        self.server = Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)
        self.url = "http://127.0.0.1:%d" % self.server.server_port

    def seen(self, path):
        return [r for r in self.requests if r[1] == path]


def stored_session(home):
    """The session as each store holds it: the credential store's file stand-in and "secrets.json"."""
    out = []
    for name in ("credentials.json", "secrets.json"):
        try:
            with open(home.path(name)) as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        out.append("velmor/session" in text and "s1" in text)
    return out


def signed_in_desktop(test, what):
    """A started desktop on the test's platform with the session "s1" stored, for a test that needs the npm
    packages of the browser tests (skipped without them): the platform, the home, the process, the shell's origin
    and the boot token."""
    installed = subprocess.run([os.path.join(BROWSER, "install_puppeteer.sh"), what])
    if installed.returncode == 77:
        test.skipTest("Chromium or the npm packages of the browser tests are not available")
    platform = Platform(test)
    home = Home(test)
    server_e2e.configure(home, platform.url + "/")
    home.store_session("s1")
    proc = home.start()
    main = server_e2e.MAIN_URL.match(server_e2e.main_window(home)["url"])
    return platform, home, proc, "http://127.0.0.1:%s" % main.group(1), main.group(2)


class Proxy(unittest.TestCase):
    def test_sign_in_requests_stream_and_sign_out(self):
        platform = Platform(self)
        home = Home(self)
        server_e2e.configure(home, platform.url + "/")
        proc = home.start()
        main = server_e2e.MAIN_URL.match(server_e2e.main_window(home)["url"])
        port, token = main.group(1), main.group(2)
        base = "http://127.0.0.1:%s" % port
        cookie = "edge=" + token

        # A refusal of the platform passes as it is; the right password signs in.
        status, _, body = server_e2e.curl("-b", cookie, "-H", "Content-Type: application/json",
                                          "-d", '{"email":"a@example.com","password":"wrong"}', base + "/api/auth/login")
        self.assertEqual((status, body), (401, '{"detail":"Invalid email or password"}'))
        status, headers, _ = server_e2e.curl("-b", cookie, "-H", "Content-Type: application/json",
                                             "-d", '{"email":"a@example.com","password":"right"}',
                                             base + "/api/auth/login")
        self.assertEqual(status, 200)
        self.assertNotIn("set-cookie", headers)
        self.assertEqual(stored_session(home), [True, True])

        # Upstream gets the desktop's cookies and nothing else of the browser's head.
        status, _, body = server_e2e.curl("-b", cookie + "; session=stale", "-H", "Origin: http://127.0.0.1",
                                          "-H", "Referer: http://127.0.0.1/", "-H", "Accept-Encoding: gzip",
                                          "-A", "Browser/1.0", base + "/api/echo")
        self.assertEqual(status, 200)
        head = {n.lower(): v for n, v in json.loads(body)}
        self.assertEqual(sorted(head["cookie"].split("; ")), ["session=s1", "theme=dark"])
        for gone in ("origin", "referer", "accept-encoding", "user-agent"):
            self.assertNotIn(gone, head)

        # A streamed answer arrives piece by piece.
        curl = subprocess.Popen(["curl", "-s", "-N", "--http1.1", "--max-time", "10", "-b", cookie,
                                 base + "/api/stream"], stdout=subprocess.PIPE)
        arrivals = []
        with curl.stdout:
            for line in curl.stdout:
                arrivals.append((time.monotonic(), line))
        curl.wait()
        self.assertEqual([l for _, l in arrivals], [b"chunk0\n", b"chunk1\n", b"chunk2\n"])
        self.assertGreater(arrivals[1][0] - arrivals[0][0], 0.15)
        self.assertGreater(arrivals[2][0] - arrivals[1][0], 0.15)

        # A body over 64 MiB is refused before anything goes upstream.
        before = len(platform.requests)
        status, _, body = server_e2e.curl("-b", cookie, "-H", "Content-Length: 67108865", "-H", "Expect:",
                                          "--data-binary", "x", base + "/api/upload")
        self.assertEqual(status, 502)
        self.assertTrue(body.startswith("upstream error: "), body)
        self.assertEqual(len(platform.requests), before)

        # Sign-out empties both stores.
        status, headers, _ = server_e2e.curl("-b", cookie, "-X", "POST", base + "/api/auth/logout")
        self.assertEqual(status, 200)
        self.assertNotIn("set-cookie", headers)
        self.assertEqual(stored_session(home), [False, False])
        proc.send_signal(server_e2e.signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=desktop_e2e.START_LIMIT), 0, home.output())


class Websockets(unittest.TestCase):
    def test_sockets_through_the_executable(self):
        platform, home, proc, shell, token = signed_in_desktop(self, "websockets")
        echo = "/api/chat/ws/%s?x=1" % uuid.uuid4()  # an agent without applications here: relayed

        client = subprocess.Popen(["node", os.path.join(BROWSER, "ws_check.js"), shell, token, echo,
                                   "/api/chat/ws/held", "/api/chat/ws/refused"], stdout=subprocess.PIPE, text=True)
        watchdog = threading.Timer(20, client.kill)
        watchdog.start()
        self.addCleanup(watchdog.cancel)
        seen = {}
        with client.stdout:
            for line in client.stdout:
                step = json.loads(line)
                if step.get("opened") == "held":
                    # The browser has its 101 while the platform still holds its answer.
                    platform.socket_gate.set()
                seen = step.get("done", seen)
        self.assertEqual(client.wait(), 0, seen)
        self.assertNotIn("error", seen, seen.get("error"))

        # Echo both ways, the text as text and the bytes as binary.
        self.assertEqual((seen["text"], seen["binary"]), (["h\u00e9llo", False], [[0, 1, 255], True]))
        # What the platform sees: the handshake in a fixed order, the stored session, nothing of the browser's.
        names = [[n for n, _ in r[2]] for r in platform.seen(echo)]
        self.assertEqual(names, [["Host", "Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key",
                                  "Cookie"]])
        head = dict(platform.seen(echo)[0][2])
        self.assertEqual((head["Host"], head["Cookie"]), (platform.url[len("http://"):], "session=s1"))
        # The socket opened before the platform answered; what was sent meanwhile went on once it had.
        self.assertEqual((seen["heldOpened"], seen["early"]), (True, "early"))
        self.assertEqual(len(platform.seen("/api/chat/ws/held")), 1)
        # The platform's refusal: the open socket ends without a close frame, and one warning says why.
        self.assertEqual((seen["refusedOpened"], seen["refusedCode"]), (True, 1006))
        deadline = time.monotonic() + 5
        while "ws proxy: " not in home.log() and time.monotonic() < deadline:
            time.sleep(0.05)
        warnings = [l for l in home.log().splitlines() if "ws proxy: " in l]
        self.assertEqual(len(warnings), 1, home.log())
        self.assertIn("403", warnings[0])

        # An upgrade without a key is refused here and goes nowhere.
        status, _, body = server_e2e.curl("-b", "edge=" + token, "-H", "Connection: Upgrade", "-H",
                                          "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13",
                                          shell + "/api/chat/ws/nokey")
        self.assertEqual((status, body), (400, "bad websocket upgrade"))
        self.assertEqual(platform.seen("/api/chat/ws/nokey"), [])

        # The 101 as it goes out: the upgrade's three headers and nothing else.
        port = shell.rsplit(":", 1)[1]
        with socket.create_connection(("127.0.0.1", int(port)), timeout=10) as raw:
            raw.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nCookie: edge=%s\r\nConnection: Upgrade\r\n"
                         "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" % (echo, port, token)).encode())
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = raw.recv(4096)
                if not chunk:
                    break
                answer += chunk
        lines = answer.split(b"\r\n\r\n")[0].decode().split("\r\n")
        self.assertEqual(lines, ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: upgrade",
                                 "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="])
        proc.send_signal(server_e2e.signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=desktop_e2e.START_LIMIT), 0, home.output())


class Frames(unittest.TestCase):
    def test_a_generated_frame_in_chromium(self):
        installed = subprocess.run([os.path.join(BROWSER, "install_puppeteer.sh"), "generated frames"])
        if installed.returncode == 77:
            self.skipTest("Chromium or puppeteer-core is not available")
        platform = Platform(self)
        home = Home(self)
        server_e2e.configure(home, platform.url + "/")
        proc = home.start()
        main = server_e2e.MAIN_URL.match(server_e2e.main_window(home)["url"])
        shell = "http://127.0.0.1:%s" % main.group(1)
        done = subprocess.run(["node", os.path.join(BROWSER, "frames_check.js"), shell, main.group(2), DEMO_AGENT],
                              capture_output=True, text=True, timeout=60)
        seen = json.loads(done.stdout.strip().splitlines()[-1])
        self.assertNotIn("error", seen, seen.get("error"))
        host = "system-agent.%s.none.localhost:%s" % (DEMO_AGENT.replace("-", ""), main.group(1))
        # The open route's redirect, then the frame page tagged by the desktop.
        self.assertIn(host + "/apps/demo/?__velmor_frame_token=", seen["frameUrl"])
        token = seen["frameUrl"].split("__velmor_frame_token=")[1]
        page = [r for r in seen["frameResponses"] if r["url"] == seen["frameUrl"]]
        self.assertEqual([(r["status"], r["referrerPolicy"]) for r in page], [(200, "same-origin")])
        self.assertEqual(seen["boot"], {"generatedFrame": True, "edgeBase": "/edge", "shellOrigin": shell,
                                        "frozen": True, "backends": []})
        # Fetch and XHR carry the token; the allow-list refuses the sign-out to a frame.
        self.assertEqual((seen["me"], seen["xhr"]), (200, 200))
        self.assertEqual((seen["logout"], seen["logoutText"]),
                         (403, "route is not available to generated Desktop frames"))
        self.assertEqual(platform.seen("/api/auth/logout"), [])
        # The shell page's Home asks who is signed in, the frame once more.
        self.assertEqual(len(platform.seen("/api/auth/me")), 2)
        self.assertEqual(len(platform.seen("/api/agents/" + DEMO_AGENT)), 1)
        # Sockets, event streams and links to the frame host get the parameter; another host's socket does not.
        for url in (seen["wsUrl"], seen["esUrl"]):
            self.assertIn("__velmor_frame_token=" + token, url)
        self.assertTrue(seen["wsUrl"].startswith("ws://" + host + "/api/chat/ws/"), seen["wsUrl"])
        self.assertNotIn("__velmor_frame_token", seen["outsideUrl"])
        self.assertIn("__velmor_frame_token=" + token, seen["linkHref"])
        # A generated file's link is posted to the shell, from the frame's origin, and not followed in the frame.
        self.assertTrue(seen["filePrevented"])
        self.assertEqual([(m["origin"], m["data"]["type"]) for m in seen["shellMessages"]],
                         [("http://" + host, "velmor:open-generated-file")])
        self.assertIn("/api/generated-files/0F8FAD5B-D9CB-469F-A165-70867728950E/download",
                      seen["shellMessages"][0]["data"]["url"])
        # A frame document without the token in its own address gets the error and nothing else.
        self.assertEqual(len(seen["noToken"]["errors"]), 1, seen["noToken"])
        self.assertIn("Velmor generated frame authorization is missing", seen["noToken"]["errors"][0])
        self.assertEqual((seen["noToken"]["boot"], seen["noToken"]["nativeFetch"]), (False, True))
        proc.send_signal(server_e2e.signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=desktop_e2e.START_LIMIT), 0, home.output())


class OtherOrigins(unittest.TestCase):
    def test_a_page_on_another_port_in_chromium(self):
        """A page on another port of 127.0.0.1 is the same site as the shell, so its requests carry the boot
        cookie; a socket or a request that changes something from it is refused, the shell's own go through."""
        platform, home, proc, shell, token = signed_in_desktop(self, "other origins")
        agent = str(uuid.uuid4())  # no applications granted here: its socket is relayed to the platform
        with open(home.path("node.json")) as f:
            settings = f.read()
        done = subprocess.run(["node", os.path.join(BROWSER, "origin_check.js"), shell, token, agent],
                              capture_output=True, text=True, timeout=90)
        seen = json.loads(done.stdout.strip().splitlines()[-1])
        self.assertNotIn("error", seen, seen.get("error"))
        posts = [r for r in platform.requests if r[0] == "POST" and r[1] == "/api/agents/%s/conversations" % agent]
        sockets = [r for r in platform.requests if r[1] == "/api/chat/ws/" + agent]
        # The shell's own page: its socket is relayed and echoes, its POST reaches the platform with the session.
        self.assertEqual(seen["shell"]["socket"].get("echo"), "hello from the shell", seen)
        self.assertEqual([r[3] for r in posts], [b"posted by the shell"])
        self.assertIn("session=s1", dict((n.lower(), v) for n, v in posts[0][2])["cookie"])
        # The other page: its socket never opens, its POST and its form go nowhere.
        self.assertFalse(seen["other"]["socket"]["opened"], seen)
        self.assertEqual(len(sockets), 1, sockets)
        with open(home.path("node.json")) as f:
            self.assertEqual(f.read(), settings)
        proc.send_signal(server_e2e.signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=desktop_e2e.START_LIMIT), 0, home.output())


if __name__ == "__main__":
    desktop_e2e.EXE = sys.argv[1]
    del sys.argv[1:2]
    unittest.main()
