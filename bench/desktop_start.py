#!/usr/bin/env python3
"""The desktop's start on the GTK backend: time from exec until `main` is mapped on the X display and until its
page has loaded (the desktop's debug line "main window page loaded"), and the PSS
summed over the desktop and every process below it (the web engine's included) once the page has had time to
load. Runs inside tests/support/ui-session.sh, which gives it a display, a session bus and a window manager:

    cmake --build --preset bench --target velmor-desktop
    tests/support/ui-session.sh bench/desktop_start.py build/bench/velmor-desktop [runs] [--maps N]

PSS divides each shared page among every process of the machine that maps it, so the figure drops while other
programs of the same libraries run (another desktop, a test of the web engine) and rises when they end. The run
therefore also counts each resident page among the processes of the desktop's tree only ("tree PSS"): what the
tree costs on a machine where nothing else shares its libraries. Reading page frames needs root; without it that
figure is left out. `--maps N` prints, for the last run, the N mappings that weigh most in each process, and the
tree PSS of the whole tree by kind of mapping: what the web engine and the graphics stack it starts cost, against
what the desktop's own code, heap and window pixels do.
"""

import array
import collections
import json
import os
import re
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


MAPPING = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \d+\s*(.*)$")
PRESENT = 1 << 63
FRAME = (1 << 55) - 1


def mapping_name(path):
    if not path:
        return "[anonymous]"
    if path.startswith("/memfd:"):
        return "memfd:" + path[len("/memfd:"):].split(" ")[0]
    if path.startswith("/"):
        return re.sub(r"\.so[.0-9]*$", ".so", os.path.basename(path))
    return path


def resident_frames(pid):
    """[(mapping name, [page frame numbers of its resident pages])] of one process; None without the right."""
    ranges, current = [], None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            m = MAPPING.match(line)
            if m:
                current = [int(m.group(1), 16), int(m.group(2), 16), m.group(3).strip(), 0]
                ranges.append(current)
            elif line.startswith("Rss:"):
                current[3] = int(line.split()[1])
    out, any_frame = [], False
    with open("/proc/%d/pagemap" % pid, "rb") as f:
        for low, high, path, rss in ranges:
            if rss == 0:
                continue
            f.seek(low // 4096 * 8)
            entries = array.array("Q")
            entries.frombytes(f.read((high - low) // 4096 * 8))
            frames = [e & FRAME for e in entries if e & PRESENT]
            any_frame = any_frame or any(frames)
            out.append((mapping_name(path), frames))
    return out if any_frame else None


def tree_pss(pids):
    """{pid: Counter(mapping name -> KiB)}: each resident page divided among the mappings of it in `pids` only."""
    frames = {}
    for p in pids:
        try:
            got = resident_frames(p)
        except OSError:
            continue
        if got is None:
            return None
        frames[p] = got
    users = collections.Counter()
    for mappings in frames.values():
        for _, fs in mappings:
            users.update(fs)
    out = {}
    for p, mappings in frames.items():
        weights = collections.Counter()
        for name, fs in mappings:
            weights[name] += sum(4.0 / users[x] for x in fs)
        out[p] = weights
    return out


# Kinds of mapping, by the names mapping_name() gives; the first whose prefix matches wins.
KINDS = (
    ("web engine libraries", ("libwebkit2gtk", "libjavascriptcoregtk")),
    ("graphics stack (Mesa, LLVM)", ("libLLVM", "swrast_dri", "libgallium", "libGLX_mesa", "libEGL_mesa", "libglapi",
                                     "libgbm", "libz3", "libdrm", "libxshmfence", "libsensors", "libelf")),
    ("speech synthesis libraries", ("libflite",)),
    ("toolkit, X and font libraries", ("libgtk", "libgdk", "libcairo", "libpango", "libharfbuzz", "libfontconfig",
                                       "libfreetype", "libpixman", "libatk", "libX", "libxcb", "libgio", "libglib",
                                       "libgobject", "libgmodule", "libepoxy")),
    ("anonymous, heap and stacks", ("[anonymous]", "[heap]", "[stack]")),
    ("window pixels (shared memory)", ("SYSV", "memfd:")),
)


def kind(mapping, executable):
    if mapping == executable:
        return "the desktop's executable"
    for label, prefixes in KINDS:
        if mapping.startswith(prefixes):
            return label
    return "other libraries" if mapping.endswith(".so") else "other files"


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
            pids = tree(proc.pid)
            names = {p: comm(p) for p in pids}
            by_process, in_tree = collections.Counter(), collections.Counter()
            for p in pids:
                by_process[names[p]] += pss_kib(p) / 1024.0
            weights = tree_pss(pids)
            maps = {}
            if weights is not None:
                for p, w in weights.items():
                    in_tree[names[p]] += sum(w.values()) / 1024.0
                    maps.setdefault(names[p], collections.Counter()).update(w)
            counts = collections.Counter(names.values())
            return shown, loaded, by_process, in_tree if weights is not None else None, maps, counts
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


def summary(label, per_run):
    totals = [sum(r.values()) for r in per_run]
    print("  %s %.0f s later: median %.1f MiB (min %.1f, max %.1f)" %
          (label, SETTLE, statistics.median(totals), min(totals), max(totals)))
    for name in sorted({name for r in per_run for name in r}):
        print("    %-20s median %.1f MiB" % (name, statistics.median(r.get(name, 0.0) for r in per_run)))


def main():
    args = sys.argv[1:]
    maps = 0
    if "--maps" in args:
        at = args.index("--maps")
        maps = int(args[at + 1])
        del args[at:at + 2]
    exe = args[0]
    runs = int(args[1]) if len(args) > 1 else 5
    results = [one_run(exe) for _ in range(runs)]
    shown = [r[0] for r in results]
    loaded = [r[1] for r in results]
    print("desktop start on the GTK backend, %d runs" % runs)
    print("  exec to main mapped: median %.3f s (min %.3f, max %.3f)" % (statistics.median(shown), min(shown), max(shown)))
    print("  exec to main's page loaded: median %.3f s (min %.3f, max %.3f)" % (statistics.median(loaded), min(loaded), max(loaded)))
    print("  processes: " + ", ".join("%s x%d" % (n, c) for n, c in sorted(results[-1][5].items())))
    summary("PSS of the process tree", [r[2] for r in results])
    if all(r[3] is not None for r in results):
        summary("tree PSS (pages shared only within the tree)", [r[3] for r in results])
    else:
        print("  tree PSS: page frames are unreadable without root")
    for name, weights in sorted(results[-1][4].items()):
        if maps <= 0:
            break
        print("  %s, last run, heaviest mappings (tree PSS):" % name)
        for mapping, kib in weights.most_common(maps):
            print("    %-40s %6.1f MiB" % (mapping, kib / 1024.0))
    if maps > 0 and results[-1][4]:
        executable = os.path.basename(exe)
        kinds = collections.defaultdict(collections.Counter)
        for name, weights in results[-1][4].items():
            for mapping, kib in weights.items():
                kinds[kind(mapping, executable)][name] += kib / 1024.0
        print("  tree PSS by kind of mapping, last run:")
        for label, per in sorted(kinds.items(), key=lambda item: -sum(item[1].values())):
            print("    %-32s %6.1f MiB  (%s)" % (label, sum(per.values()), ", ".join(
                "%s %.1f" % (n, v) for n, v in per.most_common() if v >= 0.05)))


if __name__ == "__main__":
    main()
