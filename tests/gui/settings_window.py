#!/usr/bin/python3
"""The settings pages end to end in the real window (tools/dovevid-window-driver with settings_driver.js):
access control is enabled with a passphrase, locked ("需要管理员解锁…" in the API section), refused with a wrong
passphrase ("管理员口令错误") and unlocked with the right one; a persistent client's key is copied to the X
clipboard (read back with xclip) and authenticates on /v2/capabilities; an AI tool's pairing code from
POST /mcp/pair is typed in lower case and approved for all groups, the next post collects the token, accepted on
/v2/capabilities, and "撤销本次授权" makes it 401. Screenshots are kept in the artifacts folder.

  tests/support/with_display.sh dbus-run-session -- settings_window.py --driver PATH --artifacts DIR
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_check import Failure, check, remove_tree, screenshot, start_openbox, stop, wait_for  # noqa: E402
from workspace_window import reports, start_keyring  # noqa: E402


def stage(log, name):
    for entry in reports(log):
        r = entry.get("report")
        if isinstance(r, dict):
            if r.get("stage") == "failed":
                raise Failure("the page script failed: " + str(r.get("error")))
            if r.get("stage") == name:
                return r
    return None


def request(endpoint, method, path, bearer):
    req = urllib.request.Request(endpoint + path, method=method, data=b"" if method == "POST" else None,
                                 headers={"Authorization": "Bearer " + bearer})
    try:
        with urllib.request.urlopen(req, timeout=10) as response:
            return response.status, json.loads(response.read() or b"null")
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"null")


def signal(log, name):
    open(log + "." + name, "w").close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    base = tempfile.mkdtemp(prefix="dovevid-settings-window.")
    for sub in ("home", "data", "config", "cache", "run", "tmp"):
        os.makedirs(os.path.join(base, sub), mode=0o700)
    os.environ.update(HOME=base + "/home", XDG_DATA_HOME=base + "/data", XDG_CONFIG_HOME=base + "/config",
                      XDG_CACHE_HOME=base + "/cache", XDG_RUNTIME_DIR=base + "/run", TMPDIR=base + "/tmp",
                      GDK_BACKEND="x11", NO_AT_BRIDGE="1")
    log = os.path.join(base, "driver.jsonl")
    wm = keyring = driver = None
    try:
        wm = start_openbox()
        keyring = start_keyring(base)
        stderr = open(os.path.join(base, "driver.stderr"), "w")
        driver = subprocess.Popen([args.driver, "--script", os.path.join(here, "settings_driver.js"), "--log", log],
                                  stdout=stderr, stderr=stderr)
        endpoint = wait_for(lambda: stage(log, "settings"), "the settings page with the local API", 120)["endpoint"]
        wait_for(lambda: stage(log, "locked"), "access control enabled, then locked", 90)
        screenshot(args.artifacts, "settings-window-locked.png")
        wrong = wait_for(lambda: stage(log, "wrong-passphrase"), "the wrong passphrase refused", 60)
        check(wrong["banner"] == "管理员口令错误", "a wrong passphrase is refused: %s" % wrong["banner"])
        check(wrong["boxAfter"] == "", "the typed passphrase is erased after the attempt")
        wait_for(lambda: stage(log, "unlocked"), "the right passphrase unlocking", 60)

        issued = wait_for(lambda: stage(log, "client-key"), "a persistent client's key", 60)
        key = issued["key"]
        window = wait_for(lambda: subprocess.run(["xdotool", "search", "--name", "^Dovevid · dovevid.com$"],
                                                 capture_output=True, text=True).stdout.split(), "the window")[0]
        subprocess.run(["xdotool", "mousemove", "--window", window, str(issued["x"]), str(issued["y"]), "click", "1"],
                       check=True, timeout=10)
        signal(log, "clicked")
        copied = wait_for(lambda: stage(log, "copy"), "the copy", 30)
        check(copied["copied"] and not copied["banner"], "the click copies the key: %s" % copied)
        clip = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=10)
        check(clip.stdout == key, "the X clipboard holds the key")
        status, _ = request(endpoint, "GET", "/v2/capabilities", key)
        check(status == 200, "the shown key authenticates (%d)" % status)
        signal(log, "key-checked")

        wait_for(lambda: stage(log, "ai-page"), "the AI connection page", 60)
        secret = os.urandom(32).hex()
        status, pending = request(endpoint, "POST", "/mcp/pair", secret)
        check(status == 200 and pending.get("state") == "pending", "the tool's pairing request waits: %s" % pending)
        for position, digit in enumerate(pending["code"].lower()):
            signal(log, "code-%d-%s" % (position, digit))
        signal(log, "code")
        approved = wait_for(lambda: stage(log, "approved"), "the pairing approved", 60)
        check(approved["typed"] == pending["code"].lower() and approved["shown"] == "",
              "the code was typed in lower case and cleared after the approval")
        screenshot(args.artifacts, "settings-window-approved.png")
        status, collected = request(endpoint, "POST", "/mcp/pair", secret)
        check(status == 200 and collected.get("state") == "approved", "the next post collects the token")
        token = collected["token"]
        status, _ = request(endpoint, "GET", "/v2/capabilities", token)
        check(status == 200, "the tool's token is accepted (%d)" % status)
        signal(log, "revoke")
        wait_for(lambda: stage(log, "revoked"), "the approval revoked", 60)
        status, _ = request(endpoint, "GET", "/v2/capabilities", token)
        check(status == 401, "after the revocation the token is refused (%d)" % status)
        signal(log, "finish")
        check(driver.wait(60) == 0, "the driver ends with 0")
    except Failure as failure:
        print("FAILED:", failure, flush=True)
        for name in ("driver.jsonl", "driver.stderr"):
            try:
                with open(os.path.join(base, name), encoding="utf-8", errors="replace") as f:
                    print("----", name, "\n" + f.read()[-6000:], flush=True)
            except OSError:
                pass
        return 1
    finally:
        stop(driver)
        stop(keyring)
        stop(wm)
        try:
            remove_tree(base)
        except OSError:
            pass
    print("PASSED settings window")
    return 0


if __name__ == "__main__":
    sys.exit(main())
