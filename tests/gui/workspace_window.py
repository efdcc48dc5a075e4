#!/usr/bin/python3
"""End to end in the real window: the shipped pages in the real shell with the program's own start-up and
commands (tools/dovevid-window-driver), the real gnome-keyring and the system Chromium as the Edge stand-in.
A direct profile is created in the editor and launched (a Chromium process with the profile's data folder
appears), then stopped (its tree is gone), and both tasks are found completed in list_profile_operation_tasks
and in the task centre. Screenshots are kept in the artifacts folder.

Run on its own display and session bus, as the CTest entry does:
  tests/support/with_display.sh dbus-run-session -- workspace_window.py --driver PATH --artifacts DIR
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_check import Failure, check, remove_tree, screenshot, start_openbox, stop, wait_for  # noqa: E402


def reports(log):
    try:
        with open(log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError):
        return []


def stage(log, name):
    for entry in reports(log):
        r = entry.get("report")
        if isinstance(r, dict):
            if r.get("stage") == "failed":
                raise Failure("the page script failed: " + str(r.get("error")))
            if r.get("stage") == name:
                return r
    return None


def browser_pids(profile):
    """Processes whose --user-data-dir is the profile's data folder (or the short alias that leads to it)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            # Chromium's helpers rewrite their title into one space-separated string.
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = re.split(rb"[\0 ]", f.read())
        except OSError:
            continue
        for a in argv:
            if a.startswith(b"--user-data-dir="):
                folder = os.path.realpath(a[len(b"--user-data-dir="):].decode(errors="replace"))
                if folder.endswith(os.sep + os.path.join("profiles", profile)):
                    found.append(int(pid))
    return found


def start_keyring(home):
    password = os.urandom(16).hex()
    keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    keyring.stdin.write(password.encode())
    keyring.stdin.close()
    def owned():
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                              "org.freedesktop.secrets"], capture_output=True, text=True)
        return "true" in out.stdout
    wait_for(owned, "the keyring on the session bus")
    return keyring


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    base = tempfile.mkdtemp(prefix="dovevid-workspace-window.")
    for sub in ("home", "data", "config", "cache", "run", "tmp"):
        os.makedirs(os.path.join(base, sub), mode=0o700)
    os.environ.update(HOME=base + "/home", XDG_DATA_HOME=base + "/data", XDG_CONFIG_HOME=base + "/config",
                      XDG_CACHE_HOME=base + "/cache", XDG_RUNTIME_DIR=base + "/run", TMPDIR=base + "/tmp",
                      GDK_BACKEND="x11", NO_AT_BRIDGE="1", DOVEVID_EDGE_EXECUTABLE="/usr/lib/chromium/chromium")
    log = os.path.join(base, "driver.jsonl")
    wm = keyring = driver = None
    leftovers = []
    try:
        wm = start_openbox()
        keyring = start_keyring(base)
        stderr = open(os.path.join(base, "driver.stderr"), "w")
        driver = subprocess.Popen([args.driver, "--script", os.path.join(here, "workspace_driver.js"), "--log", log],
                                  stdout=stderr, stderr=stderr)
        launched = wait_for(lambda: stage(log, "launched"), "the profile created in the editor and launched", 120)
        profile = launched["id"]
        pids = wait_for(lambda: browser_pids(profile), "a Chromium with the profile's data folder")
        leftovers = pids
        screenshot(args.artifacts, "workspace-window-running.png")
        open(log + ".stop", "w").close()
        wait_for(lambda: stage(log, "stopped"), "the stop from the row", 60)
        wait_for(lambda: not any(os.path.exists("/proc/%d" % p) for p in pids), "the browser tree to end", 30)
        tasks = stage(log, "operation-tasks")
        check(tasks and tasks["reply"].get("ok") is True, "list_profile_operation_tasks answered: %s" % tasks)
        listed = tasks["reply"]["value"]["tasks"]
        done = sorted((t["action"], t["status"]) for t in listed)
        check(done == [("launch", "completed"), ("stop", "completed")], "both tasks completed: %s" % done)
        centre = wait_for(lambda: stage(log, "task-centre"), "the task centre", 60)
        rows = centre["rows"]
        check(any("启动环境" in r and "已完成" in r for r in rows) and any("停止环境" in r and "已完成" in r for r in rows),
              "the task centre lists both as completed: %s" % rows)
        screenshot(args.artifacts, "workspace-window-task-centre.png")
        open(log + ".finish", "w").close()
        check(driver.wait(60) == 0, "the driver ends with 0")
    except Failure as failure:
        print("FAILED:", failure, flush=True)
        browsers = subprocess.run(["ps", "-eo", "pid,args"], capture_output=True, text=True).stdout
        print("---- browsers\n" + "\n".join(l[:300] for l in browsers.splitlines() if base in l or "profiles/" in l)[-3000:], flush=True)
        for top, _, files in os.walk(base + "/data"):
            if "process-leases.json" in files:
                with open(os.path.join(top, "process-leases.json"), encoding="utf-8", errors="replace") as f:
                    print("---- process-leases.json\n" + f.read()[-3000:], flush=True)
        for name in ("driver.jsonl", "driver.stderr"):
            try:
                with open(os.path.join(base, name), encoding="utf-8", errors="replace") as f:
                    print("----", name, "\n" + f.read()[-6000:], flush=True)
            except OSError:
                pass
        return 1
    finally:
        for pid in leftovers:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        stop(driver)
        stop(keyring)
        stop(wm)
        try:
            remove_tree(base)
        except OSError:
            pass
    print("PASSED workspace window")
    return 0


if __name__ == "__main__":
    sys.exit(main())
