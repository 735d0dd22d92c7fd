#!/usr/bin/env python3
"""The desktop's start on the GTK backend: time from exec until `main` is mapped on the X display and until its
page has loaded (the desktop's debug line "main window page loaded"), and the PSS
summed over the desktop and every process below it (the web engine's included) once the page has had time to
load. Runs inside tests/support/ui-session.sh, which gives it a display, a session bus and a window manager:

    cmake --build --preset bench --target velmor-desktop bare_web_view
    tests/support/ui-session.sh bench/desktop_start.py build/bench/velmor-desktop [runs] [--maps N]
        [--bare build/bench/bench/bare_web_view] [--vs <another build of velmor-desktop>]

PSS divides each shared page among every process of the machine that maps it, so the figure drops while other
programs of the same libraries run (another desktop, a test of the web engine) and rises when they end. The run
therefore also counts each resident page among the processes of the desktop's tree only ("tree PSS"): what the
tree costs on a machine where nothing else shares its libraries. Reading page frames needs root; without it that
figure is left out. `--maps N` prints, for the last run, the N mappings that weigh most in each process. The tree
PSS of the whole tree by kind of mapping (medians) shows what the web engine and the graphics stack it starts
cost, against what the desktop's own code, heap and window pixels do. `--bare` measures, in turn with the
desktop in the same session, bench/bare_web_view.c: one 1240 x 820 window of the engine on an empty page, with
nothing of the desktop; the table then says, kind by kind, what the desktop adds to the engine it embeds.
`--vs` measures another build of the desktop in turn as well, for a before and after from one session.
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
    ("the desktop's modules", ("memfd:velmor-desktop-",)),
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


def role(name, executable):
    """The process's part: the program's own (the UI process), the engine's web or network process, or the
    sandbox's helpers."""
    if name == executable[:15]:
        return "UI process"
    if name.startswith("WebKitWebProces"):
        return "web process"
    if name.startswith("WebKitNetworkPr"):
        return "network process"
    return "sandbox"


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def mapped(title):
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return '"%s"' % title in out


