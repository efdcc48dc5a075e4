#!/usr/bin/env python3
"""The envelope switches through the real executable: the encryption audit of a finished envelope root (made
by the test tool, opened again by the independent codec), its report, its failures under the switch's prefix,
and the password found in no root, report or message."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

DOVEVID, TOOL = sys.argv.pop(1), sys.argv.pop(1)
sys.path.insert(0, sys.argv.pop(1))
import envelope_codec as codec  # noqa: E402

PASSWORD = "a password for the switch tests"
REVISION = "a" * 40
AUDIT = "--chromium-autoninja-backup-transfer-encryption-audit"
AUDIT_PREFIX = "Chromium autoninja 外部备份转移加密审计失败："
AUDIT_KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported", "expectedRevision",
              "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256", "finalizationReceiptSha256",
              "sourceCompletionReceiptSha256", "transferCompletionReceiptSha256", "envelopeCompletionReceiptSha256",
              "envelopePayloadEntryCount", "envelopePayloadBytes", "manifestSha256", "manifestBytes",
              "plaintextBytes", "encryptedChunkCount", "encryptedBytes", "envelopeSha256", "envelopeRootValid",
              "envelopeRootFileSystem", "writerLockAcquired", "activeIntentAbsent", "activePartialAbsent",
              "completedEnvelopeCount", "failedEnvelopeCount", "maximumFailedEnvelopeCount", "envelopeRevalidated",
              "envelopeRootStable", "completed", "privateInputsOmitted"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


class EnvelopeSwitches(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="envelope-cli-")
        self.outputs = []

    def tearDown(self):
        # The password appears in nothing the suite produced: files of the roots, reports, messages.
        for top, _, files in os.walk(self.dir):
            for name in files:
                self.assertNotIn(PASSWORD.encode(), read(os.path.join(top, name)), name)
        for text in self.outputs:
            self.assertNotIn(PASSWORD, text)
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_dovevid(self, args, stdin=b""):
        p = subprocess.run([DOVEVID] + args, input=stdin, capture_output=True, timeout=120)
        self.outputs += [p.stdout.decode(), p.stderr.decode()]
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def finished_root(self):
        transfer = os.path.join(self.dir, "transfer")
        os.makedirs(os.path.join(transfer, "tree", "gen"))
        with open(os.path.join(transfer, "tree", "gen", "a.bin"), "wb") as f:
            f.write(os.urandom(3 * codec.CHUNK + 5))
        with open(os.path.join(transfer, "receipt.json"), "wb") as f:
            f.write(b'{"transfer":"done"}\n')
        envelope_root = os.path.join(self.dir, "envelope")
        os.makedirs(envelope_root)
        p = subprocess.run([TOOL, "seal", transfer, "tree", "receipt.json", os.path.join(envelope_root, "x.partial"),
                            "--finish", "yes"], input=PASSWORD.encode(), capture_output=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout)
        intent = json.loads(p.stdout)
        receipt_pin = hashlib.sha256(read(os.path.join(envelope_root, intent["receiptName"]))).hexdigest().upper()
        return envelope_root, intent, receipt_pin

    def audit_args(self, root, intent, receipt_pin, *extra):
        return [AUDIT, "--envelope-root", root, "--expected-revision", REVISION,
                "--expected-transfer-completion-receipt-sha256", intent["transferCompletionReceiptSha256"],
                "--expected-envelope-completion-receipt-sha256", receipt_pin] + list(extra)

    def test_audit_of_a_finished_root(self):
        root, intent, receipt_pin = self.finished_root()
        self.assertEqual(sorted(os.listdir(root)), sorted([".dovevid-autoninja-transfer-envelope.lock",
                                                           intent["targetName"], intent["receiptName"]]))
        envelope = read(os.path.join(root, intent["targetName"]))
        self.assertTrue(envelope.startswith(b"QVCHRE01"))
        self.assertEqual(len(envelope), intent["encryptedBytes"])
        _, _, manifest, plaintext = codec.open_envelope(envelope, PASSWORD.encode())
        self.assertEqual(len(codec.payload_files(manifest, plaintext)), 2)

        output = os.path.join(self.dir, "report.json")
        rc, out, err = self.run_dovevid(self.audit_args(root, intent, receipt_pin, "--output", output))
        self.assertEqual(rc, 0, err)
        report = json.loads(out)
        self.assertEqual(list(report), AUDIT_KEYS)
        self.assertEqual(json.loads(read(output)), report)
        self.assertEqual(report["completedEnvelopeCount"], 1)
        self.assertEqual(report["envelopeCompletionReceiptSha256"], receipt_pin)
        self.assertEqual(report["envelopeSha256"], hashlib.sha256(envelope).hexdigest().upper())
        self.assertEqual(report["policyRevision"], "chromium-autoninja-backup-transfer-encryption-audit-v2-2026-08-30")

    def test_failures_carry_the_switch_prefix(self):
        root, intent, receipt_pin = self.finished_root()
        cases = [
            (self.audit_args(root, intent, "A" * 64), "Chromium 转移封装审计完成收据与 pin 不一致"),
            (self.audit_args(root, intent, receipt_pin, "--password-stdin"), "参数 --password-stdin 缺少值"),
            (self.audit_args(root, intent, receipt_pin, "--require-ready"), "参数 --require-ready 缺少值"),
            ([AUDIT, "--expected-revision", REVISION], "Chromium autoninja 转移加密审计必须显式指定 --envelope-root"),
        ]
        for args, message in cases:
            rc, out, err = self.run_dovevid(args)
            self.assertEqual((rc, out, err), (1, "", AUDIT_PREFIX + message + "\n"), message)
        partial = os.path.join(root, intent["partialName"])
        with open(partial, "wb") as f:
            f.write(b"left over")
        rc, _, err = self.run_dovevid(self.audit_args(root, intent, receipt_pin))
        self.assertEqual((rc, err), (1, AUDIT_PREFIX + "Chromium 转移封装审计发现未收敛执行现场\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
