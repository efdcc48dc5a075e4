#!/usr/bin/python3
"""Window tests of the shell under Xvfb with openbox, on a private session bus.

Run through run_gui.sh, which provides the display, the bus and a fresh home.
Usage: gui_check.py SCENARIO --probe PATH --x11-tool PATH --artifacts DIR [--app PATH]
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE_TITLE = "Dovevid · probe"


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)
    print("ok:", what, flush=True)


def wait_for(predicate, what, timeout=30.0, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise Failure("timed out waiting for " + what)


def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True, check=False)


def remove_tree(path, timeout=15.0):
    """Removes a throwaway home. The web engine's helper processes outlive the window by a moment and may still
    write their caches, so a folder that fills up again is tried once more until they are gone."""
    end = time.monotonic() + timeout
    while True:
        try:
            shutil.rmtree(path)
            return
        except FileNotFoundError:
            return
        except OSError:
            if time.monotonic() >= end:
                raise
            time.sleep(0.2)


def read_log(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as log:
        return [json.loads(line) for line in log if line.strip()]


def log_entry(path, key):
    for entry in read_log(path):
        if key in entry:
            return entry
    return None


def find_windows(title, visible=False):
    argv = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", "^" + re.escape(title) + "$"]
    out = run(*argv).stdout.split()
    return [int(w) for w in out]


def window_info(window):
    out = run("xwininfo", "-id", str(window)).stdout
    info = {}
    for key, pattern in (("x", r"Absolute upper-left X:\s+(-?\d+)"), ("y", r"Absolute upper-left Y:\s+(-?\d+)"),
                         ("width", r"Width:\s+(\d+)"), ("height", r"Height:\s+(\d+)"),
                         ("map", r"Map State:\s+(\w+)")):
        m = re.search(pattern, out)
        info[key] = (int(m.group(1)) if key != "map" else m.group(1)) if m else None
    return info


def xprop(window, prop):
    return run("xprop", "-id", str(window), prop).stdout.strip()


def wm_state(window):
    out = xprop(window, "WM_STATE")
    m = re.search(r"window state:\s+(\w+)", out)
    return m.group(1) if m else "Withdrawn"


def active_window():
    out = run("xdotool", "getactivewindow").stdout.strip()
    return int(out) if out.isdigit() else None


def screen_size():
    out = run("xdpyinfo").stdout
    m = re.search(r"dimensions:\s+(\d+)x(\d+)", out)
    return (int(m.group(1)), int(m.group(2))) if m else (1920, 1080)


def start_openbox():
    # A window manager that ends before it is ready (it has been seen to lose its first connection to a display
    # that had just come up) is started again, at most three times.
    for _ in range(3):
        proc = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ready = wait_for(lambda: "window id" in xprop_root("_NET_SUPPORTING_WM_CHECK") or proc.poll() is not None,
                         "the window manager")
        if proc.poll() is None and ready:
            return proc
        stop(proc)
        time.sleep(0.2)
    raise Failure("timed out waiting for the window manager: openbox ended before it was ready, three times")


def xprop_root(prop):
    return run("xprop", "-root", prop).stdout


def stop(proc, timeout=10):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def screenshot(artifacts, name):
    os.makedirs(artifacts, exist_ok=True)
    path = os.path.join(artifacts, name)
    result = run("import", "-window", "root", path)
    check(result.returncode == 0 and os.path.getsize(path) > 0, "screenshot kept as " + path)


def start_probe(args, work, *extra):
    log = os.path.join(work, "probe.jsonl")
    stderr = open(os.path.join(work, "probe.stderr"), "w")
    proc = subprocess.Popen([args.probe, "--log", log, *extra], stdout=stderr, stderr=stderr)
    return proc, log


# ---- scenarios -------------------------------------------------------------------------------------------

def scenario_window(args, work):
    """The window: size, place, title, icon, minimum size, page, bridge, events, policy, its Chinese title drawn
    in glyphs; closing without a tray host runs the tray's exit check."""
    probe, log = start_probe(args, work, "--script", os.path.join(HERE, "window_page.js"))
    try:
        window = wait_for(lambda: find_windows(PROBE_TITLE, visible=True), "the main window")[0]
        setup = wait_for(lambda: log_entry(log, "setup"), "setup")
        check(setup["setup"] is True, "setup ran with the window and its web view in place")
        check(setup["tray_host"] is False, "no tray host on this bus")
        info = window_info(window)
        check((info["width"], info["height"]) == (1280, 780), "inner size 1280 x 780 (got %sx%s)" %
              (info["width"], info["height"]))
        sw, sh = screen_size()
        check(abs(info["x"] + 640 - sw // 2) <= 40 and abs(info["y"] + 390 - sh // 2) <= 40,
              "centred on the screen (at %s,%s)" % (info["x"], info["y"]))
        check(PROBE_TITLE in xprop(window, "_NET_WM_NAME"), "title")

        loaded = wait_for(lambda: log_entry(log, "loaded"), "the page")
        check(loaded["loaded"] == "dovevid://app/app-11.0.28.html", "the versioned page from the own scheme")
        wait_for(lambda: any(e.get("call") == "app_startup_status" for e in read_log(log)),
                 "the page to ask for the start-up status")
        wait_for(lambda: any(e.get("call") == "app_startup_rendered" for e in read_log(log)),
                 "the page's first-paint report")
        check(True, "the page asked for the start-up status and reported its first paint")

        report = wait_for(lambda: log_entry(log, "report"), "the page's report")["report"]
        print(json.dumps(report, ensure_ascii=False), flush=True)
        check("error" not in report, "the page script ran through")
        check(report["echo"] == {"ok": True, "value": {"x": "中文", "n": 2}}, "a command answers with its value")
        check(report["missing"] == {"ok": False, "error": "命令 no_such_command 不存在"}, "an unknown name")
        check(report["fail"] == {"ok": False, "error": "探测失败"}, "a failing command answers with its message")
        check(report["notACall"]["ok"] is False, "a message that is not a call is refused")
        check(report["badArgs"]["ok"] is False, "arguments that are not an object are refused")
        check(report["order"] == ["quick", "slow"], "a quick call passes a slow one")
        check(report["event"] == {"name": "probe-event", "payload": {"v": "</script>\"'\u2028"}},
              "a native event reaches the page intact")
        check(report["injectedRan"] is False and "script-src" in " ".join(report["violations"]),
              "a made-up script is refused by the policy")
        check(report["styleNonce"] and report["styleNonce"] != "__DOVEVID_STYLE_NONCE__", "the style has a nonce")
        check(report["styleApplied"] is True, "the page's own style, with its nonce, applies")
        check(report["bareStyleApplied"] is False, "a style element without the nonce is refused")
        check(report["frameLoaded"] is False and report["frameViolation"] is True,
              "no frame loads, not even one of the own origin")
        check(report["showAndWait"] == {"ok": True, "value": True}, "showing the window waits for the window thread")
        check(report["showWhileBusy"] == {"ok": True, "value": False},
              "a window thread that does not get to the show within the limit is reported as not shown")
        check(report["href"] == "dovevid://app/app-11.0.28.html", "navigation to another origin is refused")
        check(report["top"] is True, "the page is the top frame")
        check(report["title"].startswith("Dovevid"), "the page's title")
        glyphs = report.get("glyphs")
        check(glyphs is not None and len(glyphs["text"]) >= 2, "the page shows a Chinese title (%s)" % glyphs)
        check(glyphs["asMissing"] == 0 and glyphs["distinct"] == len(glyphs["text"]),
              "the title's characters are drawn as glyphs, not as the box of a missing one (%s)" % glyphs)
        check(len(find_windows(PROBE_TITLE)) >= 1 and probe.poll() is None, "no new window, still running")

        if not setup.get("fallback", True):
            check("_NET_WM_ICON(CARDINAL)" in xprop(window, "_NET_WM_ICON"), "the product mark as window icon")

        run("xdotool", "windowsize", str(window), "400", "300")
        time.sleep(0.5)
        info = window_info(window)
        check(info["width"] >= 960 and info["height"] >= 640, "cannot be made smaller than 960 x 640 (got %sx%s)" %
              (info["width"], info["height"]))
        run("xdotool", "windowsize", str(window), "1280", "780")
        time.sleep(0.5)
        screenshot(args.artifacts, "gui-window.png")

        # Without a tray host nothing could bring a hidden or minimised window back: closing runs the tray's
        # "退出" check instead (the probe's handler logs it and ends the loop with 7).
        run(args.x11_tool, "close", str(window))
        check(probe.wait(30) == 7 and log_entry(log, "tray_exit"),
              "closing without a tray host runs the safe-exit check of the tray's exit")
    finally:
        stop(probe)


def dbus_call(bus, name, path, interface, method, params, reply_type):
    return bus.call_sync(name, path, interface, method, params, GLib.VariantType.new(reply_type) if reply_type else None,
                         Gio.DBusCallFlags.NONE, 5000, None)


def dbus_send(bus, name, path, interface, method, params):
    """A call whose reply nobody waits for: the exit item ends the process, which may go before it answers."""
    message = Gio.DBusMessage.new_method_call(name, path, interface, method)
    message.set_body(params)
    message.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
    bus.send_message(message, Gio.DBusSendMessageFlags.NONE)
    bus.flush_sync(None)


def item_property(bus, name, path, prop):
    reply = dbus_call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                      GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)), "(v)")
    return reply.unpack()[0]


