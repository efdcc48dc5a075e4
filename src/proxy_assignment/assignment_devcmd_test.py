#!/usr/bin/env python3
"""The proxy-pool commands as the program runs them (dovevid-devcmd NAME 'JSON'), against a real Secret Service
(run under with_keyring.sh) and a proxies.json written by hand: an assignment that replaces a manual proxy and
takes its keyring password away only after the write, the exit-conflict audit and its repair, profiles made
from the pool, and the audit lines in operations.jsonl."""
import datetime
import json
import os
import shutil
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from devcmd_session import DevcmdSession, secret_lookup  # noqa: E402

session = DevcmdSession(sys.argv[1], "dovevid-proxy-assignment.")
check, devcmd = session.check, session.devcmd
failures = session.failures


def stamp(delta_minutes=0):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=delta_minutes)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%f") + "Z"


def proxy(pid, name, host, exit_ip, latency, limit=2):
    checked = stamp(-5)
    return {"id": pid, "name": name, "provider": "港线", "group": "", "tags": [], "notes": "", "expiresOn": None,
            "favorite": False, "enabled": True, "assignmentLimit": limit, "proxyMode": "socks5", "host": host,
            "port": 1080, "hasAuthentication": False, "status": "online", "exitIp": exit_ip,
            "confirmedExitIp": exit_ip, "country": "香港", "region": "", "city": "", "latencyMs": latency,
            "lastCheckedAt": checked, "lastCheckTransport": "upstream-direct-v1", "errorMessage": None,
            "createdAt": stamp(-60), "updatedAt": checked,
            "recentChecks": [{"status": "online", "latencyMs": latency, "checkedAt": checked}],
            "assignedProfiles": 0}


def draft(**over):
    d = {"name": "环境", "group": "", "color": "#3366CC", "browserEngine": "edge", "proxyMode": "none",
         "proxyHost": "", "proxyPort": None, "proxyUsername": "", "proxyPassword": "", "locale": "zh-CN",
         "startUrl": "https://example.com/", "notes": ""}
    d.update(over)
    return d


def audit_messages(action):
    ok, events = devcmd("list_audit_events", {})
    items = events if isinstance(events, list) else (events or {}).get("events", [])
    return [e.get("message") for e in items if e.get("action") == action]


def request_id():
    return str(uuid.uuid4())


