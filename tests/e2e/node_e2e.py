#!/usr/bin/env python3
"""End-to-end tests of the node modes of the built velmor-desktop executable.

The daemon and bridge peers here are written with python's own socket, json, hmac and hashlib, independent of
the program's code. Run as: node_e2e.py <path of velmor-desktop> [unittest arguments].
"""

import hashlib
import hmac
import json
import os
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

EXE = None


def base_env(root):
    """An environment that keeps every folder of the program inside `root`."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.path.join(root, "home"),
        "XDG_CONFIG_HOME": os.path.join(root, "xdg-config"),
        "XDG_DATA_HOME": os.path.join(root, "xdg-data"),
        "XDG_RUNTIME_DIR": os.path.join(root, "run"),
        "NO_COLOR": "1",
        "VELMOR_LOG": "info",
    }
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    return env


class NodeFolder:
    """A --config root with its own environment."""

    def __init__(self, test):
        self.root = tempfile.mkdtemp(prefix="velmor-e2e-")
        test.addCleanup(shutil.rmtree, self.root, True)
        self.node = os.path.join(self.root, "node")
        self.config_dir = os.path.join(self.node, "config")
        self.data_dir = os.path.join(self.node, "data")
        self.env = base_env(self.root)

    def run(self, *args, input=None, env=None, timeout=60):
        return subprocess.run([EXE, "--config", self.node, *args], input=input, capture_output=True,
                              env=env or self.env, timeout=timeout)

    def write_config(self, config):
        os.makedirs(self.config_dir, mode=0o700, exist_ok=True)
        write_private(os.path.join(self.config_dir, "node.json"), json.dumps(config))


def write_private(path, text):
    """Writes `text` to an owner-only file, as the node keeps "node.json" (one that others may read is made
    owner-only again, with a warning)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.fchmod(fd, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class CommandLine(unittest.TestCase):
    def test_bare_command_shows_help_on_stderr(self):
        node = NodeFolder(self)
        r = node.run("audit")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"Verify the hash-chained audit log", r.stderr)
        self.assertIn(b"verify", r.stderr)

    def test_version_after_a_command_is_an_error(self):
        node = NodeFolder(self)
        r = node.run("run", "--version")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"--version", r.stderr)

    def test_help_goes_to_stdout(self):
        node = NodeFolder(self)
        r = node.run("run", "--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"Start all enabled services and run until interrupted", r.stdout)

    def test_the_top_level_without_a_display(self):
        # Help and version are the program's own answers; every other start that is no node command (nor the
        # self-test, server_e2e.SmokeUi) is the desktop, which without a display (and without
        # VELMOR_SHELL=headless) cannot be built and says where the commands are listed. Nothing of the node
        # folder is made on the way.
        no_display = (b"error while building Velmor Desktop: no display to open: DISPLAY is not set "
                      b"(VELMOR_SHELL=headless runs without one); velmor-desktop --help lists the commands\n")
        usage = b"\n  services list   List services from the node config\n"
        version = b"velmor-desktop 0.3.0\n"
        cases = [([], 101, None, no_display),
                 (["velmor://agent/42"], 101, None, no_display),
                 (["--verbose"], 101, None, no_display),
                 (["--help"], 0, usage, b""),
                 (["-h"], 0, usage, b""),
                 (["help"], 0, usage, b""),
                 (["help", "run"], 0, b"usage: velmor-desktop run", b""),
                 (["--version"], 0, version, b""),
                 (["-V"], 0, version, b"")]
        for args, status, out, err in cases:
            root = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, root, True)
            env = base_env(root)
            r = subprocess.run([EXE, *args], capture_output=True, env=env, timeout=30)
            self.assertEqual(r.returncode, status, (args, r.stderr))
            self.assertEqual(r.stderr, err, args)
            if out is None:
                self.assertEqual(r.stdout, b"", args)
            elif out == version:
                self.assertEqual(r.stdout, version, args)
            else:
                self.assertIn(out, r.stdout, args)
            if status == 0:
                self.assertFalse(os.path.exists(os.path.join(env["XDG_CONFIG_HOME"], "velmor-edge")), args)

    def test_read_only_commands_leave_the_tree_untouched(self):
        # `audit verify` and `services list` used to make ROOT/config and ROOT/data of a ROOT that was not there
        # (and report an empty node); they read, and a folder that is not there is said to be missing.
        node = NodeFolder(self)
        for args in (["audit", "verify"], ["services", "list"]):
            r = node.run(*args)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b"no node folder at %s\n" % node.node.encode()))
            self.assertFalse(os.path.exists(node.node), args)

        os.makedirs(node.node, mode=0o700)
        r = node.run("services", "list")
        self.assertEqual((r.returncode, r.stdout), (0, b"no services configured (no %s)\n"
                                                    % os.path.join(node.config_dir, "node.json").encode()), r.stderr)
        r = node.run("audit", "verify")
        self.assertEqual((r.returncode, r.stdout), (0, b"audit OK: 0 records, chain verified\n"), r.stderr)
        self.assertEqual(os.listdir(node.node), [])

        # A hand-written file keeps its bytes (no default keys added, no new layout) and its time; a service that
        # cannot start says why.
        inbox = os.path.join(node.root, "inbox")
        os.makedirs(inbox)
        good = service_spec("6b0e1d62-4a55-4a0e-9d3b-0c5a1f0e2a11", "Inbox", {"type": "folder_watch", "path": inbox})
        good["grants"] = {"folders": [{"path": inbox, "read": True, "write": False}]}
        late = service_spec("0f8fad5b-d9cb-469f-a165-70867728950e", "Late", {"type": "schedule", "cron": "0 25 * * *"})
        os.makedirs(node.config_dir, mode=0o700)
        os.makedirs(node.data_dir, mode=0o700)
        write_private(os.path.join(node.config_dir, "node.json"),
                      '{"services":[%s,\n  %s]}' % (json.dumps(good), json.dumps(late)))
        write_private(os.path.join(node.data_dir, "audit.jsonl"),
                      "".join(audit_chain([({"type": "user"}, "secret_set", "k", "ok", {})])))
        os.utime(os.path.join(node.config_dir, "node.json"), ns=(1_000_000_000, 1_000_000_000))
        before = tree(node.node)
        r = node.run("services", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(),
                         "6b0e1d62-4a55-4a0e-9d3b-0c5a1f0e2a11  watcher     enabled   Inbox\n"
                         "0f8fad5b-d9cb-469f-a165-70867728950e  schedule    enabled   Late  (cannot start: config error: "
                         "invalid cron '0 25 * * *': Invalid pattern: hour field: '25' is outside 0-23)\n")
        r = node.run("audit", "verify")
        self.assertEqual((r.returncode, r.stdout), (0, b"audit OK: 1 records, chain verified\n"), r.stderr)
        self.assertEqual(tree(node.node), before)

    def test_services_list_prints_one_line_per_service(self):
        node = NodeFolder(self)
        node.write_config({"services": [
            service_spec("6b0e1d62-4a55-4a0e-9d3b-0c5a1f0e2a11", "Nightly", {"type": "schedule", "cron": "0 3 * * *"}),
            service_spec("0f8fad5b-d9cb-469f-a165-70867728950e", "Inbox", {"type": "folder_watch", "path": "/tmp"},
                         enabled=False),
        ]})
        r = node.run("services", "list", "--telegram-base-url", "http://127.0.0.1:9")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(),
                         "6b0e1d62-4a55-4a0e-9d3b-0c5a1f0e2a11  schedule    enabled   Nightly\n"
                         "0f8fad5b-d9cb-469f-a165-70867728950e  watcher     disabled  Inbox  (cannot start: config "
                         "error: watch path: denied (no_grant:read): /tmp)\n")

    def test_secret_set_trims_line_breaks_and_stores_owner_only(self):
        node = NodeFolder(self)
        r = node.run("secret", "set", "k", input=b"tok \r\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"stored secret 'k'\n")
        secrets = os.path.join(node.config_dir, "secrets.json")
        self.assertEqual(mode(secrets), 0o600)
        with open(secrets) as f:
            self.assertEqual(json.load(f)["k"], "tok ")
        self.assertNotIn(b"tok", r.stdout + r.stderr)

        r = node.run("secret", "set", "k", input=b"two\nlines\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(secrets) as f:
            self.assertEqual(json.load(f)["k"], "two\nlines")

    def test_secret_set_refuses_an_oversized_value_and_an_empty_key(self):
        # A value of any size used to be stored, and every later change of the file then read and wrote it all.
        node = NodeFolder(self)
        cases = [
            (["secret", "set", "k"], b"x" * (1024 * 1024 + 1),
             b"the secret value on stdin is larger than 1 MiB (1048576 bytes)\n", 1),
            (["secret", "set", ""], b"tok", b"the secret name is empty\n", 1),
            (["--config=", "secret", "set", "k"], b"tok", None, 2),
        ]
        for args, value, error, code in cases:
            r = subprocess.run([EXE, *args] if args[0].startswith("--") else [EXE, "--config", node.node, *args],
                               input=value, capture_output=True, env=node.env, timeout=60)
            self.assertEqual((r.returncode, r.stdout), (code, b""), args)
            if error:
                self.assertEqual(r.stderr, error)
            else:
                self.assertIn(b"the option '--config' needs a value", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(node.config_dir, "secrets.json")))
        # The largest value is stored.
        r = node.run("secret", "set", "k", input=b"x" * (1024 * 1024) + b"\n")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_secret_set_on_a_terminal_asks_and_hides_the_value(self):
        import pty
        import termios
        node = NodeFolder(self)
        cases = [(b"s3cret value\r", 0, b"stored secret 'k'\n", "s3cret value"),
                 (b"\x04", 1, b"", None)]  # Ctrl-D at once
        for typed, status, out, stored in cases:
            master, slave = pty.openpty()
            proc = subprocess.Popen([EXE, "--config", node.node, "secret", "set", "k"], stdin=slave, stderr=slave,
                                    stdout=subprocess.PIPE, env=node.env)
            seen = b""
            deadline = time.monotonic() + 60
            while b"value for k: " not in seen:
                self.assertLess(time.monotonic(), deadline, seen)
                ready, _, _ = select.select([master], [], [], 1)
                if ready:
                    seen += os.read(master, 1024)
            os.write(master, typed)
            self.assertEqual(proc.wait(60), status)
            self.assertEqual(proc.stdout.read(), out)
            proc.stdout.close()
            while select.select([master], [], [], 0.2)[0]:
                try:
                    chunk = os.read(master, 1024)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            # Never shown, and the terminal shows what is typed again.
            self.assertNotIn(b"s3cret", seen)
            self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO)
            os.close(master)
            os.close(slave)
            if stored:
                with open(os.path.join(node.config_dir, "secrets.json")) as f:
                    self.assertEqual(json.load(f)["k"], stored)
            else:
                self.assertIn(b"empty secret value on stdin", seen)

    def test_secret_set_refuses_an_empty_value(self):
        node = NodeFolder(self)
        for value in (b"", b"\r\n\n"):
            r = node.run("secret", "set", "k", input=value)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout, b"")
            self.assertEqual(r.stderr, b"empty secret value on stdin\n")
        self.assertFalse(os.path.exists(os.path.join(node.config_dir, "secrets.json")))

    def test_audit_verify_of_an_empty_log(self):
        node = NodeFolder(self)
        os.makedirs(node.node, mode=0o700)
        r = node.run("audit", "verify")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"audit OK: 0 records, chain verified\n")

    def test_failure_is_reported_on_one_line(self):
        node = NodeFolder(self)
        os.makedirs(node.config_dir, mode=0o700)
        write_private(os.path.join(node.config_dir, "node.json"), "{ not json")
        r = node.run("services", "list")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)