def menu_items(bus, name, menu_path):
    reply = dbus_call(bus, name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                      GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    _, (root_id, props, children) = reply.unpack()
    items = {}
    for child in children:
        cid, cprops, _ = child
        if "label" in cprops:
            items[cprops["label"]] = (cid, cprops)
    return items


def click(bus, name, menu_path, item_id, wait_for_reply=True):
    params = GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0))
    if wait_for_reply:
        dbus_call(bus, name, menu_path, "com.canonical.dbusmenu", "Event", params, None)
    else:
        dbus_send(bus, name, menu_path, "com.canonical.dbusmenu", "Event", params)


def scenario_tray(args, work):
    """The tray against a StatusNotifier watcher: its menu, closing hides, tray-open shows and focuses, tray-exit
    goes to the application's handler."""
    watcher_log = os.path.join(work, "watcher.jsonl")
    watcher = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py"), watcher_log])
    probe = None
    try:
        wait_for(lambda: log_entry(watcher_log, "watcher"), "the watcher")
        probe, log = start_probe(args, work)
        window = wait_for(lambda: find_windows(PROBE_TITLE, visible=True), "the main window")[0]
        setup = wait_for(lambda: log_entry(log, "setup"), "setup")
        check(setup["tray_host"] is True, "the shell sees the tray host")
        item = wait_for(lambda: log_entry(watcher_log, "service"), "the tray item to register")
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        name = item["sender"]
        path = item["service"] if item["service"].startswith("/") else "/StatusNotifierItem"
        check(item_property(bus, name, path, "Id") == "main-tray", "the tray is main-tray")
        check(item_property(bus, name, path, "Title") == "Dovevid · probe", "the tray's title")
        menu = item_property(bus, name, path, "Menu")
        items = menu_items(bus, name, menu)
        check(list(items) == ["打开Dovevid", "退出"], "the tray menu holds 打开Dovevid and 退出")

        run(args.x11_tool, "close", str(window))
        wait_for(lambda: window_info(window)["map"] == "IsUnMapped", "the window to hide")
        check(probe.poll() is None, "closing with a tray host hides the window and keeps running")

        click(bus, name, menu, items["打开Dovevid"][0])
        wait_for(lambda: window_info(window)["map"] == "IsViewable", "tray-open to show the window")
        wait_for(lambda: active_window() == window, "the window to take the focus")
        check(True, "tray-open shows and focuses the window")

        click(bus, name, menu, items["退出"][0], wait_for_reply=False)
        code = probe.wait(15)
        check(code == 7 and log_entry(log, "tray_exit"), "tray-exit reaches the application, which ends the loop (exit %s)" % code)
        check(log_entry(log, "exit")["exit"] == 7, "the loop's exit code comes back from the shell")
    finally:
        stop(probe)
        stop(watcher)


