#!/usr/bin/env python3
"""The safe stop and the restart of a browser left behind an authenticated proxy, as the program runs it (each dovevid-devcmd call
a start of its own) with real peers: microsocks with a user and password, the TLS exit-IP fake, Chromium on a
desktop and the real keyring. The run that launched it ends, its gateway with it; the next start re-adopts the
browser as "recovered-proxy-restart-required"; the preview and the confirmed commit end exactly its tree and
leave an intent and a format-2 receipt."""
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
from devcmd_session import DevcmdSession  # noqa: E402
from listening_port import listening_port  # noqa: E402
from rename_pause import parent_of, run_with_rename_pauses, state_of  # noqa: E402

devcmd_path, fake = sys.argv[1], sys.argv[2]
session = DevcmdSession(devcmd_path, "dovevid-recovered-stop.")
scratch, check, devcmd = session.scratch, session.check, session.devcmd
procs = []
browser_pids = []

RESTART_REQUIRED_BLOCKER = "认证代理已随上次应用退出而失效，需停止后重新启动代理"
# With DOVEVID_FIXTURES_OUT set, the replies the pages check are also written there (ui/src/workspace/fixtures).
FIXTURES_OUT = os.environ.get("DOVEVID_FIXTURES_OUT")


def keep(name, value):
    if FIXTURES_OUT:
        with open(os.path.join(FIXTURES_OUT, name), "w") as f:
            json.dump(value, f, ensure_ascii=False, indent=2)
            f.write("\n")


def start(argv, log):
    p = subprocess.Popen(argv, stdout=open(log, "w"), stderr=subprocess.STDOUT)
    procs.append(p)
    return p


def alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    return state_of(pid) not in (None, "Z")


def tree_of(root):
    """The root and its descendants, from /proc."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            ppid = parent_of(name)
            if ppid is not None:
                children.setdefault(ppid, []).append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def settled(roots):
    """Waits until the trees of these roots have kept the same processes for two seconds (at most sixty): under
    load a fresh browser keeps starting and ending helpers for a while."""
    last_seen, since, deadline = None, time.monotonic(), time.monotonic() + 60
    while time.monotonic() < deadline:
        seen = sorted(tuple(sorted(tree_of(r))) for r in roots.values())
        if seen != last_seen:
            last_seen, since = seen, time.monotonic()
        elif time.monotonic() - since >= 2:
            return
        time.sleep(0.2)


def tree_refusal(answer):
    """A refusal that comes before anything is stopped because the tree moved after the preview ("...发生变化")
    or a member ended while the commit looked at it ("...无法完整复核..."): previewing again is the way on. A task
    keeps the classified form of a target's message ("代理状态或凭据不满足操作要求"), which counts the same."""
    text = str(answer)
    return "发生变化" in text or "无法完整复核" in text or text == "代理状态或凭据不满足操作要求"


def confirmed(preview_command, commit_command, profile, confirmation, first=None):
    """Preview and commit with the preview's values. A browser may start or end a helper process between the two
    calls, which changes the count or the token, or end one while the commit looks at the tree, which it then
    cannot verify whole: those refusals are previewed again, at most three times."""
    preview = first
    for _ in range(3):
        if preview is None:
            ok, preview = devcmd(preview_command, {"id": profile})
            if not ok:
                return False, preview, None
        auth = {"formatVersion": 1, "generatedAt": preview["generatedAt"], "expiresAt": preview["expiresAt"],
                "expectedProcessTreeCount": preview["processTreeCount"],
                "expectedPreviewToken": preview["previewToken"], "confirmation": confirmation}
        ok, result = devcmd(commit_command, {"id": profile, "authorization": auth})
        if ok or not tree_refusal(result):
            return ok, result, preview
        preview = None
    return ok, result, preview


def profile_view(profile):
    ok, listing = devcmd("list_profiles", {})
    return next((v for v in listing["profiles"] if v["id"] == profile), {}) if ok else {}


STOP = "BWCU_GHGJNIGYY_FECMSYC_XUP_LUTAW_BHFDLVO"
RESTART = "FJTGHCJ_LUNGEFIQQ_OUJXVXL_JVHQF"

