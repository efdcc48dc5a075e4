#!/usr/bin/env python3
"""dovevid --check-all-proxies and dovevid-devcmd check_proxy_record on the real executables, against nine
microsocks proxies and the TLS exit-IP fake on 127.0.0.1: the summary line, the records written back, at most
four tunnels at once, the empty store, an extra argument; and a single stored check through the dispatcher."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from listening_port import listening_port  # noqa: E402

dovevid, devcmd, fake = sys.argv[1], sys.argv[2], sys.argv[3]
base = tempfile.mkdtemp(prefix="dovevid-check-all-")
procs = []
failures = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(name + (": " + detail if detail else ""))


def start(argv, log):
    p = subprocess.Popen(argv, stdout=open(log, "w"), stderr=subprocess.STDOUT)
    procs.append(p)
    return p


try:
    for d in ("home", "data", "run", "pki"):
        os.makedirs(os.path.join(base, d), mode=0o700)
    env = dict(os.environ)
    env.update(HOME=base + "/home", XDG_DATA_HOME=base + "/data", XDG_RUNTIME_DIR=base + "/run",
               XDG_CONFIG_HOME=base + "/home/.config", XDG_CACHE_HOME=base + "/home/.cache", TMPDIR=base)
    pki = base + "/pki"
    subprocess.run(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=exit-test-ca && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext -out server.pem",
        shell=True, cwd=pki, check=True, capture_output=True)
    # Each answer waits a little, so that checks overlap and the most tunnels open at once shows.
    with open(pki + "/script.json", "w") as f:
        json.dump({"delay": 1.5, "json": {"ip": "11.22.33.44", "country": "Example", "region": "R", "city": "C"}}, f)
    server = start([sys.executable, fake, "--cert", pki + "/server.pem", "--key", pki + "/server.key",
                    "--script", pki + "/script.json", "--stats", pki + "/stats.json"], pki + "/fake.log")
    port = listening_port(server.pid)
    env["DOVEVID_EXIT_IP_LOOKUP_URL"] = "https://127.0.0.1:%d/" % port
    env["SSL_CERT_FILE"] = pki + "/ca.pem"

    root = base + "/data/com.dovevid.desktop.cloud-candidate"

    def run(argv, timeout=120):
        return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout)

    # An empty store (the data folder is created by the first run).
    r = run([dovevid, "--check-all-proxies"])
    check("empty store", r.returncode == 1 and r.stderr == "代理检测失败：没有可检测的代理\n" and r.stdout == "",
          repr((r.returncode, r.stdout, r.stderr)))
    r = run([dovevid, "--check-all-proxies", "extra"])
    check("extra argument", r.returncode == 2 and r.stderr == "命令参数数量无效\n", repr((r.returncode, r.stderr)))

    records = []
    for i in range(9):
        socks = start(["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "0"], base + "/ms%d.log" % i)
        records.append({
            "id": "proxy-%d" % i, "name": "代理 %02d" % (9 - i), "provider": "代理服务", "group": "", "tags": [],
            "notes": "", "expiresOn": None, "favorite": False, "enabled": True, "assignmentLimit": 1,
            "proxyMode": "socks5", "host": "127.0.0.1", "port": listening_port(socks.pid),
            "hasAuthentication": False, "status": "unchecked", "exitIp": None, "confirmedExitIp": None,
            "country": "", "region": "", "city": "", "latencyMs": None, "lastCheckedAt": None,
            "lastCheckTransport": None, "errorMessage": None, "createdAt": "2025-02-01T00:00:00+00:00",
            "updatedAt": "2025-02-01T00:00:00+00:00", "recentChecks": [], "assignedProfiles": 0})
    with open(root + "/proxies.json", "w") as f:
        json.dump(records, f, ensure_ascii=False, indent=2)

    r = run([dovevid, "--check-all-proxies"])
    check("summary", r.returncode == 0 and r.stderr == "" and re.fullmatch(
        r'\{"total":9,"online":9,"failed":0,"averageLatencyMs":\d+,"countries":\["Example"\]\}\n', r.stdout),
        repr((r.returncode, r.stdout, r.stderr)))
    with open(pki + "/stats.json") as f:
        stats = json.load(f)
    # Never more than four at once; with each answer held back they do overlap.
    check("at most four in flight", 2 <= stats["maxOpen"] <= 4, json.dumps(stats))
    with open(root + "/proxies.json") as f:
        stored = json.load(f)
    check("written back", all(p["status"] == "online" and p["confirmedExitIp"] == "11.22.33.44" and
                              p["lastCheckTransport"] == "upstream-direct-v1" and len(p["recentChecks"]) == 1
                              for p in stored), json.dumps(stored[0], ensure_ascii=False))

    # One stored check through the dispatcher, with the expectations the page sends.
    with open(pki + "/script.json", "w") as f:
        json.dump({"json": {"ip": "11.22.33.45", "country": "Other"}}, f)
    first = stored[0]
    r = run([devcmd, "check_proxy_record", json.dumps(
        {"id": first["id"], "expectedUpdatedAt": first["updatedAt"], "expectedProxyTotal": 9})])
    reply = json.loads(r.stdout) if r.stdout else None
    check("check_proxy_record", r.returncode == 0 and isinstance(reply, dict) and
          reply["action"] == "check-proxy-record" and reply["persistedStateVerified"] is True and
          reply["proxy"]["exitIp"] == "11.22.33.45" and reply["proxy"]["confirmedExitIp"] == "11.22.33.44" and
          len(reply["proxy"]["recentChecks"]) == 2, r.stdout + r.stderr)
    r = run([devcmd, "check_proxy_record", json.dumps(
        {"id": first["id"], "expectedUpdatedAt": first["updatedAt"], "expectedProxyTotal": 9})])
    check("stale expectation", r.returncode == 1 and json.loads(r.stdout) == "代理在检测前已发生变化，请刷新后重试",
          r.stdout)
finally:
    for p in procs:
        p.kill()
        p.wait()
    shutil.rmtree(base, ignore_errors=True)

for f in failures:
    print("FAIL " + f, file=sys.stderr)
if failures:
    sys.exit(1)
print("check-all-proxies: all cases passed")