GATE_MESSAGE = "软件正在准备浏览器内核，请稍候；已有环境数据保持保留"


def scenario_gate(args, work):
    """Page calls through the application's real gate: before start-up is ready only the start-up names pass."""
    probe, log = start_probe(args, work, "--gate", "--no-tray", "--script", os.path.join(HERE, "gate_page.js"))
    try:
        report = wait_for(lambda: log_entry(log, "report"), "the page's report")["report"]
        print(json.dumps(report, ensure_ascii=False), flush=True)
        check("error" not in report, "the page script ran through")
        check(report["before"] == {"ok": False, "error": GATE_MESSAGE}, "another command is refused before ready")
        status = report["status"]
        check(status["ok"] is True and status["value"]["ready"] is False and status["value"]["failed"] is False,
              "app_startup_status passes the closed gate and reports not ready")
        check(report["rendered"] == {"ok": False, "error": "启动阶段无效"},
              "app_startup_rendered passes the closed gate and checks its stage")
        check(report["after"]["ok"] is True or report["after"]["error"] != GATE_MESSAGE,
              "once ready the call reaches the dispatcher")
        check(report["statusAfter"]["value"]["ready"] is True, "the status then reports ready")
    finally:
        stop(probe)


def scenario_download(args, work):
    """Downloads: only a blob the page made itself, into the download folder under the last part of the
    suggested name, never over an existing file, readable by the user alone; anything else is refused."""
    probe, log = start_probe(args, work, "--no-tray", "--script", os.path.join(HERE, "download_page.js"))
    home = os.environ["HOME"]
    folder = os.path.join(home, "Downloads")
    names = ["proxy-governance-2026-12-19 (1).json", "proxy-governance-2026-12-19.json"]
    try:
        report = wait_for(lambda: log_entry(log, "report"), "the page's report", timeout=60)["report"]
        check("error" not in report, "the page script ran through: %s" % report.get("error"))
        check(report["href"] == "dovevid://app/app-11.0.28.html", "the page stayed where it was")

        def saved():
            try:
                present = sorted(os.listdir(folder))
            except OSError:
                return None
            if present != names:
                return None
            sizes = [os.path.getsize(os.path.join(folder, n)) for n in names]
            return present if all(size == len(report["text"]) for size in sizes) else None
        wait_for(saved, "both reports in %s" % folder, timeout=30)
        check(sorted(os.listdir(folder)) == names, "the second took \" (1)\"; the data: download was refused")
        check(oct(os.stat(folder).st_mode & 0o7777) == "0o700", "the download folder was created 0700")
        for name in names:
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                check(f.read() == report["text"], "the file holds what the page made")
            check(oct(os.stat(path).st_mode & 0o7777) == "0o600", "%s is the user's alone" % name)
        check(not os.path.exists(os.path.join(home, "outside")), "the path in the suggested name was dropped")
    finally:
        stop(probe)


