#!/usr/bin/env python3
"""End-to-end tests of the runtime service of the built velmor-desktop executable, under the stand-in service
manager (this machine's user has no systemd manager). Run as: service_e2e.py <path of velmor-desktop> [unittest
arguments]."""

import hashlib
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import node_e2e as node  # noqa: E402

EXE = None

NOT_INSTALLED = b"the runtime service is not installed (run 'velmor-desktop service install')\n"


def processes_under(root):
    """The pids whose command line mentions `root`, with their arguments."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if any(root.encode() in a for a in args):
            found[int(entry)] = [a.decode() for a in args]
    return found


class ServiceStandin(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="velmor-svc-")
        self.node = os.path.join(self.root, "my node")
        self.config_dir = os.path.join(self.node, "config")
        self.data_dir = os.path.join(self.node, "data")
        self.scm = os.path.join(self.root, "scm")
        self.service_dir = os.path.join(self.scm, "VelmorEdgeRuntime")
        self.env = node.base_env(self.root)
        self.env["VELMOR_SERVICE_MANAGER"] = "standin"
        self.env["VELMOR_SCM_DIR"] = self.scm
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(self.remove_service)

    def remove_service(self):
        self.svc("uninstall")
        deadline = time.monotonic() + 30
        while processes_under(self.root) and time.monotonic() < deadline:
            time.sleep(0.05)
        for pid in processes_under(self.root):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def svc(self, *args):
        return subprocess.run([EXE, "--config", self.node, "service", *args], capture_output=True, env=self.env,
                              timeout=60)

    def config(self):
        with open(os.path.join(self.config_dir, "node.json")) as f:
            return json.load(f)

    def service_log(self):
        try:
            with open(os.path.join(self.service_dir, "service.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_for(self, check, what, limit=30.0):
        deadline = time.monotonic() + limit
        while not check():
            if time.monotonic() > deadline:
                self.fail("no %s within %.0f s; service log:\n%s" % (what, limit, self.service_log()))
            time.sleep(0.05)

    def hosts(self):
        return {pid: args for pid, args in processes_under(self.root).items() if args[1:3] == ["service", "host"]}

    def test_install_start_answer_stop_uninstall(self):
        r = self.svc("status")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", NOT_INSTALLED))

        r = self.svc("install")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"installed Velmor Edge Runtime (crash recovery enabled; nothing starts it at boot: "
                                   b"run 'velmor-desktop service start' after each boot)\n")
        sid = "S-1-22-1-%d" % os.geteuid()
        self.assertEqual(self.config()["runtime_ipc_owner_sid"], sid)
        with open(os.path.join(self.service_dir, "service.json")) as f:
            command_line = json.load(f)["command_line"]
        self.assertEqual(command_line, '%s service host --config-dir "%s" --data-dir "%s"'
                         % (EXE, self.config_dir, self.data_dir))

        # Installing again fails at the manager, and the owner is recorded again all the same.
        current = self.config()
        current["runtime_ipc_owner_sid"] = "S-1-22-1-4242"
        with open(os.path.join(self.config_dir, "node.json"), "w") as f:
            json.dump(current, f)
        r = self.svc("install")
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertEqual(r.stderr, b"the runtime service is already installed\n")
        self.assertEqual(self.config()["runtime_ipc_owner_sid"], sid)

        self.assertEqual(self.svc("status").stdout, b"Stopped\n")
        r = self.svc("start")
        self.assertEqual((r.returncode, r.stdout), (0, b"started\n"), r.stderr)
        self.assertEqual(self.svc("status").stdout, b"Running\n")
        # The stand-in manager's own process reads as what it is.
        managers = [args[1:] for args in processes_under(self.root).values() if args[1:3] == ["service", "manager"]]
        self.assertEqual(managers, [["service", "manager", "--dir", self.scm, "--name", "VelmorEdgeRuntime"]])
        hosts = self.hosts()
        self.assertEqual(len(hosts), 1, processes_under(self.root))
        self.assertEqual(list(hosts.values())[0][1:],
                         ["service", "host", "--config-dir", self.config_dir, "--data-dir", self.data_dir])
        r = self.svc("start")
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertEqual(r.stderr, b"the runtime service is already running\n")

        # The hosted node serves the daemon socket of its owner.
        self.wait_for(lambda: self.config()["settings"].get("node_key"), "node key")
        key = self.config()["settings"]["node_key"]
        digest = hashlib.sha256(key.encode()).hexdigest()[:24]
        path = os.path.join(self.env["XDG_RUNTIME_DIR"], "velmor", "velmor-edge-" + digest)
        self.wait_for(lambda: os.path.exists(path), "daemon socket")
        request = node.sign(key, {"type": "status"})
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(path)
        data = node.compact(request).encode()
        s.sendall(struct.pack("<I", len(data)) + data)
        reply = node.read_reply(s)
        s.close()
        self.assertIsNotNone(reply)
        self.assertTrue(node.response_verifies(key, reply, request["nonce"]), reply)
        self.assertEqual(reply["body"], {"ok": True, "result": {"paused": False, "services": []}})

        r = self.svc("stop")
        self.assertEqual((r.returncode, r.stdout), (0, b"stop requested\n"), r.stderr)
        self.wait_for(lambda: self.svc("status").stdout == b"Stopped\n", "Stopped")
        self.wait_for(lambda: not self.hosts(), "the host's end")
        self.assertEqual(self.service_log().count("shutting down"), 1, self.service_log())
        r = self.svc("stop")
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertEqual(r.stderr, b"the runtime service is not running\n")

        r = self.svc("uninstall")
        self.assertEqual((r.returncode, r.stdout), (0, b"Velmor Edge Runtime removed\n"), r.stderr)
        r = self.svc("status")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", NOT_INSTALLED))

    def test_uninstall_of_a_running_service_stops_and_removes_it(self):
        self.assertEqual(self.svc("install").returncode, 0)
        self.assertEqual(self.svc("start").returncode, 0)
        self.wait_for(lambda: "daemon IPC" in self.service_log() or "velmor runtime starting" in self.service_log(),
                      "the node's start")
        r = self.svc("uninstall")
        self.assertEqual((r.returncode, r.stdout), (0, b"Velmor Edge Runtime removed\n"), r.stderr)
        self.wait_for(lambda: not processes_under(self.root), "the end of host and manager")
        self.assertFalse(os.path.exists(self.service_dir))
        r = self.svc("uninstall")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", NOT_INSTALLED))

    def last_host_line(self):
        lines = [l for l in self.service_log().splitlines() if l and " service manager: " not in l]
        return lines[-1] if lines else None

    def test_failed_node_is_reported_by_start_and_restarted_after_five_seconds(self):
        # A broken audit log stops the node right after its start-up line, a damaged node.json before it: either
        # way `service start` waits for the node, fails with its last line, and the manager restarts it.
        os.makedirs(self.data_dir, mode=0o700)
        with open(os.path.join(self.data_dir, "audit.jsonl"), "w") as f:
            f.write("not a record\n")
        self.assertEqual(self.svc("install").returncode, 0)
        started = time.monotonic()
        r = self.svc("start")
        self.assertEqual((r.returncode, r.stdout), (1, b""), r.stderr)
        self.assertTrue(r.stderr.startswith(b"the runtime service stopped while it started (exit code 1): its last "
                                            b"log line: "), r.stderr)
        self.assertTrue(r.stderr.decode().rstrip("\n").endswith(self.last_host_line()), (r.stderr, self.service_log()))
        self.assertIn("audit", self.last_host_line())
        self.assertEqual(self.svc("status").stdout, b"Stopped\n")
        self.wait_for(lambda: self.service_log().count("velmor runtime starting") >= 2, "a restart", limit=20)
        self.assertGreater(time.monotonic() - started, 4.5)
        manager_lines = [l for l in self.service_log().splitlines() if " service manager: " in l]
        self.assertRegex(manager_lines[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z service manager: "
                                           r"VelmorEdgeRuntime exited with status 1 \(service exit code 1\); restarting "
                                           r"in 5 s$")
        self.assertRegex(manager_lines[1], r"Z service manager: restarting VelmorEdgeRuntime$")

        self.svc("uninstall")
        self.wait_for(lambda: not processes_under(self.root), "the end of host and manager")
        os.remove(os.path.join(self.data_dir, "audit.jsonl"))
        config = os.path.join(self.config_dir, "node.json")
        node.write_private(config, "{ not json")
        self.assertEqual(self.svc("install").returncode, 1)  # install reads node.json too
        node.write_private(config, "{}")
        self.assertEqual(self.svc("install").returncode, 0)
        node.write_private(config, "{ not json")
        r = self.svc("start")
        self.assertEqual((r.returncode, r.stdout), (1, b""), r.stderr)
        self.assertIn(b"its last log line: ", r.stderr)
        self.assertTrue(r.stderr.decode().rstrip("\n").endswith(self.last_host_line()), (r.stderr, self.service_log()))

    def test_one_node_per_folder_between_run_and_the_service(self):
        self.assertEqual(self.svc("install").returncode, 0)
        r = self.svc("start")
        self.assertEqual((r.returncode, r.stdout), (0, b"started\n"), r.stderr)
        (host,) = self.hosts()
        # The service holds the folder: `run` ends at once, naming the holder, and the service keeps running.
        r = subprocess.run([EXE, "--config", self.node, "run"], capture_output=True, env=self.env, timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.decode(), "another process (pid %d) already runs the services of the node folder %s\n"
                         % (host, self.config_dir))
        self.assertEqual(self.svc("status").stdout, b"Running\n")
        self.assertEqual(list(self.hosts()), [host])

        # And the other way round: with `run` holding the folder, the service fails to start and says why.
        self.assertEqual(self.svc("stop").returncode, 0)
        self.wait_for(lambda: not self.hosts(), "the host's end")
        run = subprocess.Popen([EXE, "--config", self.node, "run"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=self.env)
        self.addCleanup(run.kill)
        # The folder is held before the start-up line.
        for line in run.stdout:
            if b"velmor runtime starting" in line:
                break
        r = self.svc("start")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(("another process (pid %d) already runs the services of the node folder %s"
                       % (run.pid, self.config_dir)).encode(), r.stderr)
        run.send_signal(signal.SIGTERM)
        self.assertEqual(run.wait(timeout=30), 0)

    def test_host_typed_in_a_console_cannot_reach_a_manager(self):
        config_dir, data_dir = os.path.join(self.root, "c d"), os.path.join(self.root, "e f")
        r = subprocess.run([EXE, "service", "host", "--config-dir", config_dir, "--data-dir", data_dir],
                           capture_output=True, env=self.env, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertEqual(r.stderr, b"this process was not started by a service manager\n")
        self.assertTrue(os.path.isdir(config_dir) and os.path.isdir(data_dir))


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    node.EXE = EXE
    unittest.main()
