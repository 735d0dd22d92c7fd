#!/usr/bin/python3
"""An https server on 127.0.0.1 for update tests, with a throwaway certificate authority.

    https_peer.py DIR

Makes DIR/ca.pem (the authority; point SSL_CERT_FILE at it) and a certificate for 127.0.0.1, listens on a free
port and prints "<port>\\n". Every request reads DIR/routes.json afresh: {"<path>": {...}} where a route holds
"status" (200), "body" (text) or "file" (a path whose bytes are sent), "length" (true: a Content-Length header;
false: the body ends with the connection), "chunk" (bytes per write, 65536) and "delay" (seconds before each
write). A path without a route answers 404; a POST is answered as a GET of its path, its body read and dropped.
Each request is appended to DIR/requests.jsonl as {"method","path","headers"}. Ends when its standard input
closes.
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

folder = sys.argv[1]


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_certificates():
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, pem = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
            "-subj", "/CN=update test authority", "-keyout", ca_key, "-out", ca_pem)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", key, "-out", csr)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
            "-extfile", ext, "-out", pem)
    return pem, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.answer("GET")

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.answer("POST")

    def answer(self, method):
        with open(os.path.join(folder, "requests.jsonl"), "a") as f:
            f.write(json.dumps({"method": method, "path": self.path, "headers": dict(self.headers.items())}) + "\n")
        try:
            with open(os.path.join(folder, "routes.json")) as f:
                routes = json.load(f)
        except FileNotFoundError:
            routes = {}
        route = routes.get(self.path.split("?")[0])
        if route is None:
            route = {"status": 404, "body": "not found"}
        if "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        with_length = route.get("length", True)
        self.send_response(route.get("status", 200))
        if with_length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        chunk = route.get("chunk", 65536)
        delay = route.get("delay", 0)
        try:
            for at in range(0, len(body), chunk):
                if delay:
                    time.sleep(delay)
                self.wfile.write(body[at:at + chunk])
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    pem, key = make_certificates()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()


main()