def find_file(top, name):
    for folder, _, files in os.walk(top):
        if name in files:
            return os.path.join(folder, name)
    return None


def recorded_stage(path, name):
    """The start-up stage of that name in app-startup-performance.json, or None."""
    if not path:
        return None
    try:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
    except (OSError, ValueError):
        return None
    return next((stage for stage in document.get("stages", []) if stage.get("stage") == name), None)


def rendered_stage(path):
    if not path:
        return None
    try:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
    except (OSError, ValueError):
        return None
    for stage in document.get("stages", []):
        if stage.get("stage") in ("shell-frame", "login-frame", "workspace-frame"):
            return stage
    return None


APP_TITLE = "Dovevid · dovevid.com"


def scenario_app(args, work):
    """The real executable: its window, its page reaching the real start-up commands through the bridge, the
    tray, closing hides, and the tray's exit with nothing running."""
    if not args.app or not os.path.exists(args.app):
        print("SKIPPED: the dovevid executable is not built", flush=True)
        return
    watcher_log = os.path.join(work, "watcher.jsonl")
    watcher = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py"), watcher_log])
    app = None
    try:
        wait_for(lambda: log_entry(watcher_log, "watcher"), "the watcher")
        stderr = open(os.path.join(work, "dovevid.stderr"), "w")
        app = subprocess.Popen([args.app], stdout=stderr, stderr=stderr)
        window = wait_for(lambda: find_windows(APP_TITLE, visible=True), "the main window")[0]
        info = window_info(window)
        check((info["width"], info["height"]) == (1280, 780), "inner size 1280 x 780")
        data = os.environ["XDG_DATA_HOME"]
        stage = wait_for(lambda: rendered_stage(find_file(data, "app-startup-performance.json")),
                         "the page's first-paint report in app-startup-performance.json", timeout=60)
        check(stage["stage"] == "shell-frame",
          "the page reported its first paint through the bridge and the gate (first stage: %s)" % stage["stage"])
        screenshot(args.artifacts, "gui-app.png")

        item = wait_for(lambda: log_entry(watcher_log, "service"), "the tray item to register")
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        name, path = item["sender"], item["service"]
        check(item_property(bus, name, path, "Id") == "main-tray", "the tray is main-tray")
        menu = item_property(bus, name, path, "Menu")
        items = menu_items(bus, name, menu)
        check(list(items) == ["打开Dovevid", "退出"], "the tray menu")

        run(args.x11_tool, "close", str(window))
        wait_for(lambda: window_info(window)["map"] == "IsUnMapped", "the window to hide")
        click(bus, name, menu, items["打开Dovevid"][0])
        wait_for(lambda: window_info(window)["map"] == "IsViewable", "tray-open to show the window")
        check(app.poll() is None, "closing hides, tray-open shows")

        # While the start-up's kernel step still runs (it installs the built-in kernel on a fresh data folder)
        # the tray's exit is not safe and brings the window back: the exit is asked for once the step is done.
        wait_for(lambda: recorded_stage(find_file(data, "app-startup-performance.json"), "kernel-bootstrap-finished"),
                 "the start-up's kernel step to finish", timeout=120)
        click(bus, name, menu, items["退出"][0], wait_for_reply=False)
        check(app.wait(30) == 0, "tray-exit with nothing running ends the program with 0")
    finally:
        stop(app)
        stop(watcher)


