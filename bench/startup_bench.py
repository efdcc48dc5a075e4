#!/usr/bin/python3
"""Start-up time and idle memory of the window application against a bare WebKitGTK window showing the same
page, measured in the same run (runs alternate between the two).

Time: from starting the process to the page's first-paint report (the first app_startup_rendered stage in
app-startup-performance.json; the bare window's marker file), seen by polling every 2 ms.
Memory: once idle (first paint plus a settling time), the resident memory of the process and of all its
descendants (the web and network processes), as RSS and as PSS.

Run under a display and a session bus, as startup_bench.sh does.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

RENDERED = ("shell-frame", "login-frame", "workspace-frame")


def fresh_env(top):
    env = dict(os.environ)
    for name in ("home", "data", "config", "cache", "state", "run", "tmp"):
        os.makedirs(os.path.join(top, name), mode=0o700)
    env.update(HOME=os.path.join(top, "home"), XDG_DATA_HOME=os.path.join(top, "data"),
               XDG_CONFIG_HOME=os.path.join(top, "config"), XDG_CACHE_HOME=os.path.join(top, "cache"),
               XDG_STATE_HOME=os.path.join(top, "state"), XDG_RUNTIME_DIR=os.path.join(top, "run"),
               TMPDIR=os.path.join(top, "tmp"))
    return env


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def memory_kib(pid):
    def field(path, key):
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith(key):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0
    procs = descendants(pid)
    return {
        "main_rss": field("/proc/%d/status" % pid, "VmRSS:"),
        "tree_rss": sum(field("/proc/%d/status" % p, "VmRSS:") for p in procs),
        "tree_pss": sum(field("/proc/%d/smaps_rollup" % p, "Pss:") for p in procs),
        "processes": len(procs),
    }


def app_rendered(data_dir, cache):
    if "path" not in cache:
        for folder, _, files in os.walk(data_dir):
            if "app-startup-performance.json" in files:
                cache["path"] = os.path.join(folder, "app-startup-performance.json")
                break
        else:
            return None
    try:
        with open(cache["path"], encoding="utf-8") as f:
            document = json.load(f)
    except (OSError, ValueError):
        return None
    for stage in document.get("stages", []):
        if stage.get("stage") in RENDERED:
            return stage
    return None


def bare_rendered(marker):
    try:
        with open(marker, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def measure(kind, argv, env, ready, settle):
    started = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            stage = ready()
            if stage:
                seen_ms = (time.monotonic() - started) * 1000.0
                break
            if proc.poll() is not None:
                raise RuntimeError("%s ended with %s before its first paint" % (kind, proc.returncode))
            if time.monotonic() - started > 60:
                raise RuntimeError("%s did not paint within 60 s" % kind)
            time.sleep(0.002)
        time.sleep(settle)
        memory = memory_kib(proc.pid)
    finally:
        for p in reversed(descendants(proc.pid)):
            try:
                os.kill(p, signal.SIGTERM)
            except OSError:
                pass
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return {"first_paint_ms": seen_ms, "reported_elapsed_ms": stage.get("elapsedMs"), **memory}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--out")
    args = parser.parse_args()

    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    results = {"app": [], "bare": []}
    try:
        for run in range(args.runs):
            order = ["app", "bare"] if run % 2 == 0 else ["bare", "app"]
            for kind in order:
                top = tempfile.mkdtemp(prefix="startup-bench-")
                try:
                    env = fresh_env(top)
                    if kind == "app":
                        cache = {}
                        r = measure(kind, [args.app], env, lambda: app_rendered(env["XDG_DATA_HOME"], cache),
                                    args.settle)
                    else:
                        marker = os.path.join(top, "tmp", "bare-rendered.json")
                        r = measure(kind, [args.bare, "--marker", marker], env, lambda: bare_rendered(marker),
                                    args.settle)
                    results[kind].append(r)
                    print("run %d %-4s first paint %7.1f ms, tree RSS %7d KiB, tree PSS %7d KiB, main RSS %7d KiB"
                          % (run + 1, kind, r["first_paint_ms"], r["tree_rss"], r["tree_pss"], r["main_rss"]),
                          flush=True)
                finally:
                    shutil.rmtree(top, ignore_errors=True)
    finally:
        wm.terminate()
        wm.wait()

    def median(kind, key):
        return statistics.median(r[key] for r in results[kind])

    summary = {}
    for key in ("first_paint_ms", "tree_pss", "tree_rss", "main_rss"):
        a, b = median("app", key), median("bare", key)
        summary[key] = {"app": a, "bare": b, "ratio": a / b if b else None}
    print()
    print("median over %d runs        dovevid      bare     ratio" % args.runs)
    labels = {"first_paint_ms": "first paint (ms)", "tree_pss": "idle memory PSS (KiB)",
              "tree_rss": "idle memory RSS (KiB)", "main_rss": "main process RSS (KiB)"}
    for key, label in labels.items():
        s = summary[key]
        print("%-24s %10.1f %9.1f %8.2fx" % (label, s["app"], s["bare"], s["ratio"]))
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            json.dump({"runs": results, "summary": summary}, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
