#!/usr/bin/env python3
"""Ends a program while an asynchronous command runs, many times, and checks each end.

Usage: exit_during_command_test.py devcmd DEVCMD [RUNS]
       exit_during_command_test.py window DRIVER [RUNS]   (on a display, inside a session bus)

The command is the tools' tool_slow_command, which runs on a command thread of the program and takes a few
hundred milliseconds.
  - devcmd: once the command runs, the tool gets SIGTERM at a random moment of its run.
  - window: the page starts the command and asks the window to end (as a safe exit) a random moment later,
    sometimes before the call has even reached the dispatcher.
Every run must end with status 0 and its answer written (the command's reply, or the refusal of a command
that arrived while the program was ending), and no sanitizer may report anything. The runs go side by side,
each in a home of its own.
"""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

MODE = sys.argv[1]
PROGRAM = sys.argv[2]
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 100
PARALLEL = 6
REFUSAL = "应用正在退出，命令 tool_slow_command 未执行"
SANITIZER_MARKS = ("Sanitizer", "runtime error:")


def fresh_home(base, index):
    root = os.path.join(base, "run-%d" % index)
    for sub in ("home", "data", "config", "cache", "run", "tmp"):
        os.makedirs(os.path.join(root, sub), mode=0o700)
    env = dict(os.environ)
    env.update(HOME=root + "/home", XDG_DATA_HOME=root + "/data", XDG_CONFIG_HOME=root + "/config",
               XDG_CACHE_HOME=root + "/cache", XDG_RUNTIME_DIR=root + "/run", TMPDIR=root + "/tmp")
    if MODE == "window":
        env.update(GDK_BACKEND="x11", NO_AT_BRIDGE="1")
    return root, env


def wait_for_file(path, proc, limit):
    end = time.monotonic() + limit
    while not os.path.exists(path):
        if proc.poll() is not None or time.monotonic() > end:
            return False
        time.sleep(0.005)
    return True


def sanitizer_report(text):
    return any(mark in text for mark in SANITIZER_MARKS)


def devcmd_run(base, index):
    root, env = fresh_home(base, index)
    slow = random.randint(150, 400)
    started = root + "/started"
    proc = subprocess.Popen([PROGRAM, "tool_slow_command", json.dumps({"milliseconds": slow, "startedFile": started})],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if not wait_for_file(started, proc, 120):
            out, err = proc.communicate(timeout=60)
            return "run %d: the command never started (status %s): %s %s" % (index, proc.returncode, out, err[-2000:])
        time.sleep(random.uniform(0, slow / 1000))
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if sanitizer_report(err):
        return "run %d: a sanitizer report:\n%s" % (index, err[-4000:])
    if proc.returncode != 0 or out.strip() != json.dumps({"slept": slow}, separators=(",", ":")):
        return "run %d: status %d, reply %r (want {\"slept\":%d}): %s" % (index, proc.returncode, out, slow, err[-2000:])
    shutil.rmtree(root, ignore_errors=True)
    return None


PAGE_SCRIPT = """
(async () => {
  const bridge = window.webkit.messageHandlers.dovevid
  bridge.postMessage({ cmd: 'tool_slow_command', args: { milliseconds: %(slow)d } }).catch(() => {})
  await new Promise((resolve) => setTimeout(resolve, %(wait)d))
  bridge.postMessage({ cmd: 'driver_done', args: {} })
})()
"""


def window_run(base, index):
    root, env = fresh_home(base, index)
    slow = random.randint(150, 400)
    # Mostly while the command runs; now and then before its call has reached the dispatcher.
    wait = 0 if index % 5 == 0 else random.randint(0, slow)
    script = root + "/page.js"
    with open(script, "w", encoding="utf-8") as f:
        f.write(PAGE_SCRIPT % {"slow": slow, "wait": wait})
    log = root + "/driver.jsonl"
    with open(root + "/driver.stderr", "w") as stderr:
        proc = subprocess.Popen([PROGRAM, "--script", script, "--log", log], env=env, stdout=stderr, stderr=stderr)
        try:
            code = proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return "run %d: the window did not end" % index
    with open(root + "/driver.stderr", encoding="utf-8", errors="replace") as f:
        err = f.read()
    if sanitizer_report(err):
        return "run %d: a sanitizer report:\n%s" % (index, err[-4000:])
    entries = []
    with open(log, encoding="utf-8") as f:
        entries = [json.loads(line) for line in f if line.strip()]
    replies = [e["reply"] for e in entries if "reply" in e]
    if code != 0:
        return "run %d: status %d: %s %s" % (index, code, entries, err[-2000:])
    if not any("done" in e for e in entries):
        return "run %d: the page never asked the window to end: %s" % (index, entries)
    answered = len(replies) == 1 and (
        (replies[0]["ok"] and replies[0]["payload"] == {"slept": slow}) or
        (not replies[0]["ok"] and replies[0]["payload"] == REFUSAL))
    if not answered:
        return "run %d: want one reply {\"slept\": %d} or the refusal, got %s" % (index, slow, replies)
    remove_tree(root)
    return None


def remove_tree(path):
    # The web engine's helpers outlive the window by a moment and may still write their caches.
    for _ in range(75):
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.exists(path):
            return
        time.sleep(0.2)


def main():
    run_one = devcmd_run if MODE == "devcmd" else window_run
    base = tempfile.mkdtemp(prefix="dovevid-exit-during-command.")
    failures = []
    lock = threading.Lock()

    def one(index):
        try:
            problem = run_one(base, index)
        except Exception as error:  # a harness fault is a failure too, with its text
            problem = "run %d: %r" % (index, error)
        if problem:
            with lock:
                failures.append(problem)

    with ThreadPoolExecutor(PARALLEL) as pool:
        list(pool.map(one, range(RUNS)))
    if failures:
        print("FAIL:\n%s" % "\n".join(failures[:5]))
        print("(kept in %s)" % base)
        return 1
    remove_tree(base)
    print("ok: every %s run ended while the command ran, answered, with no sanitizer report" % MODE)
    return 0


if __name__ == "__main__":
    sys.exit(main())
