#!/usr/bin/env python3
"""After an unlock, the administrator passphrase is nowhere in the process's memory, and neither is a new API
session token once its reply has been written. The host takes page calls as the window's bridge does and stays
up; its memory is read through /proc/PID/mem over every readable range of /proc/PID/maps (as its parent, which
is what the kernel asks of a same-user reader). An allocator writes its bookkeeping over the first bytes of a
block it takes back, so a freed copy would have lost its start: each secret is looked for by its random second
half. The data folder's path, which the process keeps, is looked for the same way and must be found: the scan
itself works."""
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile

host = sys.argv[1]
failures = []

# Ranges bigger than this are the sanitizer's shadow memory reserved in terabytes, never the heap or a stack.
LARGEST_RANGE = 1 << 30
CHUNK = 4 << 20


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, file=sys.stderr)


def readable_ranges(pid):
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            name = fields[5] if len(fields) > 5 else ""
            if fields[1][0] == "r" and name not in ("[vvar]", "[vsyscall]") and end - start <= LARGEST_RANGE:
                yield start, end, name


def find_in_memory(pid, needles):
    """For each needle, the ranges that hold it."""
    found = {n: [] for n in needles}
    longest = max(len(n) for n in needles)
    with open("/proc/%d/mem" % pid, "rb", buffering=0) as mem:
        for start, end, name in readable_ranges(pid):
            tail = b""
            pos = start
            while pos < end:
                size = min(CHUNK, end - pos)
                try:
                    mem.seek(pos)
                    block = mem.read(size)
                except OSError:
                    block = b""
                if not block:
                    tail = b""
                    pos += size
                    continue
                data = tail + block
                for n in needles:
                    if n in data:
                        found[n].append("%x-%x %s" % (start, end, name))
                tail = data[-(longest - 1):]
                pos += len(block)
    return found


scratch = tempfile.mkdtemp(prefix="dovevid-secret-scan-")
data_home = os.path.join(scratch, "data-" + secrets.token_hex(12))
env = dict(os.environ, HOME=scratch, XDG_DATA_HOME=data_home, XDG_CONFIG_HOME=os.path.join(scratch, "cfg"),
           XDG_CACHE_HOME=os.path.join(scratch, "cache"), TMPDIR=scratch)
env.pop("DISPLAY", None)
passphrase = "scan passphrase " + secrets.token_hex(16)
proc = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)


def call(name, args):
    line = json.dumps({"cmd": name, "args": args}) + "\n"
    proc.stdin.write(line.encode())
    proc.stdin.flush()
    reply = proc.stdout.readline()
    if not reply:
        raise SystemExit("the host ended before answering " + name)
    return json.loads(reply)


try:
    policy = {"enabled": True, "defaultRole": "operator", "sessionTimeoutMinutes": 30}
    preview = call("preview_access_policy", {"input": policy})
    check(preview["ok"], "preview: %r" % preview)
    committed = call("commit_access_policy", {"input": policy, "adminPassphrase": passphrase,
                                              "expectedToken": preview["value"]["token"]})
    check(committed["ok"], "access control switched on: %r" % committed)
    check(call("lock_access_control", {})["ok"], "locked")
    refused = call("unlock_administrator", {"passphrase": passphrase[:-1] + "!"})
    check(not refused["ok"], "a wrong passphrase is refused")
    unlocked = call("unlock_administrator", {"passphrase": passphrase})
    check(unlocked["ok"] and unlocked["value"]["elevated"], "unlocked: %r" % unlocked)
    created = call("create_api_session", {"input": {"label": "scan", "scopes": ["read"], "durationMinutes": 5,
                                                    "requestLimit": 10, "allProfileGroups": True,
                                                    "profileGroups": []}})
    check(created["ok"], "session created: %r" % created)
    token = created["value"]["token"] if created["ok"] else "qvs_none"

    secret_tail = passphrase[-24:].encode()
    token_tail = token[-32:].encode()
    path_tail = data_home[-24:].encode()
    found = find_in_memory(proc.pid, [secret_tail, token_tail, path_tail])
    check(found[path_tail], "the scan finds what the process holds (the data folder's path)")
    check(not found[secret_tail], "the passphrase is nowhere in memory; found in " + ", ".join(found[secret_tail]))
    check(not found[token_tail], "the session token is nowhere in memory; found in " + ", ".join(found[token_tail]))
    # The session still works from its digest alone.
    listed = call("list_api_sessions", {})
    check(listed["ok"] and len(listed["value"]["sessions"]) == 1, "the session is listed: %r" % listed)
finally:
    proc.stdin.close()
    status = proc.wait(timeout=120)
    check(status == 0, "the host ends normally: %d" % status)
    shutil.rmtree(scratch, ignore_errors=True)

if failures:
    sys.exit(1)
print("memory scan: ok")
