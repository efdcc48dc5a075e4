#!/usr/bin/env python3
"""End-to-end checks of the archive prune's switches inside the shared pipeline fixture, on a real archive
made by the real stages and backed up to a tmpfs of its own.

Usage: prune_cli_test.py DOVEVID DEVCMD FIXTURE"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pipeline_cli_test as pipeline  # noqa: E402  (reads the same arguments)
from pipeline_cli_test import DOVEVID, FIXTURE, INSIDE, sha256_file  # noqa: E402

PREFLIGHT_KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported", "expectedRevision",
                  "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256", "finalizationReceiptSha256",
                  "backupCompletionReceiptSha256", "localArchiveAuditCompleted", "externalBackupAuditCompleted",
                  "localArchiveCount", "selectedArchiveCount", "remainingArchiveCount", "externalBackupCount",
                  "selectedBackupCount", "archiveEntryCount", "archiveBytes", "externalBackupExactMatch",
                  "sourceCheckoutReady", "resetTreeReady", "backupLockAcquired", "archiveLockAcquired",
                  "activeBackupIntentAbsent", "activeFinalizationAbsent", "activeImportAbsent",
                  "backupRootOutsideWorkspace", "backupRootStable", "archiveRootStable", "pruneStateRecognized",
                  "activePruneIntentPresent", "activePruneIntentRevalidated", "pruneIntentPartialPresent",
                  "targetArchivePresent", "quarantineTreePresent", "quarantineTreeBounded", "archiveAlreadyDeleted",
                  "recoverableStatePresent", "recoveryReady", "currentArchiveCount", "executionPerformed",
                  "confirmation", "ready", "privateInputsOmitted"]
EVIDENCE_KEYS = ["formatVersion", "appVersion", "completedAt", "policyRevision", "supported", "expectedRevision",
                 "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256", "finalizationReceiptSha256",
                 "backupCompletionReceiptSha256", "archiveEntryCount", "archiveBytes", "sourceCheckoutRevalidated",
                 "externalBackupRevalidated", "existingIntentRecovered", "partialIntentRecovered", "archiveQuarantined",
                 "quarantineDeletionResumed", "archiveDeleted", "remainingArchiveCount", "externalBackupRetained",
                 "completed", "privateInputsOmitted"]
AUDIT_KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported", "expectedRevision",
              "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256", "finalizationReceiptSha256",
              "backupCompletionReceiptSha256", "executionReportSha256", "executionReportVerified",
              "executionReportAppVersion", "executionReportVersionCompatible", "executionReportCompletedAt",
              "sourceCheckoutReady", "resetTreeReady", "archiveLockAcquired", "backupLockAcquired",
              "activePruneIntentAbsent", "activePrunePartialAbsent", "activeQuarantineAbsent", "targetArchiveAbsent",
              "remainingArchiveCount", "expectedRemainingArchiveCount", "archiveRootStable", "externalBackupRootStable",
              "externalBackupRevalidated", "externalBackupRetained", "completed", "privateInputsOmitted"]
PRUNE_FAILED = "Chromium autoninja 本地归档清理执行失败："
PREFLIGHT_FAILED = "Chromium autoninja 本地归档清理预检失败："
AUDIT_FAILED = "Chromium autoninja 本地归档清理审计失败："
INTENT = ".dovevid-autoninja-prune-intent.json"
STAGING = ".dovevid-autoninja-prune-intent.partial"


class PruneSwitches(pipeline.Switches):
    """Runs inside the fixture."""

    def backed_up(self, root):
        """A fresh real archive, backed up to `root`: its directory and the backup's receipt digest."""
        pins = self.built()
        self.finalize(pins)
        archive = self.archive_of(pins)
        final = sha256_file(os.path.join(archive, "finalization-receipt.json"))
        p = self.backup_preflight(root, final)
        return archive, self.backup(root, final, p["confirmation"])["completionReceiptSha256"]

    def prune_common(self, root, pin):
        return [*self.common(), "--backup-root", root, "--expected-backup-completion-receipt-sha256", pin]

    def prune_preflight(self, root, pin):
        return self.report("--chromium-autoninja-archive-prune-preflight", *self.prune_common(root, pin))

    def prune_args(self, root, pin, confirmation, *extra):
        return ["--chromium-autoninja-archive-prune", *self.prune_common(root, pin), "--confirmation", confirmation,
                *extra]

    def prune(self, root, pin, confirmation, *extra):
        return self.report(*self.prune_args(root, pin, confirmation, *extra))

    def audit_args(self, root, pin, report, digest):
        return ["--chromium-autoninja-archive-prune-audit", *self.prune_common(root, pin), "--execution-report", report,
                "--expected-execution-report-sha256", digest]

    def fails(self, args, line):
        rc, out, err = self.dovevid(*args)
        self.assertEqual((rc, out, err), (1, "", line + "\n"), args)

    def quarantine_name(self, confirmation):
        return f".dovevid-autoninja-prune-quarantine-{self.REV}-{confirmation.rsplit(':', 1)[1].lower()}"

    def killed(self, args, syscall, when):
        rc = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", f"inject={syscall}:signal=KILL:when={when}",
                             DOVEVID, *args], capture_output=True).returncode
        self.assertNotEqual(rc, 0, (syscall, when))

    def test_prune_and_its_audit(self):
        b1, b2 = self.backup_roots()
        archive, pin = self.backed_up(b1)
        p = self.prune_preflight(b1, pin)
        self.assertEqual(list(p), PREFLIGHT_KEYS)
        self.assertTrue(p["ready"] and p["externalBackupExactMatch"] and p["resetTreeReady"])
        self.assertEqual((p["localArchiveCount"], p["remainingArchiveCount"], p["currentArchiveCount"]), (1, 0, 1))
        self.assertRegex(p["confirmation"], f"^PRUNE-BACKED-UP-AUTONINJA-ARCHIVE:{self.REV}:[0-9A-F]{{16}}$")
        self.assertFalse(p["recoverableStatePresent"] or p["quarantineTreePresent"])

        # An --output that cannot take the evidence is refused before anything moves.
        rc, out, err = self.dovevid(*self.prune_args(b1, pin, p["confirmation"], "--output",
                                                     os.path.join(self.W, "missing", "r.json")))
        self.assertEqual((rc, out), (1, ""))
        self.assertTrue(err.startswith(PRUNE_FAILED + "CLI 输出父目录不可用："), err)
        self.assertTrue(os.path.isdir(archive))
        # Another confirmation of the right form is refused before anything is written.
        self.fails(self.prune_args(b1, pin, p["confirmation"][:-1] + ("0" if p["confirmation"][-1] != "0" else "1")),
                   PRUNE_FAILED + "Chromium autoninja 清理确认值与当前归档、备份或恢复现场不一致")
        self.assertFalse(os.path.exists(os.path.join(self.out_root(), INTENT)))

        reports = os.path.join(self.W, "reports")  # W itself is a mount root, which --output refuses
        os.makedirs(reports, exist_ok=True)
        report = os.path.join(reports, "prune-report.json")
        rc, out, err = self.dovevid(*self.prune_args(b1, pin, p["confirmation"], "--output", report))
        self.assertEqual((rc, err), (0, ""))
        with open(report, "rb") as f:
            saved = f.read()
        self.assertTrue(saved.endswith(b"}"))
        self.assertEqual(out.encode(), saved + b"\n")
        evidence = pipeline.json.loads(saved)
        self.assertEqual(list(evidence), EVIDENCE_KEYS)
        self.assertEqual((evidence["backupCompletionReceiptSha256"], evidence["remainingArchiveCount"]), (pin, 0))
        self.assertTrue(evidence["archiveDeleted"] and evidence["completed"] and evidence["externalBackupRetained"])
        self.assertFalse(evidence["existingIntentRecovered"] or evidence["quarantineDeletionResumed"])
        self.assertRegex(evidence["completedAt"], r"\+00:00$")
        self.assertFalse(os.path.exists(archive))
        self.assertEqual([n for n in os.listdir(self.out_root()) if n.startswith(".dovevid-autoninja-prune")], [])
        # The backup stays and still audits.
        self.assertEqual(self.report("--chromium-autoninja-backup-audit", "--backup-root", b1)["backupCount"], 1)

        digest = sha256_file(report)
        a = self.report(*self.audit_args(b1, pin, report, digest))
        self.assertEqual(list(a), AUDIT_KEYS)
        self.assertEqual((a["executionReportSha256"], a["remainingArchiveCount"], a["completed"]), (digest, 0, True))
        self.assertEqual(a["executionReportCompletedAt"], evidence["completedAt"])
        # Given with white space around it, the report path is used trimmed.
        self.report(*self.audit_args(b1, pin, f" {report}\t", digest))
        inside = os.path.join(b1, "prune-report.json")
        shutil.copy(report, inside)
        self.fails(self.audit_args(b1, pin, inside, digest),
                   AUDIT_FAILED + "Chromium autoninja 清理执行报告必须位于归档根和备份根之外")
        os.remove(inside)
        with open(report, "ab") as f:
            f.write(b"\n")
        self.fails(self.audit_args(b1, pin, report, digest),
                   AUDIT_FAILED + "Chromium autoninja 清理执行报告与显式 SHA-256 pin 不一致")
        # The same content rewritten with another version it could not have come from.
        forged = saved.replace(b'"appVersion": "11.0.28"', b'"appVersion": "11.0.29"')
        with open(report, "wb") as f:
            f.write(forged)
        self.fails(self.audit_args(b1, pin, report, sha256_file(report)),
                   AUDIT_FAILED + "Chromium autoninja 清理执行报告语义无效或未完成")
        # Run again, the finished prune stops in its preflight: there is no archive left to match.
        self.fails(self.prune_args(b1, pin, p["confirmation"]),
                   PRUNE_FAILED + "Chromium autoninja 清理预检本地归档审计未完成或没有归档")
        self.fresh_out()

    def test_prune_interrupted_and_resumed(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        b1, b2 = self.backup_roots()
        archive, pin = self.backed_up(b1)
        p = self.prune_preflight(b1, pin)
        confirmation = p["confirmation"]
        quarantine = os.path.join(self.out_root(), self.quarantine_name(confirmation))

        # Killed at the intent's commit link: only the staging file stands, and it is adopted.
        self.killed(self.prune_args(b1, pin, confirmation), "linkat", 1)
        self.assertEqual([n for n in os.listdir(self.out_root()) if n.startswith(".dovevid-autoninja-prune")], [STAGING])
        r = self.prune_preflight(b1, pin)
        self.assertTrue(r["ready"] and r["pruneIntentPartialPresent"])
        self.assertFalse(r["activePruneIntentPresent"])
        # Killed at the quarantine rename: the intent is committed and the archive is still in place.
        self.killed(self.prune_args(b1, pin, confirmation), "renameat2", 1)
        self.assertTrue(os.path.isdir(archive) and os.path.exists(os.path.join(self.out_root(), INTENT)))
        self.assertFalse(os.path.exists(os.path.join(self.out_root(), STAGING)))
        with open(os.path.join(self.out_root(), INTENT), "rb") as f:
            committed = f.read()
        self.assertFalse(os.path.exists(quarantine))
        # While the intent stands, the archive audit refuses, and so does a prune with other pins.
        self.audit_fails("Chromium autoninja 存在未收敛清理意图，拒绝生成归档审计报告")
        r = self.prune_preflight(b1, pin)
        self.assertTrue(r["ready"] and r["recoverableStatePresent"] and r["activePruneIntentPresent"])
        self.assertTrue(r["targetArchivePresent"])
        self.assertEqual(r["confirmation"], confirmation)

        # Killed inside the deletion: the quarantine folder holds what is left of the archive.
        self.killed(self.prune_args(b1, pin, confirmation), "unlinkat", 1)
        self.assertFalse(os.path.exists(archive))
        self.assertTrue(os.path.isdir(quarantine))
        r = self.prune_preflight(b1, pin)
        self.assertTrue(r["ready"] and r["quarantineTreePresent"] and r["quarantineTreeBounded"])
        self.assertEqual((r["currentArchiveCount"], r["remainingArchiveCount"]), (0, 0))
        self.killed(self.prune_args(b1, pin, confirmation), "unlinkat", 5)
        e = self.prune(b1, pin, confirmation)
        self.assertTrue(e["existingIntentRecovered"] and e["quarantineDeletionResumed"] and e["completed"])
        self.assertFalse(e["partialIntentRecovered"])
        self.assertFalse(os.path.exists(quarantine) or os.path.exists(os.path.join(self.out_root(), INTENT)))
        # Stopped after the deletion but before the intent went: the next run only retires the intent.
        with open(os.path.join(self.out_root(), INTENT), "wb") as f:
            f.write(committed)
        r = self.prune_preflight(b1, pin)
        self.assertTrue(r["ready"] and r["archiveAlreadyDeleted"])
        self.assertFalse(r["quarantineTreeBounded"] or r["targetArchivePresent"])
        e = self.prune(b1, pin, confirmation)
        self.assertTrue(e["existingIntentRecovered"] and e["completed"])
        self.assertFalse(e["quarantineDeletionResumed"] or e["partialIntentRecovered"])
        self.assertFalse(os.path.exists(os.path.join(self.out_root(), INTENT)))

        # A staging file a killed writer left torn is no prune under way: the next prune clears it.
        archive, pin = self.backed_up(b2)
        with open(os.path.join(self.out_root(), STAGING), "w") as f:
            f.write('{"formatVersion": 1, "policyRe')
        self.assertEqual(self.audit()["archiveCount"], 1)
        p = self.prune_preflight(b2, pin)
        self.assertTrue(p["ready"])
        self.assertFalse(p["recoverableStatePresent"])
        e = self.prune(b2, pin, p["confirmation"])
        self.assertFalse(e["existingIntentRecovered"] or e["partialIntentRecovered"])
        self.assertFalse(os.path.exists(os.path.join(self.out_root(), STAGING)) or os.path.exists(archive))
        self.fresh_out()

    def test_prune_reader_failures(self):
        rev = self.REV
        for args, line in [
            (["--chromium-autoninja-archive-prune"], PRUNE_FAILED + "Chromium autoninja 清理执行必须显式指定 --expected-revision"),
            (["--chromium-autoninja-archive-prune-preflight"],
             PREFLIGHT_FAILED + "Chromium autoninja 清理预检必须显式指定 --workspace"),
            (["--chromium-autoninja-archive-prune", "--expected-revision", rev, "--confirmation",
              "PRUNE-BACKED-UP-AUTONINJA-ARCHIVE:" + "b" * 40 + ":" + "A" * 16],
             PRUNE_FAILED + "参数 --confirmation 必须与清理预检返回的确认值格式一致"),
            (["--chromium-autoninja-archive-prune", "--expected-revision", rev, "--confirmation",
              f"PRUNE-BACKED-UP-AUTONINJA-ARCHIVE:{rev}:" + "a" * 16],
             PRUNE_FAILED + "参数 --confirmation 必须与清理预检返回的确认值格式一致"),
            (["--chromium-autoninja-archive-prune", "--expected-revision", rev, "--confirmation",
              f"PRUNE-BACKED-UP-AUTONINJA-ARCHIVE:{rev}:" + "A" * 16],
             PRUNE_FAILED + "Chromium autoninja 清理执行必须显式指定 --workspace"),
            (["--chromium-autoninja-archive-prune", "--require-ready", "x"], PRUNE_FAILED + "不支持的参数：--require-ready"),
            (["--chromium-autoninja-archive-prune-preflight", "--require-ready", "--require-ready"],
             PREFLIGHT_FAILED + "参数 --require-ready 不能重复"),
            (["--chromium-autoninja-archive-prune-audit", *self.common(), "--backup-root", "/x", "--execution-report",
              "/x", "--expected-backup-completion-receipt-sha256", "A" * 64],
             AUDIT_FAILED + "Chromium autoninja 清理审计必须显式指定 --expected-execution-report-sha256"),
            (["--chromium-autoninja-archive-prune-audit", "--expected-execution-report-sha256", "a" * 64],
             AUDIT_FAILED + "参数 --expected-execution-report-sha256 必须是 64 位大写十六进制"),
            (["--chromium-autoninja-archive-prune-preflight", *self.common(), "--backup-root", "/tmp ",
              "--expected-backup-completion-receipt-sha256", "A" * 64],
             PREFLIGHT_FAILED + "Chromium autoninja 清理预检要求现有、本地、普通外部备份根"),
        ]:
            self.fails(args, line)


if __name__ == "__main__":
    argv = [sys.argv[0]] + sys.argv[4:]
    if INSIDE:
        loader = unittest.TestLoader()
        loader.testNamePatterns = ["*.test_prune*"]
        suite = loader.loadTestsFromTestCase(PruneSwitches)
        sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
    scratch = tempfile.mkdtemp()
    try:
        inner = subprocess.run([FIXTURE, scratch, "--", sys.executable, *sys.argv[:4]])
    finally:
        subprocess.run(["rm", "-rf", scratch])
    sys.exit(inner.returncode)
