#!/usr/bin/python3
"""A second start of the real executable brings the running window forward and ends with status 0, also
when it runs with other XDG_RUNTIME_DIR and TMPDIR values; dovevid-devcmd is refused beside the window.

Run under a display with a window manager and a private session bus, as the CTest entry does:
  tests/support/with_display.sh dbus-run-session -- second_start_gui.py PATH-TO-DOVEVID PATH-TO-DEVCMD
Everything runs in a fresh home that is removed afterwards.
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
from gui_check import Failure, check, remove_tree, wait_for  # noqa: E402

TITLE = "Dovevid · dovevid.com"
BUNDLE = "com.dovevid.desktop.cloud-candidate"


def run(env, *argv):
    return subprocess.run(argv, capture_output=True, text=True, check=False, env=env)


def windows(env, visible):
    argv = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", "^" + re.escape(TITLE) + "$"]
    return [int(w) for w in run(env, *argv).stdout.split()]


def client_list(env):
    """The top-level windows the window manager manages."""
    out = run(env, "xprop", "-root", "_NET_CLIENT_LIST").stdout
    return sorted(int(w, 16) for w in re.findall(r"0x[0-9a-fA-F]+", out))


def wm_state(env, window):
    out = run(env, "xprop", "-id", str(window), "WM_STATE").stdout
    m = re.search(r"window state:\s*(\w+)", out)
    return m.group(1) if m else None


def stages(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [s["stage"] for s in json.load(f)["stages"]]
    except (OSError, ValueError, KeyError):
        return []


def runtime_folder():
    """Where the program keeps its locks and sockets: chosen from the user id alone."""
    uid = os.geteuid()
    run_user = "/run/user/%d" % uid
    try:
        st = os.lstat(run_user)
        if os.path.isdir(run_user) and not os.path.islink(run_user) and st.st_uid == uid and (st.st_mode & 0o7777) == 0o700:
            return run_user + "/dovevid"
    except OSError:
        pass
    return "/tmp/dovevid-%d" % uid


def second_start(env, app):
    started = time.monotonic()
    done = subprocess.run([app], capture_output=True, text=True, env=env, timeout=30, check=False)
    return done, time.monotonic() - started


def scenario(app, devcmd, home):
    env = dict(os.environ)
    for name in ("home", "data", "config", "cache", "run", "tmp", "run2", "tmp2"):
        os.makedirs(os.path.join(home, name), mode=0o700)
    env.update(HOME=home + "/home", XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
               XDG_CACHE_HOME=home + "/cache", XDG_RUNTIME_DIR=home + "/run", TMPDIR=home + "/tmp",
               GDK_BACKEND="x11", NO_AT_BRIDGE="1")
    env.pop("WAYLAND_DISPLAY", None)
    data_root = os.path.join(home, "data", BUNDLE)
    runtime = runtime_folder()
    # What sudo, cron or a desktop launcher may hand a later process of the same user.
    other_env = dict(env, XDG_RUNTIME_DIR=home + "/run2", TMPDIR=home + "/tmp2")

    # A tool argument that is not a JSON object is a message (status 1); 2 is for a name that is not found.
    done = run(env, devcmd, "app_startup_status", "[1]")
    check(done.returncode == 1 and "参数必须是一个 JSON 对象" in done.stdout,
          "dovevid-devcmd refuses arguments that are not an object with status 1 (got %d: %s)"
          % (done.returncode, done.stdout))

    wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    first = None
    try:
        time.sleep(0.3)
        with open(os.path.join(home, "first.err"), "w", encoding="utf-8") as err:
            first = subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=err)
        window = wait_for(lambda: windows(env, True), "the main window")[0]
        perf = os.path.join(data_root, "app-startup-performance.json")
        wait_for(lambda: "kernel-bootstrap-finished" in stages(perf), "the start-up to finish")
        # The page may paint while the built-in kernel is still being installed: its frame stages can fall
        # between the kernel's.
        native = [s for s in stages(perf) if not s.endswith("-frame")]
        check(native[:3] == ["native-ready", "kernel-bootstrap-started", "kernel-bootstrap-finished"],
              "the start-up stages are recorded in order (%s)" % stages(perf))
        check(any(f.endswith(".sock") for f in os.listdir(runtime)), "the activation socket exists")

        # Out of view, then a second start must bring it back.
        run(env, "xdotool", "windowminimize", str(window))
        wait_for(lambda: wm_state(env, window) == "Iconic", "the window to be minimised")
        data_before = sorted(os.listdir(data_root))
        managed_before = client_list(env)
        done, took = second_start(env, app)
        check(done.returncode == 0, "the second start ends with status 0 (got %d: %s)" % (done.returncode, done.stderr))
        check(done.stdout == "", "the second start prints nothing")
        check(took < 10, "the second start ends promptly (%.1f s)" % took)
        wait_for(lambda: wm_state(env, window) == "Normal", "the first window to come back")
        check(window in windows(env, True), "the first window is visible again")
        check(client_list(env) == managed_before == [window], "no second window was created")
        check(sorted(os.listdir(data_root)) == data_before, "the second start created no file in the data folder")
        check(first.poll() is None, "the first instance still runs")

        # The channel keeps serving later starts, whatever their environment.
        done, _ = second_start(other_env, app)
        check(done.returncode == 0, "a start with another runtime folder ends with status 0 as well (got %d: %s)"
              % (done.returncode, done.stderr))
        check(client_list(env) == [window], "still no second window")

        # The tools' start-up never runs its recovery beside the window.
        done = run(other_env, devcmd, "app_startup_status")
        check(done.returncode == 1 and "Dovevid已在运行，请切换到现有窗口" in done.stdout,
              "dovevid-devcmd is refused beside the window (got %d: %s)" % (done.returncode, done.stdout))
        check(sorted(os.listdir(data_root)) == data_before, "the refused tool wrote nothing in the data folder")
        check(first.poll() is None, "the first instance still runs")
    finally:
        for proc in (first, wm):
            if proc and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    home = tempfile.mkdtemp(prefix="dovevid-second-start.")
    try:
        scenario(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), home)
    except (Failure, subprocess.TimeoutExpired) as failure:
        print("FAILED:", failure, flush=True)
        err = os.path.join(home, "first.err")
        if os.path.exists(err):
            with open(err, encoding="utf-8", errors="replace") as f:
                sys.stdout.write(f.read()[-4000:])
        return 1
    finally:
        remove_tree(home)
    return 0


if __name__ == "__main__":
    sys.exit(main())