def tree(root):
    """Every path below `root` with its kind, mode, time of change and content, to compare before and after."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            out[os.path.relpath(path, root)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_mtime_ns,
                                                content)
    return out


def service_spec(id, name, trigger, enabled=True):
    return {
        "id": id,
        "name": name,
        "enabled": enabled,
        "trigger": trigger,
        "agent": {"id": "3d1c0c8e-54b4-4f43-9f0a-6f2a8e1f7b21", "name": "Agent", "system_prompt": "", "model": {"provider": "anthropic", "model": "m"}},
        "grants": {},
        "task_template": "do it",
    }


# ---- the daemon socket ------------------------------------------------------------------------------------------

def compact(value, sort_keys=False):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=sort_keys)


def sign(key, body, issued_at_ms=None, nonce=None):
    """An AuthenticatedRequest as the desktop sends it."""
    issued = int(time.time() * 1000) if issued_at_ms is None else issued_at_ms
    nonce = str(nonce or uuid.uuid4())
    canonical = compact({"version": 1, "issued_at_ms": issued, "nonce": nonce, "body": body})
    mac = hmac.new(key.encode(), canonical.encode(), hashlib.sha256).hexdigest()
    return {"version": 1, "issued_at_ms": issued, "nonce": nonce, "body": body, "mac": mac}


def response_verifies(key, response, nonce):
    # The body's objects are written with their keys in ascending order.
    canonical = ('{"version":%d,"request_nonce":%s,"body":%s}'
                 % (response["version"], json.dumps(response["request_nonce"]), compact(response["body"], True)))
    mac = hmac.new(key.encode(), canonical.encode(), hashlib.sha256).hexdigest()
    return response["request_nonce"] == nonce and hmac.compare_digest(mac, response["mac"])


class Daemon:
    """A running `velmor-desktop run` whose configuration names this user as the daemon's owner."""

    KEY = "e2e-node-key-0123456789"

    def __init__(self, test, extra_config=None):
        self.test = test
        self.node = NodeFolder(test)
        config = {"settings": {"node_key": self.KEY}, "runtime_ipc_owner_sid": "S-1-22-1-%d" % os.geteuid()}
        config.update(extra_config or {})
        self.node.write_config(config)
        self.log_path = os.path.join(self.node.root, "node.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([EXE, "--config", self.node.node, "run"], stdout=self.log,
                                     stderr=subprocess.STDOUT, env=self.node.env)
        test.addCleanup(self.stop)
        digest = hashlib.sha256(self.KEY.encode()).hexdigest()[:24]
        self.path = os.path.join(self.node.env["XDG_RUNTIME_DIR"], "velmor", "velmor-edge-" + digest)
        # The socket's file appears when it is bound, a moment before the server listens on it.
        self.wait_for(self.accepts, "the daemon socket")

    def wait_for(self, check, what, limit=30.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if check():
                return
            if self.proc.poll() is not None:
                self.test.fail("the node ended (%s) while waiting for %s:\n%s" % (self.proc.returncode, what,
                                                                                  self.log_text()))
            time.sleep(0.02)
        self.test.fail("no %s within %.0f s:\n%s" % (what, limit, self.log_text()))

    def accepts(self):
        if not os.path.exists(self.path):
            return False
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(self.path)
            return True
        except ConnectionRefusedError:
            return False
        finally:
            s.close()

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_logged(self, text, limit=10.0):
        self.wait_for(lambda: text in self.log_text(), repr(text), limit)

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(self.path)
        return s

    def exchange(self, payload, timeout=10):
        """Sends one frame; the decoded reply, or None when the server closed without one."""
        s = self.connect()
        try:
            s.settimeout(timeout)
            data = payload if isinstance(payload, bytes) else compact(payload).encode()
            s.sendall(struct.pack("<I", len(data)) + data)
            return read_reply(s)
        finally:
            s.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def read_reply(s):
    got = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        got += chunk
    if not got:
        return None
    (length,) = struct.unpack("<I", got[:4])
    assert len(got) == 4 + length, (len(got), length)
    return json.loads(got[4:])


class DaemonSocket(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(self)

    def test_socket_and_folder_are_owner_only(self):
        self.assertEqual(mode(self.daemon.path), 0o600)
        self.assertTrue(stat.S_ISSOCK(os.lstat(self.daemon.path).st_mode))
        self.assertEqual(mode(os.path.dirname(self.daemon.path)), 0o700)

    def test_signed_status_is_answered_once(self):
        request = sign(Daemon.KEY, {"type": "status"})
        reply = self.daemon.exchange(request)
        self.assertIsNotNone(reply)
        self.assertTrue(response_verifies(Daemon.KEY, reply, request["nonce"]), reply)
        self.assertEqual(list(reply.keys()), ["version", "request_nonce", "body", "mac"])
        # The same bytes again are a replay.
        self.assertIsNone(self.daemon.exchange(request))
        self.daemon.wait_logged("rejected daemon IPC request: replayed IPC request")

    def test_requests_are_answered_by_the_supervisor(self):
        body = lambda request: self.daemon.exchange(sign(Daemon.KEY, request))["body"]
        self.assertEqual(body({"type": "status"}), {"ok": True, "result": {"paused": False, "services": []}})
        # Pausing is durable: "node.json" says so until the node is resumed.
        self.assertEqual(body({"type": "pause"}), {"ok": True, "result": {"paused": True}})
        with open(os.path.join(self.daemon.node.config_dir, "node.json")) as f:
            self.assertTrue(json.load(f)["runtime_paused"])
        self.assertEqual(body({"type": "resume"}), {"ok": True, "result": {"paused": False}})
        self.assertEqual(body({"type": "stop_service", "id": "6b0e1d62-4a55-4a0e-9d3b-0c5a1f0e2a11"}),
                         {"ok": True, "result": {"stopped": "6b0e1d62-4a55-4a0e-9d3b-0c5a1f0e2a11"}})

    def test_a_paused_node_records_a_manual_firing_as_suppressed(self):
        sid = "6b0e1d62-4a55-4a0e-9d3b-0c5a1f0e2a11"
        self.daemon.stop()
        daemon = Daemon(self, {"runtime_paused": True, "services": [
            service_spec(sid, "Yearly", {"type": "schedule", "cron": "0 0 1 1 *"})]})
        daemon.wait_logged("service 'Yearly': Running")
        reply = daemon.exchange(sign(Daemon.KEY, {"type": "run_service_now", "id": sid}))
        self.assertEqual(reply["body"], {"ok": True, "result": {"started_run": sid}})
        audit = os.path.join(daemon.node.data_dir, "audit.jsonl")

        def records():
            with open(audit) as f:
                return [json.loads(line) for line in f]

        daemon.wait_for(lambda: any(r["action"] == "service_fire" for r in records()), "the firing's record")
        daemon.stop()
        self.assertEqual(daemon.proc.returncode, 0, daemon.log_text())
        self.assertEqual([(r["action"], r["outcome"]) for r in records()],
                         [("service_start", "ok"), ("service_fire", "suppressed_killswitch"), ("service_stop", "ok")])
        self.assertEqual(records()[-1]["detail"], {"id": sid, "shutdown": True})
        r = daemon.node.run("audit", "verify")
        self.assertEqual(r.stdout, b"audit OK: 3 records, chain verified\n", r.stderr)

    def test_malformed_requests_get_no_reply(self):
        cases = [
            (b"", "invalid IPC message length"),
            (compact(sign(Daemon.KEY, {"type": "restart"})).encode(), "invalid IPC JSON: "),
            (compact(sign("another key", {"type": "status"})).encode(), "invalid IPC authentication"),
        ]
        for payload, reason in cases:
            self.assertIsNone(self.daemon.exchange(payload), reason)
            self.daemon.wait_logged("rejected daemon IPC request: " + reason)

    def test_clock_window(self):
        # The node reads its clock after this process has read the same clock, so a request issued 30,000 ms
        # ahead is inside the window when it arrives and one issued 30,001 ms back is outside it.
        now = lambda: int(time.time() * 1000)
        for offset, accepted in ((30000, True), (-29000, True), (-30001, False), (31000, False),
                                 (None, False)):
            issued = now() + offset if offset is not None else -(2 ** 63)
            reply = self.daemon.exchange(sign(Daemon.KEY, {"type": "status"}, issued_at_ms=issued))
            self.assertEqual(reply is not None, accepted, offset)
        self.daemon.wait_logged("rejected daemon IPC request: stale IPC request")
        reply = self.daemon.exchange(sign(Daemon.KEY, {"type": "status"}, issued_at_ms=2 ** 63 - 1))
        self.assertIsNone(reply)
        # Still serving.
        self.assertIsNotNone(self.daemon.exchange(sign(Daemon.KEY, {"type": "status"})))

    # A request held up behind a stuck client would wait out that client's five-second deadline; a second is far
    # below that and still far above what a loaded test machine adds to a prompt answer.
    PROMPT = 1.0

    def timed_status(self):
        """A signed status answered beside whatever else is connected; the seconds it took."""
        request = sign(Daemon.KEY, {"type": "status"})
        started = time.monotonic()
        reply = self.daemon.exchange(request)
        took = time.monotonic() - started
        self.assertIsNotNone(reply)
        self.assertTrue(response_verifies(Daemon.KEY, reply, request["nonce"]), reply)
        return took

    def test_idle_and_half_sent_clients_hold_up_no_request(self):
        # Half-sent: the length of a 1 MiB body and half of it.
        half_sent = struct.pack("<I", 1024 * 1024) + b" " * (512 * 1024)
        for count, kind, sent in ((8, "silent", b""), (100, "silent", b""),
                                  (8, "half-sent", half_sent), (100, "half-sent", half_sent)):
            with self.subTest(count=count, kind=kind):
                clients = [self.daemon.connect() for _ in range(count)]
                try:
                    for c in clients:
                        c.sendall(sent)
                    for _ in range(3):
                        self.assertLess(self.timed_status(), self.PROMPT)
                finally:
                    for c in clients:
                        c.close()

    def test_connections_past_the_cap_are_refused_at_once(self):
        clients = [self.daemon.connect() for _ in range(300)]
        try:
            # The 44 past the 256 that may be open are closed without a word; the others stay under their
            # deadline.
            poller = select.poll()
            for c in clients:
                poller.register(c, select.POLLIN)
            index = {c.fileno(): i for i, c in enumerate(clients)}
            closed = set()
            deadline = time.monotonic() + 3.0
            while len(closed) < 44 and time.monotonic() < deadline:
                for fd, _ in poller.poll(100):
                    poller.unregister(fd)
                    self.assertEqual(clients[index[fd]].recv(1), b"")
                    closed.add(index[fd])
            self.assertEqual(closed, set(range(256, 300)))
            self.assertEqual(poller.poll(0), [])
            self.daemon.wait_logged("rejected daemon IPC request: too many open connections (256)")
        finally:
            for c in clients:
                c.close()
        # The node lives on and serves. Its slots come free as it reads each closed client's end, which under
        # load can trail the closes: until then a new client is still one past the cap and closed unanswered.
        request = lambda: self.daemon.exchange(sign(Daemon.KEY, {"type": "status"}))
        self.daemon.wait_for(lambda: request() is not None, "a status answered once the clients had gone")
        self.assertLess(self.timed_status(), self.PROMPT)
        self.assertIsNone(self.daemon.proc.poll())

    def test_silent_clients_hold_no_slot_for_long(self):
        silent = [self.daemon.connect() for _ in range(8)]
        opened = time.monotonic()
        # They are dropped once their five seconds are up.
        for s in silent:
            s.settimeout(15)
            self.assertEqual(s.recv(1), b"")
        waited = time.monotonic() - opened
        self.assertGreater(waited, 4.0)
        self.assertLess(waited, 12.0)
        self.daemon.wait_logged("rejected daemon IPC request: read IPC length failed: timed out")
        for s in silent:
            s.close()
        self.assertIsNotNone(self.daemon.exchange(sign(Daemon.KEY, {"type": "status"})))

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root to act as another user")
    def test_peer_of_another_user_is_refused(self):
        # The other user may reach the socket file (it keeps the right to pass the owner-only folder) but is
        # still not the owner.
        client = (
            "import socket,struct,sys\n"
            "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM); s.settimeout(10); s.connect(sys.argv[1])\n"
            "d=sys.argv[2].encode()\n"
            "try:\n"
            "    s.sendall(struct.pack('<I',len(d))+d)\n"
            "    got=s.recv(100)\n"
            "except (BrokenPipeError, ConnectionResetError):\n"
            "    got=b''  # closed before or after the request was sent: refused either way\n"
            "sys.stdout.write(repr(got))\n")
        request = compact(sign(Daemon.KEY, {"type": "status"}))
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            "--inh-caps=+dac_override", "--ambient-caps=+dac_override",
                            sys.executable, "-c", client, self.daemon.path, request],
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"b''")
        self.daemon.wait_logged("rejected daemon IPC request: peer uid 65534 is neither the owner")
        # The same request from the owner is then served: the refused peer's was never read.
        self.assertIsNotNone(self.daemon.exchange(request.encode()))


