#!/usr/bin/env python3
"""Bulk edit as the program runs it (dovevid-devcmd NAME 'JSON'), against a real Secret Service (run under
with_keyring.sh) and a proxies.json written by hand: binding to a stored proxy whose credential is missing,
then present; the manual proxy passwords of bound and unbound profiles leaving the keyring only after the
write; the typed confirmation for a relaxed protection; and the audit lines in operations.jsonl."""
import datetime
import json
import os
import shutil
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from devcmd_session import DevcmdSession, secret_lookup  # noqa: E402

POOL_SERVICE = "min.ctdoizq.bnyamqt.schih-pool"
WORD = "AEKYEWL_AYUC_YXXCLSD_WHDBDLOFDU_SMFQRBFOHZ"

session = DevcmdSession(sys.argv[1], "dovevid-bulk-edit.")
check, devcmd = session.check, session.devcmd
failures = session.failures


def stamp(delta_minutes=0):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=delta_minutes)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%f") + "Z"


def pool_proxy(pid):
    checked = stamp(-5)
    return {"id": pid, "name": "HK-Auth", "provider": "港线", "group": "", "tags": [], "notes": "",
            "expiresOn": None, "favorite": False, "enabled": True, "assignmentLimit": 5, "proxyMode": "socks5",
            "host": "198.51.100.10", "port": 1080, "hasAuthentication": True, "status": "online",
            "exitIp": "203.0.113.10", "confirmedExitIp": "203.0.113.10", "country": "香港", "region": "",
            "city": "", "latencyMs": 40, "lastCheckedAt": checked, "lastCheckTransport": "browser-loopback-gateway-v1",
            "errorMessage": None, "createdAt": stamp(-60), "updatedAt": checked,
            "recentChecks": [{"status": "online", "latencyMs": 40, "checkedAt": checked}], "assignedProfiles": 0}


def draft(**over):
    d = {"name": "环境", "group": "", "color": "#3366CC", "browserEngine": "edge", "proxyMode": "socks5",
         "proxyHost": "127.0.0.1", "proxyPort": 1080, "proxyUsername": "alice", "proxyPassword": "", "locale": "zh-CN",
         "startUrl": "https://example.com/", "notes": ""}
    d.update(over)
    return d


def stored_profiles(workspace):
    with open(os.path.join(workspace, "profiles.json"), encoding="utf-8") as f:
        return {p["id"]: p for p in json.load(f)}


def audit_lines(workspace, action):
    out = []
    for top, _, files in os.walk(workspace):
        if "operations.jsonl" in files:
            with open(os.path.join(top, "operations.jsonl"), encoding="utf-8") as f:
                for line in f:
                    event = json.loads(line)
                    if event.get("action") == action:
                        out.append(event)
    return out


def authorization(rid, ids, preview, confirm=False):
    a = {"formatVersion": 2, "requestId": rid, "expectedTargetCount": len(ids),
         "expectedPreviewToken": preview["previewToken"]}
    if confirm:
        i = preview["safetyImpact"]
        a["safetyConfirmation"] = [1, preview["previewToken"], i["affectedCount"], i["directGuardRemovedCount"],
                                   i["launchPauseLiftedCount"], i["unproxiedDirectAccessCount"], WORD]
    return a


