#!/usr/bin/env python3
"""The decryption-import switches through the real executable: an envelope sealed by the encryption switches
from a transfer of a fixture backup is decrypted and imported into a new transfer root and a new backup root in
one command; the imported backup is byte for byte the original, the audit passes, a rerun reuses both halves;
runs killed at a rename or link are finished by the same command; and the password is in no file, report or
message."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

DOVEVID = sys.argv.pop(1)
SUPPORT = sys.argv.pop(1)

PASSWORD = "the decryption import password"
OTHER_PASSWORD = "not the password of this envelope"
REVISION = "a" * 40
PREFLIGHT = "--chromium-autoninja-backup-transfer-decryption-import-preflight"
IMPORT = "--chromium-autoninja-backup-transfer-decryption-import"
AUDIT = "--chromium-autoninja-backup-transfer-decryption-import-audit"
PREFLIGHT_PREFIX = "Chromium autoninja 外部备份转移解密导入预检失败："
IMPORT_PREFIX = "Chromium autoninja 外部备份转移解密导入执行失败："
AUDIT_PREFIX = "Chromium autoninja 外部备份转移解密导入审计失败："
IDENTITY_KEYS = ["sourceAppVersion", "expectedRevision", "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256",
                 "finalizationReceiptSha256", "sourceCompletionReceiptSha256", "transferCompletionReceiptSha256",
                 "envelopeCompletionReceiptSha256", "archiveEntryCount", "archiveBytes", "transferEntryCount",
                 "transferBytes"]
PREFLIGHT_KEYS = (["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported"] + IDENTITY_KEYS +
                  ["envelopeAuthenticated", "decryptionReady", "decryptionRecoveryReady",
                   "existingCompletedTransferReusable", "backupRootValid", "backupRootOutsideSourceRoots",
                   "backupRootFileSystem", "sameTransferVolume", "targetBackupCount", "maximumBackupCount",
                   "remainingBackupCapacity", "deterministicTargetAbsent", "existingTargetReusable",
                   "backupRootFreeBytes", "requiredFreeBytes", "capacityReady", "backupRootStable",
                   "executionPerformed", "confirmation", "ready", "privateInputsOmitted"])
IMPORT_KEYS = (["formatVersion", "appVersion", "completedAt", "policyRevision", "supported"] + IDENTITY_KEYS +
               ["decryptionCompleted", "decryptionExistingIntentRecovered", "decryptionPartialTreeQuarantined",
                "existingCompletedTransferReused", "importCompleted", "importExistingIntentRecovered",
                "importPartialTreeQuarantined", "existingCompletedImportReused", "targetBackupCommitted",
                "targetBackupCount", "sourceEnvelopeRetained", "decryptedTransferRetained",
                "importedBackupRevalidated", "independentAuditCompleted", "completed", "privateInputsOmitted"])
AUDIT_KEYS = (["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported"] + IDENTITY_KEYS +
              ["encryptedEnvelopeAuthenticated", "decryptedTransferAuditCompleted", "importedBackupAuditCompleted",
               "sourceEnvelopeRetained", "decryptedTransferRetained", "importedBackupRevalidated",
               "activeDecryptionIntentAbsent", "activeImportIntentAbsent", "sourceRootsStable", "backupRootStable",
               "completed", "privateInputsOmitted"])
BACKUP_LOCK = ".dovevid-autoninja-backup.lock"
TRANSFER_LOCK = ".dovevid-autoninja-transfer.lock"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tree_files(top):
    """Every file below `top` by its path relative to it, with its bytes."""
    out = {}
    for base, _, files in os.walk(top):
        for name in files:
            path = os.path.join(base, name)
            out[os.path.relpath(path, top)] = read(path)
    return out


class DecryptionImport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One envelope for the whole class, made by the switches: fixture backup, transfer, encryption.
        cls.dir = tempfile.mkdtemp(prefix="decryption-import-cli-")
        cls.outputs = []
        backups = os.path.join(cls.dir, "Backups")
        os.makedirs(backups)
        fixture = json.loads(subprocess.run([sys.executable, os.path.join(SUPPORT, "make_chromium_backup_root.py"),
                                             backups], capture_output=True, text=True, check=True).stdout)
        cls.original = fixture["backupDirectory"]
        cls.original_files = tree_files(cls.original)
        transfer = os.path.join(cls.dir, "Transfer")
        os.makedirs(transfer)
        base = ["--backup-root", backups, "--transfer-root", transfer, "--expected-revision", REVISION,
                "--expected-completion-receipt-sha256", fixture["completionReceiptSha256"]]
        out = cls.checked(["--chromium-autoninja-backup-transfer-preflight"] + base)
        out = cls.checked(["--chromium-autoninja-backup-transfer"] + base + ["--confirmation", out["confirmation"]])
        cls.transfer_pin = out["transferCompletionReceiptSha256"]
        cls.transfer_files = tree_files(transfer)
        cls.envelope_root = os.path.join(cls.dir, "Envelope")
        os.makedirs(cls.envelope_root)
        pins = ["--transfer-root", transfer, "--envelope-root", cls.envelope_root, "--expected-revision", REVISION,
                "--expected-transfer-completion-receipt-sha256", cls.transfer_pin]
        out = cls.checked(["--chromium-autoninja-backup-transfer-encryption-preflight"] + pins)
        out = cls.checked(["--chromium-autoninja-backup-transfer-encryption"] + pins +
                          ["--confirmation", out["confirmation"], "--password-stdin"])
        cls.envelope_pin = out["envelopeCompletionReceiptSha256"]
        cls.envelope_files = tree_files(cls.envelope_root)
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        # The password appears in nothing the suite produced: files of the roots, reports, messages.
        for top, _, files in os.walk(cls.dir):
            for name in files:
                assert PASSWORD.encode() not in read(os.path.join(top, name)), name
        for text in cls.outputs:
            assert PASSWORD not in text
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def run_dovevid(cls, args, password=PASSWORD, prefix=()):
        env = dict(os.environ)
        if prefix:  # the leak checker cannot run under ptrace
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        p = subprocess.run([*prefix, DOVEVID] + args, input=(password + "\n").encode(), capture_output=True,
                           timeout=600, env=env)
        cls.outputs += [p.stdout.decode(), p.stderr.decode()]
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    @classmethod
    def checked(cls, args):
        rc, out, err = cls.run_dovevid(args)
        assert rc == 0, (args[0], err)
        return json.loads(out)

    def new_roots(self):
        """A fresh, empty transfer root and backup root."""
        type(self).count += 1
        roots = [os.path.join(self.dir, f"{kind}-{self.count}") for kind in ("T", "B")]
        for root in roots:
            os.makedirs(root)
        return roots

    def args(self, switch, transfer, backup, *extra, envelope=None):
        return [switch, "--envelope-root", envelope or self.envelope_root, "--transfer-root", transfer,
                "--backup-root", backup, "--expected-revision", REVISION,
                "--expected-transfer-completion-receipt-sha256", self.transfer_pin,
                "--expected-envelope-completion-receipt-sha256", self.envelope_pin, "--password-stdin", *extra]

    def preflight(self, transfer, backup, *extra):
        rc, out, err = self.run_dovevid(self.args(PREFLIGHT, transfer, backup, *extra))
        self.assertEqual(rc, 0, err)
        return json.loads(out)

    def check_imported(self, transfer, backup):
        """The backup root holds the original backup byte for byte, the transfer root the original transfer,
        the envelope root is untouched, and the audit passes."""
        name = os.path.basename(self.original)
        failed = {n for n in os.listdir(backup) if n.startswith(".dovevid-autoninja-backup-failed-")}
        self.assertEqual(set(os.listdir(backup)) - {BACKUP_LOCK} - failed, {name})
        self.assertEqual(tree_files(os.path.join(backup, name)), self.original_files)
        # A killed run's partial tree is kept aside as a failed tree.
        strip = lambda files: {k: v for k, v in files.items()
                               if k != TRANSFER_LOCK and not k.startswith(".dovevid-autoninja-transfer-failed-")}
        self.assertEqual(strip(tree_files(transfer)), strip(self.transfer_files))
        self.assertEqual(tree_files(self.envelope_root), self.envelope_files)
        rc, out, err = self.run_dovevid(self.args(AUDIT, transfer, backup))
        self.assertEqual(rc, 0, err)
        audit = json.loads(out)
        self.assertEqual(list(audit), AUDIT_KEYS)
        self.assertTrue(all(audit[k] for k in AUDIT_KEYS[18:]), audit)
        return audit

    def test_decrypt_and_import_into_new_roots(self):
        transfer, backup = self.new_roots()
        p = self.preflight(transfer, backup)
        self.assertEqual(list(p), PREFLIGHT_KEYS)
        self.assertEqual([p[k] for k in ("envelopeAuthenticated", "decryptionReady", "decryptionRecoveryReady",
                                         "existingCompletedTransferReusable", "targetBackupCount",
                                         "remainingBackupCapacity", "deterministicTargetAbsent",
                                         "existingTargetReusable", "ready")],
                         [True, True, False, False, 0, 64, True, False, True])
        self.assertEqual(p["envelopeCompletionReceiptSha256"], self.envelope_pin)
        self.assertEqual(p["transferEntryCount"], p["archiveEntryCount"] + 1)
        self.assertTrue(p["confirmation"].startswith(f"DECRYPT-AND-IMPORT-TRANSFERRED-AUTONINJA-BACKUP:{REVISION}:"))
        self.assertEqual((os.listdir(transfer), os.listdir(backup)), ([], []))  # a preflight creates nothing
        # A failed tree or a lock appearing in the backup root leaves the value alone; any other name moves it.
        os.makedirs(os.path.join(backup, ".dovevid-autoninja-backup-failed-" + "0123456789abcdef" * 2))
        self.assertEqual(self.preflight(transfer, backup)["confirmation"], p["confirmation"])
        os.rmdir(os.path.join(backup, ".dovevid-autoninja-backup-failed-" + "0123456789abcdef" * 2))
        os.makedirs(os.path.join(backup, "photos"))
        self.assertNotEqual(self.preflight(transfer, backup)["confirmation"], p["confirmation"])
        rc, out, err = self.run_dovevid(self.args(IMPORT, transfer, backup, "--confirmation", p["confirmation"]))
        self.assertEqual((rc, out, err), (1, "", IMPORT_PREFIX + "Chromium 转移解密导入执行确认值或双预检状态无效\n"))
        self.assertEqual((os.listdir(transfer), os.listdir(backup)), ([], ["photos"]))  # nothing decrypted
        os.rmdir(os.path.join(backup, "photos"))

        rc, out, err = self.run_dovevid(self.args(IMPORT, transfer, backup, "--confirmation", p["confirmation"]))
        self.assertEqual(rc, 0, err)
        first = json.loads(out)
        self.assertEqual(list(first), IMPORT_KEYS)
        self.assertEqual([first[k] for k in ("decryptionCompleted", "existingCompletedTransferReused", "importCompleted",
                                             "existingCompletedImportReused", "targetBackupCommitted",
                                             "targetBackupCount", "sourceEnvelopeRetained",
                                             "decryptedTransferRetained", "independentAuditCompleted", "completed")],
                         [True, False, True, False, True, 1, True, True, True, True])
        self.assertEqual({k: first[k] for k in IDENTITY_KEYS}, {k: p[k] for k in IDENTITY_KEYS})
        audit = self.check_imported(transfer, backup)
        self.assertEqual({k: audit[k] for k in IDENTITY_KEYS}, {k: p[k] for k in IDENTITY_KEYS})

        # Done: the preflight judges the import side through the transfer import, with the same value; a rerun
        # reuses both halves and writes nothing.
        again = self.preflight(transfer, backup)
        self.assertEqual([again[k] for k in ("existingCompletedTransferReusable", "existingTargetReusable",
                                             "targetBackupCount", "ready", "confirmation")],
                         [True, True, 1, True, p["confirmation"]])
        before = (tree_files(transfer), tree_files(backup))
        rc, out, err = self.run_dovevid(self.args(IMPORT, transfer, backup, "--confirmation", p["confirmation"]))
        self.assertEqual(rc, 0, err)
        reused = json.loads(out)
        self.assertEqual([reused[k] for k in ("existingCompletedTransferReused", "existingCompletedImportReused",
                                              "targetBackupCommitted", "targetBackupCount")], [True, True, False, 1])
        self.assertEqual((tree_files(transfer), tree_files(backup)), before)

        # Another password fails the decryption's authentication in every switch, and the roots stay as they are.
        for switch, prefix, extra in [(PREFLIGHT, PREFLIGHT_PREFIX, []), (AUDIT, AUDIT_PREFIX, []),
                                      (IMPORT, IMPORT_PREFIX, ["--confirmation", p["confirmation"]])]:
            rc, out, err = self.run_dovevid(self.args(switch, transfer, backup, *extra), password=OTHER_PASSWORD)
            self.assertEqual((rc, out, err), (1, "", prefix + "Chromium 转移封装密码或密文认证失败\n"), switch)
        self.assertEqual((tree_files(transfer), tree_files(backup)), before)

    def test_refusals(self):
        transfer, backup = self.new_roots()
        inside = os.path.join(self.envelope_root, "inside")
        cases = [
            (self.args(PREFLIGHT, transfer, transfer), PREFLIGHT_PREFIX + "Chromium 转移解密导入预检要求三个根目录互不重叠"),
            (self.args(PREFLIGHT, transfer, backup + " "),
             PREFLIGHT_PREFIX + "Chromium 转移解密导入预检要求现有、本地、普通绝对备份目录"),
            (self.args(AUDIT, transfer, transfer), AUDIT_PREFIX + "Chromium 转移解密导入审计要求三个根目录互不重叠"),
            (self.args(PREFLIGHT, transfer, backup)[:-1],
             PREFLIGHT_PREFIX + "Chromium autoninja 转移解密导入必须显式指定 --password-stdin"),
            (self.args(AUDIT, transfer, backup, "--confirmation", "x"),
             AUDIT_PREFIX + "参数 --confirmation 不能重复或不适用于当前命令"),
            (self.args(IMPORT, transfer, backup, "--require-ready"),
             IMPORT_PREFIX + "当前 Chromium 转移解密导入命令不接受 --require-ready"),
        ]
        for args, message in cases:
            rc, out, err = self.run_dovevid(args)
            self.assertEqual((rc, out, err), (1, "", message + "\n"), message)
        os.makedirs(inside)
        try:
            rc, out, err = self.run_dovevid(self.args(PREFLIGHT, transfer, inside))
            self.assertEqual((rc, out, err),
                             (1, "", PREFLIGHT_PREFIX + "Chromium 转移解密导入预检要求三个根目录互不重叠\n"))
        finally:
            os.rmdir(inside)
        # Before the decryption nothing of an import may stand in the backup root.
        with open(os.path.join(backup, ".dovevid-autoninja-backup-intent.partial"), "wb"):
            pass
        rc, out, err = self.run_dovevid(self.args(PREFLIGHT, transfer, backup, "--require-ready"))
        self.assertEqual((rc, out, err),
                         (1, "", PREFLIGHT_PREFIX + "Chromium 转移解密导入预检发现源转移完成前已有导入现场\n"))
        os.remove(os.path.join(backup, ".dovevid-autoninja-backup-intent.partial"))
        # A foreign name in the transfer root: not ready, exit code 2 under --require-ready.
        with open(os.path.join(transfer, "notes.txt"), "wb"):
            pass
        rc, out, err = self.run_dovevid(self.args(PREFLIGHT, transfer, backup, "--require-ready"))
        self.assertEqual((rc, err), (2, ""))
        self.assertEqual((json.loads(out)["decryptionReady"], json.loads(out)["ready"]), (False, False))
        self.assertEqual(os.listdir(backup), [])

    def test_a_full_backup_root(self):
        transfer, backup = self.new_roots()
        for i in range(63):
            subprocess.run([sys.executable, os.path.join(SUPPORT, "make_chromium_backup_root.py"), backup,
                            "--revision", f"{i:040x}"], capture_output=True, check=True)
        p = self.preflight(transfer, backup)
        self.assertEqual([p[k] for k in ("targetBackupCount", "remainingBackupCapacity", "ready")], [63, 1, True])
        subprocess.run([sys.executable, os.path.join(SUPPORT, "make_chromium_backup_root.py"), backup,
                        "--revision", "f" * 40], capture_output=True, check=True)
        rc, out, err = self.run_dovevid(self.args(PREFLIGHT, transfer, backup, "--require-ready"))
        self.assertEqual((rc, err), (2, ""))
        p = json.loads(out)
        self.assertEqual([p[k] for k in ("targetBackupCount", "remainingBackupCapacity", "decryptionReady", "ready")],
                         [64, 0, True, False])
        self.assertEqual(os.listdir(transfer), [])

    def test_killed_runs_are_finished_by_the_same_command(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        killed, between_stages = 0, 0
        for syscall in ["renameat2", "linkat"]:
            for n in range(1, 12):
                transfer, backup = self.new_roots()
                confirmation = self.preflight(transfer, backup)["confirmation"]
                command = self.args(IMPORT, transfer, backup, "--confirmation", confirmation)
                rc, _, _ = self.run_dovevid(command, prefix=["strace", "-f", "-o", "/dev/null", "-e",
                                                             f"inject={syscall}:signal=KILL:when={n}"])
                if rc == 0:
                    break  # fewer than n such calls: the run went through untouched
                killed += 1
                with self.subTest(syscall=syscall, n=n):
                    # The decryption finished: its receipt committed and its intent gone.
                    left = os.listdir(transfer)
                    decrypted = (any(k.startswith(".dovevid-autoninja-transfer-receipt-") for k in left) and
                                 ".dovevid-autoninja-transfer-intent.json" not in left)
                    imported = os.path.basename(self.original) in os.listdir(backup)
                    rc, out, err = self.run_dovevid(command)
                    self.assertEqual(rc, 0, err)
                    r = json.loads(out)
                    self.assertEqual((r["completed"], r["targetBackupCount"]), (True, 1))
                    if decrypted:
                        self.assertTrue(r["existingCompletedTransferReused"])
                    if decrypted and not imported:
                        between_stages += 1
                    self.check_imported(transfer, backup)
        self.assertGreaterEqual(killed, 4)
        self.assertGreaterEqual(between_stages, 1)  # killed after the decryption, finished by the import


if __name__ == "__main__":
    unittest.main(verbosity=2)
