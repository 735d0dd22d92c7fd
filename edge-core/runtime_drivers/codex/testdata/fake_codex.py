#!/usr/bin/python3
# A scripted stand-in for the Codex app-server, for what the real one will not do in a test: approvals,
# turn errors, paging cursors, exits with a last word on standard error, sign-in completions.
#
# It reads its script from "../fake-scenario.json" beside $CODEX_HOME and appends every line it receives, and
# one {"started": pid} line per start, to "../fake-received.jsonl". Script:
#   {"version": "codex-cli 0.147.0", "version_on_stderr": false,
#    "replies": {"method": [{"result": ..., "error": ..., "before": [msg], "after": [msg], "exit": {"stderr": "..",
#                "code": 3}}, ...]}}
# Each request takes the next reply of its method (the last one is reused). Messages of "before" and "after"
# are written as they are; one with an "id" and a "method" is a request, and the fake waits for its answer.
import json
import os
import sys
import time

codex_home = os.environ.get("CODEX_HOME", "")
base = os.path.dirname(os.path.normpath(codex_home))
scenario_path = os.path.join(base, "fake-scenario.json")
log_path = os.path.join(base, "fake-received.jsonl")

try:
    with open(scenario_path) as f:
        scenario = json.load(f)
except OSError:
    scenario = {}

if "--version" in sys.argv[1:]:
    text = scenario.get("version", "codex-cli 0.147.0")
    if scenario.get("version_on_stderr"):
        sys.stderr.write(text + "\n")
    elif text:
        sys.stdout.write(text + "\n")
    sys.exit(0)

defaults = {
    "initialize": {"result": {"codexHome": codex_home, "userAgent": "fake"}},
    "thread/start": {"result": {"thread": {"id": "thr-1"}}},
    "thread/resume": {"result": {"thread": {"id": "thr-1"}}},
    "turn/start": {"result": {"turn": {"id": "turn-1"}}},
}
used = {}


def log(entry):
    with open(log_path, "a") as f:
        f.write(json.dumps(entry, sort_keys=True) + "\n")


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def next_reply(method):
    replies = scenario.get("replies", {}).get(method)
    if not replies:
        return defaults.get(method, {"result": {}})
    i = used.get(method, 0)
    used[method] = i + 1
    return replies[min(i, len(replies) - 1)]


def read_message():
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    log({"line": line})
    return json.loads(line)


def send_all(messages):
    for m in messages:
        send(m)
        if "id" in m and "method" in m:
            while True:
                answer = read_message()
                if "method" in answer and "id" in answer:
                    handle(answer)
                elif answer.get("id") == m["id"]:
                    break


def handle(message):
    reply = next_reply(message["method"])
    send_all(reply.get("before", []))
    out = {"id": message["id"]}
    if "error" in reply:
        out["error"] = reply["error"]
    else:
        out["result"] = reply.get("result", {})
    send(out)
    send_all(reply.get("after", []))
    if "exit" in reply:
        sys.stderr.write(reply["exit"].get("stderr", "") + "\n")
        sys.stderr.flush()
        # Gives the reader of standard error its line before the output ends.
        time.sleep(0.3)
        os._exit(reply["exit"].get("code", 1))


log({"started": os.getpid(), "args": sys.argv[1:], "cwd": os.getcwd()})
while True:
    message = read_message()
    if "method" in message and "id" in message:
        handle(message)