# ---- audit verify and the run loop --------------------------------------------------------------------------

GENESIS = "0" * 64


def audit_chain(events):
    """The lines of an audit log holding `events` (actor, action, target, outcome, detail), chained as the
    node chains them: each hash is the SHA-256 of seq, ts, the event and the previous hash."""
    lines, prev = [], GENESIS
    for seq, (actor, action, target, outcome, detail) in enumerate(events, 1):
        ts = "2026-12-17T06:%02d:00Z" % seq
        event = ('"actor":%s,"action":%s,"target":%s,"outcome":%s,"detail":%s'
                 % (compact(actor), compact(action), compact(target), compact(outcome), compact(detail, True)))
        hashed = '{"seq":%d,"ts":"%s","event":{%s},"prev_hash":"%s"}' % (seq, ts, event, prev)
        digest = hashlib.sha256(hashed.encode()).hexdigest()
        lines.append('{"seq":%d,"ts":"%s",%s,"prev_hash":"%s","hash":"%s"}\n' % (seq, ts, event, prev, digest))
        prev = digest
    return lines


class RunsNodes:
    """`run` on a node folder, its output in a log file below the folder's root."""

    def start(self, node, name="node.log"):
        log = open(os.path.join(node.root, name), "wb")
        self.addCleanup(log.close)
        proc = subprocess.Popen([EXE, "--config", node.node, "run"], stdout=log, stderr=subprocess.STDOUT,
                                env=node.env)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc

    def log_of(self, node, name="node.log"):
        with open(os.path.join(node.root, name), "rb") as f:
            return f.read().decode(errors="replace")

    def wait_logged(self, node, proc, text, name="node.log", limit=30.0):
        deadline = time.monotonic() + limit
        while text not in self.log_of(node, name):
            if proc.poll() is not None or time.monotonic() > deadline:
                self.fail("no %r in:\n%s" % (text, self.log_of(node, name)))
            time.sleep(0.01)