try:
    ok, _ = devcmd("list_audit_events", {})
    workspace = session.workspace()
    check(workspace is not None, "workspace")

    ok, manual = devcmd("create_profile", {"draft": draft(name="手动", proxyMode="socks5", proxyHost="127.0.0.1",
                                                          proxyPort=1080, proxyUsername="alice",
                                                          proxyPassword="Wq7-manual-pw")})
    check(ok, f"create manual: {manual}")
    ok, plain = devcmd("create_profile", {"draft": draft(name="空白")})
    check(ok, f"create plain: {plain}")
    mid, bid = manual["profile"]["id"], plain["profile"]["id"]
    check(secret_lookup(mid) == "Wq7-manual-pw", "manual password stored")

    with open(os.path.join(workspace, "proxies.json"), "w", encoding="utf-8") as f:
        json.dump([proxy("hk-a", "HK-A", "198.51.100.10", "203.0.113.10", 40),
                   proxy("hk-b", "HK-B", "198.51.100.11", "203.0.113.10", 60),
                   proxy("hk-c", "HK-C", "198.51.100.12", "203.0.113.12", 80)], f, ensure_ascii=False, indent=2)

    # Fill the blank profile: the fastest proxy, through preview and commit.
    strategy = {"mode": "fill-unassigned", "policy": "capacity-balanced"}
    rid = request_id()
    ok, preview = devcmd("preview_proxy_assignments", {"ids": [bid, mid], "requestId": rid, "expectedTargetCount": 2,
                                                       "strategy": strategy})
    check(ok, f"preview: {preview}")
    check(preview["blockers"] == ["“手动”已配置代理"] and preview["assignable"] == 1, f"fill blockers: {preview}")
    ok, refused = devcmd("commit_proxy_assignments", {"ids": [bid, mid], "requestId": rid, "expectedTargetCount": 2,
                                                      "expectedPreviewToken": preview["previewToken"],
                                                      "strategy": strategy})
    check(not ok and refused == "当前预览包含阻塞项，必须全部可分配后才能提交", f"blocked commit: {refused}")
    ok, preview = devcmd("preview_proxy_assignments", {"ids": [bid], "requestId": rid, "expectedTargetCount": 1,
                                                       "strategy": ["fill-unassigned", "capacity-balanced"]})
    ok, bad = devcmd("commit_proxy_assignments", {"ids": [bid], "requestId": rid, "expectedTargetCount": 1,
                                                  "expectedPreviewToken": preview["previewToken"].lower(),
                                                  "strategy": strategy})
    check(not ok and bad == "代理分配预检令牌无效", f"lower-case token: {bad}")
    ok, done = devcmd("commit_proxy_assignments", {"ids": [bid], "requestId": rid, "expectedTargetCount": 1,
                                                   "expectedPreviewToken": preview["previewToken"],
                                                   "strategy": strategy})
    check(ok and done["assignments"] == [{"profileId": bid, "proxyId": "hk-a"}], f"fill commit: {done}")
    check(done["uniqueExitStateVerified"] is False, "capacity policy is not a unique-exit result")
    ok, again = devcmd("commit_proxy_assignments", {"ids": [bid], "requestId": rid, "expectedTargetCount": 1,
                                                    "expectedPreviewToken": preview["previewToken"],
                                                    "strategy": strategy})
    check(not ok and again == "环境或代理状态在预览后发生变化，请重新预览", f"stale token: {again}")

    # The manual profile moves to the pool under the unique-exit policy: hk-b shares hk-a's exit, so hk-c is
    # the only one left; its keyring password goes once profiles.json holds the binding.
    with open(os.path.join(workspace, "profiles.json"), encoding="utf-8") as f:
        stored = json.load(f)
    for p in stored:
        if p["id"] == mid:
            p["proxyId"] = "gone"  # a binding whose proxy was deleted
    with open(os.path.join(workspace, "profiles.json"), "w", encoding="utf-8") as f:
        json.dump(stored, f, ensure_ascii=False, indent=2)
    strategy = {"mode": "replace-unavailable", "policy": "unique-confirmed-exit"}
    ok, preview = devcmd("preview_proxy_assignments", {"ids": [mid], "requestId": rid, "expectedTargetCount": 1,
                                                       "strategy": strategy})
    check(ok and [p["proxyId"] for p in preview["pairs"]] == ["hk-c"], f"unique preview: {preview}")
    unique_commit = {"ids": [mid], "requestId": rid, "expectedTargetCount": 1,
                     "expectedPreviewToken": preview["previewToken"], "strategy": strategy}
    ok, done = devcmd("commit_proxy_assignments", unique_commit)
    check(ok and done["uniqueExitStateVerified"] is True and done["replaced"] == 1, f"unique commit: {done}")
    check(secret_lookup(mid) == "", "the manual password is gone after the write")
    with open(os.path.join(workspace, "profiles.json"), encoding="utf-8") as f:
        stored = {p["id"]: p for p in json.load(f)}
    moved = stored[mid]
    check(moved["proxyId"] == "hk-c" and moved["proxyHost"] == "198.51.100.12" and moved["proxyUsername"] == ""
          and moved["hasProxyPassword"] is False, f"binding on disk: {moved}")
    check(all(p["running"] is False for p in stored.values()), "running false everywhere")

    # Exit conflicts: the blank profile moves to hk-b, which leaves through hk-a's exit, and a third profile
    # takes hk-a. The audit names profiles only.
    ok, third = devcmd("create_profile", {"draft": draft(name="第三")})
    tid = third["profile"]["id"]
    with open(os.path.join(workspace, "profiles.json"), encoding="utf-8") as f:
        now_stored = json.load(f)
    for p in now_stored:
        if p["id"] == bid:
            p["proxyId"] = "hk-b"
        if p["id"] == tid:
            p["proxyId"], p["proxyMode"], p["proxyHost"], p["proxyPort"] = "hk-a", "socks5", "198.51.100.10", 1080
    with open(os.path.join(workspace, "profiles.json"), "w", encoding="utf-8") as f:
        json.dump(now_stored, f, ensure_ascii=False, indent=2)
    ok, report = devcmd("audit_proxy_exit_conflicts", {"requestId": rid})
    check(ok and report["conflictGroups"] == 1 and sorted(report["batchProfileIds"]) == sorted([bid, tid]),
          f"audit: {report}")
    text = json.dumps(report)
    check("203.0.113" not in text and "hk-" not in text, "the audit names no exit and no proxy")

    # The repair keeps the smaller id on the shared exit; the other has no free exit left, so the plan blocks.
    strategy = {"mode": "resolve-exit-conflicts", "policy": "unique-confirmed-exit"}
    ok, repair = devcmd("preview_proxy_assignments", {"ids": report["batchProfileIds"], "requestId": rid,
                                                      "expectedTargetCount": 2, "strategy": strategy})
    check(ok and repair["unchangedProfiles"] == 1
          and repair["blockers"] == ["已确认且未被其他代理池环境占用的独立出口不足，仍有 1 个出口冲突待修复"],
          f"repair preview: {repair}")
    ok, refused = devcmd("preview_proxy_assignments", {"ids": [bid], "requestId": rid, "expectedTargetCount": 1,
                                                       "strategy": {"mode": "resolve-exit-conflicts",
                                                                    "policy": "capacity-balanced"}})
    check(not ok and refused == "出口冲突修复只允许使用严格独立出口策略", f"repair with capacity: {refused}")

    # Profiles from the pool: every proxy is bound now, so nothing is creatable; a fourth proxy makes one.
    ok, preview = devcmd("preview_profiles_from_proxies", {"requestId": rid, "expectedProxyTotal": 3})
    check(ok and preview["creatable"] == 0, f"from-proxies preview: {preview}")
    with open(os.path.join(workspace, "proxies.json"), encoding="utf-8") as f:
        pool = json.load(f)
    pool.append(proxy("jp-d", "HK-A", "198.51.100.13", "203.0.113.13", 30))
    with open(os.path.join(workspace, "proxies.json"), "w", encoding="utf-8") as f:
        json.dump(pool, f, ensure_ascii=False, indent=2)
    ok, stale = devcmd("preview_profiles_from_proxies", {"requestId": rid, "expectedProxyTotal": 3})
    check(not ok and stale == "代理列表已变化，请刷新后重新预览", f"changed count: {stale}")
    ok, preview = devcmd("preview_profiles_from_proxies", {"requestId": rid, "expectedProxyTotal": 4})
    rows = {r["proxyId"]: r for r in preview["rows"]} if ok else {}
    check(ok and preview["creatable"] == 1 and rows["jp-d"]["profileName"] == "HK-A"
          and rows["hk-a"]["reason"] == "已有环境绑定该代理", f"from-proxies rows: {preview}")
    auth = {"requestId": rid, "expectedProxyTotal": 4, "expectedCreatable": 1,
            "expectedPreviewToken": preview["previewToken"]}
    ok, made = devcmd("commit_profiles_from_proxies", {"authorization": auth})
    check(ok and made["created"] == 1 and made["skipped"] == 3, f"from-proxies commit: {made}")
    new_id = made["ids"][0]
    check(os.stat(os.path.join(workspace, "profiles", new_id)).st_mode & 0o777 == 0o700, "new folder 0700")
    ok, pool_after = devcmd("list_proxies", {})
    items = pool_after if isinstance(pool_after, list) else (pool_after or {}).get("proxies", [])
    counts = {p["id"]: p["assignedProfiles"] for p in items}
    check(counts.get("jp-d") == 1, f"the pool shows the new binding: {counts}")
    ok, again = devcmd("commit_profiles_from_proxies", {"authorization": auth})
    check(not ok and again == "环境、代理或系统凭据在确认前发生变化，请重新预览", f"second commit: {again}")

    assigned = audit_messages("assign-proxy-pool")
    check("已为 1 个环境分配在线代理" in assigned and "已为 1 个环境按独立出口替换异常代理" in assigned,
          f"assignment audit lines: {assigned}")
    check(audit_messages("create-profiles-from-proxies") == ["按权威代理池创建 1 个环境，跳过 3 个代理"],
          "from-proxies audit line")
finally:
    shutil.rmtree(session.scratch, ignore_errors=True)

if failures:
    print(f"{len(failures)} check(s) failed", file=sys.stderr)
    sys.exit(1)
print("proxy assignment commands: all checks passed")
