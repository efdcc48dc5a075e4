#!/usr/bin/env python3
"""A background proxy check task across processes, on the real dovevid-devcmd: a task over a proxy that accepts
and never answers keeps running after the reply; the process is killed with SIGKILL; the next start finds the
task "interrupted" with its message, audits the recovery row, and a new task over microsocks runs to its end
against the TLS exit-IP fake on 127.0.0.1 before the tool exits."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from listening_port import listening_port  # noqa: E402

devcmd, fake = sys.argv[1], sys.argv[2]
base = tempfile.mkdtemp(prefix="dovevid-check-task-")
procs = []
failures = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(name + (": " + detail if detail else ""))


def start(argv, log, **kw):
    p = subprocess.Popen(argv, stdout=open(log, "w"), stderr=subprocess.STDOUT, **kw)
    procs.append(p)
    return p


# A proxy that accepts and never answers: its check stays in flight.
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(16)
held = []


def hold():
    while True:
        try:
            c, _ = silent.accept()
        except OSError:
            return
        held.append(c)


threading.Thread(target=hold, daemon=True).start()


def record(pid, port):
    return {"id": pid, "name": pid, "provider": "代理服务", "group": "", "tags": [], "notes": "", "expiresOn": None,
            "favorite": False, "enabled": True, "assignmentLimit": 1, "proxyMode": "socks5", "host": "127.0.0.1",
            "port": port, "hasAuthentication": False, "status": "unchecked", "exitIp": None, "confirmedExitIp": None,
            "country": "", "region": "", "city": "", "latencyMs": None, "lastCheckedAt": None,
            "lastCheckTransport": None, "errorMessage": None, "createdAt": "2025-02-01T00:00:00+00:00",
            "updatedAt": "2025-02-01T00:00:00+00:00", "recentChecks": [], "assignedProfiles": 0}


def audit_rows(root, action):
    rows = []
    path = os.path.join(root, "operations.jsonl")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                if event.get("action") == action:
                    rows.append(event)
    return rows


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
    with open(pki + "/script.json", "w") as f:
        json.dump({}, f)
    server = start([sys.executable, fake, "--cert", pki + "/server.pem", "--key", pki + "/server.key",
                    "--script", pki + "/script.json", "--stats", pki + "/stats.json"], pki + "/fake.log")
    env["DOVEVID_EXIT_IP_LOOKUP_URL"] = "https://127.0.0.1:%d/" % listening_port(server.pid)
    env["SSL_CERT_FILE"] = pki + "/ca.pem"
    socks = start(["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "0"], base + "/ms.log")
    socks_port = listening_port(socks.pid)
    root = base + "/data/com.dovevid.desktop.cloud-candidate"

    def run(name, args, timeout=120):
        r = subprocess.run([devcmd, name, json.dumps(args)], env=env, capture_output=True, text=True, timeout=timeout)
        return r.returncode, (json.loads(r.stdout) if r.stdout.strip() else None), r.stderr

    code, reply, _ = run("list_proxy_check_tasks", {"requestId": str(uuid.uuid4())})
    check("empty list", code == 0 and reply["total"] == 0 and reply["tasks"] == [], repr(reply))
    with open(root + "/proxies.json", "w") as f:
        json.dump([record("fast", socks_port), record("slow", silent.getsockname()[1])], f, ensure_ascii=False)

    # The task is running in the tool's process after its reply; the kill comes while its check hangs.
    p = subprocess.Popen([devcmd, "start_proxy_check_task", json.dumps(
        {"ids": ["slow"], "requestId": str(uuid.uuid4()), "expectedTargetCount": 1})],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    procs.append(p)
    line = p.stdout.readline()
    started = json.loads(line) if line else None
    check("start receipt", isinstance(started, dict) and started["action"] == "start" and
          started["task"]["status"] == "running" and started["task"]["total"] == 1, line)
    end = time.time() + 20
    while time.time() < end and not held:
        time.sleep(0.05)
    check("check in flight", bool(held))
    time.sleep(0.3)
    check("still running", p.poll() is None)
    with open(root + "/proxy-check-task.json") as f:
        on_disk = json.load(f)
    check("stored running", on_disk["records"][0]["task"]["status"] == "running", json.dumps(on_disk)[:300])
    p.send_signal(signal.SIGKILL)
    p.wait()

    code, reply, err = run("list_proxy_check_tasks", {"requestId": str(uuid.uuid4())})
    task = reply["tasks"][0] if code == 0 and reply and reply["tasks"] else None
    check("interrupted", task is not None and task["status"] == "interrupted" and
          task["lastError"] == "应用上次运行期间异常退出，未完成检测未继续" and task["completed"] == 1 and
          task["skipped"] == 1 and task["finishedAt"] is not None, repr(reply) + err)
    rows = audit_rows(root, "recover-proxy-check-task")
    check("recovery audited", len(rows) == 1 and rows[0]["message"] ==
          "已标记 1 个中断任务；恢复主副本 0；重建冗余副本 0；保留损坏现场 0；副本分歧 0；副本不可确认 0" and
          rows[0]["success"] is True and rows[0]["actor"] == "startup", json.dumps(rows, ensure_ascii=False))
    with open(root + "/proxy-check-task.json", "rb") as a, open(root + "/proxy-check-task.last-good.json", "rb") as b:
        check("copies equal", a.read() == b.read())
    check("no intent", not os.path.exists(root + "/proxy-check-task.commit-intent.json"))

    # A new task starts at once and runs to its end before the tool exits.
    code, reply, err = run("start_proxy_check_task",
                           {"ids": ["fast"], "requestId": str(uuid.uuid4()), "expectedTargetCount": 1})
    check("new task", code == 0 and reply["task"]["status"] == "running", repr(reply) + err)
    code, reply, err = run("list_proxy_check_tasks", {"requestId": str(uuid.uuid4())})
    check("finished in its process", code == 0 and reply["total"] == 2 and reply["tasks"][0]["status"] == "completed"
          and reply["tasks"][0]["online"] == 1 and reply["tasks"][1]["status"] == "interrupted", repr(reply) + err)
    rows = audit_rows(root, "proxy-check-task")
    check("task audited", len(rows) == 1 and rows[0]["message"] ==
          "completed：完成 1/1，可用 1，失败 0（连接 0、认证 0、握手 0、出口服务 0、未分类 0），已跳过 0" and
          rows[0]["actor"] == "desktop", json.dumps(rows, ensure_ascii=False))
    # A second start of the tool does not mark a finished task again.
    check("no second recovery", len(audit_rows(root, "recover-proxy-check-task")) == 1)
    code, reply, _ = run("get_proxy_check_task", {"requestId": str(uuid.uuid4())})
    check("read", code == 0 and reply["action"] == "read" and reply["task"]["status"] == "completed", repr(reply))
finally:
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait()
    silent.close()
    for c in held:
        c.close()
    shutil.rmtree(base, ignore_errors=True)

for f in failures:
    print("FAIL " + f, file=sys.stderr)
if failures:
    sys.exit(1)
print("proxy check task crash: all cases passed")
