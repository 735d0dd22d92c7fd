#!/usr/bin/python3
"""Serves a web UI folder the way the desktop shell will: the shell's content security policy on every page
(with script-src 'self' and the hashes of the page's inline scripts), the boot tag before </head>, a stub boot
script and stub /edge and /api answers. Stands in for the local web server in the browser tests.

Prints the port it listens on (127.0.0.1, chosen by the system), then serves until stopped. The test steers it
through /__test/: POST state {"boot": bool, "display_session": "x11" | "wayland" | "none" (the boot object's,
"x11" when left out), "edge": {"METHOD /edge/path" or "METHOD /api/path": {"status", "type", "body", "delay_ms"}}},
GET log (every request with its answer), GET reports (policy reports received)."""
import argparse
import base64
import hashlib
import html.parser
import json
import mimetypes
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

POLICY = ("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
          "connect-src 'self' ipc: http://ipc.localhost")
BOOT_TAG = b'<script src="/__velmor_desktop_boot.js"></script>'
CAPABILITIES = {"approvals": False, "computerUse": True, "diagnostics": True, "firstRun": True, "localGrants": True,
                "localRun": True, "personalModelRunsV3": True, "personalRuntimes": True, "pickApplication": True,
                "unifiedMainWindow": True, "updateScheduler": True, "updates": True}
TYPES = {".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
         ".html": "text/html; charset=utf-8", ".svg": "image/svg+xml", ".json": "application/json"}


class InlineScripts(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.hashes, self._open = [], None

    def handle_starttag(self, tag, attrs):
        if tag == "script" and "src" not in dict(attrs):
            self._open = ""

    def handle_data(self, data):
        if self._open is not None:
            self._open += data

    def handle_endtag(self, tag):
        if tag == "script" and self._open is not None:
            digest = hashlib.sha256(self._open.encode("utf-8")).digest()
            self.hashes.append("'sha256-%s'" % base64.b64encode(digest).decode())
            self._open = None


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.boot = True
        self.display_session = "x11"
        self.edge = {}
        self.log = []
        self.reports = []


def make_handler(root, state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle(self):
            try:
                super().handle()
            except (BrokenPipeError, ConnectionResetError):
                # The page gave up on the connection (it left the section whose request it carried).
                pass

        def answer(self, status, body, content_type, headers=()):
            if isinstance(body, str):
                body = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
            with state.lock:
                state.log.append({"method": self.command, "path": self.path, "status": status,
                                  "content_type": self.headers.get("Content-Type"), "body": self.request_body})

        def body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def do_GET(self):
            self.request_body = None
            self.route()

        def do_POST(self):
            self.request_body = self.body().decode("utf-8", "replace")
            self.route()

        do_PUT = do_DELETE = do_PATCH = do_POST

        def route(self):
            path = self.path.split("?", 1)[0].split("#", 1)[0]
            if path.startswith("/__test/"):
                return self.test_control(path[len("/__test/"):])
            if path == "/__csp-report":
                with state.lock:
                    state.reports.append(self.request_body)
                return self.answer(204, b"", "text/plain")
            if path == "/__velmor_desktop_boot.js":
                return self.answer(200, self.boot_script(), "application/javascript; charset=utf-8")
            if path == "/edge" or path.startswith("/edge/") or path.startswith("/api/"):
                return self.edge_route(path)
            return self.static(path)

        def boot_script(self):
            with state.lock:
                if not state.boot:
                    return ""
                session = state.display_session
            host, port = self.server.server_address[:2]
            boot = {"capabilities": CAPABILITIES, "connectPath": "/edge-connect", "displaySession": session,
                    "edgeBase": "/edge",
                    "generatedFrameOpenPath": "/edge/generated-frames/open",
                    "generatedFrameOrigin": "http://frames.velmor.desktop.localhost:%d" % port,
                    "serverUrl": "https://app.velmor.example"}
            return "window.__VELMOR_DESKTOP__=%s;\n" % json.dumps(boot, separators=(",", ":"), sort_keys=True)

        def edge_route(self, path):
            with state.lock:
                canned = state.edge.get("%s %s" % (self.command, path))
            if canned is None and self.command == "GET" and path == "/edge/capabilities":
                canned = {"status": 200, "type": "application/json", "body": json.dumps(CAPABILITIES)}
            if canned is None:
                canned = {"status": 404, "type": "text/plain; charset=utf-8", "body": "Not Found"}
            if canned.get("delay_ms"):
                time.sleep(canned["delay_ms"] / 1000)
            self.answer(canned["status"], canned["body"], canned.get("type", "text/plain; charset=utf-8"))

        def static(self, path):
            rel = path.lstrip("/")
            full = os.path.realpath(os.path.join(root, rel))
            if rel == "" or not full.startswith(root + os.sep) or not os.path.isfile(full):
                # Like the shell's server: anything that is not a file gets the entry page.
                full = os.path.join(root, "index.html")
                if not os.path.isfile(full):
                    return self.answer(404, "no bundled UI", "text/plain; charset=utf-8")
            with open(full, "rb") as f:
                data = f.read()
            ext = os.path.splitext(full)[1]
            content_type = TYPES.get(ext) or mimetypes.guess_type(full)[0] or "application/octet-stream"
            headers = []
            if ext == ".html":
                data = data.replace(b"</head>", BOOT_TAG + b"</head>", 1)
                scripts = InlineScripts()
                scripts.feed(data.decode("utf-8", "replace"))
                policy = POLICY + "; script-src 'self'" + "".join(" " + h for h in scripts.hashes)
                headers.append(("Content-Security-Policy", policy + "; report-uri /__csp-report"))
            self.answer(200, data, content_type, headers)

        def test_control(self, what):
            if what == "state" and self.command == "POST":
                change = json.loads(self.request_body or "{}")
                with state.lock:
                    if "boot" in change:
                        state.boot = bool(change["boot"])
                    state.display_session = change.get("display_session", "x11")
                    if "edge" in change:
                        state.edge = change["edge"]
                    state.log.clear()
                    state.reports.clear()
                return self.answer(204, b"", "text/plain")
            with state.lock:
                data = {"log": state.log, "reports": state.reports}.get(what)
                text = json.dumps(data)
            if data is None:
                return self.answer(404, "unknown test control", "text/plain")
            self.answer(200, text, "application/json")

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    args = ap.parse_args()
    state = State()
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(os.path.realpath(args.root), state))
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
