#!/usr/bin/env python3
"""The desktop's start on the GTK backend: time from exec until `main` is mapped on the X display and until its
page has loaded (the desktop's debug line "main window page loaded"), and the PSS
summed over the desktop and every process below it (the web engine's included) once the page has had time to
load. Runs inside tests/support/ui-session.sh, which gives it a display, a session bus and a window manager:

    cmake --build --preset bench --target velmor-desktop
    tests/support/ui-session.sh bench/desktop_start.py build/bench/velmor-desktop [runs]
"""

import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SETTLE = 5.0  # seconds after the window is mapped before memory is read


def children(pid):
    out = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(p))
        except OSError:
            pass
    return out


def tree(pid):
    todo, seen = [pid], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo.extend(children(p))
    return seen


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def mapped(title):
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return '"%s"' % title in out


def one_run(exe):
    root = tempfile.mkdtemp(prefix="velmor-start-bench-")
    try:
        env = dict(os.environ)
        for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                          ("XDG_RUNTIME_DIR", "run")):
            env[name] = os.path.join(root, sub)
            os.makedirs(env[name], mode=0o700)
        env.pop("VELMOR_SHELL", None)
        env["VELMOR_LOG"] = "debug"
        folder = os.path.join(env["XDG_CONFIG_HOME"], "velmor-edge")
        os.makedirs(folder, mode=0o700)
        with open(os.path.join(folder, "node.json"), "w") as f:
            # A platform that answers nothing on loopback: the probes fail at once.
            json.dump({"settings": {"velmor_base_url": "http://127.0.0.1:9"}}, f)
        os.chmod(os.path.join(folder, "node.json"), 0o600)
        start = time.monotonic()
        proc = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            while not mapped("Velmor Desktop"):
                if proc.poll() is not None:
                    raise SystemExit("the desktop ended with %s: %s" % (proc.returncode, proc.stderr.read().decode(errors="replace")))
                if time.monotonic() - start > 30:
                    raise SystemExit("no window after 30 s")
                time.sleep(0.01)
            shown = time.monotonic() - start
            log = os.path.join(folder, "desktop.log")
            while True:
                try:
                    with open(log, "rb") as f:
                        if b"main window page loaded" in f.read():
                            break
                except FileNotFoundError:
                    pass
                if time.monotonic() - start > 30:
                    raise SystemExit("no page load after 30 s")
                time.sleep(0.01)
            loaded = time.monotonic() - start
            time.sleep(SETTLE)
            by_process = {}
            for p in tree(proc.pid):
                name = comm(p)
                by_process[name] = by_process.get(name, 0) + pss_kib(p) / 1024.0
            return shown, loaded, sum(by_process.values()), by_process
        finally:
            for p in reversed(tree(proc.pid)):
                try:
                    os.kill(p, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    finally:
        shutil.rmtree(root, True)


def main():
    exe = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    results = [one_run(exe) for _ in range(runs)]
    shown = [r[0] for r in results]
    loaded = [r[1] for r in results]
    pss = [r[2] for r in results]
    print("desktop start on the GTK backend, %d runs" % runs)
    print("  exec to main mapped: median %.3f s (min %.3f, max %.3f)" % (statistics.median(shown), min(shown), max(shown)))
    print("  exec to main's page loaded: median %.3f s (min %.3f, max %.3f)" % (statistics.median(loaded), min(loaded), max(loaded)))
    print("  PSS of the process tree %.0f s later: median %.1f MiB (min %.1f, max %.1f)" %
          (SETTLE, statistics.median(pss), min(pss), max(pss)))
    names = sorted({name for r in results for name in r[3]})
    for name in names:
        print("    %-20s median %.1f MiB" % (name, statistics.median(r[3].get(name, 0.0) for r in results)))


if __name__ == "__main__":
    main()
