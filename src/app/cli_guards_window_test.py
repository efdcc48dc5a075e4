#!/usr/bin/python3
"""The write guards beside a running window: --import-proxy-file and --check-all-proxies are refused while the
window application runs on the same application-data root, with no account selected and with one selected
(the account's workspace lies elsewhere, the lock stays the root's); proxies.json and the keyring are
unchanged; the recovery preview runs beside the window and reads the account workspace.

Run on a desktop with a real Secret Service, as the CTest entry does:
  with_desktop.sh with_keyring.sh cli_guards_window_test.py PATH-TO-DOVEVID
"""
import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

dovevid = os.path.abspath(sys.argv[1])
BUNDLE = "com.dovevid.desktop.cloud-candidate"
POOL_SERVICE = "min.ctdoizq.bnyamqt.schih-pool"
FOLDER_TAKEN = "应用数据目录正在被另一个Dovevid进程使用：Dovevid已在运行，请切换到现有窗口\n"
ACCOUNT = "0123456789abcdef0123456789abcdef"

base = tempfile.mkdtemp(prefix="dovevid-cli-window.")
failures = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(name + (": " + detail if detail else ""))


for d in ("home", "data", "config", "cache", "run", "tmp"):
    os.makedirs(os.path.join(base, d), mode=0o700)
env = dict(os.environ)
env.update(HOME=base + "/home", XDG_DATA_HOME=base + "/data", XDG_CONFIG_HOME=base + "/config",
           XDG_CACHE_HOME=base + "/cache", XDG_RUNTIME_DIR=base + "/run", TMPDIR=base + "/tmp",
           GDK_BACKEND="x11", NO_AT_BRIDGE="1")
env.pop("WAYLAND_DISPLAY", None)
root = os.path.join(base, "data", BUNDLE)
store = os.path.join(root, "proxies.json")
listing = os.path.join(base, "list.txt")


def run(*argv):
    done = subprocess.run([dovevid, *argv], env=env, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def secrets():
    out = subprocess.run(["secret-tool", "search", "--all", "service", POOL_SERVICE], capture_output=True,
                         text=True, timeout=30)
    return out.stdout + out.stderr


def folder_locked():
    try:
        fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def start_window(log):
    window = subprocess.Popen([dovevid], env=env, stdout=subprocess.DEVNULL, stderr=open(log, "w"))
    end = time.monotonic() + 60
    while time.monotonic() < end and window.poll() is None and not folder_locked():
        time.sleep(0.05)
    if window.poll() is not None or not folder_locked():
        raise RuntimeError("the window did not take its data folder: " + open(log).read()[-2000:])
    return window


def stop_window(window):
    if window.poll() is None:
        window.send_signal(signal.SIGTERM)
        try:
            window.wait(20)
        except subprocess.TimeoutExpired:
            window.kill()
            window.wait()


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def account_workspace():
    for top, _, files in os.walk(base):
        if "account-scope.json" in files:
            return top
    return None


def refused_beside(window, name, workspace):
    stores = [store, os.path.join(workspace, "proxies.json")]
    stored = [read_or_none(p) for p in stores]
    keyring = secrets()
    for argv in (["--import-proxy-file", listing], ["--check-all-proxies"]):
        got = run(*argv)
        check("%s: %s" % (name, argv[0]), got == (1, "", FOLDER_TAKEN), repr(got))
    check(name + ": proxies.json unchanged", [read_or_none(p) for p in stores] == stored)
    check(name + ": keyring unchanged", secrets() == keyring)
    check(name + ": the window still runs", window.poll() is None)


window = None
try:
    with open(listing, "w") as f:
        f.write("127.0.0.1:7001:alice:pw-window-secret\n")
    got = run("--import-proxy-file", listing)
    check("first import", got == (0, "", ""), repr(got))
    with open(listing, "w") as f:
        f.write("127.0.0.1:7002:bob:pw-other-secret\n")

    window = start_window(base + "/window1.log")
    refused_beside(window, "window, no account", root)
    code, stdout, _ = run("--profile-recovery-preview")
    check("preview beside the window", code == 0 and json.loads(stdout)["mainStatus"] in ("missing", "valid"), stdout)
    stop_window(window)

    # An account selected: the window works in the account's workspace, and still holds the root.
    with open(os.path.join(root, "cloud-active-account.json"), "w") as f:
        f.write(json.dumps(ACCOUNT))
    with open(os.path.join(root, "profiles.json"), "w") as f:
        f.write('[{"id": ')
    window = start_window(base + "/window2.log")
    workspace = None
    end = time.monotonic() + 30
    while workspace is None and time.monotonic() < end:
        workspace = account_workspace()
        time.sleep(0.05)
    check("account workspace", workspace is not None and os.path.realpath(workspace) != os.path.realpath(root))
    refused_beside(window, "window, account selected", workspace or root)
    code, stdout, _ = run("--profile-recovery-preview")
    check("preview reads the account workspace", code == 0 and json.loads(stdout)["mainStatus"] != "invalid", stdout)
    stop_window(window)
    got = run("--import-proxy-file", listing)
    check("import once the window has ended", got == (0, "", ""), repr(got))
except (RuntimeError, subprocess.TimeoutExpired, OSError, ValueError) as error:
    failures.append("aborted: %r" % error)
finally:
    if window is not None:
        stop_window(window)
    shutil.rmtree(base, ignore_errors=True)

for f in failures:
    print("FAIL " + f, file=sys.stderr)
if failures:
    sys.exit(1)
print("write guards beside a window: all cases passed")
