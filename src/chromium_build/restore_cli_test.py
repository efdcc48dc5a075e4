#!/usr/bin/env python3
"""End-to-end checks of the restore switches, as a user runs them, inside the shared pipeline fixture: a real
build, finalisation and backup, then restores into roots on tmpfs mounts of their own.

Usage: restore_cli_test.py DOVEVID DEVCMD FIXTURE"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import pipeline_cli_test as pipeline
from pipeline_cli_test import DOVEVID, sha256_file, wait_for_file

PREFLIGHT_KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported", "expectedRevision",
                  "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256", "finalizationReceiptSha256",
                  "completionReceiptSha256", "sourceAuditCompleted", "totalBackupCount", "selectedBackupCount",
                  "archiveEntryCount", "archiveBytes", "restoreEntryCount", "restoreBytes", "selectedBackupRevalidated",
                  "backupRootStable", "restoreRootValid", "restoreRootOutsideBackupRoot", "restoreRootFileSystem",
                  "sameSourceVolume", "restoreRootEmpty", "restoreStateRecognized", "existingLockPresent",
                  "activeIntentPresent", "activeIntentRevalidated", "intentPartialPresent", "partialTreePresent",
                  "targetPresent", "completionReceiptPresent", "recoverableStatePresent", "recoveryReady",
                  "existingCompletedRestoreReusable", "failedTreeCount", "maximumFailedTreeCount",
                  "deterministicTargetAbsent", "restoreRootFreeBytes", "requiredFreeBytes", "capacityReady",
                  "confirmation", "ready", "privateInputsOmitted"]
EXECUTION_KEYS = ["formatVersion", "appVersion", "completedAt", "policyRevision", "supported", "expectedRevision",
                  "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256", "finalizationReceiptSha256",
                  "sourceCompletionReceiptSha256", "archiveEntryCount", "archiveBytes", "restoreEntryCount",
                  "restoreBytes", "sourceRevalidated", "restoredTargetRevalidated", "existingIntentRecovered",
                  "partialTreeQuarantined", "existingCompletedRestoreReused", "targetCommitted",
                  "restoreCompletionReceiptSha256", "sourceBackupRetained", "privateInputsOmitted"]
AUDIT_KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported", "expectedRevision",
              "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256", "finalizationReceiptSha256",
              "sourceCompletionReceiptSha256", "restoreCompletionReceiptSha256", "archiveEntryCount", "archiveBytes",
              "restoreEntryCount", "restoreBytes", "restoreRootValid", "restoreRootFileSystem", "writerLockAcquired",
              "activeIntentAbsent", "completedRestoreCount", "failedTreeCount", "maximumFailedTreeCount",
              "restoredTargetRevalidated", "restoreRootStable", "completed", "privateInputsOmitted"]
RESTORE_FAILED = "Chromium autoninja 外部备份恢复失败："
RESTORE_AUDIT_FAILED = "Chromium autoninja 外部备份恢复审计失败："


class Restore(pipeline.Switches):
    """Runs inside the fixture; only the tests below, not the inherited ones."""

    def mount_tmpfs(self, name, size):
        path = os.path.join(os.path.dirname(self.W), name)
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "dovevid-" + name, path], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", path])
        return path

    def backed_up(self):
        """A real backup of a real archive in B; its root and its completion receipt digest."""
        b1, _ = self.backup_roots()
        pins = self.built()
        self.finalize(pins)
        final = sha256_file(os.path.join(self.archive_of(pins), "finalization-receipt.json"))
        r = self.backup(b1, final, self.backup_preflight(b1, final)["confirmation"])
        self.addCleanup(self.fresh_out)
        return b1, os.path.join(b1, f".dovevid-autoninja-backup-{self.REV}-{final[:16]}"), r["completionReceiptSha256"]

    def restore_args(self, switch, backup, root, pin):
        return [switch, "--backup-root", backup, "--restore-root", root, "--expected-revision", self.REV,
                "--expected-completion-receipt-sha256", pin]

    def preflight(self, backup, root, pin):
        return self.report(*self.restore_args("--chromium-autoninja-backup-restore-preflight", backup, root, pin))

    def restore_command(self, backup, root, pin, confirmation):
        return [*self.restore_args("--chromium-autoninja-backup-restore", backup, root, pin), "--confirmation",
                confirmation]

    def restore(self, backup, root, pin, confirmation):
        return self.report(*self.restore_command(backup, root, pin, confirmation))

    def restore_fails(self, backup, root, pin, confirmation, message):
        rc, out, err = self.dovevid(*self.restore_command(backup, root, pin, confirmation))
        self.assertEqual((rc, out, err), (1, "", RESTORE_FAILED + message + "\n"))

    def audit_args(self, root, digest):
        return ["--chromium-autoninja-backup-restore-audit", "--restore-root", root, "--expected-revision", self.REV,
                "--expected-restore-completion-receipt-sha256", digest]

    def restore_audit_fails(self, root, digest, message):
        rc, out, err = self.dovevid(*self.audit_args(root, digest))
        self.assertEqual((rc, out, err), (1, "", RESTORE_AUDIT_FAILED + message + "\n"))

    def held_lock(self, lock):
        """flock(1) holding a lock file until the returned callable is called."""
        marker = os.path.join(self.W, "flock-held")
        holder = subprocess.Popen(["flock", "-o", lock, "-c", f"touch {marker}; sleep 30"], start_new_session=True)
        wait_for_file(marker)

        def release():
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
            os.remove(marker)
        return release

    def test_restore_and_its_audit(self):
        backup, source, pin = self.backed_up()
        roots = self.mount_tmpfs("restores", "1g")
        r1, r2, r3 = (os.path.join(roots, n) for n in ["r1", "r2", "r3"])
        for r in (r1, r2, r3):
            os.mkdir(r)

        p = self.preflight(backup, r1, pin)
        self.assertEqual(list(p), PREFLIGHT_KEYS)
        self.assertTrue(p["ready"] and p["restoreRootEmpty"] and p["restoreStateRecognized"] and p["capacityReady"])
        self.assertRegex(p["confirmation"], f"^RESTORE-AUTONINJA-BACKUP:{self.REV}:[0-9A-F]{{16}}$")
        receipt_bytes = os.path.getsize(os.path.join(source, "backup-completion-receipt.json"))
        self.assertEqual((p["restoreEntryCount"], p["restoreBytes"]),
                         (p["archiveEntryCount"] + 1, p["archiveBytes"] + receipt_bytes))
        self.assertEqual(p["requiredFreeBytes"], p["restoreBytes"] + max(p["restoreBytes"] // 10, 268435456))
        self.assertEqual((p["restoreRootFileSystem"], p["sameSourceVolume"], p["totalBackupCount"]), ("tmpfs", False, 1))
        # Another root gives another confirmation; a root inside the backup root is refused.
        self.assertNotEqual(self.preflight(backup, r2, pin)["confirmation"], p["confirmation"])
        self.restore_fails(backup, r2, pin, p["confirmation"], "Chromium autoninja 恢复确认值与当前备份或目标不一致")
        self.assertEqual(os.listdir(r2), [])
        rc, out, err = self.dovevid(*self.restore_args("--chromium-autoninja-backup-restore-preflight", backup,
                                                       os.path.join(source, "built"), pin))
        self.assertEqual(err, "Chromium autoninja 外部备份恢复预检失败：Chromium autoninja 恢复目标根必须位于备份根之外\n")

        # A report that could not be written is refused before anything is made.
        rc, out, err = self.dovevid(*self.restore_command(backup, r1, pin, p["confirmation"]), "--output", roots)
        self.assertEqual((rc, out, err), (1, "", RESTORE_FAILED + "CLI 输出目标必须是普通文件或尚不存在\n"))
        self.assertEqual(os.listdir(r1), [])

        r = self.restore(backup, r1, pin, p["confirmation"])
        self.assertEqual(list(r), EXECUTION_KEYS)
        self.assertTrue(r["targetCommitted"] and r["sourceBackupRetained"])
        self.assertFalse(r["existingCompletedRestoreReused"] or r["existingIntentRecovered"])
        target = os.path.join(r1, f".dovevid-autoninja-restore-{self.REV}-{pin[:16]}")
        receipt = os.path.join(r1, f".dovevid-autoninja-restore-receipt-{self.REV}-{pin[:16]}.json")
        self.assertEqual(subprocess.run(["diff", "-r", source, target], capture_output=True).returncode, 0)
        self.assertEqual(r["restoreCompletionReceiptSha256"], sha256_file(receipt))
        self.assertEqual(sorted(os.listdir(r1)), sorted([".dovevid-autoninja-restore.lock", os.path.basename(target),
                                                        os.path.basename(receipt)]))
        done = self.preflight(backup, r1, pin)
        self.assertTrue(done["ready"] and done["existingCompletedRestoreReusable"] and done["targetPresent"])
        self.assertFalse(done["recoverableStatePresent"] or done["deterministicTargetAbsent"])
        again = self.restore(backup, r1, pin, done["confirmation"])
        self.assertTrue(again["existingCompletedRestoreReused"])
        self.assertFalse(again["targetCommitted"])
        self.assertEqual((again["completedAt"], again["restoreCompletionReceiptSha256"]),
                         (r["completedAt"], r["restoreCompletionReceiptSha256"]))

        digest = r["restoreCompletionReceiptSha256"]
        a = self.report(*self.audit_args(r1, digest))
        self.assertEqual(list(a), AUDIT_KEYS)
        self.assertEqual((a["completedRestoreCount"], a["failedTreeCount"], a["restoreRootFileSystem"]), (1, 0, "tmpfs"))
        self.assertEqual((a["restoreCompletionReceiptSha256"], a["sourceCompletionReceiptSha256"]), (digest, pin))
        self.restore_audit_fails(r1, "0" * 64, "Chromium autoninja 恢复审计完成收据摘要不一致")
        release = self.held_lock(os.path.join(r1, ".dovevid-autoninja-restore.lock"))
        try:
            self.restore_fails(backup, r1, pin, done["confirmation"], "Chromium autoninja 恢复已被另一个进程占用")
            self.restore_audit_fails(r1, digest, "Chromium autoninja 恢复审计被活动写者占用")
        finally:
            release()
        for name, message in [(".dovevid-autoninja-restore-intent.partial", "Chromium autoninja 恢复审计发现未收敛意图"),
                              (".dovevid-autoninja-restore", "Chromium autoninja 恢复审计根包含未认领管理项"),
                              ("notes.txt", "Chromium autoninja 恢复审计根包含未受控条目")]:
            open(os.path.join(r1, name), "w").close()
            self.restore_audit_fails(r1, digest, message)
            os.remove(os.path.join(r1, name))
        link = os.path.join(target, "built", "obj", "link")
        os.symlink("chrome_main.obj", link)
        self.restore_audit_fails(r1, digest, "Chromium 生成树包含重解析点或超过条目上限")
        os.remove(link)

        # A mount planted inside the restore root under a failed tree's name is no folder of the root's own.
        planted = os.path.join(r1, ".dovevid-autoninja-restore-failed-" + "c" * 32)
        os.mkdir(planted)
        subprocess.run(["mount", "--bind", self.W, planted], check=True)
        try:
            self.restore_audit_fails(r1, digest, "Chromium autoninja 恢复审计失败树身份不安全")
            rc, out, err = self.dovevid(*self.restore_args("--chromium-autoninja-backup-restore-preflight", backup, r1, pin))
            self.assertEqual(err, "Chromium autoninja 外部备份恢复预检失败：Chromium autoninja 恢复失败树身份不安全\n")
        finally:
            subprocess.run(["umount", planted], check=True)
        os.rmdir(planted)
        self.assertEqual(self.report(*self.audit_args(r1, digest))["failedTreeCount"], 0)

        # A foreign file: the preflight reports an unrecognised root, the execution refuses it.
        foreign = os.path.join(r1, "notes.txt")
        open(foreign, "w").close()
        odd = self.preflight(backup, r1, pin)
        self.assertFalse(odd["restoreStateRecognized"] or odd["ready"] or odd["existingCompletedRestoreReusable"])
        self.restore_fails(backup, r1, pin, odd["confirmation"], "Chromium autoninja 恢复目标根含未受控条目")
        os.remove(foreign)
        self.assertEqual(self.report(*self.audit_args(r1, digest))["completedRestoreCount"], 1)

        # Killed at the commit rename, and killed at the receipt's commit (the second link of a fresh run).
        if shutil.which("strace"):
            for root, fault in [(r2, "inject=renameat2:signal=KILL:when=1"), (r3, "inject=linkat:signal=KILL:when=2")]:
                confirmation = self.preflight(backup, root, pin)["confirmation"]
                rc = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", fault, DOVEVID,
                                     *self.restore_command(backup, root, pin, confirmation)],
                                    capture_output=True).returncode
                self.assertNotEqual(rc, 0, fault)
                state = self.preflight(backup, root, pin)
                self.assertTrue(state["ready"] and state["activeIntentPresent"] and state["recoveryReady"], fault)
                self.assertEqual(state["partialTreePresent"], root == r2, fault)
                done = self.restore(backup, root, pin, state["confirmation"])
                self.assertTrue(done["existingIntentRecovered"], fault)
                self.assertEqual((done["partialTreeQuarantined"], done["targetCommitted"]), (root == r2, root == r2))
                self.assertFalse(done["existingCompletedRestoreReused"], fault)
                failed = [n for n in os.listdir(root) if n.startswith(".dovevid-autoninja-restore-failed-")]
                self.assertEqual(len(failed), 1 if root == r2 else 0, fault)
                audit = self.report(*self.audit_args(root, done["restoreCompletionReceiptSha256"]))
                self.assertEqual(audit["failedTreeCount"], len(failed), fault)

        # Too little room for a copy (a tmpfs far below the 256 MiB margin).
        small = self.mount_tmpfs("small-restore", "8m")
        tight = self.preflight(backup, small, pin)
        self.assertFalse(tight["capacityReady"] or tight["ready"])
        self.assertTrue(tight["restoreStateRecognized"])
        self.restore_fails(backup, small, pin, tight["confirmation"], "Chromium autoninja 恢复目标卷容量不足")
        self.assertEqual(os.listdir(small), [".dovevid-autoninja-restore.lock"])

    def test_restore_reader_failures(self):
        for args, line in [
            (["--chromium-autoninja-backup-restore"], RESTORE_FAILED + "Chromium autoninja 备份恢复必须显式指定 --expected-revision"),
            (["--chromium-autoninja-backup-restore", "--expected-revision", self.REV, "--confirmation",
              "RESTORE-AUTONINJA-BACKUP:" + "b" * 40 + ":" + "A" * 16],
             RESTORE_FAILED + "参数 --confirmation 必须与恢复预检返回的确认值格式一致"),
            (["--chromium-autoninja-backup-restore", "--expected-revision", self.REV, "--confirmation",
              f"RESTORE-AUTONINJA-BACKUP:{self.REV}:" + "a" * 16],
             RESTORE_FAILED + "参数 --confirmation 必须与恢复预检返回的确认值格式一致"),
            (["--chromium-autoninja-backup-restore", "--expected-revision", self.REV, "--confirmation",
              f"RESTORE-AUTONINJA-BACKUP:{self.REV}:" + "A" * 16, "--restore-root", "/x"],
             RESTORE_FAILED + "Chromium autoninja 备份恢复必须显式指定 --backup-root"),
            (["--chromium-autoninja-backup-restore-audit"],
             RESTORE_AUDIT_FAILED + "Chromium autoninja 备份恢复审计必须显式指定 --restore-root"),
            (["--chromium-autoninja-backup-restore-audit", "--restore-root"], RESTORE_AUDIT_FAILED + "参数 --restore-root 缺少值"),
            (["--chromium-autoninja-backup-restore-audit", "--restore-root", "/x", "--expected-revision", self.REV,
              "--expected-restore-completion-receipt-sha256", "a" * 64],
             RESTORE_AUDIT_FAILED + "参数 --expected-restore-completion-receipt-sha256 必须是 64 位大写十六进制"),
            (["--chromium-autoninja-backup-restore-preflight", "--backup-root", "/x", "--restore-root", "/y",
              "--expected-revision", self.REV, "--require-ready", "--require-ready"],
             "Chromium autoninja 外部备份恢复预检失败：参数 --require-ready 不能重复"),
            (["--chromium-autoninja-backup-restore-preflight", "--backup-root", "/x", "--restore-root", "/y",
              "--expected-revision", self.REV],
             "Chromium autoninja 外部备份恢复预检失败：Chromium autoninja 备份恢复预检必须显式指定 --expected-completion-receipt-sha256"),
            (["--chromium-autoninja-backup-restore-preflight", "--backup-root", "/x", "--restore-root", self.W + " ",
              "--expected-revision", self.REV, "--expected-completion-receipt-sha256", "A" * 64],
             "Chromium autoninja 外部备份恢复预检失败：Chromium autoninja 备份恢复预检要求现有、本地、普通绝对目标目录"),
            (["--chromium-autoninja-backup-restore-audit", "--restore-root", self.W + " ", "--expected-revision", self.REV,
              "--expected-restore-completion-receipt-sha256", "A" * 64],
             RESTORE_AUDIT_FAILED + "Chromium autoninja 恢复审计要求现有、本地、普通绝对目录"),
        ]:
            rc, out, err = self.dovevid(*args)
            self.assertEqual((rc, out, err), (1, "", line + "\n"), args)


if __name__ == "__main__":
    argv = [sys.argv[0]] + sys.argv[4:]
    if pipeline.INSIDE:
        unittest.main(argv=argv + ["Restore.test_restore_and_its_audit", "Restore.test_restore_reader_failures"])
    else:
        scratch = tempfile.mkdtemp()
        try:
            inner = subprocess.run([pipeline.FIXTURE, scratch, "--", sys.executable, *sys.argv[:4]])
        finally:
            subprocess.run(["rm", "-rf", scratch])
        sys.exit(inner.returncode)
