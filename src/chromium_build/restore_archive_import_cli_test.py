#!/usr/bin/env python3
"""End-to-end checks of the restore-archive import's switches inside the shared pipeline fixture: a real build,
finalisation, backup and restore, then the restored archive brought back into the workspace's archive root.

Usage: restore_archive_import_cli_test.py DOVEVID DEVCMD FIXTURE"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pipeline_cli_test as pipeline  # noqa: E402  (reads the same arguments)
import restore_cli_test  # noqa: E402
from pipeline_cli_test import DOVEVID, FIXTURE, INSIDE, TMPFS, sha256_file  # noqa: E402

PREFLIGHT_KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported", "expectedRevision",
                  "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256", "finalizationReceiptSha256",
                  "sourceCompletionReceiptSha256", "restoreCompletionReceiptSha256", "restoreAuditCompleted",
                  "sourceCheckoutReady", "workspaceCheckoutRelationReady", "restoreRootOutsideWorkspace",
                  "restoreWriterLockAcquired", "archiveWriterLockAcquired", "activeBuildAbsent",
                  "activeFinalizationAbsent", "resetTreeReady", "archiveCount", "maximumArchiveCount",
                  "remainingArchiveCapacity", "archiveEntryCount", "archiveBytes", "workspaceFileSystem",
                  "sameSourceVolume", "importStateRecognized", "activeIntentPresent", "activeIntentRevalidated",
                  "intentPartialPresent", "partialTreePresent", "partialTreeBounded", "targetPresent",
                  "recoverableStatePresent", "recoveryReady", "failedTreeCount", "maximumFailedTreeCount",
                  "quarantineCapacityReady", "targetSlotReady", "deterministicTargetAbsent", "existingTargetReusable",
                  "workspaceFreeBytes", "requiredFreeBytes", "capacityReady", "confirmation", "ready",
                  "privateInputsOmitted"]
EXECUTION_KEYS = ["formatVersion", "appVersion", "completedAt", "policyRevision", "supported", "expectedRevision",
                  "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256", "finalizationReceiptSha256",
                  "sourceCompletionReceiptSha256", "restoreCompletionReceiptSha256", "archiveEntryCount",
                  "archiveBytes", "sourceRevalidated", "archiveRevalidated", "existingIntentRecovered",
                  "partialTreeQuarantined", "existingArchiveReused", "targetCommitted", "archiveCount",
                  "restoreSourceRetained", "completed", "privateInputsOmitted"]
PREFLIGHT_FAILED = "Chromium autoninja 恢复归档回灌预检失败："
IMPORT_FAILED = "Chromium autoninja 恢复归档回灌失败："
FAILED_PREFIX = ".dovevid-autoninja-restore-archive-import-failed-"
INTENT = ".dovevid-autoninja-restore-archive-import-intent.json"
STAGING = ".dovevid-autoninja-restore-archive-import-intent.partial"
# The leak checker cannot run under ptrace.
STRACED = dict(os.environ, **TMPFS, ASAN_OPTIONS="detect_leaks=0")


class RestoreArchiveImport(restore_cli_test.Restore):
    """Runs inside the fixture; only the tests below, not the inherited ones."""

    def restored(self, *names):
        """A real backup restored into restore roots of their own on a tmpfs, one per name."""
        backup, _, pin = self.backed_up()
        base = self.mount_tmpfs("restores", "1g")
        roots = []
        for name in names:
            root = os.path.join(base, name)
            os.mkdir(root)
            self.restore(backup, root, pin, self.preflight(backup, root, pin)["confirmation"])
            roots.append(root)
        return roots

    def local_archives(self):
        return sorted(n for n in os.listdir(self.out_root()) if n.startswith(".dovevid-autoninja-archive-"))

    def failed(self):
        return sorted(n for n in os.listdir(self.out_root()) if n.startswith(FAILED_PREFIX))

    def import_args(self, switch, root, digest):
        return [switch, "--workspace", self.W, "--checkout", self.SRC, "--restore-root", root, "--expected-revision",
                self.REV, "--expected-restore-completion-receipt-sha256", digest]

    def import_preflight(self, root, digest, env=TMPFS):
        return self.report(*self.import_args("--chromium-autoninja-restore-archive-import-preflight", root, digest),
                           extra_env=env)

    def import_command(self, root, digest, confirmation):
        return [*self.import_args("--chromium-autoninja-restore-archive-import", root, digest), "--confirmation",
                confirmation]

    def import_archive(self, root, digest, confirmation):
        return self.report(*self.import_command(root, digest, confirmation), extra_env=TMPFS)

    def import_fails(self, root, digest, confirmation, message):
        rc, out, err = self.dovevid(*self.import_command(root, digest, confirmation), extra_env=TMPFS)
        self.assertEqual((rc, out, err), (1, "", IMPORT_FAILED + message + "\n"))

    def preflight_fails(self, root, digest, message):
        rc, out, err = self.dovevid(*self.import_args("--chromium-autoninja-restore-archive-import-preflight", root,
                                                      digest), extra_env=TMPFS)
        self.assertEqual((rc, out, err), (1, "", PREFLIGHT_FAILED + message + "\n"))

    def restore_digest(self, root):
        names = [n for n in os.listdir(root) if n.startswith(".dovevid-autoninja-restore-receipt-")]
        return sha256_file(os.path.join(root, names[0]))

    def restored_target(self, root):
        return os.path.join(root, [n for n in os.listdir(root) if n.startswith(".dovevid-autoninja-restore-")
                                   and "receipt" not in n and "failed" not in n and not n.endswith(".lock")][0])

    def assert_same_archive(self, archive, restored):
        self.assertEqual(sorted(os.listdir(archive)), pipeline.ARCHIVE_MEMBERS)
        diff = subprocess.run(["diff", "-r", "-x", "backup-completion-receipt.json", restored, archive],
                              capture_output=True)
        self.assertEqual(diff.returncode, 0, diff.stdout)

    def test_import_of_a_restored_archive(self):
        r1, r2, upper = self.restored("r1", "r2", "R1")
        digest = self.restore_digest(r1)
        [archive_name] = self.local_archives()
        archive = os.path.join(self.out_root(), archive_name)
        shutil.rmtree(archive)
        out = self.out_root()

        # A file system outside the allow-list: not ready, and no message.
        p = self.import_preflight(r1, digest, env={})
        self.assertEqual(list(p), PREFLIGHT_KEYS)
        self.assertEqual((p["workspaceFileSystem"], p["ready"]), ("tmpfs", False))
        self.assertTrue(p["importStateRecognized"] and p["capacityReady"] and p["targetSlotReady"])
        p = self.import_preflight(r1, digest)
        self.assertTrue(p["ready"] and p["deterministicTargetAbsent"] and p["resetTreeReady"])
        self.assertFalse(p["existingTargetReusable"] or p["recoverableStatePresent"] or p["sameSourceVolume"])
        self.assertEqual((p["archiveCount"], p["remainingArchiveCapacity"], p["restoreCompletionReceiptSha256"]),
                         (0, 16, digest))
        self.assertEqual(p["requiredFreeBytes"], p["archiveBytes"] + max(p["archiveBytes"] // 10, 268435456))
        self.assertRegex(p["confirmation"], f"^IMPORT-RESTORED-AUTONINJA-ARCHIVE:{self.REV}:[0-9A-F]{{16}}$")

        # Binding: two spellings of one root give one value; a case-different folder is another root.
        self.assertEqual(self.import_preflight(r1 + "/", digest)["confirmation"], p["confirmation"])
        self.assertEqual(self.import_preflight(r1 + "/./", digest)["confirmation"], p["confirmation"])
        self.assertNotEqual(self.import_preflight(upper, self.restore_digest(upper))["confirmation"], p["confirmation"])
        before = sorted(os.listdir(out))
        self.import_fails(upper, self.restore_digest(upper), p["confirmation"],
                          "Chromium autoninja 回灌确认值与当前恢复源或工作区不一致")
        self.assertEqual(sorted(os.listdir(out)), before)
        rc, _, err = self.dovevid(*self.import_command(r1, digest, p["confirmation"]))
        self.assertEqual((rc, err), (1, IMPORT_FAILED + "Chromium autoninja 回灌执行预检未就绪\n"))
        self.preflight_fails(os.path.join(self.W, "src"), digest, "Chromium autoninja 回灌源恢复根必须位于构建工作区之外")

        # The output root's states before a commit: each row's flags and readiness, or its message.
        partial = f".dovevid-autoninja-restore-archive-import-partial-{self.REV}-{digest[:16]}"
        intent_text = None
        for name, make, want in [
            (STAGING, "file", {"intentPartialPresent": True, "recoverableStatePresent": True, "recoveryReady": True,
                               "ready": True}),
            (FAILED_PREFIX + "0" * 32, "dir", {"failedTreeCount": 1, "ready": True}),
            (FAILED_PREFIX + "A" * 32, "dir", {"importStateRecognized": False, "failedTreeCount": 0, "ready": False}),
            (f".dovevid-autoninja-restore-archive-import-partial-{self.REV}-" + "0" * 16, "dir",
             {"importStateRecognized": False, "ready": False}),
            (".dovevid-autoninja-intent.json", "locked", {"activeBuildAbsent": False, "importStateRecognized": True,
                                                          "ready": False}),
            (".dovevid-autoninja-finalize-intent.partial", "file",
             "Chromium autoninja 存在未收敛归档意图，拒绝生成审计报告"),
            (FAILED_PREFIX + "1" * 32, "file", "Chromium autoninja 回灌预检失败树身份不安全"),
            (partial, "dir", "Chromium autoninja 回灌预检部分树缺少匹配意图或与完成目标冲突"),
            (INTENT, "link", "Chromium autoninja 回灌预检意图记录身份不安全"),
            (INTENT, "file", "Chromium GN 记录类型或大小无效"),
        ]:
            path = os.path.join(out, name)
            if make == "dir":
                os.mkdir(path)
            elif make == "link":
                os.symlink("elsewhere", path)
            else:
                open(path, "w").close()
                if make == "locked":
                    # Unreadable is not absent.
                    os.chmod(path, 0)
            if isinstance(want, str):
                self.preflight_fails(r1, digest, want)
            else:
                state = self.import_preflight(r1, digest)
                self.assertEqual({k: state[k] for k in want}, want, name)
            (os.rmdir if make == "dir" else os.remove)(path)
        for i in range(9):
            os.mkdir(os.path.join(out, FAILED_PREFIX + f"{i:032x}"))
        self.preflight_fails(r1, digest, "Chromium autoninja 回灌预检失败树超过保留上限")
        shutil.rmtree(os.path.join(out, FAILED_PREFIX + f"{8:032x}"))
        self.assertEqual(self.import_preflight(r1, digest)["failedTreeCount"], 8)
        for name in self.failed():
            os.rmdir(os.path.join(out, name))

        # The import, its archive audit and a rerun.
        r = self.import_archive(r1, digest, p["confirmation"])
        self.assertEqual(list(r), EXECUTION_KEYS)
        self.assertTrue(r["targetCommitted"] and r["restoreSourceRetained"] and r["completed"])
        self.assertFalse(r["existingArchiveReused"] or r["existingIntentRecovered"] or r["partialTreeQuarantined"])
        self.assertEqual(r["archiveCount"], p["archiveCount"] + 1)
        self.assert_same_archive(archive, self.restored_target(r1))
        self.assertFalse(os.path.exists(os.path.join(out, INTENT)))
        self.assertEqual(self.audit()["archiveCount"], 1)
        done = self.import_preflight(r1, digest)
        self.assertTrue(done["ready"] and done["existingTargetReusable"] and done["targetPresent"])
        again = self.import_archive(r1, digest, done["confirmation"])
        self.assertTrue(again["existingArchiveReused"])
        self.assertFalse(again["targetCommitted"] or again["existingIntentRecovered"])
        self.assertEqual(again["archiveCount"], 1)
        # A partial tree beside the committed archive is refused.
        os.mkdir(os.path.join(out, partial))
        self.preflight_fails(r1, digest, "Chromium autoninja 回灌预检部分树缺少匹配意图或与完成目标冲突")
        os.rmdir(os.path.join(out, partial))

        # Each held lock gives its occupied message; a file added to the restore root is refused.
        for lock, message in [(os.path.join(r1, ".dovevid-autoninja-restore.lock"),
                               "Chromium autoninja 恢复审计被活动写者占用"),
                              (os.path.join(out, ".dovevid-autoninja.lock"), None)]:
            release = self.held_lock(lock)
            try:
                rc, _, err = self.dovevid(*self.import_command(r1, digest, done["confirmation"]), extra_env=TMPFS)
                self.assertEqual(rc, 1)
                if message:
                    self.assertEqual(err, IMPORT_FAILED + message + "\n")
                else:
                    self.assertIn("占用", err)
            finally:
                release()
        # A mount inside the restored tree is refused; the tmpfs under the restore roots is not.
        inner = os.path.join(self.restored_target(r2), "built", "obj")
        subprocess.run(["mount", "--bind", self.W, inner], check=True)
        try:
            rc, _, err = self.dovevid(*self.import_args("--chromium-autoninja-restore-archive-import-preflight", r2,
                                                        self.restore_digest(r2)), extra_env=TMPFS)
            self.assertEqual(rc, 1)
            self.assertTrue(err.startswith(PREFLIGHT_FAILED), err)
        finally:
            subprocess.run(["umount", inner], check=True)
        self.assertTrue(self.import_preflight(r2, self.restore_digest(r2))["ready"])

    def test_import_killed_at_each_write(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        [root] = self.restored("r1")
        digest = self.restore_digest(root)
        [archive_name] = self.local_archives()
        archive = os.path.join(self.out_root(), archive_name)
        shutil.rmtree(archive)
        out = self.out_root()
        renames = subprocess.run(["strace", "-f", "-e", "trace=renameat2", DOVEVID,
                                  *self.import_command(root, digest, self.import_preflight(root, digest)["confirmation"])],
                                 capture_output=True, text=True, env=STRACED)
        self.assertEqual(renames.returncode, 0, renames.stderr)
        calls = [line for line in renames.stderr.splitlines() if "renameat2(" in line and "resumed" not in line]
        self.assertTrue(calls)
        for line in calls:
            self.assertIn("RENAME_NOREPLACE", line)
        shutil.rmtree(archive)
        seen = set()
        for syscall in ["renameat2", "linkat", "unlinkat"]:
            n = 1
            while True:
                confirmation = self.import_preflight(root, digest)["confirmation"]
                rc = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", f"inject={syscall}:signal=KILL:when={n}",
                                     DOVEVID, *self.import_command(root, digest, confirmation)],
                                    capture_output=True, env=STRACED).returncode
                if rc == 0:
                    # No N-th call: the run went through.
                    shutil.rmtree(archive)
                    break
                fault = f"{syscall} {n}"
                state = self.import_preflight(root, digest)
                self.assertTrue(state["ready"], fault)
                failed_before = len(self.failed())
                done = self.import_archive(root, digest, state["confirmation"])
                self.assertEqual(done["partialTreeQuarantined"], state["partialTreePresent"], fault)
                self.assertEqual(len(self.failed()), failed_before + state["partialTreePresent"], fault)
                self.assertEqual(done["existingIntentRecovered"], state["activeIntentPresent"], fault)
                self.assertEqual(done["existingArchiveReused"], state["targetPresent"], fault)
                self.assertNotEqual(done["existingArchiveReused"], done["targetCommitted"], fault)
                self.assertFalse(os.path.exists(os.path.join(out, INTENT)), fault)
                self.assertEqual(self.audit()["archiveCount"], 1, fault)
                self.assert_same_archive(archive, self.restored_target(root))
                seen.add((state["partialTreePresent"], state["activeIntentPresent"], state["targetPresent"]))
                shutil.rmtree(archive)
                for name in self.failed():
                    shutil.rmtree(os.path.join(out, name))
                n += 1
        # Killed during the copy, and killed after the commit with the intent still there.
        self.assertIn((True, True, False), seen)
        self.assertIn((False, True, True), seen)

    def test_import_reader_failures(self):
        rev, pin = self.REV, "A" * 64
        ok = f"IMPORT-RESTORED-AUTONINJA-ARCHIVE:{rev}:" + "A" * 16
        for args, line in [
            (["--chromium-autoninja-restore-archive-import"],
             IMPORT_FAILED + "Chromium autoninja 回灌执行必须显式指定 --expected-revision"),
            (["--chromium-autoninja-restore-archive-import", "--expected-revision", rev],
             IMPORT_FAILED + "Chromium autoninja 回灌执行必须显式指定 --confirmation"),
            (["--chromium-autoninja-restore-archive-import", "--expected-revision", rev, "--confirmation",
              f"IMPORT-RESTORED-AUTONINJA-ARCHIVE:{rev}:" + "a" * 16],
             IMPORT_FAILED + "参数 --confirmation 必须与回灌预检返回的确认值格式一致"),
            (["--chromium-autoninja-restore-archive-import", "--expected-revision", rev, "--confirmation",
              f"RESTORE-AUTONINJA-BACKUP:{rev}:" + "A" * 16],
             IMPORT_FAILED + "参数 --confirmation 必须与回灌预检返回的确认值格式一致"),
            (["--chromium-autoninja-restore-archive-import", "--expected-revision", rev, "--confirmation", ok],
             IMPORT_FAILED + "Chromium autoninja 回灌执行必须显式指定 --workspace"),
            (["--chromium-autoninja-restore-archive-import", "--expected-revision", rev, "--confirmation", ok,
              "--workspace", "-", "--checkout", "-"],
             IMPORT_FAILED + "Chromium autoninja 回灌执行必须显式指定 --restore-root"),
            (["--chromium-autoninja-restore-archive-import", "--expected-revision", rev, "--confirmation", ok,
              "--workspace", "-", "--checkout", "-", "--restore-root", "-"],
             IMPORT_FAILED + "Chromium autoninja 回灌执行必须显式指定 --expected-restore-completion-receipt-sha256"),
            (["--chromium-autoninja-restore-archive-import", "--require-ready", "x"],
             IMPORT_FAILED + "不支持的参数：--require-ready"),
            (["--chromium-autoninja-restore-archive-import", "--workspace", "--x"],
             IMPORT_FAILED + "参数 --workspace 的值不能为空"),
            (["--chromium-autoninja-restore-archive-import", "--workspace", "/a", "--workspace", "/b"],
             IMPORT_FAILED + "参数 --workspace 不能重复"),
            (["--chromium-autoninja-restore-archive-import-preflight"],
             PREFLIGHT_FAILED + "Chromium autoninja 回灌预检必须显式指定 --workspace"),
            (["--chromium-autoninja-restore-archive-import-preflight", "--workspace", "/a", "--checkout", "/b",
              "--restore-root", "/c"],
             PREFLIGHT_FAILED + "Chromium autoninja 回灌预检必须显式指定 --expected-revision"),
            (["--chromium-autoninja-restore-archive-import-preflight", "--workspace", "/a", "--checkout", "/b",
              "--restore-root", "/c", "--expected-revision", rev, "--require-ready"],
             PREFLIGHT_FAILED + "Chromium autoninja 回灌预检必须显式指定 --expected-restore-completion-receipt-sha256"),
            (["--chromium-autoninja-restore-archive-import-preflight", "--require-ready", "--require-ready"],
             PREFLIGHT_FAILED + "参数 --require-ready 不能重复"),
            (["--chromium-autoninja-restore-archive-import-preflight", "--expected-restore-completion-receipt-sha256",
              pin.lower()],
             PREFLIGHT_FAILED + "参数 --expected-restore-completion-receipt-sha256 必须是 64 位大写十六进制"),
            (["--chromium-autoninja-restore-archive-import-preflight", "--expected-revision", rev.upper()],
             PREFLIGHT_FAILED + "参数 --expected-revision 必须是 40 位小写十六进制 Git revision"),
            (["--chromium-autoninja-restore-archive-import-preflight", "--workspace", self.W, "--checkout", self.SRC,
              "--restore-root", self.W + " ", "--expected-revision", rev,
              "--expected-restore-completion-receipt-sha256", pin],
             PREFLIGHT_FAILED + "Chromium autoninja 回灌预检要求现有、本地、普通恢复根"),
            (["--chromium-autoninja-restore-archive-import-preflight", "--workspace", self.W, "--checkout", self.SRC,
              "--restore-root", "relative", "--expected-revision", rev,
              "--expected-restore-completion-receipt-sha256", pin, "--require-ready"],
             PREFLIGHT_FAILED + "Chromium autoninja 回灌预检要求现有、本地、普通恢复根"),
        ]:
            rc, out, err = self.dovevid(*args)
            self.assertEqual((rc, out, err), (1, "", line + "\n"), args)


if __name__ == "__main__":
    if INSIDE:
        loader = unittest.TestLoader()
        loader.testNamePatterns = ["*.test_import*"]
        suite = loader.loadTestsFromTestCase(RestoreArchiveImport)
        sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
    scratch = tempfile.mkdtemp()
    try:
        inner = subprocess.run([FIXTURE, scratch, "--", sys.executable, *sys.argv[:4]])
    finally:
        subprocess.run(["rm", "-rf", scratch])
    sys.exit(inner.returncode)
