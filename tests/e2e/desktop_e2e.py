#!/usr/bin/env python3
"""End-to-end tests of the desktop mode of the built velmor-desktop executable, on the headless backend.

Each test gives the program a home of its own (HOME and the XDG folders in a temporary folder) and drives it
through the headless backend's control socket (VELMOR_SHELL_CONTROL), one JSON object per line each way.
Run as: desktop_e2e.py <path of velmor-desktop> [unittest arguments].
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

from node_e2e import audit_chain, base_env, write_private

EXE = None
# Far above what a start takes on a loaded machine, far below the faults they catch (a hang).
START_LIMIT = 60.0


STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def stop_signal_masks(pid):
    """Per thread of the process (name, whether it blocks, whether it catches): each of the two says all three
    stop signals, none of them, or "some"."""
    want = sum(1 << (s - 1) for s in STOP_SIGNALS)

    def of(mask):
        got = int(mask, 16) & want
        return True if got == want else False if got == 0 else "some"
    rows = []
    for tid in sorted(os.listdir("/proc/%d/task" % pid)):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                fields = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
        except FileNotFoundError:
            continue  # a thread that ended meanwhile
        rows.append((tid, of(fields["SigBlk"].strip()), of(fields["SigCgt"].strip())))
    return rows


def assert_one_thread_takes_the_stop_signals(test, pid):
    """The handlers are the process's, and every thread but one blocks the three: whichever thread made it
    and whenever, none can end the process by the signal's default action."""
    rows = stop_signal_masks(pid)
    test.assertTrue(all(caught is True for _, _, caught in rows), rows)
    test.assertEqual(sorted(blocked for _, blocked, _ in rows), [False] + [True] * (len(rows) - 1), rows)


def descendants(pid):
    """The pids of the processes below `pid`, from /proc."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    parents[int(name)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (FileNotFoundError, ProcessLookupError, IndexError):
                pass
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        children = [p for p, pp in parents.items() if pp == parent]
        found += children
        todo += children
    return found


def alive(pid):
    """Whether `pid` still runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class Home:
    """A user of its own: folders, environment and the desktop's node folder."""

    def __init__(self, test):
        self.root = tempfile.mkdtemp(prefix="velmor-desktop-e2e-")
        os.chmod(self.root, 0o700)
        test.addCleanup(shutil.rmtree, self.root, True)
        self.env = base_env(self.root)
        self.env["VELMOR_SHELL"] = "headless"
        self.folder = os.path.join(self.env["XDG_CONFIG_HOME"], "velmor-edge")
        self.control = os.path.join(self.root, "control.sock")
        self.test = test

    def path(self, name):
        return os.path.join(self.folder, name)

    def read_json(self, name):
        with open(self.path(name)) as f:
            return json.load(f)

    def log(self):
        try:
            with open(self.path("desktop.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def write(self, name, text):
        os.makedirs(self.folder, mode=0o700, exist_ok=True)
        write_private(self.path(name), text)

    def run(self, *args, env=None, timeout=START_LIMIT):
        return subprocess.run([EXE, *args], capture_output=True, env=env or self.env, timeout=timeout)

    def start(self, *args):
        """The desktop in the background, once its control socket answers and its main window exists."""
        env = dict(self.env, VELMOR_SHELL_CONTROL=self.control)
        out = open(os.path.join(self.root, "desktop.out"), "wb")
        self.test.addCleanup(out.close)
        proc = subprocess.Popen([EXE, *args], stdout=out, stderr=subprocess.STDOUT, env=env)
        self.test.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        deadline = time.monotonic() + START_LIMIT
        while True:
            try:
                state = self.control_request({"op": "state"})
                if state["ok"] and any(w["label"] == "main" for w in state["windows"]):
                    return proc
            except OSError:
                pass
            if proc.poll() is not None:
                self.test.fail("the desktop ended with %s:\n%s" % (proc.returncode, self.output()))
            if time.monotonic() > deadline:
                self.test.fail("no main window came:\n%s" % self.output())
            time.sleep(0.05)

    def output(self):
        with open(os.path.join(self.root, "desktop.out"), "rb") as f:
            return f.read().decode(errors="replace")

    def control_request(self, request):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(START_LIMIT)
            s.connect(self.control)
            s.sendall(json.dumps(request).encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return json.loads(data)

    def store_session(self, value):
        """The session in the credential store as the desktop finds it without a Secret Service: the owner-only
        file of the node folder."""
        self.write("credentials.json", json.dumps(
            {"velmor/session.velmor-edge": {"user": "velmor/session", "secret": value}}))


class FirstStart(unittest.TestCase):
    def test_makes_the_log_and_the_node_key_and_no_secrets_file(self):
        home = Home(self)
        proc = home.start()
        config = home.read_json("node.json")
        self.assertEqual(uuid.UUID(config["settings"]["node_key"]).version, 4)
        self.assertFalse(os.path.exists(home.path("secrets.json")))
        self.assertTrue(os.path.exists(home.path("desktop.log")))
        state = home.control_request({"op": "state"})
        self.assertEqual(state["tray"]["tooltip"], "Velmor Desktop — stays running when you close the window")
        self.assertEqual([i["id"] for i in state["tray"]["items"]], ["show", "update", "updates", "quit"])
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0)

    def test_a_stored_session_reaches_the_secrets_file_and_replaces_an_older_one(self):
        home = Home(self)
        home.store_session("session-old")
        proc = home.start()
        self.assertEqual(home.read_json("secrets.json")["velmor/session"], "session-old")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0)
        home.store_session("session-new")
        proc = home.start()
        self.assertEqual(home.read_json("secrets.json")["velmor/session"], "session-new")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0)


