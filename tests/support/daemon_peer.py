#!/usr/bin/python3
"""A daemon socket server that answers each connection in a way of its own, for tests of the daemon's client.

Run as: daemon_peer.py <socket path> <node key> <case> [<case> ...]. It listens, prints "ready", then takes one
connection per case, in order, reads its framed request and answers as the case (a JSON object) says:

  body       the reply's body (default {"ok": true, "result": null})
  key        "other": sign with another key
  nonce      "other": answer another request's nonce
  version    the reply's version (default 1)
  pad_to     make the reply text exactly this many bytes, with a string `result` of "x"
  trailing   text sent after the reply's JSON, inside the frame
  length     announce this length and send nothing more
  close      "before_length": close without a byte; "after_length": send the true length, then close
  silent     never answer; wait until the client closes
  delay      seconds to wait before answering
  expect     the request's type; another type is answered {"ok": false, "error": "unexpected request <type>"}
"""

import hashlib
import hmac
import json
import os
import socket
import struct
import sys
import time
import uuid


def compact(value, sort_keys=False):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=sort_keys)


def reply_text(key, nonce, body, version):
    canonical = '{"version":%d,"request_nonce":%s,"body":%s}' % (version, json.dumps(nonce), compact(body, True))
    mac = hmac.new(key.encode(), canonical.encode(), hashlib.sha256).hexdigest()
    return compact({"version": version, "request_nonce": nonce, "body": body, "mac": mac})


def read_exactly(conn, n):
    got = b""
    while len(got) < n:
        chunk = conn.recv(n - len(got))
        if not chunk:
            return None
        got += chunk
    return got


def answer(conn, key, case):
    head = read_exactly(conn, 4)
    if head is None:
        return
    request = json.loads(read_exactly(conn, struct.unpack("<I", head)[0]))
    if case.get("silent"):
        while conn.recv(4096):
            pass
        return
    if case.get("close") == "before_length":
        return
    if "length" in case:
        conn.sendall(struct.pack("<I", case["length"]))
        return
    if "delay" in case:
        time.sleep(case["delay"])
    version = case.get("version", 1)
    nonce = str(uuid.uuid4()) if case.get("nonce") == "other" else request["nonce"]
    sign_key = key + "-other" if case.get("key") == "other" else key
    body = case.get("body", {"ok": True, "result": None})
    if "expect" in case and request["body"]["type"] != case["expect"]:
        body = {"ok": False, "error": "unexpected request " + request["body"]["type"]}
    if "pad_to" in case:
        body = {"ok": True, "result": ""}
        filler = case["pad_to"] - len(reply_text(sign_key, nonce, body, version).encode())
        body = {"ok": True, "result": "x" * filler}
    data = (reply_text(sign_key, nonce, body, version) + case.get("trailing", "")).encode()
    if case.get("close") == "after_length":
        conn.sendall(struct.pack("<I", len(data)))
        return
    conn.sendall(struct.pack("<I", len(data)) + data)


def main():
    path, key = sys.argv[1], sys.argv[2]
    cases = [json.loads(c) for c in sys.argv[3:]]
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, 0o600)
    server.listen(8)
    print("ready", flush=True)
    for case in cases:
        conn, _ = server.accept()
        try:
            answer(conn, key, case)
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            conn.close()
    server.close()
    os.unlink(path)


if __name__ == "__main__":
    main()