def scenario_app_no_tray(args, work):
    """The real executable on a desktop without a tray host (openbox alone): closing the window is the way to
    quit, through the same safe-exit check as the tray's exit; with nothing running it ends with 0 and the
    session is marked clean."""
    if not args.app or not os.path.exists(args.app):
        print("SKIPPED: the dovevid executable is not built", flush=True)
        return
    app = None
    try:
        stderr = open(os.path.join(work, "dovevid.stderr"), "w")
        app = subprocess.Popen([args.app], stdout=stderr, stderr=stderr)
        window = wait_for(lambda: find_windows(APP_TITLE, visible=True), "the main window")[0]
        data = os.environ["XDG_DATA_HOME"]
        wait_for(lambda: rendered_stage(find_file(data, "app-startup-performance.json")),
                 "the page's first paint", timeout=60)
        run(args.x11_tool, "close", str(window))
        check(app.wait(30) == 0, "closing without a tray host, with nothing running, ends the program with 0")
        session = find_file(data, "app-session.json")
        with open(session, encoding="utf-8") as f:
            state = json.load(f).get("state")
        check(state == "clean", "the exit was a clean one (session state %s)" % state)
    finally:
        stop(app)


SCENARIOS = {"window": scenario_window, "tray": scenario_tray, "gate": scenario_gate, "app": scenario_app,
             "app_no_tray": scenario_app_no_tray, "download": scenario_download}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--probe", required=True)
    parser.add_argument("--x11-tool", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--app")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="gui-" + args.scenario + "-", dir=os.environ.get("TMPDIR"))
    wm = start_openbox()
    try:
        SCENARIOS[args.scenario](args, work)
    except Failure as failure:
        print("FAILED:", failure, flush=True)
        for name in sorted(os.listdir(work)):
            with open(os.path.join(work, name), encoding="utf-8", errors="replace") as f:
                print("----", name, "\n" + f.read()[-6000:], flush=True)
        return 1
    finally:
        stop(wm)
    print("PASSED", args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
