#!/usr/bin/env python3
"""Kills the real start-up at random moments and checks what the stores kept.

Usage: startup_kill_test.py DEVCMD [HOMES] [KILLS_PER_HOME]

Each throwaway home gets dovevid-devcmd runs that change the data policy (a command that writes, after the
whole start-up has written its own files), each with a trash retention of its own run number. Most runs are
ended with SIGKILL at a random moment; some finish. The homes run side by side, each with one process at a
time. After the kills one more run starts cleanly in each home, and then:
  - every JSON document in the data folder is strict JSON, and the program's own readers accept them;
  - the audit chain verifies;
  - no temporary file of the atomic writer is left anywhere in the data folder;
  - the data policy is the one of the last completed run or of a later run (never older), and the audit log
    holds the change of every completed run.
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

DEVCMD = sys.argv[1]
HOMES = int(sys.argv[2]) if len(sys.argv) > 2 else 4
KILLS = int(sys.argv[3]) if len(sys.argv) > 3 else 75
TMP_MARK = ".tmp-"


def policy_args(days):
    return json.dumps({"policy": {"automaticBackupEnabled": False, "automaticBackupIntervalHours": 24,
                                  "backupKeepPerProfile": 5, "trashRetentionDays": days,
                                  "archiveRetentionDays": 90}})


class Home:
    def __init__(self, base, index):
        self.root = os.path.join(base, f"home-{index}")
        for sub in ("home", "data", "config", "cache", "run", "tmp"):
            os.makedirs(os.path.join(self.root, sub), mode=0o700)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
                    "HOME": os.path.join(self.root, "home"), "XDG_DATA_HOME": os.path.join(self.root, "data"),
                    "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
                    "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
                    "XDG_RUNTIME_DIR": os.path.join(self.root, "run"), "TMPDIR": os.path.join(self.root, "tmp")}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                self.env[key] = os.environ[key]
        self.completed = []  # run numbers whose change was answered
        self.kills = 0
        self.errors = []

    def run(self, name, args=None, timeout=60):
        cmd = [DEVCMD, name] + ([args] if args else [])
        done = subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=timeout)
        return done.returncode, done.stdout.strip(), done.stderr

    def churn(self, rng, typical):
        for number in range(1, KILLS + 1):
            proc = subprocess.Popen([DEVCMD, "update_data_policy", policy_args(number)], env=self.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            # Mostly within a run's length, so the kills fall on every part of the start-up and the write.
            delay = rng.uniform(0, typical * 1.3)
            try:
                out, _ = proc.communicate(timeout=delay)
                if proc.returncode == 0:
                    self.completed.append(number)
                else:
                    self.errors.append(f"run {number} failed: {out.strip()}")
            except subprocess.TimeoutExpired:
                proc.send_signal(signal.SIGKILL)
                proc.communicate()
                self.kills += 1

    def data_folder(self):
        return os.path.join(self.root, "data", "com.dovevid.desktop.cloud-candidate")

    def check(self):
        problems = []
        code, out, err = self.run("get_data_policy")
        if code != 0:
            return [f"the clean start after the kills failed: {out} {err[-2000:]}"]
        days = json.loads(out)["trashRetentionDays"]
        last = max(self.completed) if self.completed else 0
        if days < last:
            problems.append(f"data policy of run {days} is older than the last completed run {last}")
        for name in ("get_app_lifecycle_status", "list_profile_operation_tasks", "list_proxies"):
            code, out, _ = self.run(name)
            if code != 0:
                problems.append(f"{name}: {out}")
        code, out, _ = self.run("get_audit_health")
        if code != 0 or json.loads(out).get("integrity") != "verified":
            problems.append(f"audit health: {out}")

        folder = self.data_folder()
        messages = []
        for path, _, files in os.walk(folder):
            for name in files:
                full = os.path.join(path, name)
                if TMP_MARK in name:
                    problems.append(f"temporary file left: {full}")
                if name.endswith(".json") and os.path.islink(full) is False and os.path.getsize(full) > 0:
                    try:
                        with open(full, "rb") as f:
                            json.loads(f.read().decode("utf-8"), object_pairs_hook=refuse_duplicates)
                    except (ValueError, UnicodeDecodeError) as e:
                        # A damaged document is kept aside under its own name by the repair, never in place.
                        if ".invalid-" not in name:
                            problems.append(f"{full} is not strict JSON: {e}")
                if name in ("operations.jsonl", "operations.jsonl.1"):
                    with open(full, encoding="utf-8") as f:
                        messages += [json.loads(line)["message"] for line in f if line.strip()]
        for number in self.completed:
            if not any(f"回收站 {number} 天" in m for m in messages):
                problems.append(f"the audit log lost the change of completed run {number}")
        return problems


def refuse_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate member")
    return dict(pairs)


def main():
    base = tempfile.mkdtemp(prefix="dovevid-kill-")
    try:
        homes = [Home(base, i) for i in range(HOMES)]
        # One undisturbed run per home first: it shows how long a run takes here.
        started = time.monotonic()
        for home in homes:
            code, out, err = home.run("update_data_policy", policy_args(1))
            if code != 0:
                print(f"the first run failed: {out} {err[-2000:]}")
                return 1
            home.completed.append(1)
        typical = max(0.05, (time.monotonic() - started) / len(homes))
        threads = []
        for i, home in enumerate(homes):
            t = threading.Thread(target=home.churn, args=(random.Random(1000 + i), typical))
            t.start()
            threads.append(t)
        for t in threads:
            t.join()
        failed = False
        for i, home in enumerate(homes):
            problems = home.errors + home.check()
            print(f"home {i}: {home.kills} kills, {len(home.completed)} completed runs"
                  + ("" if not problems else ": " + "; ".join(problems)))
            failed = failed or bool(problems)
        return 1 if failed else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
