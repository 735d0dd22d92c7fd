# A small JSON-RPC peer over standard streams, for the connection's tests. Every line it receives is kept; the
# methods below tell it what to answer.
import json
import sys

received = []


def send(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def raw(text):
    sys.stdout.write(text)
    sys.stdout.flush()


for line in sys.stdin:
    received.append(line)
    msg = json.loads(line)
    method = msg.get("method")
    params = msg.get("params")
    rid = msg.get("id")
    if method is None:
        continue  # a reply or a notification of the client
    if method == "echo":
        send({"jsonrpc": "2.0", "id": rid, "result": params})
    elif method == "received":
        send({"jsonrpc": "2.0", "id": rid, "result": received})
    elif method == "fail":
        send({"jsonrpc": "2.0", "id": rid, "error": params})
    elif method == "raw":
        # Lines written as given; "{id}" stands for the request's own id.
        for text in params["lines"]:
            raw(text.replace("{id}", str(rid)))
    elif method == "ask":
        # A notification and a request of the peer; the client's reply to it becomes the result.
        send({"jsonrpc": "2.0", "method": "progress", "params": {"step": 1}})
        send({"jsonrpc": "2.0", "id": params["id"], "method": "approve", "params": {"what": "x"}})
        answer = sys.stdin.readline()
        if not answer:
            sys.exit(0)
        reply = json.loads(answer)
        received.append(reply)
        send({"jsonrpc": "2.0", "id": rid, "result": reply})
    elif method == "crash":
        if params.get("stderr"):
            sys.stderr.write(params["stderr"])
            sys.stderr.flush()
        sys.exit(3)
    elif method == "silent":
        pass
