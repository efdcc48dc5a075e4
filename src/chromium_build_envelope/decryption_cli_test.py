#!/usr/bin/env python3
"""The decryption and the decryption audit through the real executable, on envelopes the encryption switch made
of a transfer made by the transfer switches: the decrypted target root equal to the transfer root byte for byte,
both audits passing on it, the rerun that reuses it, runs killed at a rename, link or unlink and finished by the
next run, an envelope with a damaged chunk under a consistent receipt failing mid-stream, and the password in
no root, report or message."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

# The encryption tests' helpers (the module takes the executable, the test tool and the support folder from
# the command line, as this one does).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import envelope_cli_test as cli  # noqa: E402
from envelope_cli_test import PASSWORD, OTHER_PASSWORD, REVISION, codec, read, tree_files  # noqa: E402

DEC_PREFLIGHT = "--chromium-autoninja-backup-transfer-decryption-preflight"
DECRYPT = "--chromium-autoninja-backup-transfer-decryption"
DEC_AUDIT = "--chromium-autoninja-backup-transfer-decryption-audit"
DECRYPT_PREFIX = "Chromium autoninja 外部备份转移解密执行失败："
DEC_AUDIT_PREFIX = "Chromium autoninja 外部备份转移解密审计失败："
DECRYPT_KEYS = ["formatVersion", "appVersion", "sourceAppVersion", "completedAt", "policyRevision", "supported",
                "expectedRevision", "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256",
                "finalizationReceiptSha256", "sourceCompletionReceiptSha256", "transferCompletionReceiptSha256",
                "envelopeCompletionReceiptSha256", "envelopePayloadEntryCount", "envelopePayloadBytes",
                "manifestSha256", "manifestBytes", "encryptedChunkCount", "encryptedBytes", "envelopeSha256",
                "envelopeRevalidated", "passwordVerified", "manifestAuthenticated", "existingIntentRecovered",
                "partialTreeQuarantined", "existingCompletedTransferReused", "targetCommitted",
                "transferReceiptCommitted", "decryptedTransferRevalidated", "sourceEnvelopeRetained", "completed",
                "privateInputsOmitted"]
DEC_AUDIT_KEYS = ["formatVersion", "appVersion", "sourceAppVersion", "generatedAt", "policyRevision", "supported",
                  "expectedRevision", "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256",
                  "finalizationReceiptSha256", "sourceCompletionReceiptSha256", "transferCompletionReceiptSha256",
                  "envelopeCompletionReceiptSha256", "envelopePayloadEntryCount", "envelopePayloadBytes",
                  "manifestSha256", "manifestBytes", "encryptedChunkCount", "encryptedBytes", "envelopeSha256",
                  "archiveEntryCount", "archiveBytes", "transferEntryCount", "transferBytes", "passwordVerified",
                  "manifestAuthenticated", "manifestTargetPairVerified", "targetTransferRevalidated",
                  "sourceEnvelopeRevalidated", "targetWriterLockAcquired", "sourceWriterLockAcquired",
                  "activeIntentAbsent", "activePartialAbsent", "failedTreeCount", "maximumFailedTreeCount",
                  "targetRootFileSystem", "targetRootStable", "sourceEnvelopeStable", "completed",
                  "privateInputsOmitted"]
FLAGS = ["existingIntentRecovered", "partialTreeQuarantined", "existingCompletedTransferReused", "targetCommitted",
         "transferReceiptCommitted"]
INTENT = ".dovevid-autoninja-transfer-intent.json"
FAILED = ".dovevid-autoninja-transfer-failed-"


class DecryptionCase(cli.SwitchTest):
    """A transfer sealed by the encryption switch, to be decrypted into new target roots."""
    fixture_args = ()
    make_transfer = cli.Encryption.make_transfer
    pins = cli.Encryption.pins
    preflight = cli.Encryption.preflight
    encrypt = cli.Encryption.encrypt

    def setUp(self):
        super().setUp()
        self.make_transfer()
        self.envelope_root = os.path.join(self.dir, "Envelope")
        os.makedirs(self.envelope_root)
        rc, out, err = self.encrypt(self.envelope_root, self.preflight(self.envelope_root)["confirmation"])
        self.assertEqual(rc, 0, err)
        self.sealed = json.loads(out)
        self.receipt_pin = self.sealed["envelopeCompletionReceiptSha256"]

    def target(self, name):
        path = os.path.join(self.dir, name)
        os.makedirs(path)
        return path

    def dec_args(self, target, receipt_pin=None):
        return ["--envelope-root", self.envelope_root, "--restore-root", target, "--expected-revision", REVISION,
                "--expected-transfer-completion-receipt-sha256", self.pin,
                "--expected-envelope-completion-receipt-sha256", receipt_pin or self.receipt_pin, "--password-stdin"]

    def dec_preflight(self, target, password=PASSWORD, receipt_pin=None):
        return self.run_dovevid([DEC_PREFLIGHT] + self.dec_args(target, receipt_pin), stdin=(password + "\n").encode())

    def confirmation(self, target, receipt_pin=None):
        rc, out, err = self.dec_preflight(target, receipt_pin=receipt_pin)
        self.assertEqual(rc, 0, err)
        return json.loads(out)["confirmation"]

    def decrypt(self, target, confirmation, password=PASSWORD, prefix=(), receipt_pin=None):
        return self.run_dovevid([DECRYPT] + self.dec_args(target, receipt_pin) + ["--confirmation", confirmation],
                                stdin=(password + "\n").encode(), prefix=prefix)

    def dec_audit(self, target, *extra, stdin=None):
        return self.run_dovevid([DEC_AUDIT] + self.dec_args(target) + list(extra),
                                stdin=(PASSWORD + "\n").encode() if stdin is None else stdin)

    def check_decrypted(self, target):
        """The target root holds the transfer byte for byte (and failed trees); both audits pass on it."""
        now = tree_files(target)
        self.assertEqual({k: v for k, v in now.items() if not k.startswith(FAILED)}, self.transfer_before)
        rc, out, err = self.dec_audit(target)
        self.assertEqual(rc, 0, err)
        audit = json.loads(out)
        self.assertEqual(list(audit), DEC_AUDIT_KEYS)
        self.assertEqual(audit["failedTreeCount"], len({k.split(os.sep)[0] for k in now if k.startswith(FAILED)}))
        rc, out, err = self.run_dovevid(["--chromium-autoninja-backup-transfer-audit", "--transfer-root", target,
                                         "--expected-revision", REVISION,
                                         "--expected-transfer-completion-receipt-sha256", self.pin])
        self.assertEqual(rc, 0, err)
        self.assertTrue(json.loads(out)["completed"])
        return audit


class Decryption(DecryptionCase):

    def test_decrypt_audit_and_reuse(self):
        target = self.target("Restore")
        confirmation = self.confirmation(target)
        rc, out, err = self.decrypt(target, confirmation, password=OTHER_PASSWORD)
        self.assertEqual((rc, out, err), (1, "", DECRYPT_PREFIX + "Chromium 转移封装密码或密文认证失败\n"))
        bad = confirmation[:-1] + ("0" if confirmation[-1] != "0" else "1")
        rc, out, err = self.decrypt(target, bad)
        self.assertEqual((rc, out, err), (1, "", DECRYPT_PREFIX + "Chromium 转移解密确认值与当前封装或目标不一致\n"))
        self.assertEqual(os.listdir(target), [])

        output = os.path.join(self.dir, "decrypt.json")
        rc, out, err = self.run_dovevid([DECRYPT] + self.dec_args(target) + ["--confirmation", confirmation,
                                                                              "--output", output],
                                        stdin=(PASSWORD + "\n").encode())
        self.assertEqual(rc, 0, err)
        first = json.loads(out)
        self.assertEqual(list(first), DECRYPT_KEYS)
        self.assertEqual(json.loads(read(output)), first)
        self.assertEqual([first[k] for k in FLAGS], [False, False, False, True, True])
        for key in ("manifestSha256", "encryptedBytes", "envelopeSha256", "envelopePayloadEntryCount"):
            self.assertEqual(first[key], self.sealed[key], key)
        self.assertEqual(first["envelopeCompletionReceiptSha256"], self.receipt_pin)
        audit = self.check_decrypted(target)
        self.assertEqual(audit["failedTreeCount"], 0)
        self.assertEqual(audit["manifestSha256"], first["manifestSha256"])
        self.assertEqual(audit["policyRevision"], "chromium-autoninja-backup-transfer-decryption-audit-v4-2026-08-30")

        # A rerun reuses the finished target and writes nothing; so does the preflight's confirmation again.
        before = tree_files(target)
        envelope_before = tree_files(self.envelope_root)
        rc, out, err = self.decrypt(target, self.confirmation(target))
        self.assertEqual(rc, 0, err)
        self.assertEqual([json.loads(out)[k] for k in FLAGS], [False, False, True, False, False])
        self.assertEqual(tree_files(target), before)
        self.assertEqual(tree_files(self.envelope_root), envelope_before)

    def test_audit_refusals(self):
        target = self.target("Restore")
        # --require-ready is refused before standard input is read: the shared file offset does not move.
        with tempfile.TemporaryFile() as stdin:
            stdin.write((PASSWORD + "\n").encode())
            stdin.seek(0)
            p = subprocess.run([cli.DOVEVID, DEC_AUDIT] + self.dec_args(target) + ["--require-ready"], stdin=stdin,
                               capture_output=True, text=True, timeout=300)
            self.outputs += [p.stdout, p.stderr]
            self.assertEqual((p.returncode, p.stdout, p.stderr),
                             (1, "", DEC_AUDIT_PREFIX + "Chromium autoninja 转移解密审计不接受 --require-ready\n"))
            self.assertEqual(os.lseek(stdin.fileno(), 0, os.SEEK_CUR), 0)
        rc, out, err = self.dec_audit(target)  # no lock file: the audit never creates one
        self.assertEqual((rc, out, err), (1, "", DEC_AUDIT_PREFIX + "Chromium autoninja 转移审计要求现有的普通执行锁\n"))
        self.assertEqual(os.listdir(target), [])

        rc, _, err = self.decrypt(target, self.confirmation(target))
        self.assertEqual(rc, 0, err)
        names = {n for n in os.listdir(target)}
        receipt = next(n for n in names if n.startswith(".dovevid-autoninja-transfer-receipt-"))
        tree = next(n for n in names if n.startswith(".dovevid-autoninja-transfer-") and os.path.isdir(
            os.path.join(target, n)))
        staging = os.path.join(target, receipt + ".partial")
        shutil.copyfile(os.path.join(target, receipt), staging)
        # A staged receipt without an intent: the preflight the audit repeats already refuses it.
        rc, out, err = self.dec_audit(target, "--output", os.path.join(self.dir, "audit.json"))
        self.assertEqual((rc, out, err), (1, "", DEC_AUDIT_PREFIX + "Chromium 转移解密预检收据暂存缺少匹配意图\n"))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "audit.json")))
        os.unlink(staging)
        # A decrypted file changed after the decryption, its size kept.
        built = max((os.path.join(b, f) for b, _, fs in os.walk(os.path.join(target, tree)) for f in fs),
                    key=os.path.getsize)
        data = bytearray(read(built))
        data[0] ^= 1
        with open(built, "r+b") as f:
            f.write(data)
        rc, out, err = self.dec_audit(target)
        self.assertEqual((rc, out), (1, ""))
        self.assertTrue(err.startswith(DEC_AUDIT_PREFIX), err)  # the transfer checks see it first

    def test_killed_runs_resume_by_the_state_table(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        seen = set()
        unconverged = 0
        short = self.sealed["sourceCompletionReceiptSha256"][:16]
        tree = f".dovevid-autoninja-transfer-{REVISION}-{short}"
        receipt = f".dovevid-autoninja-transfer-receipt-{REVISION}-{short}.json"
        # strace counts each call of the set on its own: the n-th rename, the n-th link, the n-th unlink.
        for syscall in ["renameat2", "linkat", "unlinkat"]:
            for n in range(1, 10):
                target = self.target(f"kill-{syscall}-{n}")
                confirmation = self.confirmation(target)
                rc, _, _ = self.decrypt(target, confirmation, prefix=[
                    "strace", "-f", "-o", "/dev/null", "-e", f"inject={syscall}:signal=KILL:when={n}"])
                if rc == 0:
                    break  # fewer than n such calls: the run went through untouched
                with self.subTest(syscall=syscall, n=n):
                    left = set(os.listdir(target))
                    # Nothing unfinished passes the audit.
                    rc, out, err = self.dec_audit(target)
                    self.assertEqual((rc, out), (1, ""), err)
                    unconverged += err == DEC_AUDIT_PREFIX + "Chromium 转移解密审计发现未收敛执行现场\n"
                    if {INTENT, tree, receipt} <= left:
                        # A staged copy of the committed receipt beside them is the same transfer: removed.
                        shutil.copyfile(os.path.join(target, receipt), os.path.join(target, receipt + ".partial"))
                    rc, out, err = self.decrypt(target, self.confirmation(target))
                    self.assertEqual(rc, 0, err)
                    r = json.loads(out)
                    # What the next run reports follows from what the killed one left.
                    has_intent = INTENT in left
                    if tree in left and receipt in left:
                        expected = [has_intent, False, not has_intent, False, False]
                    elif tree in left:
                        expected = [True, False, False, False, True]
                    else:
                        expected = [has_intent, tree + ".partial" in left, False, True, True]
                    self.assertEqual([r[k] for k in FLAGS], expected, sorted(left))
                    seen.add(tuple(expected))
                    self.check_decrypted(target)
        # Staged intent, durable intent, partial tree, staged receipt, committed receipt with the intent left.
        self.assertEqual(len(seen), 5, seen)
        self.assertGreater(unconverged, 0)

    def test_another_confirmation_finds_the_intent(self):
        target = self.target("Restore")
        confirmation = self.confirmation(target)
        rc, _, _ = self.decrypt(target, confirmation, prefix=[
            "strace", "-f", "-o", "/dev/null", "-e", "inject=renameat2:signal=KILL:when=1"])
        self.assertNotEqual(rc, 0)
        left = tree_files(target)
        self.assertIn(INTENT, left)
        # A second envelope of the same transfer (another salt, so another envelope digest and confirmation).
        self.envelope_root = os.path.join(self.dir, "Envelope2")
        os.makedirs(self.envelope_root)
        rc, out, err = self.encrypt(self.envelope_root, self.preflight(self.envelope_root)["confirmation"])
        self.assertEqual(rc, 0, err)
        self.receipt_pin = json.loads(out)["envelopeCompletionReceiptSha256"]
        rc, out, err = self.dec_preflight(target)
        self.assertEqual((rc, out), (1, ""))
        self.assertTrue(err.endswith("发现不一致的未完成意图\n"), err)
        rc, out, err = self.decrypt(target, confirmation)
        self.assertEqual((rc, out), (1, ""))
        self.assertTrue(err.startswith(DECRYPT_PREFIX) and err.endswith("发现不一致的未完成意图\n"), err)
        self.assertEqual(tree_files(target), left)

    def test_capacity_is_demanded_only_where_data_is_written(self):
        """In a user and mount namespace, a tmpfs far below the required space: a fresh decryption is refused
        before anything is written; a finished target copied there is reused all the same."""
        cli.skip_without_user_namespaces(self)
        finished = self.target("Restore")
        rc, _, err = self.decrypt(finished, self.confirmation(finished))
        self.assertEqual(rc, 0, err)
        small = os.path.join(self.dir, "small")
        os.makedirs(small)
        pins = (f'--envelope-root "{self.envelope_root}" --expected-revision {REVISION} '
                f'--expected-transfer-completion-receipt-sha256 {self.pin} '
                f'--expected-envelope-completion-receipt-sha256 {self.receipt_pin} --password-stdin')
        body = f"""
