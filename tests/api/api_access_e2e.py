#!/usr/bin/env python3
"""The API access commands and the API client self-tests end to end: each call is a separate run of the real
start-up through dovevid-devcmd (sessions therefore do not survive from one call to the next), and the page's
view of tokens and digests is recomputed here from the bytes the program wrote."""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

devcmd, dovevid = sys.argv[1], sys.argv[2]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


home = tempfile.mkdtemp(prefix="dovevid-api-e2e-")
env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "cfg"),
           XDG_CACHE_HOME=os.path.join(home, "cache"), TMPDIR=home)
env.pop("DISPLAY", None)


def call(name, args=None):
    run = subprocess.run([devcmd, name, json.dumps(args if args is not None else {}, ensure_ascii=False)],
                         env=env, capture_output=True, text=True, timeout=120)
    reply = json.loads(run.stdout) if run.stdout.strip() else None
    return run.returncode, reply


def workspace():
    data = os.path.join(home, "data")
    for root, dirs, files in os.walk(data):
        if "operations.jsonl" in files:
            return root
    raise SystemExit("no workspace found")


code, status = call("get_api_access_status")
check(code == 0, "status answers")
check(status == {"policy": {"formatVersion": 1, "enabled": True, "allowLegacyToken": True, "maxActiveSessions": 10,
                            "maxSessionMinutes": 60, "updatedAt": None},
                 "activeSessions": 0, "recoveryPending": False,
                 "supportedScopes": ["read", "profile-manage", "profile-run"]}, "fresh status: " + json.dumps(status))
ws = workspace()
check(not os.path.exists(os.path.join(ws, "api-access-policy.json")), "status writes nothing")

request = {"enabled": True, "allowLegacyToken": False, "maxActiveSessions": 5, "maxSessionMinutes": 20}
code, preview = call("preview_api_access_policy", {"input": request})
depends = ("[" + json.dumps(status["policy"], separators=(",", ":")) + "," + json.dumps(request, separators=(",", ":"))
           + ",0]")
check(code == 0 and preview["token"] == hashlib.sha256(depends.encode()).hexdigest(), "preview token recomputed")
code, reply = call("commit_api_access_policy", {"input": request, "expectedToken": preview["token"][:63]})
check(code == 1 and reply == "本地 API 策略预览令牌无效", "short token refused")
code, reply = call("commit_api_access_policy", {"input": request, "expectedToken": preview["token"]})
check(code == 0 and reply["policy"]["maxSessionMinutes"] == 20, "commit answers the new status")
with open(os.path.join(ws, "api-access-policy.json"), "rb") as a, open(os.path.join(ws, "api-access-policy.last-good.json"), "rb") as b:
    check(a.read() == b.read(), "policy and copy byte-identical")

session_input = {"label": "tool", "scopes": ["read"], "durationMinutes": 20, "requestLimit": 5,
                 "allProfileGroups": True, "profileGroups": []}
code, created = call("create_api_session", {"input": session_input})
check(code == 0 and created["token"].startswith("qvs_") and len(created["token"]) == 68, "session token form")
code, listed = call("list_api_sessions")
check(code == 0 and listed["total"] == 0, "sessions live in one process only")
code, reply = call("create_api_session", {"input": dict(session_input, durationMinutes=21)})
check(code == 1 and reply == "API 会话时长必须为 5—20 分钟", "duration bound follows the policy")
code, reply = call("update_api_client", {"clientId": "00000000-0000-4000-8000-000000000001",
                                         "input": {"label": "x", "scopes": ["read"], "allProfileGroups": True,
                                                   "profileGroups": [], "requestsPerMinute": 1,
                                                   "maxConcurrentRequests": 1}})
check(code == 1 and reply == "invalid args `input` for command `update_api_client`: missing field `enabled`",
      "argument reader text: " + str(reply))
code, reply = call("create_api_session", {})
check(code == 1 and reply == "invalid args `input` for command `create_api_session`: "
      "command create_api_session missing required key input", "missing argument text: " + str(reply))

client_input = {"label": " Team ", "scopes": ["read"], "allProfileGroups": True, "profileGroups": [],
                "requestsPerMinute": 60, "maxConcurrentRequests": 4}
code, made = call("create_api_client", {"input": client_input})
check(code == 0 and made["client"]["label"] == "Team", "client label trimmed")
with open(os.path.join(ws, "api-clients.json"), encoding="utf-8") as f:
    stored = f.read()
secret = made["token"]
check(secret not in stored and hashlib.sha256(secret.encode()).hexdigest().upper() in stored, "only the digest is stored")
code, reply = call("create_api_client", {"input": dict(client_input, label="team")})
check(code == 1 and reply == "API 客户端名称已存在", "Team and team collide")
code, reply = call("create_api_client", {"input": dict(client_input, label="Ä")})
code, reply = call("create_api_client", {"input": dict(client_input, label="ä")})
check(code == 1 and reply == "API 客户端名称未规范化或重复", "Ä and ä refused by the store")
for root, dirs, files in os.walk(home):
    for name in files:
        path = os.path.join(root, name)
        try:
            with open(path, "rb") as f:
                check(secret.encode() not in f.read(), "secret absent from " + path)
        except OSError:
            pass

# Access control on, the desktop acting as operator: the session and client commands are refused.
code, acp = call("preview_access_policy", {"input": {"enabled": True, "defaultRole": "operator", "sessionTimeoutMinutes": 30}})
if code == 0:
    code, reply = call("commit_access_policy", {"input": {"enabled": True, "defaultRole": "operator",
                                                          "sessionTimeoutMinutes": 30},
                                                "adminPassphrase": "a long enough passphrase 1",
                                                "expectedToken": acp["token"]})
    check(code == 0, "access control switched on: " + str(reply))
    code, reply = call("create_api_session", {"input": session_input})
    check(code == 1 and "operator" in reply, "operator may not create sessions: " + str(reply))
    code, reply = call("get_api_client_status")
    check(code == 1 and "operator" in reply, "operator may not list clients: " + str(reply))
    code, reply = call("get_api_access_status")
    check(code == 0, "the status needs no permission")
else:
    check(False, "access policy preview: " + str(acp))

# The self-test switches of the real executable.
root = os.path.join(home, "smoke-root")
run = subprocess.run([dovevid, "--api-client-smoke-test", "--data-dir", root], env=env, capture_output=True, text=True,
                     timeout=120)
check(run.returncode == 0, "smoke test exits 0: " + run.stderr)
if run.returncode == 0:
    report = json.loads(run.stdout)
    check(all(v is True for k, v in report.items() if k != "preservedEvidence") and report["preservedEvidence"] == 3
          and len(report) == 15, "smoke report")
    check(os.listdir(root) == [], "smoke root left as it was")
run = subprocess.run([dovevid, "--api-client-smoke-test"], env=env, capture_output=True, text=True, timeout=60)
check(run.returncode == 1 and run.stderr == "API 客户端冒烟验证失败：API 客户端冒烟必须显式指定隔离的 --data-dir\n",
      "smoke test without --data-dir: " + run.stderr)
run = subprocess.run([dovevid, "--api-client-stress-test", "--data-dir", root], env=env, capture_output=True, text=True,
                     timeout=300)
check(run.returncode == 0 and json.loads(run.stdout)["concurrencyRejected"] == 80, "stress test: " + run.stderr)

subprocess.run(["rm", "-rf", home])
print(f"{0 if failures else 1} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
