#!/usr/bin/env python3
"""End-to-end checks of the transfer switches as a user runs them, on a backup root written from the record
formats by tests/support/make_chromium_backup_root.py: reports and their key order, the layout a transfer
leaves, reuse, the audit, held locks, confirmations bound to real paths, a kill at every rename, link and
unlink of the execution followed by the rerun and the audit, the option readers, and mounts inside the copied
tree (in a user and mount namespace of its own).

Usage: transfer_cli_test.py DOVEVID"""
import fcntl
import filecmp
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

DOVEVID = sys.argv[1] if len(sys.argv) > 1 else "dovevid"
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support",
                       "make_chromium_backup_root.py")
REV = "a" * 40

PREFLIGHT_KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported", "expectedRevision",
                  "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256", "finalizationReceiptSha256",
                  "sourceCompletionReceiptSha256", "sourceAuditCompleted", "totalBackupCount", "selectedBackupCount",
                  "archiveEntryCount", "archiveBytes", "transferEntryCount", "transferBytes",
                  "selectedBackupRevalidated", "backupRootStable", "transferRootValid", "transferRootOutsideBackupRoot",
                  "transferRootFileSystem", "sameSourceVolume", "transferRootEmpty", "transferStateRecognized",
                  "activeIntentPresent", "activeIntentRevalidated", "intentPartialPresent", "partialTreePresent",
                  "partialTreeBounded", "targetPresent", "completionReceiptPresent", "completionReceiptPartialPresent",
                  "recoverableStatePresent", "recoveryReady", "failedTreeCount", "maximumFailedTreeCount",
                  "quarantineCapacityReady", "deterministicTargetAbsent", "existingCompletedTransferReusable",
                  "transferRootStable", "transferRootFreeBytes", "requiredFreeBytes", "capacityReady",
                  "executionPerformed", "confirmation", "ready", "privateInputsOmitted"]
EXECUTION_KEYS = ["formatVersion", "appVersion", "completedAt", "policyRevision", "supported", "expectedRevision",
                  "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256", "finalizationReceiptSha256",
                  "sourceCompletionReceiptSha256", "archiveEntryCount", "archiveBytes", "transferEntryCount",
                  "transferBytes", "sourceRevalidated", "transferredTargetRevalidated", "existingIntentRecovered",
                  "partialTreeQuarantined", "existingCompletedTransferReused", "targetCommitted",
                  "transferCompletionReceiptSha256", "sourceBackupRetained", "privateInputsOmitted"]
AUDIT_KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported", "expectedRevision",
              "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256", "finalizationReceiptSha256",
              "sourceCompletionReceiptSha256", "transferCompletionReceiptSha256", "archiveEntryCount", "archiveBytes",
              "transferEntryCount", "transferBytes", "transferRootValid", "transferRootFileSystem",
              "writerLockAcquired", "activeIntentAbsent", "completedTransferCount", "failedTreeCount",
              "maximumFailedTreeCount", "transferredTargetRevalidated", "transferRootStable", "completed",
              "privateInputsOmitted"]
IMPORT_PREFLIGHT_KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported", "expectedRevision",
                         "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256", "finalizationReceiptSha256",
                         "sourceCompletionReceiptSha256", "transferCompletionReceiptSha256",
                         "sourceTransferAuditCompleted", "archiveEntryCount", "archiveBytes", "transferEntryCount",
                         "transferBytes", "sourceTransferRevalidated", "transferRootStable", "backupRootValid",
                         "backupRootOutsideTransferRoot", "backupRootFileSystem", "sameSourceVolume",
                         "targetBackupCount", "maximumBackupCount", "remainingBackupCapacity",
                         "importStateRecognized", "activeIntentPresent", "activeIntentRevalidated",
                         "intentPartialPresent", "partialTreePresent", "partialTreeBounded", "targetPresent",
                         "recoverableStatePresent", "recoveryReady", "failedTreeCount", "maximumFailedTreeCount",
                         "quarantineCapacityReady", "targetSlotReady", "deterministicTargetAbsent",
                         "existingTargetReusable", "backupRootFreeBytes", "requiredFreeBytes", "capacityReady",
                         "executionPerformed", "confirmation", "ready", "privateInputsOmitted"]