class AuditAndRun(RunsNodes, unittest.TestCase):
    EVENTS = [
        ({"type": "system"}, "service_start", "Nightly", "ok", {"id": "6b0e1d62-4a55-4a0e-9d3b-0c5a1f0e2a11"}),
        ({"type": "user"}, "secret_set", "k", "ok", {}),
        ({"type": "system"}, "service_stop", "Nightly", "ok",
         {"shutdown": True, "id": "6b0e1d62-4a55-4a0e-9d3b-0c5a1f0e2a11"}),
    ]

    def write_log(self, node, lines):
        os.makedirs(node.data_dir, mode=0o700, exist_ok=True)
        with open(os.path.join(node.data_dir, "audit.jsonl"), "w") as f:
            f.writelines(lines)

    def test_verify_counts_a_sound_chain_and_names_the_first_bad_record(self):
        node = NodeFolder(self)
        lines = audit_chain(self.EVENTS)
        self.write_log(node, lines)
        r = node.run("audit", "verify")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"audit OK: 3 records, chain verified\n")

        lines[1] = lines[1].replace('"target":"k"', '"target":"q"')
        self.write_log(node, lines)
        r = node.run("audit", "verify")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, b"audit BROKEN: audit chain broken at seq 2\n")

        # A node with a broken log refuses to run, right after its start-up line.
        r = node.run("run", timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"velmor runtime starting: 0 service(s) configured", r.stdout)
        self.assertEqual(r.stderr, b"audit chain broken at seq 2\n")

    def test_paused_node_starts_and_stops_in_order(self):
        node = NodeFolder(self)
        node.write_config({"runtime_paused": True, "services": [
            service_spec("6b0e1d62-4a55-4a0e-9d3b-0c5a1f0e2a11", "Nightly", {"type": "schedule", "cron": "* * * * *"}),
        ]})
        proc = self.start(node)
        self.wait_logged(node, proc, "daemon IPC disabled: no owner SID; run 'velmor-desktop service install'")
        text = self.log_of(node)
        order = [
            "INFO velmor_edge_node: velmor runtime starting: 1 service(s) configured, config at " + node.config_dir,
            "WARN velmor_edge_node: runtime is durably paused; services will not execute until resumed",
            "WARN velmor_edge_node: daemon IPC disabled: no owner SID; run 'velmor-desktop service install'",
        ]
        positions = [text.find(line) for line in order]
        self.assertNotIn(-1, positions, text)
        self.assertEqual(positions, sorted(positions), text)
        # The kill switch's own event comes before the activity printer subscribes.
        self.assertNotIn("[activity] Kill switch engaged", text)
        # A key was made and saved before the start-up line.
        with open(os.path.join(node.config_dir, "node.json")) as f:
            self.assertTrue(json.load(f)["settings"]["node_key"])

        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(30), 0, self.log_of(node))
        text = self.log_of(node)
        self.assertEqual(text.count("shutting down"), 1)
        self.assertGreater(text.find("shutting down"), positions[-1])

    def test_interrupt_ends_a_node_without_services(self):
        node = NodeFolder(self)
        proc = self.start(node)
        self.wait_logged(node, proc, "daemon IPC disabled")
        self.assertIn("velmor runtime starting: 0 service(s) configured, config at " + node.config_dir,
                      self.log_of(node))
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(30), 0, self.log_of(node))
        self.assertIn("INFO velmor_edge_node: shutting down", self.log_of(node))
        # The log was opened and checked: its checkpoint exists now, and the chain is still sound.
        r = node.run("audit", "verify")
        self.assertEqual(r.stdout, b"audit OK: 0 records, chain verified\n")


