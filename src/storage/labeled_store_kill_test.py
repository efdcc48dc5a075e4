"""A commit of the sample store killed after each of its renames (the intent, the main copy, the last-good copy),
then the start-up repair of a fresh process: the store always comes back as the old or the new document, in both
copies, with no intent left, and commits again. While the killed writer still stands stopped, a second process
is kept out by the writer lock and changes nothing."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from rename_pause import run_with_rename_pauses  # noqa: E402

tool = sys.argv[1]
scratch = tempfile.mkdtemp(prefix="dovevid-store-kill.")
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, file=sys.stderr)


def call(*args):
    p = subprocess.run([tool] + list(args), capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout.strip()


def listing(folder):
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


MAIN, COPY, INTENT = "sample-notes.json", "sample-notes.last-good.json", "sample-notes.commit-intent.json"
OLD, NEW = ["old note"], ["new note", "old note"]
# Where the kill lands, and what the restart must find: the document and the repair's counts.
EXPECTED = [
    (INTENT, OLD, {"commitRecoveries": 1, "rebuiltCopies": 0}),  # rolled back: nothing was written yet
    (MAIN, NEW, {"commitRecoveries": 1, "rebuiltCopies": 1}),    # rolled forward: the copy is written
    (COPY, NEW, {"commitRecoveries": 1, "rebuiltCopies": 0}),    # both written: the intent alone is left
]

try:
    env = dict(os.environ)
    for k, (target_name, want, counts) in enumerate(EXPECTED + [(None, NEW, None)]):
        folder = os.path.join(scratch, "store-%d" % k)
        code, out = call("commit", folder, *OLD)
        check(code == 0 and out == "ok", "first commit: %s %s" % (code, out))
        stops = []
        seen_while_stopped = []

        def at_stop(target):
            stops.append(os.path.basename(target or ""))
            if len(stops) - 1 != k:
                return "continue"
            # The writer stands still, alive, holding its lock: another process must change nothing.
            before = listing(folder)
            seen_while_stopped.append((call("repair", folder), before == listing(folder)))
            return "kill"

        code, out, killed = run_with_rename_pauses([tool, "commit", folder] + NEW, env,
                                                   os.path.join(scratch, "commit-%d.strace" % k), at_stop)
        if target_name is None:
            check(not killed and code == 0 and out.strip() == "ok", "uncut commit: %s %r" % (code, out))
            check(stops == [INTENT, MAIN, COPY], "the commit's renames: %s" % stops)
        else:
            check(killed, "commit %d was not cut (renames %s)" % (k, stops))
            check(stops and stops[-1] == target_name, "cut %d after %s, not %s" % (k, stops, target_name))
            check(len(seen_while_stopped) == 1 and seen_while_stopped[0][0] ==
                  (1, "SAMPLE_NOTES_WRITER_ACTIVE: 示例笔记已有活动写入者") and seen_while_stopped[0][1],
                  "a second process under a stopped writer: %s" % seen_while_stopped)
            check(os.path.exists(os.path.join(folder, INTENT)), "the cut commit left no intent")
            code, out = call("repair", folder)
            receipt = json.loads(out) if code == 0 else {}
            check(receipt.get("notes") == want and not receipt.get("stopped"),
                  "repair after cut %d: %s %s" % (k, code, out))
            for key, value in counts.items():
                check(receipt.get(key) == value, "repair after cut %d: %s is %s" % (k, key, receipt.get(key)))
            check(receipt.get("preservedDamage") == 0 and receipt.get("divergent") == 0 and
                  receipt.get("unverifiable") == 0, "repair after cut %d found trouble: %s" % (k, out))
        files = listing(folder)
        check(sorted(files) == sorted([MAIN, COPY]), "files after %d: %s" % (k, sorted(files)))
        check(files.get(MAIN) == files.get(COPY), "the copies differ after %d" % k)
        check(json.loads(files.get(MAIN, b"{}").decode()).get("notes") == want, "document after %d" % k)
        code, out = call("commit", folder, "after")
        check(code == 0 and out == "ok", "commit after %d: %s %s" % (k, code, out))
finally:
    shutil.rmtree(scratch, ignore_errors=True)

if failures:
    sys.exit(1)
print("store commit kill: every cut came back whole")
