#!/usr/bin/env python3
"""The profile commands as the program runs them (dovevid-devcmd NAME 'JSON'), against a real Secret Service
(run under with_keyring.sh): create with a keyring password, the refusals, list and flags, a real Chromium run
on a profile folder followed by delete and list, the trash refusals, the start-up repair and the orphan queue."""
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from devcmd_session import DevcmdSession, secret_lookup  # noqa: E402

CHROMIUM = "/usr/lib/chromium/chromium"
session = DevcmdSession(sys.argv[1], "dovevid-profile-commands.")
scratch, env = session.scratch, session.env
check, devcmd = session.check, session.devcmd
failures = session.failures


def draft(**over):
    d = {"name": "环境 A", "group": "  ", "color": "#3366CC", "browserEngine": "edge", "proxyMode": "socks5",
         "proxyHost": "127.0.0.1", "proxyPort": 1080, "proxyUsername": "alice", "proxyPassword": "Wq7-secret-pw",
         "locale": "zh-CN", "startUrl": "https://example.com/", "notes": ""}
    d.update(over)
    return d


def audit_text():
    ok, events = devcmd("list_audit_events", {})
    return json.dumps(events, ensure_ascii=False)


try:
    ok, _ = devcmd("list_audit_events", {})
    workspace = session.workspace()
    check(workspace is not None, "workspace")

    # Create: a receipt, a 0700 folder, the password only in the keyring.
    ok, receipt = devcmd("create_profile", {"draft": draft()})
    check(ok, f"create: {receipt}")
    pid = receipt["profile"]["id"]
    check(receipt["action"] == "create" and receipt["profile"]["hasProxyPassword"] is True, "receipt")
    check(receipt["profile"]["group"] == "默认分组", "default group")
    folder = os.path.join(workspace, "profiles", pid)
    check(os.stat(folder).st_mode & 0o777 == 0o700, "folder mode")
    check(secret_lookup(pid) == "Wq7-secret-pw", "keyring entry")
    check("Wq7-secret" not in json.dumps(receipt), "password in reply")
    for top, dirs, files in os.walk(os.path.join(scratch, "data")):
        for f in files:
            with open(os.path.join(top, f), "rb") as fh:
                check(b"Wq7-secret" not in fh.read(), f"password in {f}")
    check("Wq7-secret" not in audit_text(), "password in audit")

    # Refusals leave nothing behind.
    before = sorted(os.listdir(os.path.join(workspace, "profiles")))
    refusals = [
        ({"draft": draft(proxyPassword="")}, "新建认证代理环境时必须同时填写账号和密码"),
        ({"draft": draft(), "kernelSlot": "120.0.0.1"}, "只有Dovevid Chromium 环境可以选择内核版本"),
        ({"draft": {k: v for k, v in draft().items() if k != "color"}},
         "invalid args `draft` for command `create_profile`: missing field `color`"),
    ]
    for args, message in refusals:
        ok, answer = devcmd("create_profile", args)
        check(not ok and answer == message, f"refusal {message}: {answer}")
    check(sorted(os.listdir(os.path.join(workspace, "profiles"))) == before, "refusal left a folder")


    # List and the two flags.
    ok, listing = devcmd("list_profiles", {})
    check(ok and listing["formatVersion"] == 3 and listing["total"] == 1, f"list: {listing}")
    ok, fav = devcmd("set_profile_favorite", {"id": pid, "favorite": True})
    check(ok and fav["action"] == "favorite" and fav["profile"]["favorite"] is True, f"favorite: {fav}")
    ok, paused = devcmd("set_profile_launch_paused", {"id": pid, "launchPaused": True})
    check(ok and paused["action"] == "launch-pause", f"pause: {paused}")
    text = audit_text()
    check("set-profile-favorite" in text and "环境已加入收藏" in text, "favorite audit")
    check("set-profile-launch-paused" in text and "环境已暂停" in text, "pause audit")

    # One real Chromium run on the folder leaves its Singleton links; delete and list still work.
    flags = ["--headless=new", "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--remote-debugging-port=0", "--user-data-dir=" + folder, "about:blank"]
    if os.geteuid() == 0:
        flags.insert(0, "--no-sandbox")
    browser = subprocess.Popen([CHROMIUM] + flags, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 60
    while time.time() < deadline and not os.path.exists(os.path.join(folder, "DevToolsActivePort")):
        time.sleep(0.1)
    browser.terminate()
    browser.wait(timeout=30)
    check(os.path.islink(os.path.join(folder, "SingletonLock")), "Chromium left no SingletonLock")
    ok, trashed = devcmd("delete_profile", {"id": pid})
    check(ok and trashed["action"] == "trash", f"delete: {trashed}")
    ok, deleted = devcmd("list_deleted_profiles", {})
    check(ok and deleted["total"] == 1 and deleted["records"][0]["profileId"] == pid, f"trash list: {deleted}")
    check(secret_lookup(pid) == "Wq7-secret-pw", "the trash keeps the password")
    record_id = trashed["trashRecord"]["id"]

    # A file directly in the trash is left out of the catalog; the record beside it stays listed.
    stray = os.path.join(workspace, "trash", "stray.txt")
    with open(stray, "w") as fh:
        fh.write("x")
    ok, answer = devcmd("list_deleted_profiles", {})
    check(ok and answer["total"] == 1 and answer["records"][0]["id"] == trashed["trashRecord"]["id"],
          f"stray: {answer}")
    os.remove(stray)

    # The record deleted for good: data and password gone.
    ok, gone = devcmd("permanently_delete_profile", {"trashId": record_id})
    check(ok and gone["action"] == "permanent-delete", f"permanent: {gone}")
    check(secret_lookup(pid) == "" and not os.path.exists(os.path.join(workspace, "trash", record_id)), "purged")

    # A delete cut short: the data sits in the trash while profiles.json still lists the profile. The next
    # start moves it back.
    ok, second = devcmd("create_profile", {"draft": draft(name="环境 B", proxyMode="none", proxyHost="",
                                                          proxyPort=None, proxyUsername="", proxyPassword="")})
    check(ok, f"second create: {second}")
    sid = second["profile"]["id"]
    ok, moved = devcmd("delete_profile", {"id": sid})
    check(ok, f"second delete: {moved}")
    store = os.path.join(workspace, "profiles.json")
    profile = dict(second["profile"])
    for k in ("launchReady", "launchBlocker", "runtimeRecoveryState", "proxyRuntimeState"):
        profile.pop(k, None)
    profile["running"] = False
    with open(store, "w") as fh:
        json.dump([profile], fh, ensure_ascii=False, indent=2)
    shutil.copy(store, os.path.join(workspace, "profiles.last-good.json"))
    text = audit_text()
    check("recover-trash" in text and "已完成 0 / 已回滚 1 / 待人工处理 0" in text, f"repair audit: {text[-400:]}")
    check(os.path.isdir(os.path.join(workspace, "profiles", sid)), "data moved back")

    # A queue file with an upper-case id is refused and stays byte for byte.
    queue = os.path.join(workspace, "profile-credential-cleanup.json")
    body = '{\n  "version": 1,\n  "updatedAt": "2026-01-01T00:00:00+00:00",\n  "profileIds": [\n    "0F8FAD5B-D9CB-469F-A165-70867728950E"\n  ]\n}'
    with open(queue, "w") as fh:
        fh.write(body)
    ok, answer = devcmd("retry_orphan_profile_credentials", {})
    check(not ok and answer == "环境凭据清理队列无效，现场已保留", f"queue: {answer}")
    with open(queue) as fh:
        check(fh.read() == body, "queue changed")
    os.remove(queue)
    ok, summary = devcmd("retry_orphan_profile_credentials", {})
    check(ok and summary == {"attempted": 0, "cleaned": 0, "protected": 0, "remaining": 0}, f"retry: {summary}")

    # A stored proxy is bound under the availability rules of the proxy store.
    imported = {"content": "127.0.0.1:18080", "provider": "代理服务", "proxyMode": "http"}
    ok, preview = devcmd("preview_proxy_import", imported)
    check(ok, f"import preview: {preview}")
    ok, result = devcmd("commit_proxy_import", dict(imported, expected=preview))
    check(ok, f"import commit: {result}")
    ok, proxies = devcmd("list_proxies", {})
    proxy_id = proxies["proxies"][0]["id"] if ok and proxies["proxies"] else None
    ok, bound = devcmd("create_profile", {"draft": draft(name="环境 P", proxyId=proxy_id, proxyMode="none",
                                                         proxyHost="", proxyPort=None, proxyUsername="",
                                                         proxyPassword="")})
    check(ok and bound["profile"]["proxyId"] == proxy_id and bound["profile"]["proxyMode"] == "http",
          f"bound create: {bound}")
finally:
    shutil.rmtree(scratch, ignore_errors=True)

if failures:
    sys.exit(1)
print("ok")
