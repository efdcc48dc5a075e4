#!/usr/bin/env python3
"""dovevid-devcmd --session as the command tests drive it (under with_keyring.sh, in a private home): one
start-up, then one line per command. A bulk edit's preview token is read from one answer and sent back in the
commit two lines later; an API session, which lives only in the run's memory, is created, listed, revoked and
gone; lines that are not calls are answered and the session goes on; the end of input ends the run cleanly."""
import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from devcmd_session import DevcmdSession  # noqa: E402

SESSION_LINE_MESSAGE = "会话的每一行必须是“命令名 参数 JSON 对象”"

session = DevcmdSession(sys.argv[1], "dovevid-devcmd-session.")
check = session.check
process = subprocess.Popen([sys.argv[1], "--session"], env=session.env, stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)


# A reader thread takes every line as it comes: several lines may arrive in one read (an event and then the
# answer), so waiting on the descriptor between lines could miss one already read.
lines = queue.Queue()


def pump():
    for line in process.stdout:
        lines.put(line)
    lines.put(b"")  # the end of the output


threading.Thread(target=pump, daemon=True).start()


def read_line():
    try:
        line = lines.get(timeout=120)
    except queue.Empty:
        raise RuntimeError("no answer within two minutes")
    if not line:
        raise RuntimeError("the session ended early")
    return json.loads(line)


def send(text):
    """One raw line; the events before its answer, and the answer."""
    process.stdin.write(text.encode() + b"\n")
    process.stdin.flush()
    events = []
    while True:
        line = read_line()
        if "event" in line:
            check(set(line) == {"event", "payload"}, f"event line: {line}")
            events.append(line)
            continue
        check(set(line) in ({"ok", "value"}, {"ok", "error"}) and (line["ok"] is True) == ("value" in line),
              f"answer line: {line}")
        return line, events


def call(name, args):
    line, _ = send(name + " " + json.dumps(args, ensure_ascii=False))
    return line["ok"], line.get("value", line.get("error"))


try:
    ok, _ = call("list_audit_events", {})
    check(ok, "first call")
    workspace = session.workspace()
    check(workspace is not None, "workspace")

    for bad in ("not-a-call", "", "list_audit_events [1]", "list_audit_events {\"a\":"):
        line, _ = send(bad)
        check(line["ok"] is False and isinstance(line["error"], str), f"{bad!r}: {line}")
    line, _ = send("not-a-call")
    check(line == {"ok": False, "error": SESSION_LINE_MESSAGE}, f"not a call: {line}")
    ok, missing = call("no_such_command_here", {})
    check(not ok and "no_such_command_here" in missing, f"unknown command: {missing}")

    draft = {"name": "会话", "group": "", "color": "#3366CC", "browserEngine": "edge", "proxyMode": "socks5",
             "proxyHost": "127.0.0.1", "proxyPort": 1080, "proxyUsername": "", "proxyPassword": "",
             "locale": "zh-CN", "startUrl": "https://example.com/", "notes": ""}
    ok, created = call("create_profile", {"draft": draft})
    check(ok, f"create: {created}")
    pid = created["profile"]["id"]

    # The token of one answer goes back two lines later.
    rid = str(uuid.uuid4())
    edit = {"notes": "会话里改的"}
    ok, preview = call("preview_bulk_profile_edit",
                       {"ids": [pid], "draft": edit, "requestId": rid, "expectedTargetCount": 1})
    check(ok and preview["editable"] == 1, f"preview: {preview}")
    token = preview["previewToken"] if ok else ""
    ok, _ = call("list_audit_events", {})
    authorization = {"formatVersion": 2, "requestId": rid, "expectedTargetCount": 1, "expectedPreviewToken": token}
    ok, done = call("commit_bulk_profile_edit", {"ids": [pid], "draft": edit, "authorization": authorization})
    check(ok and done["ids"] == [pid] and done["updated"] == 1, f"commit: {done}")
    with open(os.path.join(workspace, "profiles.json"), encoding="utf-8") as f:
        stored = {p["id"]: p for p in json.load(f)}
    check(stored[pid]["notes"] == "会话里改的", f"on disk: {stored[pid]}")
    ok, again = call("commit_bulk_profile_edit", {"ids": [pid], "draft": edit, "authorization": authorization})
    check(not ok, f"the used token again: {again}")

    # An API session exists only in the run's memory: it is there on the next line, and gone once revoked.
    ok, made = call("create_api_session", {"input": {"label": "会话测试", "scopes": ["read"], "durationMinutes": 5,
                                                     "requestLimit": 10, "allProfileGroups": True,
                                                     "profileGroups": []}})
    check(ok, f"api session: {made}")
    text = json.dumps(made)
    sid = next((v for k, v in (made.get("session") or made).items() if k in ("id", "sessionId")), None) if ok else None
    check(sid is not None, f"session id in {text}")
    ok, listed = call("list_api_sessions", {})
    check(ok and listed["total"] == 1 and sid in json.dumps(listed), f"listed: {listed}")
    ok, revoked = call("revoke_api_session", {"sessionId": sid})
    check(ok, f"revoked: {revoked}")
    ok, listed = call("list_api_sessions", {})
    check(ok and listed["total"] == 0, f"after revoke: {listed}")

    process.stdin.close()
    code = process.wait(timeout=120)
    check(code == 0, f"exit status {code}")
    rest = []
    while (line := lines.get(timeout=120)) != b"":
        rest.append(json.loads(line))
    check(all("event" in line for line in rest), f"only events after the last answer: {rest}")
    err = process.stderr.read().decode(errors="replace")
    if err.strip():
        print("stderr:\n" + err[-4000:], file=sys.stderr)
finally:
    if process.poll() is None:
        process.kill()
        process.wait()
    shutil.rmtree(session.scratch, ignore_errors=True)

if session.failures:
    print(f"{len(session.failures)} check(s) failed", file=sys.stderr)
    sys.exit(1)
print("devcmd session: all checks passed")