IMPORT_EXECUTION_KEYS = ["formatVersion", "appVersion", "completedAt", "policyRevision", "supported",
                         "expectedRevision", "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256",
                         "finalizationReceiptSha256", "sourceCompletionReceiptSha256",
                         "transferCompletionReceiptSha256", "archiveEntryCount", "archiveBytes", "transferEntryCount",
                         "transferBytes", "sourceRevalidated", "importedBackupRevalidated", "existingIntentRecovered",
                         "partialTreeQuarantined", "existingCompletedImportReused", "targetCommitted",
                         "targetBackupCount", "sourceTransferRetained", "completed", "privateInputsOmitted"]
IMPORT_AUDIT_KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported", "expectedRevision",
                     "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256", "finalizationReceiptSha256",
                     "sourceCompletionReceiptSha256", "transferCompletionReceiptSha256", "archiveEntryCount",
                     "archiveBytes", "transferEntryCount", "transferBytes", "sourceTransferAuditCompleted",
                     "targetBackupAuditCompleted", "sourceTransferRevalidated", "importedBackupRevalidated",
                     "activeImportIntentAbsent", "completedImportCount", "targetBackupCount", "maximumBackupCount",
                     "transferRootStable", "backupRootStable", "sourceTransferRetained", "completed",
                     "privateInputsOmitted"]
IMPORT_PREFLIGHT_FAILED = "Chromium autoninja 外部备份转移导入预检失败："
IMPORT_FAILED = "Chromium autoninja 外部备份转移导入失败："
IMPORT_AUDIT_FAILED = "Chromium autoninja 外部备份转移导入审计失败："
PREFLIGHT_FAILED = "Chromium autoninja 外部备份转移预检失败："
TRANSFER_FAILED = "Chromium autoninja 外部备份转移失败："
AUDIT_FAILED = "Chromium autoninja 外部备份转移审计失败："


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest().upper()


def same_tree(a, b):
    c = filecmp.dircmp(a, b)
    if c.left_only or c.right_only or c.funny_files or c.common_funny:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, c.common_files, shallow=False)
    return not mismatch and not errors and all(same_tree(os.path.join(a, d), os.path.join(b, d)) for d in c.common_dirs)


def dovevid(*args, prefix=()):
    env = dict(os.environ)
    if prefix:  # the leak checker cannot run under ptrace
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    p = subprocess.run([*prefix, DOVEVID, *args], capture_output=True, text=True, timeout=300, env=env)
    return p.returncode, p.stdout, p.stderr