mkdir "{small}/R" && cp -a "{finished}" "{small}/F" || exit 9
confirmation() {{ run {DEC_PREFLIGHT} {pins} --restore-root "$1" |
  {sys.executable} -c 'import json,sys;print(json.load(sys.stdin)["confirmation"])'; }}
run {DECRYPT} {pins} --restore-root "{small}/R" --confirmation "$(confirmation "{small}/R")"
echo "rc=$?"
ls -A "{small}/R"
run {DECRYPT} {pins} --restore-root "{small}/F" --confirmation "$(confirmation "{small}/F")"
"""
        out, err = cli.run_on_small_tmpfs(self, small, body)
        refused, listing, reused = out.split("\n", 2)
        self.assertEqual(err, DECRYPT_PREFIX + "Chromium 转移解密目标卷容量不足\n")
        self.assertEqual((refused, listing), ("rc=1", ".dovevid-autoninja-transfer.lock"))
        self.assertEqual([json.loads(reused)[k] for k in FLAGS], [False, False, True, False, False])


class DamagedChunk(DecryptionCase):
    """An envelope sealed again by the independent codec with chunk 3 damaged, under a receipt that agrees with
    it: the preflight (which opens only the manifest's chunks) passes, the decryption fails mid-stream and
    leaves the partial tree, the next run moves it aside."""
    fixture_args = ("--large-file-bytes", str(5 * codec.CHUNK))

    def test_damaged_chunk_fails_midstream(self):
        names = os.listdir(self.envelope_root)
        envelope_name = next(n for n in names if n.endswith(".qvchromium"))
        receipt_name = next(n for n in names if n.startswith(".dovevid-autoninja-transfer-envelope-receipt-"))
        envelope_path = os.path.join(self.envelope_root, envelope_name)
        genuine = read(envelope_path)
        header, header_bytes, manifest, plaintext = codec.open_envelope(genuine, PASSWORD.encode())
        files = codec.payload_files(manifest, plaintext)
        contents = [files[e["path"]] for e in manifest["entries"] if e["kind"] == "file"]
        resealed = codec.seal_envelope(header, manifest, contents, PASSWORD.encode(), bytes.fromhex(header["salt"]),
                                       bytes.fromhex(header["noncePrefix"]))
        self.assertEqual(resealed, genuine)
        damaged = codec.seal_envelope(header, manifest, contents, PASSWORD.encode(), bytes.fromhex(header["salt"]),
                                      bytes.fromhex(header["noncePrefix"]), damage_chunk=3)
        with open(envelope_path, "wb") as f:
            f.write(damaged)
        receipt_path = os.path.join(self.envelope_root, receipt_name)
        old = hashlib.sha256(genuine).hexdigest().upper().encode()
        new = hashlib.sha256(damaged).hexdigest().upper().encode()
        receipt = read(receipt_path)
        self.assertEqual(receipt.count(old), 1)
        with open(receipt_path, "wb") as f:
            f.write(receipt.replace(old, new))
        receipt_pin = hashlib.sha256(read(receipt_path)).hexdigest().upper()

        target = self.target("Restore")
        confirmation = self.confirmation(target, receipt_pin=receipt_pin)
        for attempt in range(2):
            rc, out, err = self.decrypt(target, confirmation, receipt_pin=receipt_pin)
            self.assertEqual((rc, out, err), (1, "", DECRYPT_PREFIX + "Chromium 转移封装密码或密文认证失败\n"))
            names = set(os.listdir(target))
            partial = [n for n in names if n.endswith(".partial") and not n.startswith(".dovevid-autoninja-transfer-receipt-")]
            self.assertIn(INTENT, names)
            self.assertEqual(len(partial), 1, names)
            self.assertEqual(len([n for n in names if n.startswith(FAILED)]), attempt)
            # Files of the chunks before the damaged one were written whole.
            written = tree_files(os.path.join(target, partial[0]))
            self.assertTrue(written)
            for rel, data in written.items():
                self.assertLessEqual(len(data), len(files["backup/" + rel.replace(os.sep, "/")]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