try:
    pki = os.path.join(scratch, "pki")
    os.makedirs(pki, mode=0o700)
    subprocess.run(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=exit-test-ca && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext -out server.pem",
        shell=True, cwd=pki, check=True, capture_output=True)
    with open(pki + "/script.json", "w") as f:
        json.dump({"json": {"ip": "11.22.33.44", "country": "Example", "region": "R", "city": "C"}}, f)
    server = start([sys.executable, fake, "--cert", pki + "/server.pem", "--key", pki + "/server.key",
                    "--script", pki + "/script.json", "--stats", pki + "/stats.json"], pki + "/fake.log")
    session.env["DOVEVID_EXIT_IP_LOOKUP_URL"] = "https://127.0.0.1:%d/" % listening_port(server.pid)
    session.env["SSL_CERT_FILE"] = pki + "/ca.pem"
    socks = start(["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "0", "-u", "alice", "-P", "right-password"],
                  scratch + "/microsocks.log")
    upstream = listening_port(socks.pid)

    ok, _ = devcmd("list_audit_events", {})
    workspace = session.workspace()
    check(workspace is not None, "workspace")
    ok, created = devcmd("create_profile", {"draft": {
        "name": "恢复代理", "group": "", "color": "#3366CC", "browserEngine": "edge", "proxyMode": "socks5",
        "proxyHost": "127.0.0.1", "proxyPort": upstream, "proxyUsername": "alice", "proxyPassword": "right-password",
        "locale": "en-US", "startUrl": "http://127.0.0.1:9/", "notes": ""}})
    check(ok, "create: %s" % created)
    pid = created["profile"]["id"]

    # Refused before anything is written: nothing was re-adopted yet.
    ok, answer = devcmd("preview_recovered_proxy_stop", {"id": pid})
    check(not ok and answer == "该环境没有可复核的恢复浏览器进程", "preview without a browser: %s" % answer)

    ok, launched = devcmd("launch_profile", {"id": pid})
    check(ok, "launch: %s" % launched)
    with open(os.path.join(workspace, "process-leases.json")) as f:
        root_pid = json.load(f)[0]["identity"]["pid"]
    browser_pids.append(root_pid)
    check(alive(root_pid), "the browser outlived the run that started it")

    view = profile_view(pid)
    check(view.get("runtimeRecoveryState") == "recovered-proxy-restart-required", "state: %s" % view)
    check(view.get("launchBlocker") == RESTART_REQUIRED_BLOCKER, "blocker: %s" % view.get("launchBlocker"))

    ok, preview = devcmd("preview_recovered_proxy_stop", {"id": pid})
    check(ok and preview["formatVersion"] == 1 and preview["processTreeCount"] >= 1 and
          len(preview["previewToken"]) == 64 and preview["authenticatedGatewayAbsent"] is True and
          preview["privateInputsOmitted"] is True, "preview: %s" % preview)
    check(str(root_pid) not in json.dumps(preview) and workspace not in json.dumps(preview), "private inputs")
    tree = tree_of(root_pid)
    browser_pids.extend(tree)

    def authorization(**over):
        a = {"formatVersion": 1, "generatedAt": preview["generatedAt"], "expiresAt": preview["expiresAt"],
             "expectedProcessTreeCount": preview["processTreeCount"],
             "expectedPreviewToken": preview["previewToken"], "confirmation": "BWCU_GHGJNIGYY_FECMSYC_XUP_LUTAW_BHFDLVO"}
        a.update(over)
        return {"id": pid, "authorization": a}

    evidence = os.path.join(workspace, "recovered-proxy-stop-evidence")
    ok, answer = devcmd("commit_recovered_proxy_stop", authorization(confirmation="bwcu_ghgjnigyy_fecmsyc_xup_lutaw_bhfdlvo"))
    check(not ok and answer == "恢复代理停止确认内容无效", "lower-case confirmation: %s" % answer)
    ok, answer = devcmd("commit_recovered_proxy_stop", authorization(expectedProcessTreeCount=preview["processTreeCount"] + 1))
    check(not ok and answer == "恢复浏览器进程树在确认前发生变化，请重新预览", "count: %s" % answer)
    check(os.listdir(evidence) == [], "refusals wrote evidence: %s" % os.listdir(evidence))
    check(alive(root_pid), "a refusal touched the browser")

    ok, listing = devcmd("list_profiles", {})
    keep("native-recovered-list-profiles.json", listing)
    ok, result, used = confirmed("preview_recovered_proxy_stop", "commit_recovered_proxy_stop", pid, STOP, preview)
    keep("native-recovered-stop-preview.json", used)
    keep("native-recovered-stop-result.json", result)
    check(ok and result["formatVersion"] == 3 and result["action"] == "stop-recovered-proxy" and
          result["finalStateReverified"] is True and result["processesStopped"] == used["processTreeCount"] and
          result["previewToken"] == used["previewToken"] and len(result["receiptSha256"]) == 64,
          "commit: %s" % result)
    names = sorted(os.listdir(evidence))
    check(len(names) == 2 and names[0].endswith(".intent.json") and names[1].endswith(".receipt.json") and
          names[0][:36] == names[1][:36], "evidence: %s" % names)
    if len(names) == 2:
        with open(os.path.join(evidence, names[1])) as f:
            check(json.load(f)["formatVersion"] == 2, "receipt format")
        task_id = names[0][:36]
        ok, tasks = devcmd("list_profile_operation_tasks", {})
        task = next((t for t in (tasks or {}).get("tasks", []) if t["id"] == task_id), None)
        check(task is not None and task["action"] == "stop" and task["status"] == "completed", "task: %s" % task)
    check(not any(alive(p) for p in tree), "a process of the tree still runs")
    check(not os.path.exists(os.path.join(workspace, "process-leases.json")), "a lease is left")

    # The set is complete: the profile is stopped, launchable again, and the same preview finds nothing.
    view = profile_view(pid)
    check(view.get("runtimeRecoveryState") == "stopped" and view.get("running") is False, "after: %s" % view)
    check("恢复代理安全停止" not in str(view.get("launchBlocker")), "blocked after a complete stop: %s" % view.get("launchBlocker"))
    ok, answer = devcmd("commit_recovered_proxy_stop", authorization())
    check(not ok and answer == "该环境没有可复核的恢复浏览器进程", "second commit: %s" % answer)
    ok, events = devcmd("list_audit_events", {})
    check("已确认并复核恢复代理环境的安全停止结果" in json.dumps(events, ensure_ascii=False), "audit")

    # The restart: the profile is launched again, its run ends, and the restart rebuilds the route through a new
    # gateway of its own run, never a direct connection.
    def proxy_arg(pid_):
        # Chromium may rewrite its command line into one space-separated text.
        with open("/proc/%d/cmdline" % pid_, "rb") as f:
            found = re.search(rb"--proxy-server=[^\0 ]+", f.read())
        return found.group(0).decode() if found else None

    ok, launched = devcmd("launch_profile", {"id": pid})
    check(ok, "second launch: %s" % launched)
    with open(os.path.join(workspace, "process-leases.json")) as f:
        old_root = json.load(f)[0]["identity"]["pid"]
    browser_pids.append(old_root)
    old_proxy = proxy_arg(old_root)
    ok, preview = devcmd("preview_recovered_proxy_restart", {"id": pid})
    check(ok and preview["action"] == "restart-recovered-proxy" and preview["fallbackToDirectForbidden"] is True,
          "restart preview: %s" % preview)
    old_tree = tree_of(old_root)
    browser_pids.extend(old_tree)
    restart = authorization(confirmation="FJTGHCJ_LUNGEFIQQ_OUJXVXL_JVHQF")
    restart["authorization"].update(generatedAt=preview["generatedAt"], expiresAt=preview["expiresAt"],
                                    expectedProcessTreeCount=preview["processTreeCount"],
                                    expectedPreviewToken=preview["previewToken"])
    stop_text = json.loads(json.dumps(restart))
    stop_text["authorization"]["confirmation"] = "BWCU_GHGJNIGYY_FECMSYC_XUP_LUTAW_BHFDLVO"
    ok, answer = devcmd("commit_recovered_proxy_restart", stop_text)
    check(not ok and answer == "恢复代理重启确认内容无效", "stop text to the restart: %s" % answer)
    ok, result, used = confirmed("preview_recovered_proxy_restart", "commit_recovered_proxy_restart", pid, RESTART, preview)
    keep("native-recovered-restart-preview.json", used)
    keep("native-recovered-restart-result.json", result)
    check(ok and result["outcome"] == "restarted" and result["fallbackToDirectUsed"] is False and
          result["proxyRouteRebuilt"] is True and result["running"] is True and len(result["stopReceiptSha256"]) == 64,
          "restart: %s" % result)
    check(not any(alive(p) for p in old_tree), "a process of the old tree still runs")
    with open(os.path.join(workspace, "process-leases.json")) as f:
        new_root = json.load(f)[0]["identity"]["pid"]
    browser_pids.append(new_root)
    check(new_root != old_root and alive(new_root), "no new browser")
    new_proxy = proxy_arg(new_root) if alive(new_root) else None
    check(new_proxy is not None and new_proxy.startswith("--proxy-server=socks5://127.0.0.1:") and
          new_proxy != old_proxy and str(upstream) not in new_proxy, "new route: %s (was %s)" % (new_proxy, old_proxy))
    check(len([n for n in os.listdir(evidence) if n.endswith(".receipt.json")]) == 2, "restart stop receipt")
    ok, events = devcmd("list_audit_events", {})
    check("已停止原恢复进程并重建、复核认证代理运行态" in json.dumps(events, ensure_ascii=False), "restart audit")
    ok, result = devcmd("commit_recovered_proxy_restart", restart)
    check(not ok, "a second restart with the same authorization: %s" % result)
    # Its run ended too: an ordinary stop refuses it, the safe stop ends it.
    ok, answer = devcmd("stop_profile", {"id": pid})
    check(not ok and alive(new_root), "an ordinary stop of a recovered browser: %s" % answer)
    ok, result, _ = confirmed("preview_recovered_proxy_stop", "commit_recovered_proxy_stop", pid, STOP)
    check(ok and not alive(new_root), "third stop: %s" % result)

    # A batch of two: both launched, both runs ended; the items come in the order of the lower-cased ids, and a
    # commit with the items reversed is refused before anything is stopped.
    ok, second = devcmd("create_profile", {"draft": {
        "name": "恢复代理二", "group": "", "color": "#3366CC", "browserEngine": "edge", "proxyMode": "socks5",
        "proxyHost": "127.0.0.1", "proxyPort": upstream, "proxyUsername": "alice", "proxyPassword": "right-password",
        "locale": "en-US", "startUrl": "http://127.0.0.1:9/", "notes": ""}})
    check(ok, "second profile: %s" % second)
    pid2 = second["profile"]["id"]
    def stop_if_restart_required(each):
        if profile_view(each).get("runtimeRecoveryState") == "recovered-proxy-restart-required":
            ok, result, _ = confirmed("preview_recovered_proxy_stop", "commit_recovered_proxy_stop", each, STOP)
            check(ok, "safe stop of %s: %s" % (each, result))

    # A browser may start or end a helper process between the batch's own look at a tree and its stop, which
    # fails that target before anything of it is stopped: the round is then ended with safe stops and run again
    # from fresh launches, at most three times.
    for attempt in range(3):
        roots = {}
        for each in (pid, pid2):
            ok, launched = devcmd("launch_profile", {"id": each})
            check(ok, "batch launch %s: %s" % (each, launched))
            with open(os.path.join(workspace, "process-leases.json")) as f:
                for lease in json.load(f):
                    roots[lease["profileId"]] = lease["identity"]["pid"]
        browser_pids.extend(roots.values())
        settled(roots)
        ok, batch = devcmd("preview_recovered_proxy_restart_batch", {"ids": [pid2, pid]})
        order = sorted([pid, pid2], key=lambda x: x.lower())
        check(ok and [i["id"] for i in batch["items"]] == order and batch["targetCount"] == 2,
              "batch preview: %s" % batch)
        if not ok:
            break
        for r in roots.values():
            browser_pids.extend(tree_of(r))
        items = [{"id": i["id"], "expectedProcessTreeCount": i["processTreeCount"],
                  "expectedPreviewToken": i["previewToken"]} for i in batch["items"]]
        batch_auth = {"formatVersion": 1, "generatedAt": batch["generatedAt"], "expiresAt": batch["expiresAt"],
                      "items": items, "expectedBatchToken": batch["batchToken"],
                      "confirmation": "BATCH_RESTART_RECOVERED_PROFILE_PROXIES"}
        reversed_auth = dict(batch_auth, items=list(reversed(items)))
        ok, answer = devcmd("commit_recovered_proxy_restart_batch", {"authorization": reversed_auth})
        check(not ok and answer == "恢复代理批量重启目标顺序、身份或进程证明无效", "reversed: %s" % answer)
        check(all(alive(r) for r in roots.values()), "a refused batch touched a browser")
        ok, result = devcmd("commit_recovered_proxy_restart_batch", {"authorization": batch_auth})
        ok_tasks, tasks = devcmd("list_profile_operation_tasks", {})
        latest = [t for t in (tasks or {}).get("tasks", []) if t["action"] == "bulk-restart-recovered-proxy"]
        latest = max(latest, key=lambda t: t["startedAt"]) if latest else None
        failed_items = [i for i in (latest or {}).get("items", []) if i["status"] == "failed"]
        if attempt < 2 and ok and result["outcome"] != "completed" and failed_items and \
                all(tree_refusal(i["error"]) for i in failed_items):
            for each in (pid, pid2):
                stop_if_restart_required(each)
            continue
        keep("native-recovered-batch-preview.json", batch)
        keep("native-recovered-batch-result.json", result)
        keep("native-recovered-operation-tasks.json", tasks)
        check(ok and result["outcome"] == "completed" and result["succeeded"] == 2 and
              result["remainingUntouched"] == 0 and result["fallbackToDirectUsed"] is False,
              "batch: %s; task: %s" % (result, json.dumps(latest, ensure_ascii=False)))
        check(not any(alive(r) for r in roots.values()), "an old browser of the batch still runs")
        with open(os.path.join(workspace, "process-leases.json")) as f:
            new_roots = {l["profileId"]: l["identity"]["pid"] for l in json.load(f)}
        browser_pids.extend(new_roots.values())
        check(sorted(new_roots) == sorted([pid, pid2]), "batch leases: %s" % new_roots)
        # Both runs ended again: the safe stop ends each.
        for each in (pid, pid2):
            ok, result, _ = confirmed("preview_recovered_proxy_stop", "commit_recovered_proxy_stop", each, STOP)
            check(ok, "stop after the batch %s: %s" % (each, result))
        break

    def leases_now():
        try:
            with open(os.path.join(workspace, "process-leases.json")) as f:
                return {l["profileId"]: l["identity"]["pid"] for l in json.load(f)}
        except FileNotFoundError:
            return {}

    def same_file(a, b):
        return a is not None and os.path.realpath(a) == os.path.realpath(b)

    def tasks_in(doc):
        """Every task record of a history document, wherever its layout keeps them."""
        if isinstance(doc, dict):
            if "action" in doc and isinstance(doc.get("items"), list):
                yield doc
            for v in doc.values():
                yield from tasks_in(v)
        elif isinstance(doc, list):
            for v in doc:
                yield from tasks_in(v)

    # A batch cut short between its targets: the devcmd is held after each of its renames and killed at the
    # history write that records the first target as restarted while the second is still pending. The next start
    # closes the task as interrupted; the resumption restarts the second target alone, and only once.
    history = os.path.join(workspace, "profile-operation-history.json")
    for each in (pid, pid2):
        ok, launched = devcmd("launch_profile", {"id": each})
        check(ok, "launch before the cut batch %s: %s" % (each, launched))
    roots = leases_now()
    browser_pids.extend(roots.values())
    first, last = sorted([pid, pid2], key=lambda x: x.lower())
    at_kill = {}

    def first_recorded(target):
        if not same_file(target, history):
            return "continue"
        with open(history) as f:
            doc = json.load(f)
        for task in tasks_in(doc):
            states = {i.get("profileId"): i.get("status") for i in task["items"]}
            if task.get("action") == "bulk-restart-recovered-proxy" and task.get("status") == "running" and \
                    states.get(first) == "succeeded" and states.get(last) == "pending":
                at_kill.update(leases_now())
                return "kill"
        return "continue"

    # A browser may start or end a helper process between the batch's own look at a tree and its stop, which
    # fails the target before anything is stopped: that batch is previewed and committed again, at most five times.
    killed, ok = False, False
    for _ in range(5):
        settled(roots)
        ok, batch = devcmd("preview_recovered_proxy_restart_batch", {"ids": [pid, pid2]})
        check(ok and len(roots) == 2, "cut batch preview: %s %s" % (batch, roots))
        if not (ok and len(roots) == 2):
            break
        for r in roots.values():
            browser_pids.extend(tree_of(r))
        batch_auth = {"formatVersion": 1, "generatedAt": batch["generatedAt"], "expiresAt": batch["expiresAt"],
                      "items": [{"id": i["id"], "expectedProcessTreeCount": i["processTreeCount"],
                                 "expectedPreviewToken": i["previewToken"]} for i in batch["items"]],
                      "expectedBatchToken": batch["batchToken"], "confirmation": "BATCH_RESTART_RECOVERED_PROFILE_PROXIES"}
        code, out, killed = run_with_rename_pauses(
            [devcmd_path, "commit_recovered_proxy_restart_batch", json.dumps({"authorization": batch_auth})],
            session.env, os.path.join(scratch, "cut-batch.strace"), first_recorded)
        if killed:
            break
        _, tasks = devcmd("list_profile_operation_tasks", {})
        failed = [t for t in (tasks or {}).get("tasks", []) if t["action"] == "bulk-restart-recovered-proxy"]
        failed = max(failed, key=lambda t: t["startedAt"]) if failed else None
        first_error = str(failed["items"][0]["error"]) if failed else ""
        if not (failed and failed["status"] == "failed" and
                tree_refusal(first_error) and
                all(alive(r) for r in roots.values())):
            out += json.dumps(failed, ensure_ascii=False)
            break
    if ok and len(roots) == 2:
        browser_pids.extend(at_kill.values())
        check(killed and out == "", "the batch was not cut between its targets: %s %s" % (code, out))
        check(not alive(roots[first]) and at_kill.get(first) not in (None, roots[first]),
              "the first target was not restarted before the cut: %s" % at_kill)
        check(alive(roots[last]) and at_kill.get(last) == roots[last], "the cut batch touched the second target")

        ok, tasks = devcmd("list_profile_operation_tasks", {})
        cut = next((t for t in (tasks or {}).get("tasks", []) if t["action"] == "bulk-restart-recovered-proxy" and
                    t["status"] == "interrupted"), None)
        check(cut is not None and {i["profileId"]: i["status"] for i in cut["items"]} ==
              {first: "succeeded", last: "interrupted"}, "interrupted batch task: %s" % cut)
        if cut is not None:
            resume = None
            for _ in range(3):
                ok, rp = devcmd("preview_interrupted_recovered_proxy_restart_batch", {"taskId": cut["id"]})
                check(ok and [i["id"] for i in rp["items"]] == [last] and rp["previousSucceeded"] == 1,
                      "resume preview: %s" % rp)
                if not ok:
                    break
                browser_pids.extend(tree_of(roots[last]))
                resume = {"formatVersion": 2, "originalTaskId": rp["originalTaskId"],
                          "expectedOriginalTaskToken": rp["originalTaskToken"], "generatedAt": rp["generatedAt"],
                          "expiresAt": rp["expiresAt"],
                          "items": [{"id": i["id"], "expectedProcessTreeCount": i["processTreeCount"],
                                     "expectedPreviewToken": i["previewToken"]} for i in rp["items"]],
                          "expectedResumeToken": rp["resumeToken"],
                          "confirmation": "RESUME_INTERRUPTED_RECOVERED_PROXY_RESTART_BATCH"}
                ok, resumed = devcmd("commit_interrupted_recovered_proxy_restart_batch", {"authorization": resume})
                if ok or not tree_refusal(resumed):
                    break
            check(ok and resumed["outcome"] == "completed" and resumed["succeeded"] == 1 and
                  resumed["targetCount"] == 1 and resumed["continuationOfOriginalVerified"] is True and
                  resumed["fallbackToDirectUsed"] is False, "resume: %s" % resumed)
            after = leases_now()
            browser_pids.extend(after.values())
            check(not alive(roots[last]) and after.get(last) not in (None, roots[last]), "resumed target: %s" % after)
            if resume is not None:
                ok, again = devcmd("commit_interrupted_recovered_proxy_restart_batch", {"authorization": resume})
                check(not ok, "a second resumption of the same batch: %s" % again)
        for each in (pid, pid2):
            stop_if_restart_required(each)

    # A relaunched browser killed inside the restart's verification: the devcmd is held at the rename that
    # persists the new browser's lease (the launch's last step), the new tree is killed there, and the
    # verification that follows reports it; nothing of either tree is left running.
    ok, launched = devcmd("launch_profile", {"id": pid})
    check(ok, "launch before the killed relaunch: %s" % launched)
    old_root = leases_now().get(pid)
    browser_pids.append(old_root)
    killed_tree = []

    def kill_relaunched(target):
        if killed_tree or not same_file(target, os.path.join(workspace, "process-leases.json")):
            return "continue"
        new_root = leases_now().get(pid)
        if new_root not in (None, old_root) and alive(new_root):
            killed_tree.extend(tree_of(new_root))
            for p in killed_tree:
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
        return "continue"

    answer, code, old_tree = None, None, []
    relaunch_failed = "原恢复进程已安全停止并保留完成证据，但认证代理重新启动未完成："
    for attempt in range(3):
        ok, preview = devcmd("preview_recovered_proxy_restart", {"id": pid})
        check(ok, "restart preview before the killed relaunch: %s" % preview)
        if not ok:
            break
        old_tree = tree_of(old_root)
        browser_pids.extend(old_tree)
        auth = {"formatVersion": 1, "generatedAt": preview["generatedAt"], "expiresAt": preview["expiresAt"],
                "expectedProcessTreeCount": preview["processTreeCount"],
                "expectedPreviewToken": preview["previewToken"], "confirmation": RESTART}
        code, out, _ = run_with_rename_pauses(
            [devcmd_path, "commit_recovered_proxy_restart", json.dumps({"id": pid, "authorization": auth})],
            session.env, os.path.join(scratch, "killed-relaunch.strace"), kill_relaunched)
        answer = json.loads(out) if out.strip() else None
        # The held process stands still at each rename, its own proxy gateway with it, and a relaunch can fail on
        # its own before the kill comes: the profile is then stopped, launched again and the case run anew.
        if not killed_tree and attempt < 2 and isinstance(answer, str) and answer.startswith(relaunch_failed):
            ok, launched = devcmd("launch_profile", {"id": pid})
            check(ok, "launch again before the killed relaunch: %s" % launched)
            old_root = leases_now().get(pid)
            browser_pids.append(old_root)
            continue
        if killed_tree or not tree_refusal(answer):
            break
    browser_pids.extend(killed_tree)
    if not killed_tree or code != 1:
        with open(os.path.join(scratch, "killed-relaunch.strace")) as f:
            print("".join(f.readlines()[-40:]), file=sys.stderr)
    check(code == 1 and killed_tree and isinstance(answer, str) and answer.startswith(relaunch_failed),
          "killed relaunch: %s %s" % (code, answer))
    check(not any(alive(p) for p in old_tree + killed_tree), "a process of the old or the killed tree runs")
    check(pid not in leases_now(), "a lease is left after the killed relaunch")
    view = profile_view(pid)
    check(view.get("running") is False and view.get("runtimeRecoveryState") == "stopped", "after: %s" % view)
    ok, tasks = devcmd("list_profile_operation_tasks", {})
    launches = [t for t in (tasks or {}).get("tasks", []) if t["action"] == "launch"]
    relaunch = max(launches, key=lambda t: t["startedAt"]) if launches else None
    check(relaunch is not None and relaunch["status"] == "failed", "relaunch task: %s" % relaunch)

    # One unrecognised entry: every stopped profile is blocked as damaged evidence.
    with open(os.path.join(evidence, "stray.txt"), "w") as f:
        f.write("x")
    view = profile_view(pid)
    check(view.get("launchBlocker") == "恢复代理安全停止证据损坏或无法确认；已阻止启动，请运行系统诊断并人工复核",
          "damage blocker: %s" % view.get("launchBlocker"))
finally:
    def ours():
        """The processes of this test's own home (browsers and their helpers), never anyone else's."""
        found = []
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    with open("/proc/%s/environ" % name, "rb") as f:
                        if ("HOME=" + scratch).encode() in f.read().split(b"\0"):
                            found.append(int(name))
                except OSError:
                    pass
        return [p for p in found if p != os.getpid()]

    for p in procs:
        p.kill()
        p.wait()
    # A helper that outlives its browser may still write into the profile folder: all are ended and gone
    # before the folder is removed (a loaded machine may take a while to end them).
    gone_by = time.monotonic() + 60
    while time.monotonic() < gone_by:
        left = [p for p in ours() if alive(p)]
        if not left:
            break
        for p in left:
            try:
                os.kill(p, 9)
            except OSError:
                pass
        time.sleep(0.1)
    subprocess.run(["rm", "-rf", scratch])

if session.failures:
    sys.exit(1)
print("ok")