class FakeModel:
    """A chat-completions endpoint on 127.0.0.1 that answers every request with `status` and `body`."""

    def __init__(self, test, status, body):
        import http.server

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.server.shutdown)
        self.url = "http://127.0.0.1:%d/v1" % self.server.server_address[1]


class RunFaults(RunsNodes, unittest.TestCase):
    """What a user of `run` meets: one node per folder, a second signal while stopping, failed runs."""

    SID = "6b0e1d62-4a55-4a0e-9d3b-0c5a1f0e2a11"

    def records(self, node):
        with open(os.path.join(node.data_dir, "audit.jsonl")) as f:
            return [json.loads(line) for line in f]

    def test_one_node_per_folder(self):
        node = NodeFolder(self)
        broken = "0f8fad5b-d9cb-469f-a165-70867728950e"
        missing = os.path.join(node.root, "missing")
        node.write_config({"services": [
            service_spec(self.SID, "Yearly", {"type": "schedule", "cron": "0 0 1 1 *"}),
            service_spec(broken, "Broken inbox", {"type": "folder_watch", "path": missing}),
        ]})
        for end in (signal.SIGTERM, signal.SIGKILL):
            first = self.start(node)
            self.wait_logged(node, first, "daemon IPC disabled")
            # A service that fails to start is named in the fields of its lines (its start runs beside the
            # daemon's, so its line may come after).
            self.wait_logged(node, first, "Autostart failed")
            text = self.log_of(node)
            self.assertRegex(text, r"INFO velmor_edge_node: \[activity\] Autostart failed: config error: watch path: "
                                   r".* service=\"Broken inbox\" id=%s\n" % broken)
            # A second node on the folder ends at once, naming the first; the first keeps its services.
            r = node.run("run", timeout=60)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertEqual(r.stderr.decode(), "another process (pid %d) already runs the services of the node "
                                                "folder %s\n" % (first.pid, node.config_dir))
            self.assertNotIn(b"velmor runtime starting", r.stdout)
            self.assertIsNone(first.poll())
            self.assertEqual(self.records(node)[-1]["action"], "service_start")
            # Once the first has ended, in order or killed, the next start takes the folder.
            first.send_signal(end)
            first.wait(30)
        last = self.start(node, "last.log")
        self.wait_logged(node, last, "service 'Yearly': Running", "last.log")
        last.send_signal(signal.SIGTERM)
        self.assertEqual(last.wait(30), 0)

    def test_an_unreadable_config_is_logged_with_its_path(self):
        node = NodeFolder(self)
        os.makedirs(node.config_dir, mode=0o700)
        path = os.path.join(node.config_dir, "node.json")
        write_private(path, '{"settings": {"node_key": ["the-node-key"]}}')
        r = node.run("run", timeout=60)
        self.assertEqual(r.returncode, 1)
        error = "invalid type: sequence, expected a string at line 1 column 26"
        self.assertEqual(r.stderr.decode(), error + "\n")
        self.assertIn("ERROR velmor_edge_node: %s path=%s\n" % (error, path), r.stdout.decode())
        self.assertNotIn(b"the-node-key", r.stdout + r.stderr)

    def test_a_second_signal_while_stopping_changes_nothing(self):
        node = NodeFolder(self)
        node.write_config({"services": [service_spec(self.SID, "Yearly", {"type": "schedule", "cron": "0 0 1 1 *"})]})
        for attempt in range(50):
            proc = self.start(node, "run-%d.log" % attempt)
            self.wait_logged(node, proc, "daemon IPC disabled", "run-%d.log" % attempt)
            proc.send_signal(signal.SIGTERM)
            time.sleep(0.001)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(30), 0, (attempt, self.log_of(node, "run-%d.log" % attempt)))
            last = self.records(node)[-1]
            self.assertEqual((last["action"], last["detail"]), ("service_stop", {"id": self.SID, "shutdown": True}),
                             attempt)
        text = self.log_of(node, "run-49.log")
        self.assertLessEqual(text.count("received while shutting down"), 1, text)

    def test_a_failed_run_is_one_warning_naming_the_service(self):
        node = NodeFolder(self)
        model = FakeModel(self, 401, {"error": {"message": "Incorrect API key provided: sk-proj-abcdefghijklmnop1234"}})
        inbox = os.path.join(node.root, "inbox")
        os.makedirs(inbox)
        spec = service_spec(self.SID, "Inbox", {"type": "folder_watch", "path": inbox, "debounce_ms": 50})
        spec["agent"]["model"] = {"provider": "open_ai_compat", "model": "m", "base_url": model.url}
        spec["grants"] = {"folders": [{"path": inbox, "read": True, "write": False}]}
        late = service_spec("0f8fad5b-d9cb-469f-a165-70867728950e", "Late", {"type": "schedule", "cron": "0 25 * * *"})
        node.write_config({"services": [spec, late]})
        r = node.run("secret", "set", "llm/openai_compat", input=b"sk-proj-abcdefghijklmnop1234")
        self.assertEqual(r.returncode, 0, r.stderr)
        node.env["VELMOR_LOG"] = "warn"
        proc = self.start(node)
        # The watch is set up by the service's own task, a moment after its start: a note is dropped again until
        # one is seen.
        for n in range(20):
            with open(os.path.join(inbox, "note-%d.txt" % n), "w") as f:
                f.write("hello")
            deadline = time.monotonic() + 1.5
            while "service run failed" not in self.log_of(node) and time.monotonic() < deadline:
                self.assertIsNone(proc.poll(), self.log_of(node))
                time.sleep(0.02)
            if "service run failed" in self.log_of(node):
                break
        self.wait_logged(node, proc, "service run failed")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(30), 0)
        # One warning for each failed run, each naming the service.
        lines = [l for l in self.log_of(node).splitlines() if "service run failed" in l]
        failed = [r for r in self.records(node) if r["action"] == "service_run" and r["outcome"] == "error"]
        self.assertEqual(len(lines), len(failed), self.log_of(node))
        self.assertIn(" WARN velmor_edge::services: service run failed service=Inbox id=%s error=" % self.SID, lines[0])
        self.assertIn("401", lines[0])
        # The failed model call says where it went and under which provider of the configuration.
        port = model.server.server_address[1]
        self.assertTrue(lines[0].endswith(" endpoint=http://127.0.0.1:%d provider=open_ai_compat" % port), lines[0])
        # A service that cannot start is a problem too: under "warn" it shows, beside its Autostart line's
        # INFO level.
        self.assertIn(" WARN velmor_edge::services: service could not start service=Late id=%s error=\"config error: "
                      "invalid cron '0 25 * * *': Invalid pattern: hour field: '25' is outside 0-23\"\n" % late["id"],
                      self.log_of(node))
        self.assertNotIn("sk-proj-abcdefghijklmnop1234", self.log_of(node))
        self.assertNotIn(" INFO ", self.log_of(node))