class Desktop:
    """The desktop itself: its window is "Velmor Desktop", its page load a line of its log."""

    title = "Velmor Desktop"

    def __init__(self, exe, label="desktop"):
        self.exe = exe
        self.label = label
        self.executable = os.path.basename(exe)

    def start(self, env):
        self.folder = os.path.join(env["XDG_CONFIG_HOME"], "velmor-edge")
        os.makedirs(self.folder, mode=0o700)
        with open(os.path.join(self.folder, "node.json"), "w") as f:
            # A platform that answers nothing on loopback: the probes fail at once.
            json.dump({"settings": {"velmor_base_url": "http://127.0.0.1:9"}}, f)
        os.chmod(os.path.join(self.folder, "node.json"), 0o600)
        env["VELMOR_LOG"] = "debug"
        return subprocess.Popen([self.exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def loaded(self, proc):
        try:
            with open(os.path.join(self.folder, "desktop.log"), "rb") as f:
                return b"main window page loaded" in f.read()
        except FileNotFoundError:
            return False


class BareView:
    """bench/bare_web_view.c: the engine alone, in the environment the desktop gives it."""

    label = "bare web view"
    title = "Bare web view"

    def __init__(self, exe):
        self.exe = exe
        self.executable = os.path.basename(exe)

    def start(self, env):
        # The desktop draws into shared memory where the machine has no GPU render node
        # (platform/ui/gtk/environment.cpp); so does the bare view.
        if not any(n.startswith("renderD") for n in (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else [])):
            env.setdefault("WEBKIT_DISABLE_DMABUF_RENDERER", "1")
        self.said = b""
        proc = subprocess.Popen([self.exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.set_blocking(proc.stdout.fileno(), False)
        return proc

    def loaded(self, proc):
        try:
            self.said += proc.stdout.read() or b""
        except BlockingIOError:
            pass
        return b"page loaded" in self.said


def one_run(subject):
    root = tempfile.mkdtemp(prefix="velmor-start-bench-")
    try:
        env = dict(os.environ)
        for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                          ("XDG_RUNTIME_DIR", "run")):
            env[name] = os.path.join(root, sub)
            os.makedirs(env[name], mode=0o700)
        env.pop("VELMOR_SHELL", None)
        start = time.monotonic()
        proc = subject.start(env)
        try:
            while not mapped(subject.title):
                if proc.poll() is not None:
                    raise SystemExit("the %s ended with %s: %s" % (subject.label, proc.returncode,
                                                                  proc.stderr.read().decode(errors="replace")))
                if time.monotonic() - start > 30:
                    raise SystemExit("no window of the %s after 30 s" % subject.label)
                time.sleep(0.01)
            shown = time.monotonic() - start
            while not subject.loaded(proc):
                if time.monotonic() - start > 30:
                    raise SystemExit("no page load of the %s after 30 s" % subject.label)
                time.sleep(0.01)
            loaded = time.monotonic() - start
            time.sleep(SETTLE)
            pids = tree(proc.pid)
            names = {p: comm(p) for p in pids}
            by_process, in_tree = collections.Counter(), collections.Counter()
            for p in pids:
                by_process[names[p]] += pss_kib(p) / 1024.0
            weights = tree_pss(pids)
            maps, kinds = {}, collections.Counter()
            if weights is not None:
                for p, w in weights.items():
                    in_tree[names[p]] += sum(w.values()) / 1024.0
                    maps.setdefault(names[p], collections.Counter()).update(w)
                    for mapping, kib in w.items():
                        kinds[(role(names[p], subject.executable), kind(mapping, subject.executable))] += kib / 1024.0
            counts = collections.Counter(names.values())
            return {"shown": shown, "loaded": loaded, "pss": by_process,
                    "tree": in_tree if weights is not None else None, "maps": maps, "kinds": kinds,
                    "counts": counts}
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


def report(subject, results, maps):
    shown = [r["shown"] for r in results]
    loaded = [r["loaded"] for r in results]
    print("%s on the GTK backend, %d runs" % (subject.label, len(results)))
    print("  exec to window mapped: median %.3f s (min %.3f, max %.3f)" % (statistics.median(shown), min(shown),
                                                                          max(shown)))
    print("  exec to its page loaded: median %.3f s (min %.3f, max %.3f)" % (statistics.median(loaded),
                                                                            min(loaded), max(loaded)))
    print("  processes: " + ", ".join("%s x%d" % (n, c) for n, c in sorted(results[-1]["counts"].items())))
    summary("PSS of the process tree", [r["pss"] for r in results])
    if all(r["tree"] is not None for r in results):
        summary("tree PSS (pages shared only within the tree)", [r["tree"] for r in results])
    else:
        print("  tree PSS: page frames are unreadable without root")
    for name, weights in sorted(results[-1]["maps"].items()):
        if maps <= 0:
            break
        print("  %s, last run, heaviest mappings (tree PSS):" % name)
        for mapping, kib in weights.most_common(maps):
            print("    %-40s %6.1f MiB" % (mapping, kib / 1024.0))


def median_kinds(results):
    """{(role, kind): median MiB}, and {kind: median MiB} over all roles."""
    keys = {key for r in results for key in r["kinds"]}
    by_role = {key: statistics.median(r["kinds"].get(key, 0.0) for r in results) for key in keys}
    labels = {label for _, label in keys}
    totals = {label: statistics.median(sum(v for (_, l), v in r["kinds"].items() if l == label) for r in results)
              for label in labels}
    return by_role, totals


def main():
    args = sys.argv[1:]
    maps, bare = 0, None
    if "--maps" in args:
        at = args.index("--maps")
        maps = int(args[at + 1])
        del args[at:at + 2]
    if "--bare" in args:
        at = args.index("--bare")
        bare = BareView(args[at + 1])
        del args[at:at + 2]
    other = None
    if "--vs" in args:
        at = args.index("--vs")
        other = Desktop(args[at + 1], "desktop of " + args[at + 1])
        del args[at:at + 2]
    desktop = Desktop(args[0])
    runs = int(args[1]) if len(args) > 1 else 5
    subjects = [desktop] + ([other] if other else []) + ([bare] if bare else [])
    results = {s.label: [] for s in subjects}
    # In turn, so that both meet the same machine.
    for _ in range(runs):
        for s in subjects:
            results[s.label].append(one_run(s))
    for s in subjects:
        report(s, results[s.label], maps)
    if not all(r["tree"] is not None for rs in results.values() for r in rs):
        return
    kinds = {s.label: median_kinds(results[s.label]) for s in subjects}

    def table(title, rows):
        print(title)
        print("  %-34s %9s" % ("", "desktop") + ("  %9s  %9s" % ("bare view", "added") if bare else ""))
        for label, d, b in rows:
            print("  %-34s %9.1f" % (label, d) + ("  %9.1f  %+9.1f" % (b, d - b) if bare else ""))

    def rows(of):
        d = of(kinds["desktop"])
        b = of(kinds[bare.label]) if bare else {}
        return sorted(((k, d.get(k, 0.0), b.get(k, 0.0)) for k in set(d) | set(b)), key=lambda r: -(r[1] - r[2]))

    table("tree PSS by kind of mapping, medians (MiB):", rows(lambda k: k[1]))
    for part in ("UI process", "web process", "network process", "sandbox"):
        table("  the %s, by kind:" % part,
              [r for r in rows(lambda k: {label: v for (p, label), v in k[0].items() if p == part})
               if abs(r[1]) >= 0.05 or abs(r[2]) >= 0.05])
    if bare:
        d_total = statistics.median(sum(r["tree"].values()) for r in results["desktop"])
        b_total = statistics.median(sum(r["tree"].values()) for r in results[bare.label])
        p_total = statistics.median(sum(r["pss"].values()) for r in results["desktop"])
        pb_total = statistics.median(sum(r["pss"].values()) for r in results[bare.label])
        print("  the desktop over the bare view: tree PSS %+.1f MiB (%.1f against %.1f), PSS %+.1f MiB "
              "(%.1f against %.1f)" % (d_total - b_total, d_total, b_total, p_total - pb_total, p_total, pb_total))


if __name__ == "__main__":
    main()
