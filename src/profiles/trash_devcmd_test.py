#!/usr/bin/env python3
"""The recycle bin as the program runs it (dovevid-devcmd NAME 'JSON', run under with_keyring.sh).

First a profile folder that a real Chromium ran in and was killed in, as a stop leaves it (the singleton links at
the top, the singleton's socket folder in the profile's temporary folder): it goes to the recycle bin, comes back,
goes again and is removed for good with everything Chromium left; a planted link still refuses the move, and the
refusal is audited.

Then every rename of a delete, a restore, a permanent delete and a purge, one at a time: the command is killed
right after that rename, the next call (a fresh start with its repair) must find every profile in exactly one
list, and nothing left for a person to settle. A create with a manual proxy cut the same way leaves either its
saved profile with its password or nothing at all (neither folder nor keyring entry)."""
import glob
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from devcmd_session import DevcmdSession, secret_lookup  # noqa: E402
from rename_pause import run_with_rename_pauses  # noqa: E402

CHROMIUM = "/usr/lib/chromium/chromium"
devcmd_path = sys.argv[1]
session = DevcmdSession(devcmd_path, "dovevid-trash.")
scratch, env = session.scratch, session.env
check, devcmd = session.check, session.devcmd
failures = session.failures
browsers = []
links = []


def draft(name):
    return {"name": name, "group": "", "color": "#3366CC", "browserEngine": "edge", "proxyMode": "none",
            "proxyHost": "", "proxyPort": None, "proxyUsername": "", "proxyPassword": "", "locale": "zh-CN",
            "startUrl": "https://example.com/", "notes": ""}


def create(name):
    ok, receipt = devcmd("create_profile", {"draft": draft(name)})
    check(ok, f"create {name}: {receipt}")
    return receipt["profile"]["id"] if ok else None


def audit_events(action):
    ok, page = devcmd("list_audit_events", {"limit": 200})
    return [e for e in (page or {}).get("events", []) if e.get("action") == action] if ok else []