# ---- mcp-bridge ---------------------------------------------------------------------------------------------------

class McpBridge(unittest.TestCase):
    def bridge(self, token, **kw):
        node = NodeFolder(self)
        env = dict(node.env)
        if token is not None:
            env["VELMOR_MCP_BRIDGE_TOKEN"] = token
        return subprocess.Popen([EXE, "mcp-bridge"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, **kw)

    def test_without_a_token(self):
        p = self.bridge(None)
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"VELMOR_MCP_BRIDGE_TOKEN is not set; this mode is spawned by Velmor\n")

    def test_without_a_server(self):
        p = self.bridge("f" * 64)
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(out, b"")
        self.assertTrue(err.startswith(b"RuntimeStartFailed: MCP bridge could not reach Velmor: "), err)

    def test_relays_after_the_handshake(self):
        token = uuid.uuid4().hex + uuid.uuid4().hex
        name = "velmor-mcp-" + hashlib.sha256(token.encode()).hexdigest()[:24]
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind("\0" + name)
        server.listen(1)
        server.settimeout(30)
        self.addCleanup(server.close)

        p = self.bridge(token)
        # Standard input already holds a message when the bridge connects.
        first = b'{"jsonrpc":"2.0","id":1,"method":"initialize"}\n'
        p.stdin.write(first)
        p.stdin.flush()
        conn, _ = server.accept()
        conn.settimeout(30)
        received = b""
        while len(received) < len(first) + 1 or b"\n" not in received:
            chunk = conn.recv(65536)
            if not chunk:
                break
            received += chunk
            if received.count(b"\n") >= 2:
                break
        handshake, _, rest = received.partition(b"\n")
        self.assertEqual(json.loads(handshake), {"token": token})
        self.assertEqual(handshake, compact({"token": token}).encode())
        # A message split across two writes arrives with nothing added.
        p.stdin.write(b'{"jsonrpc":"2.0",')
        p.stdin.flush()
        time.sleep(0.05)
        p.stdin.write(b'"id":2}\n')
        p.stdin.close()
        while len(rest) < len(first) + len(b'{"jsonrpc":"2.0","id":2}\n'):
            chunk = conn.recv(65536)
            if not chunk:
                break
            rest += chunk
        self.assertEqual(rest, first + b'{"jsonrpc":"2.0","id":2}\n')

        # Replies still reach standard output after standard input has closed; the bridge ends with the server.
        conn.sendall(b'{"id":1,"jsonrpc":"2.0","result":{}}\n')
        conn.close()
        out = p.stdout.read()
        err = p.stderr.read()
        p.stdout.close()
        p.stderr.close()
        self.assertEqual(p.wait(30), 0, err)
        self.assertEqual(out, b'{"id":1,"jsonrpc":"2.0","result":{}}\n')


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
