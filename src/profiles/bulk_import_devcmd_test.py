#!/usr/bin/env python3
"""Bulk import as the program runs it (dovevid-devcmd NAME 'JSON'), against a real Secret Service (run under
with_keyring.sh): proxies brought in by the proxy import, one of them with a stored credential; a preview and a
commit that create three profiles with their folders and one audit line in operations.jsonl; then the same
authorization again, a lower-case token, and a proxy whose credential was taken from the keyring."""
import json
import os
import shutil
import stat
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from devcmd_session import DevcmdSession  # noqa: E402

PROXY_CREDENTIAL_SERVICE = "min.ctdoizq.bnyamqt.schih-pool"

session = DevcmdSession(sys.argv[1], "dovevid-bulk-import.")
check, devcmd = session.check, session.devcmd


def preview(content, fmt="csv"):
    return devcmd("preview_bulk_profile_import", {"content": content, "format": fmt, "requestId": str(uuid.uuid4()),
                                                  "expectedContentBytes": len(content.encode("utf-8"))})


def authorization(content, plan):
    return {"requestId": plan["requestId"], "expectedContentBytes": len(content.encode("utf-8")),
            "expectedRowCount": plan["total"], "expectedPreviewToken": plan["previewToken"]}


def commit(content, auth, fmt="csv"):
    return devcmd("commit_bulk_profile_import", {"content": content, "format": fmt, "authorization": auth})


try:
    for line, mode in (("127.0.0.1:18080", "http"), ("127.0.0.2:18081:alice:s3cret", "socks5")):
        imported = {"content": line, "provider": "代理服务", "proxyMode": mode}
        ok, proxy_preview = devcmd("preview_proxy_import", imported)
        check(ok, f"proxy import preview: {proxy_preview}")
        ok, result = devcmd("commit_proxy_import", dict(imported, expected=proxy_preview))
        check(ok, f"proxy import commit: {result}")
    ok, listed = devcmd("list_proxies", {})
    by_host = {p["host"]: p for p in (listed or {}).get("proxies", [])}
    plain_id = by_host.get("127.0.0.1", {}).get("id")
    locked_id = by_host.get("127.0.0.2", {}).get("id")
    check(plain_id and locked_id and by_host["127.0.0.2"]["hasAuthentication"], f"proxies: {listed}")
    workspace = session.workspace()
    check(workspace is not None, "workspace")

    content = f"\ufeffName,Tags,ProxyId,Notes\n甲,b|a,{plain_id},\"一, 二\"\n\n乙,,{locked_id},\n丙,,,\n"
    ok, plan = preview(content)
    check(ok and plan["total"] == 3 and plan["valid"] == 3 and plan["duplicateNames"] == 0, f"preview: {plan}")
    check(ok and [r["proxyId"] for r in plan["rows"]] == [plain_id, locked_id, None], f"rows: {plan}")
    ok, again = preview(content)
    check(ok and again["previewToken"] == plan["previewToken"], "the same token for the same state")

    ok, made = commit(content, authorization(content, plan))
    check(ok and made["created"] == 3 and made["totalProfiles"] == 3 and made["proxyStateVerified"], f"commit: {made}")
    with open(os.path.join(workspace, "profiles.json"), encoding="utf-8") as fh:
        stored = json.load(fh)
    check([p["name"] for p in stored] == ["甲", "乙", "丙"], f"stored: {stored}")
    check(ok and [p["id"] for p in stored] == made["ids"], "ids in row order")
    if len(stored) == 3:
        check(stored[0]["tags"] == ["a", "b"] and stored[0]["notes"] == "一, 二", f"first: {stored[0]}")
        check(stored[1]["proxyMode"] == "socks5" and stored[1]["hasProxyPassword"] and stored[1]["requireProxy"],
              f"bound to the locked proxy: {stored[1]}")
        check(stored[2]["proxyMode"] == "none" and stored[2]["proxyId"] is None, f"unbound: {stored[2]}")
        check({p["color"] for p in stored} == {"#216e5c"} and {p["browserEngine"] for p in stored} == {"edge"},
              "colour and engine")
        check(len({p["createdAt"] for p in stored}) == 1, "one batch time")
        for p in stored:
            folder = os.path.join(workspace, "profiles", p["id"])
            st = os.lstat(folder)
            check(stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700, f"folder {folder}")
    with open(os.path.join(workspace, "operations.jsonl"), encoding="utf-8") as fh:
        lines = [json.loads(line) for line in fh if line.strip()]
    imports = [e for e in lines if e.get("action") == "bulk-import-profiles"]
    check(len(imports) == 1 and imports[0].get("message") == "已创建 3 个环境", f"audit: {imports}")

    # The same authorization once more: the store it was computed against is gone.
    ok, answer = commit(content, authorization(content, plan))
    check(not ok and answer == "环境或代理状态在确认前发生变化，请重新预览", f"second commit: {answer}")

    # A lower-case token never reaches the comparison.
    fresh = "name\n丁\n"
    ok, plan2 = preview(fresh)
    check(ok and plan2["valid"] == 1, f"fresh preview: {plan2}")
    auth = authorization(fresh, plan2)
    auth["expectedPreviewToken"] = auth["expectedPreviewToken"].lower()
    ok, answer = commit(fresh, auth)
    check(not ok and answer == "批量导入预检身份无效", f"lower-case token: {answer}")

    # The locked proxy's credential taken away from outside: a JSON row naming it is refused for that reason.
    subprocess.run(["secret-tool", "clear", "service", PROXY_CREDENTIAL_SERVICE, "account", locked_id], check=True,
                   timeout=30)
    rows = json.dumps([{"name": "戊", "proxyId": locked_id}, {"name": "己", "tags": [""]}], ensure_ascii=False)
    ok, plan3 = preview(rows, "json")
    check(ok and [r["error"] for r in plan3["rows"]] == ["代理系统凭据缺失", "标签最多 10 个且每个不超过 24 字符"],
          f"missing credential: {plan3}")
    ok, answer = commit(rows, authorization(rows, plan3), "json")
    check(not ok and answer == "有 2 行未通过校验，请修正后再提交", f"invalid rows: {answer}")
    with open(os.path.join(workspace, "profiles.json"), encoding="utf-8") as fh:
        check(len(json.load(fh)) == 3, "nothing more created")
finally:
    shutil.rmtree(session.scratch, ignore_errors=True)

if session.failures:
    sys.exit(1)
print("ok")