try:
    ok, _ = devcmd("list_audit_events", {})
    workspace = session.workspace()
    check(workspace is not None, "workspace")

    made = {}
    for name, password in (("绑定", "Wq7-bind-pw"), ("解绑", "Wq7-unbind-pw")):
        ok, created = devcmd("create_profile", {"draft": draft(name=name, proxyPassword=password)})
        check(ok, f"create {name}: {created}")
        made[name] = created["profile"]["id"]
        check(secret_lookup(made[name]) == password, f"{name} password stored")
    bind_id, unbind_id = made["绑定"], made["解绑"]

    with open(os.path.join(workspace, "proxies.json"), "w", encoding="utf-8") as f:
        json.dump([pool_proxy("hk-auth")], f, ensure_ascii=False, indent=2)

    # The chosen proxy needs a credential the keyring does not have yet.
    rid = str(uuid.uuid4())
    bind = {"proxyAction": "bind", "proxyId": "hk-auth"}
    args = {"ids": [bind_id], "draft": bind, "requestId": rid, "expectedTargetCount": 1}
    ok, missing = devcmd("preview_bulk_profile_edit", args)
    check(not ok and missing == "所选代理的系统凭据缺失，请在代理中心修复后重试", f"credential missing: {missing}")
    subprocess.run(["secret-tool", "store", "--label", "pool", "service", POOL_SERVICE, "account", "hk-auth"],
                   input='{"username":"pool","password":"Zq9-pool-pw"}', text=True, check=True, timeout=30)

    ok, preview = devcmd("preview_bulk_profile_edit", args)
    check(ok and preview["editable"] == 1 and preview["changes"] == ["绑定代理"], f"bind preview: {preview}")
    check(preview["safetyImpact"]["confirmationRequired"] is False, "binding relaxes nothing")
    ok, lower = devcmd("commit_bulk_profile_edit", {"ids": [bind_id], "draft": bind,
                                                   "authorization": dict(authorization(rid, [bind_id], preview),
                                                                         expectedPreviewToken=preview["previewToken"].lower())})
    check(not ok and lower == "批量修改预检令牌无效", f"lower-case token: {lower}")
    check(secret_lookup(bind_id) == "Wq7-bind-pw", "a refused commit keeps the password")
    ok, done = devcmd("commit_bulk_profile_edit", {"ids": [bind_id], "draft": bind,
                                                  "authorization": authorization(rid, [bind_id], preview)})
    check(ok and done["ids"] == [bind_id] and done["updated"] == 1, f"bind commit: {done}")
    check(secret_lookup(bind_id) == "", "the bound profile's own password is gone")
    bound = stored_profiles(workspace)[bind_id]
    check(bound["proxyId"] == "hk-auth" and bound["proxyHost"] == "198.51.100.10" and bound["proxyUsername"] == ""
          and bound["hasProxyPassword"] is True, f"binding on disk: {bound}")

    # Unbinding a manual proxy without the guard opens direct access: the typed confirmation is needed.
    unbind = {"proxyAction": "unbind", "notes": "  已解绑  "}
    args = {"ids": [unbind_id], "draft": unbind, "requestId": rid, "expectedTargetCount": 1}
    ok, preview = devcmd("preview_bulk_profile_edit", args)
    impact = preview["safetyImpact"] if ok else {}
    check(ok and impact["unproxiedDirectAccessCount"] == 1 and impact["confirmationRequired"] is True,
          f"unbind preview: {preview}")
    ok, refused = devcmd("commit_bulk_profile_edit", {"ids": [unbind_id], "draft": unbind,
                                                     "authorization": authorization(rid, [unbind_id], preview)})
    check(not ok and refused == "批量修改会解除启动或直连保护，请明确确认后重试", f"unconfirmed: {refused}")
    check(secret_lookup(unbind_id) == "Wq7-unbind-pw", "an unconfirmed commit keeps the password")
    ok, done = devcmd("commit_bulk_profile_edit", {"ids": [unbind_id], "draft": unbind,
                                                  "authorization": authorization(rid, [unbind_id], preview, True)})
    check(ok and done["safetyImpact"]["affectedCount"] == 1 and done["safetyConfirmationVerified"] is True,
          f"unbind commit: {done}")
    check(secret_lookup(unbind_id) == "", "the unbound profile's password is gone")
    unbound = stored_profiles(workspace)[unbind_id]
    check(unbound["proxyMode"] == "none" and unbound["proxyHost"] == "" and unbound["proxyPort"] is None
          and unbound["hasProxyPassword"] is False and unbound["notes"] == "已解绑", f"unbound on disk: {unbound}")
    ok, again = devcmd("commit_bulk_profile_edit", {"ids": [unbind_id], "draft": unbind,
                                                   "authorization": authorization(rid, [unbind_id], preview, True)})
    check(not ok and again == "环境、代理或运行状态在确认前发生变化，请重新预览", f"second commit: {again}")

    # A reader failure names the argument and the command, and nothing is loaded.
    ok, bad = devcmd("preview_bulk_profile_edit", dict(args, draft={"tagsMode": None}))
    check(not ok and "invalid args `draft` for command `preview_bulk_profile_edit`" in (bad or ""), f"reader: {bad}")

    messages = [e.get("message") for e in audit_lines(workspace, "bulk-edit-profiles")]
    check(messages == ["已修改 1 个环境：绑定代理", "已修改 1 个环境：解除代理、备注"], f"audit lines: {messages}")
    everything = json.dumps(audit_lines(workspace, "bulk-edit-profiles"), ensure_ascii=False)
    check("Wq7" not in everything and "Zq9" not in everything, "no password in the audit")
finally:
    subprocess.run(["secret-tool", "clear", "service", POOL_SERVICE, "account", "hk-auth"], timeout=30)
    shutil.rmtree(session.scratch, ignore_errors=True)

if failures:
    print(f"{len(failures)} check(s) failed", file=sys.stderr)
    sys.exit(1)
print("bulk edit commands: all checks passed")
