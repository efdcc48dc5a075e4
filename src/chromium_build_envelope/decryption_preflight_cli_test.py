#!/usr/bin/env python3
"""The decryption preflight through the real executable, on an envelope sealed by the encryption switch from a
transfer made by the transfer switches (the fixtures of envelope_cli_test.py): its 51-key report, the states of
the target root it tells apart (fresh, lock and failed trees, unrelated entries, an interrupted or completed
decryption laid out as the transfer root is), its refusals in their order, and the password found in no root,
report or message. Nothing is ever created in either root."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import envelope_cli_test as base  # noqa: E402  (takes the executable, tool and support paths off argv)

PASSWORD, OTHER_PASSWORD, REVISION = base.PASSWORD, base.OTHER_PASSWORD, base.REVISION
PREFLIGHT = "--chromium-autoninja-backup-transfer-decryption-preflight"
PREFIX = "Chromium autoninja 外部备份转移解密预检失败："
LOCK = ".dovevid-autoninja-transfer.lock"
INTENT = ".dovevid-autoninja-transfer-intent.json"
FAILED = ".dovevid-autoninja-transfer-failed-"
KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported", "sourceAppVersion",
        "expectedRevision", "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256", "finalizationReceiptSha256",
        "sourceCompletionReceiptSha256", "transferCompletionReceiptSha256", "envelopeCompletionReceiptSha256",
        "envelopePayloadEntryCount", "envelopePayloadBytes", "archiveEntryCount", "archiveBytes",
        "transferEntryCount", "transferBytes", "manifestSha256", "manifestBytes", "encryptedChunkCount",
        "encryptedBytes", "envelopeSha256", "envelopeAuditCompleted", "passwordVerified", "manifestAuthenticated",
        "manifestSchemaValid", "manifestRelationValid", "targetRootValid", "targetRootOutsideEnvelopeRoot",
        "targetRootFileSystem", "targetRootEmpty", "targetStateRecognized", "existingLockPresent",
        "activeIntentPresent", "recoverableStatePresent", "recoveryReady", "existingCompletedTransferReusable",
        "failedTreeCount", "maximumFailedTreeCount", "targetRootFreeBytes", "requiredFreeBytes", "capacityReady",
        "envelopeRootStable", "targetRootStable", "executionPerformed", "confirmation", "ready",
        "privateInputsOmitted"]
STATE = ["targetStateRecognized", "existingLockPresent", "activeIntentPresent", "recoverableStatePresent",
         "recoveryReady", "existingCompletedTransferReusable", "failedTreeCount"]


class DecryptionPreflight(base.SwitchTest):
    @classmethod
    def setUpClass(cls):
        # One sealed envelope for the whole class: the source side's own fixture, cleaned (and grepped for the
        # password) by its own tearDown.
        cls.source = base.Encryption("test_preflight_edges")
        try:
            cls.source.setUp()
            s = cls.source
            cls.envelope = s.envelope_root("Envelope")
            rc, out, err = s.encrypt(cls.envelope, s.preflight(cls.envelope)["confirmation"])
            if rc != 0:
                raise RuntimeError(err)
            cls.sealed = json.loads(out)
            cls.pin, cls.receipt_pin = s.pin, cls.sealed["envelopeCompletionReceiptSha256"]
            cls.envelope_before = base.tree_files(cls.envelope)
        except BaseException:
            if hasattr(cls.source, "dir"):  # a failed fixture leaves no folder behind
                shutil.rmtree(cls.source.dir, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.source.tearDown()

    def tearDown(self):
        self.assertEqual(base.tree_files(self.envelope), self.envelope_before)  # the envelope root is only read
        super().tearDown()

    def args(self, target, *extra, envelope=None, receipt_pin=None):
        return [PREFLIGHT, "--envelope-root", envelope or self.envelope, "--restore-root", target,
                "--expected-revision", REVISION, "--expected-transfer-completion-receipt-sha256", self.pin,
                "--expected-envelope-completion-receipt-sha256", receipt_pin or self.receipt_pin,
                "--password-stdin", *extra]

    def preflight(self, target, *extra, password=PASSWORD, **kw):
        mine = target.startswith(self.dir + os.sep) and os.path.isdir(target)
        before = base.tree_files(target) if mine else None
        result = self.run_dovevid(self.args(target, *extra, **kw), stdin=(password + "\n").encode())
        if before is not None:
            self.assertEqual(base.tree_files(target), before)  # nor is the target root changed
        return result

    def report(self, target, *extra):
        rc, out, err = self.preflight(target, *extra)
        self.assertEqual((rc, err), (0, ""), err)
        return json.loads(out)

    def target(self, name="T"):
        path = os.path.join(self.dir, name)
        os.makedirs(path)
        return path

    def state(self, report):
        return [report[k] for k in STATE]

    def completed_target(self, name):
        """A target root holding what a finished decryption leaves: the transfer root's tree and receipt."""
        target = self.target(name)
        tree = receipt = None
        for entry in os.listdir(self.source.transfer_root):
            path = os.path.join(self.source.transfer_root, entry)
            if entry.startswith(".dovevid-autoninja-transfer-receipt-"):
                receipt = entry
                shutil.copyfile(path, os.path.join(target, entry))
            elif os.path.isdir(path):
                tree = entry
                shutil.copytree(path, os.path.join(target, entry))
        return target, tree, receipt

    def intent_of(self, report, **changes):
        """The decryption intent a preflight report implies, as the stage would write it."""
        tag = f"{report['expectedRevision']}-{report['sourceCompletionReceiptSha256'][:16]}"
        intent = {"formatVersion": 1,
                  "policyRevision": "chromium-autoninja-backup-transfer-decryption-execution-v1-2026-08-30"}
        for key in KEYS[5:16] + KEYS[20:25] + KEYS[16:20]:
            intent[key] = report[key]
        intent.update(confirmation=report["confirmation"], targetName=f".dovevid-autoninja-transfer-{tag}",
                      partialName=f".dovevid-autoninja-transfer-{tag}.partial",
                      receiptName=f".dovevid-autoninja-transfer-receipt-{tag}.json",
                      receiptPartialName=f".dovevid-autoninja-transfer-receipt-{tag}.json.partial",
                      privateInputsOmitted=True)
        intent.update(changes)
        return (json.dumps(intent, indent=2) + "\n").encode()

    def test_fresh_target(self):
        target = self.target()
        output = os.path.join(self.dir, "report.json")
        r = self.report(target, "--output", output)
        self.assertEqual(list(r), KEYS)
        self.assertEqual(json.loads(base.read(output)), r)
        self.assertEqual(r["policyRevision"], "chromium-autoninja-backup-transfer-decryption-preflight-v5-2026-08-30")
        for key in ("expectedRevision", "transferCompletionReceiptSha256", "envelopeCompletionReceiptSha256",
                    "envelopePayloadEntryCount", "envelopePayloadBytes", "manifestSha256", "manifestBytes",
                    "encryptedChunkCount", "encryptedBytes", "envelopeSha256", "sourceCompletionReceiptSha256"):
            self.assertEqual(r[key], self.sealed[key], key)
        self.assertEqual(r["encryptedBytes"], os.path.getsize(os.path.join(self.envelope, [
            n for n in os.listdir(self.envelope) if n.endswith(".qvchromium")][0])))
        # The archive is the transfer less the backup's receipt; the payload the transfer plus its own receipt.
        self.assertEqual(r["envelopePayloadEntryCount"], r["transferEntryCount"] + 1)
        self.assertEqual(r["transferEntryCount"], r["archiveEntryCount"] + 1)
        self.assertLess(r["archiveBytes"], r["transferBytes"])
        self.assertLess(r["transferBytes"], r["envelopePayloadBytes"])
        p = r["envelopePayloadBytes"]
        self.assertEqual(r["requiredFreeBytes"], p + max(p // 10, 268435456))
        self.assertEqual(r["capacityReady"], r["targetRootFreeBytes"] >= r["requiredFreeBytes"])
        self.assertEqual(self.state(r), [True, False, False, False, False, False, 0])
        self.assertEqual((r["targetRootEmpty"], r["ready"], r["maximumFailedTreeCount"], r["executionPerformed"]),
                         (True, r["capacityReady"], 8, False))
        self.assertTrue(r["confirmation"].startswith(f"DECRYPT-TRANSFERRED-AUTONINJA-BACKUP:{REVISION}:"))
        self.assertEqual(len(r["confirmation"]), 94)
        self.assertEqual(os.listdir(target), [])
        # Stable across runs and across spellings of the same folder; another folder gets another value.
        self.assertEqual(self.report(target)["confirmation"], r["confirmation"])
        self.assertEqual(self.report(os.path.join(self.dir, ".", "T"))["confirmation"], r["confirmation"])
        self.assertEqual(self.report(self.dir + "//T")["confirmation"], r["confirmation"])
        self.assertNotEqual(self.report(self.target("U"))["confirmation"], r["confirmation"])

    def test_lock_and_failed_trees(self):
        target = self.target()
        with open(os.path.join(target, LOCK), "wb"):
            pass
        for i in range(2):
            os.makedirs(os.path.join(target, FAILED + f"{i:032x}"))
        r = self.report(target)
        self.assertEqual(self.state(r), [True, True, False, False, False, False, 2])
        self.assertEqual((r["targetRootEmpty"], r["ready"]), (False, r["capacityReady"]))
        for i in range(2, 9):
            os.makedirs(os.path.join(target, FAILED + f"{i:032x}"))
        rc, out, err = self.preflight(target)
        self.assertEqual((rc, out, err), (1, "", PREFIX + "Chromium 转移解密执行失败树超过保留\n"))

    def test_unrelated_entry_is_not_recognised(self):
        target = self.target()
        with open(os.path.join(target, "notes.txt"), "wb") as f:
            f.write(b"mine")
        r = self.report(target)
        self.assertEqual(self.state(r), [False, False, False, False, False, False, 0])
        self.assertEqual((r["ready"], r["targetRootEmpty"]), (False, False))
        rc, out, err = self.preflight(target, "--require-ready")
        self.assertEqual((rc, err), (2, ""))
        self.assertEqual(json.loads(out)["ready"], False)
        # A failed tree named in upper-case hex is not one of the decryption's names either.
        os.remove(os.path.join(target, "notes.txt"))
        os.makedirs(os.path.join(target, FAILED + "A" * 32))
        self.assertFalse(self.report(target)["targetStateRecognized"])

    def test_completed_and_interrupted_decryptions(self):
        """The states a decryption leaves, laid out by hand: the transfer root's tree and receipt are byte for
        byte what a finished decryption writes."""
        target, tree, receipt = self.completed_target("Done")
        r = self.report(target)
        self.assertEqual(self.state(r), [True, False, False, False, False, True, 0])
        self.assertTrue(r["ready"])  # reusable whatever the space
        names = json.loads(self.intent_of(r))
        self.assertEqual((names["targetName"], names["receiptName"]), (tree, receipt))
        staged = os.path.join(target, names["receiptPartialName"])
        intent = os.path.join(target, INTENT)

        def refused(message):
            rc, out, err = self.preflight(target)
            self.assertEqual((rc, out, err), (1, "", PREFIX + message + "\n"))

        shutil.copyfile(os.path.join(target, receipt), staged)
        refused("Chromium 转移解密预检收据暂存缺少匹配意图")
        with open(intent, "wb") as f:
            f.write(self.intent_of(r))
        self.assertEqual(self.state(self.report(target)), [True, False, True, True, True, True, 0])
        os.remove(os.path.join(target, receipt))  # tree committed, receipt still staged
        r6 = self.report(target)
        self.assertEqual((self.state(r6), r6["ready"]), ([True, False, True, True, True, False, 0], True))
        os.remove(staged)
        refused("Chromium 转移解密预检已提交目标缺少可恢复意图或收据暂存")
        shutil.rmtree(os.path.join(target, tree))  # only the intent: interrupted before the tree was committed
        r4 = self.report(target)
        self.assertEqual(self.state(r4), [True, False, True, True, r4["capacityReady"], False, 0])
        self.assertEqual(r4["ready"], r4["capacityReady"])
        os.remove(intent)
        os.makedirs(os.path.join(target, names["partialName"]))
        refused("Chromium 转移解密预检部分树缺少匹配意图或与完成目标冲突")
        os.rmdir(os.path.join(target, names["partialName"]))
        shutil.copyfile(os.path.join(self.source.transfer_root, receipt), os.path.join(target, receipt))
        refused("Chromium 转移解密预检完成收据缺少对应目标")
        os.remove(os.path.join(target, receipt))
        # An intent written for another target root differs in its confirmation.
        other = self.report(self.target("Other"))["confirmation"]
        with open(intent, "wb") as f:
            f.write(self.intent_of(r, confirmation=other))
        refused("Chromium 转移解密预检发现不一致的未完成意图")

    def test_refusals_in_order(self):
        target = self.target()
        long_root = "/" + "x" * 512
        cases = [
            (dict(password="elevenchars"), "Chromium 转移封装密码需至少 12 个字符且不超过 256 字节"),
            (dict(target=target + " "), "Chromium 转移解密预检要求现有、本地、普通绝对目标目录"),
            (dict(target=long_root), "Chromium 转移解密预检要求现有、本地、普通绝对目标目录"),
            (dict(target="relative/T"), "Chromium 转移解密预检要求现有、本地、普通绝对目标目录"),
            (dict(target=os.path.join(self.dir, "missing")), "Chromium 转移解密预检要求现有、本地、普通绝对目标目录"),
            (dict(target="/proc"), "Chromium 转移解密预检要求现有、本地、普通绝对目标目录"),
            (dict(envelope=self.envelope + " "), "Chromium 转移解密预检要求现有、本地、普通绝对封装目录"),
            (dict(target=self.envelope), "Chromium 转移解密目标根必须位于封装根之外"),
            (dict(target=os.path.dirname(self.envelope)), "Chromium 转移解密目标根必须位于封装根之外"),
            # A receipt pin that is not the receipt's: the encryption audit's own words, before anything else.
            (dict(receipt_pin="A" * 64, password=OTHER_PASSWORD), "Chromium 转移封装审计完成收据与 pin 不一致"),
            # A wrong password only once receipt, header and ciphertext identity have been checked.
            (dict(password=OTHER_PASSWORD), "Chromium 转移封装密码或密文认证失败"),
        ]
        for kw, message in cases:
            with self.subTest(message=message, kw=kw):
                t = kw.pop("target", target)
                rc, out, err = self.preflight(t, **kw)
                self.assertEqual((rc, out, err), (1, "", PREFIX + message + "\n"))
        self.assertEqual(os.listdir(target), [])

    def test_password_input(self):
        """The password comes only through a pipe or a redirect, after the options and before any check of a
        root; a terminal is refused without echoing, and nothing is created."""
        target = self.target()
        rc, out, err = self.run_dovevid(self.args(target)[:-1])
        self.assertEqual((rc, out, err), (1, "", PREFIX + "Chromium autoninja 转移解密预检必须显式指定 --password-stdin\n"))
        # Empty input is refused by the reader, before the missing root is looked at.
        rc, out, err = self.run_dovevid(self.args(os.path.join(self.dir, "missing")), stdin=b"")
        self.assertEqual((rc, out, err), (1, "", PREFIX + "Chromium 转移封装密码标准输入为空、超限或包含多行内容\n"))
        if shutil.which("script"):
            command = " ".join("'" + a + "'" for a in [base.DOVEVID] + self.args(target))
            p = subprocess.run(["script", "-qec", command, "/dev/null"], input=b"", capture_output=True, timeout=120)
            text = p.stdout.decode()
            self.outputs.append(text)
            self.assertIn(PREFIX + "--password-stdin 要求使用重定向或管道输入，拒绝在终端回显密码", text)
            self.assertNotIn("confirmation", text)
        self.assertEqual(os.listdir(target), [])

    def test_target_inside_the_envelope_root(self):
        inside = os.path.join(self.envelope, "inner")
        os.makedirs(inside)
        try:
            rc, out, err = self.preflight(inside)
        finally:
            os.rmdir(inside)
        self.assertEqual((rc, out, err), (1, "", PREFIX + "Chromium 转移解密目标根必须位于封装根之外\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