class Transfer(unittest.TestCase):
    def setUp(self):
        self.W = tempfile.mkdtemp(prefix="dovevid-transfer-")
        self.addCleanup(shutil.rmtree, self.W, True)
        self.B = os.path.join(self.W, "Backups")
        os.makedirs(self.B)
        out = subprocess.run([sys.executable, FIXTURE, self.B], capture_output=True, text=True, check=True).stdout
        self.fixture = json.loads(out)
        self.PIN = self.fixture["completionReceiptSha256"]

    def root(self, name):
        path = os.path.join(self.W, name)
        os.makedirs(path, exist_ok=True)
        return path

    def args(self, switch, t, backup=None):
        return [switch, "--backup-root", backup or self.B, "--transfer-root", t, "--expected-revision", REV,
                "--expected-completion-receipt-sha256", self.PIN]

    def report(self, *args, rc=0):
        code, out, err = dovevid(*args)
        self.assertEqual((code, err), (rc, ""), out)
        self.assertNotIn(self.W, out)  # no report names a path
        return json.loads(out)

    def preflight(self, t):
        return self.report(*self.args("--chromium-autoninja-backup-transfer-preflight", t))

    def transfer_command(self, t, confirmation):
        return [*self.args("--chromium-autoninja-backup-transfer", t), "--confirmation", confirmation]

    def transfer(self, t, confirmation=None):
        return self.report(*self.transfer_command(t, confirmation or self.preflight(t)["confirmation"]))

    def audit_command(self, t, digest):
        return ["--chromium-autoninja-backup-transfer-audit", "--transfer-root", t, "--expected-revision", REV,
                "--expected-transfer-completion-receipt-sha256", digest]

    def target_names(self):
        short = self.PIN[:16]
        return (f".dovevid-autoninja-transfer-{REV}-{short}", f".dovevid-autoninja-transfer-receipt-{REV}-{short}.json")

    def hold(self, lock):
        """A Python process holding an exclusive flock on the lock file until the returned callable is called."""
        holder = subprocess.Popen([sys.executable, "-c", "import fcntl,sys,time\n"
                                   "f=open(sys.argv[1],'r+'); fcntl.flock(f, fcntl.LOCK_EX); print('held', flush=True)\n"
                                   "time.sleep(60)", lock], stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline().strip(), "held")

        def release():
            holder.kill()
            holder.wait()
            holder.stdout.close()
        self.addCleanup(release)
        return release

    def test_transfer_reuse_audit_and_locks(self):
        t = self.root("T")
        p = self.preflight(t)
        self.assertEqual(list(p), PREFLIGHT_KEYS)
        self.assertEqual((p["ready"], p["transferRootEmpty"], p["transferStateRecognized"], p["executionPerformed"]),
                         (True, True, True, False))
        self.assertEqual(p["transferEntryCount"], self.fixture["archiveEntryCount"] + 1)
        self.assertEqual(p["transferBytes"], self.fixture["archiveBytes"] + self.fixture["completionReceiptBytes"])
        self.assertEqual(p["requiredFreeBytes"], p["transferBytes"] + 268435456)
        self.assertRegex(p["confirmation"], f"^TRANSFER-AUTONINJA-BACKUP:{REV}:[0-9A-F]{{16}}$")

        out = os.path.join(self.W, "report.json")
        r = self.report(*self.transfer_command(t, p["confirmation"]), "--output", out)
        with open(out) as f:
            self.assertEqual(json.load(f), r)
        self.assertEqual(list(r), EXECUTION_KEYS)
        self.assertEqual((r["targetCommitted"], r["existingIntentRecovered"], r["existingCompletedTransferReused"]),
                         (True, False, False))
        target, receipt = self.target_names()
        self.assertEqual(sorted(os.listdir(t)), sorted([".dovevid-autoninja-transfer.lock", target, receipt]))
        self.assertTrue(same_tree(self.fixture["backupDirectory"], os.path.join(t, target)))
        self.assertEqual(sha256_file(os.path.join(t, receipt)), r["transferCompletionReceiptSha256"])

        again = self.transfer(t)
        self.assertEqual((again["existingCompletedTransferReused"], again["targetCommitted"], again["completedAt"]),
                         (True, False, r["completedAt"]))
        a = self.report(*self.audit_command(t, r["transferCompletionReceiptSha256"]))
        self.assertEqual(list(a), AUDIT_KEYS)
        self.assertEqual((a["completedTransferCount"], a["failedTreeCount"], a["completed"]), (1, 0, True))

        # Held locks: the audit's probe and the execution's own lock are both occupied.
        release = self.hold(os.path.join(t, ".dovevid-autoninja-transfer.lock"))
        self.assertEqual(dovevid(*self.audit_command(t, r["transferCompletionReceiptSha256"])),
                         (1, "", AUDIT_FAILED + "Chromium autoninja 转移审计被活动写者占用\n"))
        self.assertEqual(dovevid(*self.transfer_command(t, p["confirmation"])),
                         (1, "", TRANSFER_FAILED + "Chromium autoninja 转移已被另一个进程占用\n"))
        release()
        release = self.hold(os.path.join(self.B, ".dovevid-autoninja-backup.lock"))
        self.assertEqual(dovevid(*self.args("--chromium-autoninja-backup-transfer-preflight", t))[0], 1)
        release()
        # A not-ready preflight under --require-ready exits 2 after printing; a foreign file makes it not ready.
        with open(os.path.join(t, "notes.txt"), "w"):
            pass
        code, out, err = dovevid(*self.args("--chromium-autoninja-backup-transfer-preflight", t), "--require-ready")
        self.assertEqual((code, err, json.loads(out)["ready"], json.loads(out)["transferStateRecognized"]),
                         (2, "", False, False))

    def test_confirmation_binds_real_paths(self):
        upper, lower = self.root("x/Transfer"), self.root("x/transfer")
        value = self.preflight(upper)["confirmation"]
        self.assertEqual(self.preflight(upper + "/")["confirmation"], value)
        self.assertEqual(self.preflight(os.path.join(self.W, "x", ".", "Transfer"))["confirmation"], value)
        self.assertNotEqual(self.preflight(lower)["confirmation"], value)
        # The value of one root does not authorise the other; nothing is written there.
        self.assertEqual(dovevid(*self.transfer_command(lower, value)),
                         (1, "", TRANSFER_FAILED + "Chromium autoninja 转移确认值与当前备份或目标不一致\n"))
        self.assertEqual(os.listdir(lower), [])
        # A transfer root inside the backup root.
        inside = os.path.join(self.B, "inside")
        os.makedirs(inside)
        self.assertEqual(dovevid(*self.args("--chromium-autoninja-backup-transfer-preflight", inside)),
                         (1, "", PREFLIGHT_FAILED + "Chromium autoninja 转移目标根必须位于备份根之外\n"))

    def test_kill_at_every_write_then_rerun_and_audit(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        t0 = self.root("probe")
        confirmation_of = {}
        # Every rename is a no-replace rename.
        trace = os.path.join(self.W, "trace")
        code, _, err = dovevid(*self.transfer_command(t0, self.preflight(t0)["confirmation"]),
                               prefix=["strace", "-f", "-o", trace, "-e", "trace=rename,renameat,renameat2"])
        self.assertEqual(code, 0, err)
        with open(trace) as f:
            renames = [line for line in f if "rename" in line and "resumed" not in line]
        self.assertTrue(renames)
        for line in renames:
            self.assertIn("RENAME_NOREPLACE", line)
        seen = 0
        for syscall in ["renameat2", "linkat", "unlink", "unlinkat"]:
            for n in range(1, 20):
                t = self.root(f"crash-{syscall}-{n}")
                confirmation = confirmation_of.setdefault(t, self.preflight(t)["confirmation"])
                code, _, _ = dovevid(*self.transfer_command(t, confirmation),
                                     prefix=["strace", "-f", "-o", "/dev/null", "-e",
                                             f"inject={syscall}:signal=KILL:when={n}"])
                if code == 0:
                    break  # fewer than n calls: the run went through untouched
                seen += 1
                with self.subTest(syscall=syscall, n=n):
                    left = set(os.listdir(t))
                    target, receipt = self.target_names()
                    r = self.transfer(t)
                    committed_before = target in left
                    self.assertEqual(r["targetCommitted"], not committed_before)
                    if not committed_before:
                        self.assertEqual(r["partialTreeQuarantined"], target + ".partial" in left)
                    if ".dovevid-autoninja-transfer-intent.json" in left:
                        self.assertTrue(r["existingIntentRecovered"])
                    a = self.report(*self.audit_command(t, r["transferCompletionReceiptSha256"]))
                    self.assertEqual(a["failedTreeCount"], 1 if r["partialTreeQuarantined"] else 0)
                    self.assertTrue(same_tree(self.fixture["backupDirectory"], os.path.join(t, target)))
        self.assertGreaterEqual(seen, 5)

    def import_args(self, switch, t, d, receipt):
        return [switch, "--transfer-root", t, "--backup-root", d, "--expected-revision", REV,
                "--expected-transfer-completion-receipt-sha256", receipt]

    def transferred(self, name="T"):
        t = self.root(name)
        return t, self.transfer(t)["transferCompletionReceiptSha256"]

    def import_preflight(self, t, d, receipt):
        return self.report(*self.import_args("--chromium-autoninja-backup-transfer-import-preflight", t, d, receipt))

    def import_command(self, t, d, receipt, confirmation):
        return [*self.import_args("--chromium-autoninja-backup-transfer-import", t, d, receipt), "--confirmation",
                confirmation]

    def import_audit_command(self, t, d, receipt):
        return [*self.import_args("--chromium-autoninja-backup-transfer-import-audit", t, d, receipt),
                "--expected-source-completion-receipt-sha256", self.PIN]

    def test_import_end_to_end(self):
        t, receipt = self.transferred()
        d = self.root("D")
        p = self.import_preflight(t, d, receipt)
        self.assertEqual(list(p), IMPORT_PREFLIGHT_KEYS)
        self.assertEqual((p["ready"], p["targetBackupCount"], p["remainingBackupCapacity"]), (True, 0, 64))
        self.assertRegex(p["confirmation"], f"^IMPORT-TRANSFERRED-AUTONINJA-BACKUP:{REV}:[0-9A-F]{{16}}$")
        # A confirmation taken before a new name in the backup root is refused and nothing is written; a new
        # failed tree leaves the value alone.
        os.makedirs(os.path.join(d, "photos"))
        self.assertEqual(dovevid(*self.import_command(t, d, receipt, p["confirmation"])),
                         (1, "", IMPORT_FAILED + "Chromium autoninja 转移导入确认值或预检状态无效\n"))
        self.assertEqual(os.listdir(d), ["photos"])
        os.rmdir(os.path.join(d, "photos"))
        os.makedirs(os.path.join(d, ".dovevid-autoninja-backup-failed-" + "e" * 32))
        self.assertEqual(self.import_preflight(t, d, receipt)["confirmation"], p["confirmation"])
        # A held transfer lock stops the import before anything is written.
        release = self.hold(os.path.join(t, ".dovevid-autoninja-transfer.lock"))
        self.assertEqual(dovevid(*self.import_command(t, d, receipt, p["confirmation"])),
                         (1, "", IMPORT_FAILED + "Chromium autoninja 转移审计被活动写者占用\n"))
        release()

        r = self.report(*self.import_command(t, d, receipt, p["confirmation"]))
        self.assertEqual(list(r), IMPORT_EXECUTION_KEYS)
        self.assertEqual((r["targetCommitted"], r["targetBackupCount"], r["existingCompletedImportReused"]),
                         (True, 1, False))
        name = os.path.basename(self.fixture["backupDirectory"])
        self.assertTrue(same_tree(self.fixture["backupDirectory"], os.path.join(d, name)))
        a = self.report(*self.import_audit_command(t, d, receipt))
        self.assertEqual(list(a), IMPORT_AUDIT_KEYS)
        self.assertEqual((a["completedImportCount"], a["targetBackupCount"]), (1, 1))
        again = self.report(*self.import_command(t, d, receipt, self.import_preflight(t, d, receipt)["confirmation"]))
        self.assertEqual((again["existingCompletedImportReused"], again["targetCommitted"]), (True, False))
        # The imported backup is an ordinary backup of D: it can be transferred again from there.
        t2 = self.root("T2")
        p2 = self.report(*self.args("--chromium-autoninja-backup-transfer-preflight", t2, backup=d))
        self.assertEqual((p2["ready"], p2["totalBackupCount"]), (True, 1))

    def test_import_kill_at_every_write_then_rerun_and_audit(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        t, receipt = self.transferred()
        seen = 0
        for syscall in ["renameat2", "linkat", "unlink", "unlinkat"]:
            for n in range(1, 20):
                d = self.root(f"crash-{syscall}-{n}")
                confirmation = self.import_preflight(t, d, receipt)["confirmation"]
                code, _, _ = dovevid(*self.import_command(t, d, receipt, confirmation),
                                     prefix=["strace", "-f", "-o", "/dev/null", "-e",
                                             f"inject={syscall}:signal=KILL:when={n}"])
                if code == 0:
                    break
                seen += 1
                with self.subTest(syscall=syscall, n=n):
                    left = set(os.listdir(d))
                    name = os.path.basename(self.fixture["backupDirectory"])
                    r = self.report(*self.import_command(t, d, receipt,
                                                         self.import_preflight(t, d, receipt)["confirmation"]))
                    self.assertEqual(r["targetCommitted"], name not in left)
                    if name not in left:
                        self.assertEqual(r["partialTreeQuarantined"], name + ".partial" in left)
                    self.assertEqual(r["existingIntentRecovered"], ".dovevid-autoninja-backup-intent.json" in left)
                    self.assertFalse(os.path.exists(os.path.join(d, ".dovevid-autoninja-backup-intent.json")))
                    self.report(*self.import_audit_command(t, d, receipt))
                    self.assertTrue(same_tree(self.fixture["backupDirectory"], os.path.join(d, name)))
        self.assertGreaterEqual(seen, 3)

    def test_readers(self):
        t = self.root("T")
        pre = "--chromium-autoninja-backup-transfer-preflight"
        run = "--chromium-autoninja-backup-transfer"
        aud = "--chromium-autoninja-backup-transfer-audit"
        good = f"TRANSFER-AUTONINJA-BACKUP:{REV}:0123456789ABCDEF"
        cases = [
            ([pre], PREFLIGHT_FAILED + "Chromium autoninja 备份转移预检必须显式指定 --backup-root"),
            ([pre, "--backup-root", self.B], PREFLIGHT_FAILED + "Chromium autoninja 备份转移预检必须显式指定 --transfer-root"),
            ([pre, "--backup-root", self.B, "--transfer-root", t],
             PREFLIGHT_FAILED + "Chromium autoninja 备份转移预检必须显式指定 --expected-revision"),
            ([pre, "--backup-root", self.B, "--transfer-root", t, "--expected-revision", REV],
             PREFLIGHT_FAILED + "Chromium autoninja 备份转移预检必须显式指定 --expected-completion-receipt-sha256"),
            ([pre, "--backup-root", "--transfer-root", t], PREFLIGHT_FAILED + "参数 --backup-root 的值不能为空"),
            ([pre, "--backup-root", self.B, "--backup-root", self.B],
             PREFLIGHT_FAILED + "参数 --backup-root 不能重复"),
            ([pre, "--require-ready", "--require-ready"], PREFLIGHT_FAILED + "参数 --require-ready 不能重复"),
            ([pre, "--expected-revision", "A" * 40],
             PREFLIGHT_FAILED + "参数 --expected-revision 必须是 40 位小写十六进制 Git revision"),
            ([pre, "--expected-completion-receipt-sha256", "a" * 64],
             PREFLIGHT_FAILED + "参数 --expected-completion-receipt-sha256 必须是 64 位大写十六进制"),
            ([pre, "--nope"], PREFLIGHT_FAILED + "参数 --nope 缺少值"),
            ([pre, "--nope", "x"], PREFLIGHT_FAILED + "不支持的参数：--nope"),
            ([run], TRANSFER_FAILED + "Chromium autoninja 备份转移必须显式指定 --expected-revision"),
            ([run, "--expected-revision", REV], TRANSFER_FAILED + "Chromium autoninja 备份转移必须显式指定 --confirmation"),
            # A malformed confirmation is named even with the roots missing.
            ([run, "--expected-revision", REV, "--confirmation", good.lower()],
             TRANSFER_FAILED + "参数 --confirmation 必须与转移预检返回的确认值格式一致"),
            ([run, "--expected-revision", REV, "--confirmation", good[:-1]],
             TRANSFER_FAILED + "参数 --confirmation 必须与转移预检返回的确认值格式一致"),
            ([run, "--expected-revision", "b" * 40, "--confirmation", good],
             TRANSFER_FAILED + "参数 --confirmation 必须与转移预检返回的确认值格式一致"),
            ([run, "--expected-revision", REV, "--confirmation", good],
             TRANSFER_FAILED + "Chromium autoninja 备份转移必须显式指定 --backup-root"),
            ([run, "--require-ready"], TRANSFER_FAILED + "参数 --require-ready 缺少值"),
            ([run, "--require-ready", "x"], TRANSFER_FAILED + "不支持的参数：--require-ready"),
            ([aud], AUDIT_FAILED + "Chromium autoninja 备份转移审计必须显式指定 --transfer-root"),
            ([aud, "--transfer-root", t, "--expected-revision", REV],
             AUDIT_FAILED + "Chromium autoninja 备份转移审计必须显式指定 --expected-transfer-completion-receipt-sha256"),
            ([aud, "--transfer-root", t, "--expected-revision", REV, "--expected-transfer-completion-receipt-sha256",
              "F" * 64], AUDIT_FAILED + "Chromium autoninja 转移审计要求现有的普通执行锁"),
            ([*self.args(pre, t + " ")],
             PREFLIGHT_FAILED + "Chromium autoninja 备份转移预检要求现有、本地、普通绝对目标目录"),
            ([*self.args(pre, "-")],
             PREFLIGHT_FAILED + "Chromium autoninja 备份转移预检要求现有、本地、普通绝对目标目录"),
        ]
        ipre = "--chromium-autoninja-backup-transfer-import-preflight"
        irun = "--chromium-autoninja-backup-transfer-import"
        iaud = "--chromium-autoninja-backup-transfer-import-audit"
        igood = f"IMPORT-TRANSFERRED-AUTONINJA-BACKUP:{REV}:0123456789ABCDEF"
        cases += [
            ([ipre], IMPORT_PREFLIGHT_FAILED + "Chromium autoninja 转移导入预检必须显式指定 --transfer-root"),
            ([ipre, "--transfer-root", t], IMPORT_PREFLIGHT_FAILED + "Chromium autoninja 转移导入预检必须显式指定 --backup-root"),
            ([irun, "--expected-revision", REV], IMPORT_FAILED + "Chromium autoninja 转移导入必须显式指定 --confirmation"),
            ([irun, "--expected-revision", REV, "--confirmation", good],
             IMPORT_FAILED + "参数 --confirmation 必须与转移导入预检返回的确认值格式一致"),
            ([irun, "--expected-revision", REV, "--confirmation", igood],
             IMPORT_FAILED + "Chromium autoninja 转移导入必须显式指定 --transfer-root"),
            ([irun, "--require-ready", "-"], IMPORT_FAILED + "不支持的参数：--require-ready"),
            ([iaud, "--transfer-root", t, "--backup-root", self.B, "--expected-revision", REV],
             IMPORT_AUDIT_FAILED + "Chromium autoninja 转移导入审计必须显式指定 --expected-transfer-completion-receipt-sha256"),
            ([iaud, "--transfer-root", t, "--backup-root", self.B, "--expected-revision", REV,
              "--expected-transfer-completion-receipt-sha256", "F" * 64],
             IMPORT_AUDIT_FAILED + "Chromium autoninja 转移导入审计必须显式指定 --expected-source-completion-receipt-sha256"),
            ([*self.import_args(ipre, t, self.B + " ", "F" * 64)],
             IMPORT_PREFLIGHT_FAILED + "Chromium autoninja 转移导入预检要求现有、本地、普通绝对备份目录"),
            ([*self.import_args(ipre, self.B, self.B, "F" * 64)],
             IMPORT_PREFLIGHT_FAILED + "Chromium autoninja 转移导入目标备份根必须位于转移根之外"),
        ]
        for argv, message in cases:
            with self.subTest(argv=argv):
                self.assertEqual(dovevid(*argv), (1, "", message + "\n"))

    def test_mounts_inside_and_around(self):
        """In a user and mount namespace: a backup root on a tmpfs (an ancestor mount) transfers; a bind mount
        inside the backup's built tree is refused; a transfer root too small for the copy is not ready."""
        if subprocess.run(["unshare", "-rm", "true"]).returncode != 0:
            self.skipTest("user namespaces are not available")
        fixture = os.path.abspath(FIXTURE)
        script = f"""
set -e
mount -t tmpfs dovevid-transfer-test "{self.W}/ns"
mkdir -p "{self.W}/ns/B" "{self.W}/ns/T" "{self.W}/ns/small" "{self.W}/ns/bind"
mount -t tmpfs -o size=4m dovevid-transfer-small "{self.W}/ns/small"
{sys.executable} {fixture} "{self.W}/ns/B" > "{self.W}/ns/fixture.json"
pin=$({sys.executable} -c 'import json,sys;print(json.load(open(sys.argv[1]))["completionReceiptSha256"])' "{self.W}/ns/fixture.json")
pre() {{ {DOVEVID} --chromium-autoninja-backup-transfer-preflight --backup-root "{self.W}/ns/B" --transfer-root "$1" \
  --expected-revision {REV} --expected-completion-receipt-sha256 "$pin"; }}
c=$(pre "{self.W}/ns/T" | {sys.executable} -c 'import json,sys;print(json.load(sys.stdin)["confirmation"])')
{DOVEVID} --chromium-autoninja-backup-transfer --backup-root "{self.W}/ns/B" --transfer-root "{self.W}/ns/T" \
  --expected-revision {REV} --expected-completion-receipt-sha256 "$pin" --confirmation "$c" > "{self.W}/ns-transfer.json"
pre "{self.W}/ns/small" > "{self.W}/ns-small.json"
built=$(ls -d "{self.W}"/ns/B/.dovevid-autoninja-backup-*)/built
mkdir "$built/mounted"
mount --bind "{self.W}/ns/bind" "$built/mounted"
set +e
pre "{self.W}/ns/T" > /dev/null 2> "{self.W}/ns-bind.err"
echo $? > "{self.W}/ns-bind.rc"
"""
        os.makedirs(os.path.join(self.W, "ns"))
        p = subprocess.run(["unshare", "-rm", "sh", "-c", script], capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(os.path.join(self.W, "ns-transfer.json")) as f:
            self.assertTrue(json.load(f)["targetCommitted"])
        with open(os.path.join(self.W, "ns-small.json")) as f:
            small = json.load(f)
        self.assertEqual((small["capacityReady"], small["ready"], small["transferRootFileSystem"]), (False, False, "tmpfs"))
        with open(os.path.join(self.W, "ns-bind.rc")) as f:
            self.assertEqual(f.read().strip(), "1")
        with open(os.path.join(self.W, "ns-bind.err")) as f:
            self.assertTrue(f.read().startswith(PREFLIGHT_FAILED))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=1)