class FailedStarts(unittest.TestCase):
    def test_a_broken_audit_chain_fails_the_set_up(self):
        home = Home(self)
        lines = audit_chain([({"type": "user"}, "secret_set", "k", "ok", {}),
                             ({"type": "user"}, "secret_set", "k", "ok", {})])
        lines[0] = lines[0].replace('"target":"k"', '"target":"x"')
        home.write("audit.jsonl", "".join(lines))
        r = home.run()
        self.assertEqual(r.returncode, 101, r.stderr)
        self.assertIn(b"Failed to setup app: audit chain broken at seq 1", r.stderr)

    def test_without_a_display_the_desktop_cannot_be_built(self):
        home = Home(self)
        env = {k: v for k, v in home.env.items() if k not in ("VELMOR_SHELL", "DISPLAY")}
        # A Wayland session without XWayland: its windows need X11, and the text says that that is what is missing.
        for session, says in (({}, b"no display to open: DISPLAY is not set"),
                              ({"XDG_SESSION_TYPE": "wayland", "WAYLAND_DISPLAY": "wayland-0"},
                               b"no X11 display to open: this Wayland session runs no XWayland (DISPLAY is not set)")):
            r = home.run(env=dict(env, **session))
            self.assertEqual(r.returncode, 101, r.stderr)
            self.assertTrue(r.stderr.startswith(b"error while building Velmor Desktop: " + says), r.stderr)


class Running(unittest.TestCase):
    def test_each_stop_signal_runs_the_exit_path_and_ends_with_0(self):
        for sent in STOP_SIGNALS:
            with self.subTest(signal=sent.name):
                home = Home(self)
                proc = home.start()
                assert_one_thread_takes_the_stop_signals(self, proc.pid)
                proc.send_signal(sent)
                self.assertEqual(proc.wait(timeout=START_LIMIT), 0, home.output())
                log = home.log()
                self.assertIn("desktop shutting down", log)
                self.assertIn("desktop shutdown done", log)

    def test_a_second_start_hands_its_link_over_and_ends_at_once(self):
        home = Home(self)
        proc = home.start()
        began = time.monotonic()
        r = home.run("velmor://agent/0b6f0f3e-8f71-4d1b-9d7e-3a4b5c6d7e8f")
        self.assertEqual(r.returncode, 0, r.stderr)
        # Far below the hand-over's own limit of 5 s after which the second start gives up.
        self.assertLess(time.monotonic() - began, 4.0)
        state = home.control_request({"op": "state"})
        self.assertTrue(state["ok"])
        self.assertEqual(state["exits"], [])
        self.assertIsNone(proc.poll())
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0)

    def test_help_and_version_are_answered_without_the_running_desktop(self):
        # A second start hands its arguments to the running desktop, which shows its main window; help and
        # version never get that far. The main window is hidden first, so that a hand-over would show.
        home = Home(self)
        proc = home.start()
        self.assertTrue(home.control_request({"op": "close", "window": "main"})["ok"])

        def main_visible():
            state = home.control_request({"op": "state"})
            return [w["visible"] for w in state["windows"] if w["label"] == "main"][0]

        self.assertFalse(main_visible())
        for args, out in ((["--help"], b"\n  run             Start all enabled services"),
                          (["-h"], b"\n  run             Start all enabled services"),
                          (["help"], b"\n  run             Start all enabled services"),
                          (["--version"], b"velmor-desktop 0.3.0\n"),
                          (["-V"], b"velmor-desktop 0.3.0\n")):
            r = home.run(*args)
            self.assertEqual((r.returncode, r.stderr), (0, b""), args)
            self.assertIn(out, r.stdout, args)
            self.assertFalse(main_visible(), args)
        # Any other argument is handed over, as before.
        r = home.run("velmor://agent/0b6f0f3e-8f71-4d1b-9d7e-3a4b5c6d7e8f")
        self.assertEqual((r.returncode, r.stdout), (0, b""), r.stderr)
        deadline = time.monotonic() + START_LIMIT
        while not main_visible():
            self.assertLess(time.monotonic(), deadline, "the hand-over showed no window")
            time.sleep(0.05)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0)

    def test_the_page_cannot_call_the_desktops_own_commands(self):
        # The commands are wired into the executable, but the permission table keeps the page from them.
        home = Home(self)
        proc = home.start()
        main = [w for w in home.control_request({"op": "state"})["windows"] if w["label"] == "main"][0]
        page = main["url"].split("?")[0]
        for cmd in ("get_settings", "killswitch_set"):
            got = home.control_request({"op": "invoke", "window": "main", "url": page, "cmd": cmd,
                                        "args": {"paused": True}})
            self.assertEqual(got, {"ok": False, "error": "Command %s not allowed by ACL" % cmd})
        self.assertFalse(home.read_json("node.json").get("runtime_paused", False))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=START_LIMIT), 0)

    def test_an_exit_request_ends_with_its_code(self):
        home = Home(self)
        proc = home.start()
        self.assertTrue(home.control_request({"op": "exit", "code": 3})["ok"])
        self.assertEqual(proc.wait(timeout=START_LIMIT), 3)


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