def run_chromium_and_kill(folder):
    """Runs Chromium on the folder as a launch does (its temporary folder inside the profile) and kills it. The
    temporary folder is reached through a short link, as a launch reaches a long one: the singleton's socket path
    must fit in 107 bytes."""
    real_tmp = os.path.join(folder, ".vodu-runtime-tmp")
    os.makedirs(real_tmp, mode=0o700, exist_ok=True)
    tmp = os.path.join("/tmp", "dv-" + os.path.basename(scratch)[-8:])
    os.symlink(real_tmp, tmp)
    links.append(tmp)
    flags = ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--remote-debugging-port=0",
             "--user-data-dir=" + folder, "about:blank"]
    if os.geteuid() == 0:
        flags.insert(0, "--no-sandbox")
    browser = subprocess.Popen([CHROMIUM] + flags, env=dict(env, TMPDIR=tmp), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    browsers.append(browser)
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline and browser.poll() is None and not (
            os.path.exists(os.path.join(folder, "DevToolsActivePort")) and
            glob.glob(os.path.join(real_tmp, "org.chromium.Chromium.*", "SingletonSocket"))):
        time.sleep(0.05)
    os.killpg(browser.pid, signal.SIGKILL)
    browser.wait(timeout=30)


def chromium_leftovers(folder):
    found = [n for n in ("SingletonLock", "SingletonSocket", "SingletonCookie")
             if os.path.islink(os.path.join(folder, n))]
    for sock in glob.glob(os.path.join(folder, ".vodu-runtime-tmp", "org.chromium.Chromium.*", "SingletonSocket")):
        if stat.S_ISSOCK(os.lstat(sock).st_mode):
            found.append(os.path.relpath(sock, folder))
    return found


def lists():
    """(active ids, trashed profile ids), or None when either list cannot be read."""
    ok_a, active = devcmd("list_profiles", {})
    ok_t, trashed = devcmd("list_deleted_profiles", {})
    if not (ok_a and ok_t):
        return None, f"{active} / {trashed}"
    return ([p["id"] for p in active["profiles"]], [r["profileId"] for r in trashed["records"]]), ""


def chromium_leftovers_round_trip(workspace):
    pid = create("浏览过的环境")
    folder = os.path.join(workspace, "profiles", pid)
    run_chromium_and_kill(folder)
    left = chromium_leftovers(folder)
    check(len(left) == 4, f"Chromium left {left}")

    ok, trashed = devcmd("delete_profile", {"id": pid})
    check(ok and trashed["action"] == "trash", f"delete after a Chromium run: {trashed}")
    if not ok:
        return
    record = trashed["trashRecord"]["id"]
    ok, listed = devcmd("list_deleted_profiles", {})
    row = [r for r in listed["records"] if r["id"] == record] if ok else []
    check(len(row) == 1 and row[0]["profileId"] == pid, f"list: {listed}")
    ok, preview = devcmd("preview_expired_trash", {})
    check(ok and preview["deletedProfileTotal"] == listed["total"], f"preview: {preview}")
    ok, restored = devcmd("restore_deleted_profile", {"trashId": record})
    check(ok and restored["profile"]["id"] == pid, f"restore: {restored}")
    check(chromium_leftovers(folder) == left, "the restore changed what Chromium left")
    ok, trashed = devcmd("delete_profile", {"id": pid})
    check(ok, f"second delete: {trashed}")
    if not ok:
        return
    record = trashed["trashRecord"]["id"]
    ok, gone = devcmd("permanently_delete_profile", {"trashId": record})
    check(ok and gone["action"] == "permanent-delete", f"delete for good: {gone}")
    check(not os.path.lexists(os.path.join(workspace, "trash", record)), "the record stayed")

    # Any other link refuses the move, and the refusal is in the audit log.
    other = create("带链接的环境")
    os.symlink("/etc", os.path.join(workspace, "profiles", other, "planted"))
    ok, answer = devcmd("delete_profile", {"id": other})
    check(not ok and answer == "回收站环境数据包含链接或重解析点", f"planted link: {answer}")
    refused = [e for e in audit_events("trash-profile") if e.get("targetId") == other]
    check(len(refused) == 1 and refused[0]["success"] is False and
          refused[0]["message"] == "回收站环境数据包含链接或重解析点", f"refusal audit: {refused}")
    os.unlink(os.path.join(workspace, "profiles", other, "planted"))
    ok, answer = devcmd("delete_profile", {"id": other})
    check(ok, f"delete without the link: {answer}")


# ----- The kill sweep -----

STATE_DIRS = ("data", "cfg", "cache")


def save_state(name):
    for d in STATE_DIRS:
        src = os.path.join(scratch, d)
        if os.path.isdir(src):
            shutil.copytree(src, os.path.join(scratch, name, d), symlinks=True)


def load_state(name):
    for d in STATE_DIRS:
        shutil.rmtree(os.path.join(scratch, d), ignore_errors=True)
        src = os.path.join(scratch, name, d)
        if os.path.isdir(src):
            shutil.copytree(src, os.path.join(scratch, d), symlinks=True)


def sweep(label, state, argv, subject, others, subject_may_go):
    """Kills `argv` after each rename it makes, one rename per run, from the
    saved `state` each time; then checks the lists after a fresh start."""
    def relevant(target):
        # Every rename of the call, its start's included: a permanent delete and a purge remove without renaming,
        # and their own renames are those of the records they write around the removal.
        return target is not None

    cut = 0
    while True:
        load_state(state)
        seen = []

        def at_stop(target):
            if not relevant(target):
                return "continue"
            seen.append(target)
            return "kill" if len(seen) == cut + 1 else "continue"

        log = os.path.join(scratch, f"{label}-{cut}.strace")
        code, out, killed = run_with_rename_pauses([devcmd_path] + argv, env, log, at_stop)
        if not killed:
            check(code == 0, f"{label}: the uncut run failed: {out}")
            check(cut > 0, f"{label}: no rename was seen")
            break
        where = os.path.relpath(seen[-1], scratch)
        got, why = lists()
        if got is None:
            check(False, f"{label} cut after {where}: a list failed after the restart: {why}")
        else:
            active, trashed = got
            places = active.count(subject) + trashed.count(subject)
            check(places == 1 or (subject_may_go and places == 0),
                  f"{label} cut after {where}: the profile is in {places} lists ({active} / {trashed})")
            moved = not all(active.count(o) == 1 and o not in trashed for o in others)
            check(not moved, f"{label} cut after {where}: another profile moved ({active} / {trashed})")
            if moved:
                for top, _, files in os.walk(os.path.join(scratch, "data")):
                    for f in files:
                        if f.startswith("profiles") or f.startswith(".profiles"):
                            with open(os.path.join(top, f)) as fh:
                                print(f, fh.read()[:3000], file=sys.stderr)
        manual = [e for e in audit_events("recover-trash") if "待人工处理 0" not in e["message"]]
        check(not manual, f"{label} cut after {where}: left for a person: {manual}")
        cut += 1
        if cut > 80:
            check(False, f"{label}: more renames than expected")
            break


def create_sweep(workspace):
    """A create with a manual proxy killed after each of its renames: after the next start either the profile is
    saved with its password, or neither its folder nor its password is left."""
    proxied = dict(draft("代理环境"), proxyMode="socks5", proxyHost="127.0.0.1", proxyPort=1080,
                   proxyUsername="alice", proxyPassword="Zt4-create-pw")
    root = os.path.join(workspace, "profiles")
    cut = 0
    while cut <= 80:
        before = set(os.listdir(root))
        seen = []

        def at_stop(target):
            seen.append(target)
            return "kill" if len(seen) == cut + 1 else "continue"

        code, out, killed = run_with_rename_pauses([devcmd_path, "create_profile", json.dumps({"draft": proxied})],
                                                   env, os.path.join(scratch, f"create-{cut}.strace"), at_stop)
        new = sorted(set(os.listdir(root)) - before)
        ok, listing = devcmd("list_profiles", {})  # the restart, with its repair and orphan clean-up
        where = os.path.relpath(seen[-1], scratch) if seen and seen[-1] else "?"
        saved = [p["id"] for p in (listing or {}).get("profiles", []) if p["name"] == "代理环境"]
        left = sorted(set(os.listdir(root)) - before)
        for pid in new:
            if pid in saved:
                check(secret_lookup(pid) == "Zt4-create-pw", f"create cut after {where}: the saved profile lost its password")
            else:
                check(pid not in left, f"create cut after {where}: the unsaved folder stayed")
                check(secret_lookup(pid) == "", f"create cut after {where}: the unsaved profile's password stayed")
        # The saved profile goes again for the next run.
        for pid in saved:
            check(devcmd("delete_profile", {"id": pid})[0], f"create cut after {where}: clean-up delete")
        if not killed:
            check(code == 0 and len(saved) == 1, f"create: the uncut run failed: {out}")
            break
        cut += 1


try:
    ok, _ = devcmd("list_audit_events", {})
    workspace = session.workspace()
    check(workspace is not None, "workspace")

    # A: the profile the commands move; B keeps its place; C holds A's name, so a restore renames A.
    a, b = create("甲"), create("乙")
    with open(os.path.join(workspace, "profiles", a, "Cookies"), "w") as fh:
        fh.write("kept")
    save_state("before-delete")
    sweep("delete", "before-delete", ["delete_profile", json.dumps({"id": a})], a, [b], False)

    load_state("before-delete")
    ok, trashed = devcmd("delete_profile", {"id": a})
    check(ok, f"delete for the sweeps: {trashed}")
    record = trashed["trashRecord"]["id"]
    # Old enough for the purge.
    manifest_path = os.path.join(workspace, "trash", record, "trash.json")
    with open(manifest_path) as fh:
        manifest = json.load(fh)
    manifest["deletedAt"] = "2025-01-01T00:00:00+00:00"
    with open(manifest_path, "w") as fh:
        json.dump(manifest, fh, ensure_ascii=False, indent=2)
    c = create("甲")
    save_state("in-trash")
    sweep("restore", "in-trash", ["restore_deleted_profile", json.dumps({"trashId": record})], a, [b, c], False)
    sweep("permanent delete", "in-trash", ["permanently_delete_profile", json.dumps({"trashId": record})], a,
          [b, c], True)
    load_state("in-trash")
    ok, preview = devcmd("preview_expired_trash", {})
    check(ok and preview["ids"] == [record], f"preview for the purge: {preview}")
    if ok:
        save_state("previewed")
        purge = {"expectedIds": preview["ids"], "expectedAuthorizationDigest": preview["authorizationDigest"]}
        sweep("purge", "previewed", ["purge_expired_trash", json.dumps(purge)], a, [b, c], True)

    load_state("before-delete")
    create_sweep(workspace)
    chromium_leftovers_round_trip(workspace)
finally:
    for browser in browsers:
        if browser.poll() is None:
            os.killpg(browser.pid, signal.SIGKILL)
            browser.wait()
    for link in links:
        if os.path.islink(link):
            os.unlink(link)
    shutil.rmtree(scratch, ignore_errors=True)

if failures:
    sys.exit(1)
print("ok")
