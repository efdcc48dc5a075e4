#!/usr/bin/env python3
"""The envelope switches through the real executable: the encryption audit of a finished envelope root (made
by the test tool, opened again by the independent codec), its report, its failures under the switch's prefix;
the encryption preflight and encryption of a transfer made by the transfer switches, the rerun that reuses the
envelope, a wrong password, runs killed at a rename, link or unlink and resumed; and the password found in no
root, report or message."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

DOVEVID, TOOL = sys.argv.pop(1), sys.argv.pop(1)
SUPPORT = sys.argv.pop(1)
sys.path.insert(0, SUPPORT)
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


class SwitchTest(unittest.TestCase):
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

    def run_dovevid(self, args, stdin=b"", prefix=()):
        env = dict(os.environ)
        if prefix:  # the leak checker cannot run under ptrace
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        p = subprocess.run([*prefix, DOVEVID] + args, input=stdin, capture_output=True, timeout=300, env=env)
        self.outputs += [p.stdout.decode(), p.stderr.decode()]
        return p.returncode, p.stdout.decode(), p.stderr.decode()


class EnvelopeSwitches(SwitchTest):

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


ENC_PREFLIGHT = "--chromium-autoninja-backup-transfer-encryption-preflight"
ENCRYPT = "--chromium-autoninja-backup-transfer-encryption"
ENC_PREFLIGHT_PREFIX = "Chromium autoninja 外部备份转移加密预检失败："
ENCRYPT_PREFIX = "Chromium autoninja 外部备份转移加密执行失败："
OTHER_PASSWORD = "another password, not the one"
ENC_PREFLIGHT_KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported", "expectedRevision",
                      "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256", "finalizationReceiptSha256",
                      "sourceCompletionReceiptSha256", "transferCompletionReceiptSha256",
                      "sourceTransferAuditCompleted", "transferEntryCount", "transferBytes",
                      "envelopePayloadEntryCount", "envelopePayloadBytes", "sourceTransferRevalidated",
                      "transferRootStable", "envelopeFormat", "envelopeFormatVersion", "keyDerivation",
                      "keyDerivationMemoryKib", "keyDerivationIterations", "keyDerivationLanes", "cipher", "chunkBytes",
                      "manifestBytesUpperBound", "plaintextBytesUpperBound", "encryptedBytesUpperBound",
                      "envelopeRootValid", "envelopeRootOutsideTransferRoot", "envelopeRootFileSystem",
                      "sameSourceVolume", "envelopeRootEmpty", "deterministicTargetAbsent", "envelopeRootFreeBytes",
                      "requiredFreeBytes", "capacityReady", "executionPerformed", "confirmation", "ready",
                      "privateInputsOmitted"]
ENCRYPT_KEYS = ["formatVersion", "appVersion", "completedAt", "policyRevision", "supported", "expectedRevision",
                "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256", "finalizationReceiptSha256",
                "sourceCompletionReceiptSha256", "transferCompletionReceiptSha256", "envelopePayloadEntryCount",
                "envelopePayloadBytes", "manifestSha256", "manifestBytes", "plaintextBytes", "encryptedChunkCount",
                "encryptedBytes", "envelopeSha256", "sourceTransferRevalidated", "existingIntentRecovered",
                "partialEnvelopeQuarantined", "committedEnvelopeQuarantined", "existingCompletedEnvelopeReused",
                "envelopeCommitted", "envelopeCompletionReceiptSha256", "sourceTransferRetained", "completed",
                "privateInputsOmitted"]
LOCK = ".dovevid-autoninja-transfer-envelope.lock"
INTENT = ".dovevid-autoninja-transfer-envelope-intent.json"


def skip_without_user_namespaces(test):
    if subprocess.run(["unshare", "-rm", "true"]).returncode != 0:
        test.skipTest("user namespaces are not available")


def run_on_small_tmpfs(test, mount, body, size="16m"):
    """Runs the shell text `body` as root of a new user and mount namespace in which `mount` is a fresh tmpfs
    of `size`; `run ARGS` calls dovevid with the password on standard input (kept out of the command line).
    The tmpfs and all it holds vanish with the namespace. Returns (stdout, stderr) after a zero exit."""
    script = f"""pw="$PW"; unset PW
mount -t tmpfs -o size={size} dovevid-small "{mount}" || exit 9
run() {{ printf '%s\\n' "$pw" | "{DOVEVID}" "$@"; }}
{body}"""
    env = dict(os.environ, PW=PASSWORD)
    p = subprocess.run(["unshare", "-rm", "sh", "-c", script], capture_output=True, text=True, timeout=300, env=env)
    test.outputs += [p.stdout, p.stderr]
    test.assertEqual(p.returncode, 0, p.stderr)
    return p.stdout, p.stderr


def tree_files(top):
    """Every file below `top` by its path relative to it, with its bytes."""
    out = {}
    for base, _, files in os.walk(top):
        for name in files:
            path = os.path.join(base, name)
            out[os.path.relpath(path, top)] = read(path)
    return out


class Encryption(SwitchTest):
    """Sealing a transfer made by the transfer switches from a fixture backup root."""
    fixture_args = ()  # options of make_chromium_backup_root.py for the backup the transfer carries

    def setUp(self):
        super().setUp()
        self.make_transfer()

    def make_transfer(self):
        backups = os.path.join(self.dir, "Backups")
        os.makedirs(backups)
        fixture = json.loads(subprocess.run([sys.executable, os.path.join(SUPPORT, "make_chromium_backup_root.py"),
                                             backups, *self.fixture_args], capture_output=True, text=True,
                                            check=True).stdout)
        self.transfer_root = os.path.join(self.dir, "Transfer")
        os.makedirs(self.transfer_root)
        base = ["--backup-root", backups, "--transfer-root", self.transfer_root, "--expected-revision", REVISION,
                "--expected-completion-receipt-sha256", fixture["completionReceiptSha256"]]
        rc, out, err = self.run_dovevid(["--chromium-autoninja-backup-transfer-preflight"] + base)
        self.assertEqual(rc, 0, err)
        rc, out, err = self.run_dovevid(["--chromium-autoninja-backup-transfer"] + base +
                                        ["--confirmation", json.loads(out)["confirmation"]])
        self.assertEqual(rc, 0, err)
        self.pin = json.loads(out)["transferCompletionReceiptSha256"]
        self.transfer_before = tree_files(self.transfer_root)

    def envelope_root(self, name):
        path = os.path.join(self.dir, name)
        os.makedirs(path)
        return path

    def pins(self, root):
        return ["--transfer-root", self.transfer_root, "--envelope-root", root, "--expected-revision", REVISION,
                "--expected-transfer-completion-receipt-sha256", self.pin]

    def preflight(self, root):
        rc, out, err = self.run_dovevid([ENC_PREFLIGHT] + self.pins(root))
        self.assertEqual(rc, 0, err)
        return json.loads(out)

    def encrypt(self, root, confirmation, password=PASSWORD, prefix=()):
        return self.run_dovevid([ENCRYPT] + self.pins(root) + ["--confirmation", confirmation, "--password-stdin"],
                                stdin=(password + "\n").encode(), prefix=prefix)

    def check_finished(self, root, report):
        """The root holds exactly lock, envelope and receipt (and failed items); the codec opens the envelope
        and finds every byte of the transfer; the audit passes."""
        envelope_name = f"dovevid-chromium-transfer-{REVISION}-{self.pin[:16]}.qvchromium"
        receipt_name = f".dovevid-autoninja-transfer-envelope-receipt-{REVISION}-{self.pin[:16]}.json"
        names = set(os.listdir(root))
        failed = {n for n in names if n.startswith(".dovevid-autoninja-transfer-envelope-failed-")}
        self.assertEqual(names - failed, {LOCK, envelope_name, receipt_name})
        envelope = read(os.path.join(root, envelope_name))
        self.assertTrue(envelope.startswith(b"QVCHRE01"))
        self.assertEqual(len(envelope), report["encryptedBytes"])
        self.assertEqual(hashlib.sha256(envelope).hexdigest().upper(), report["envelopeSha256"])
        receipt_pin = hashlib.sha256(read(os.path.join(root, receipt_name))).hexdigest().upper()
        self.assertEqual(receipt_pin, report["envelopeCompletionReceiptSha256"])
        header, _, manifest, plaintext = codec.open_envelope(envelope, PASSWORD.encode())
        self.assertEqual(header["manifestSha256"], report["manifestSha256"])
        files = codec.payload_files(manifest, plaintext)
        self.assertEqual(len(manifest["entries"]), report["envelopePayloadEntryCount"])
        expected = {}
        for rel, data in self.transfer_before.items():
            if rel.startswith(".dovevid-autoninja-transfer-receipt-"):
                expected["transfer-completion-receipt.json"] = data
            elif not rel.endswith(".lock"):
                expected["backup/" + rel.split(os.sep, 1)[1].replace(os.sep, "/")] = data
        self.assertEqual(sorted(files), sorted(expected))
        self.assertEqual(files, expected)
        self.assertEqual(tree_files(self.transfer_root), self.transfer_before)
        rc, out, err = self.run_dovevid([AUDIT, "--envelope-root", root, "--expected-revision", REVISION,
                                         "--expected-transfer-completion-receipt-sha256", self.pin,
                                         "--expected-envelope-completion-receipt-sha256", receipt_pin])
        self.assertEqual(rc, 0, err)
        audit = json.loads(out)
        self.assertEqual((audit["completedEnvelopeCount"], audit["failedEnvelopeCount"]), (1, len(failed)))
        return audit

    def test_preflight_encrypt_reuse_and_wrong_password(self):
        root = self.envelope_root("E")
        p = self.preflight(root)
        self.assertEqual(list(p), ENC_PREFLIGHT_KEYS)
        self.assertEqual((p["ready"], p["envelopeRootEmpty"], p["deterministicTargetAbsent"], p["capacityReady"]),
                         (True, True, True, True))
        self.assertEqual(p["envelopePayloadEntryCount"], p["transferEntryCount"] + 1)
        self.assertEqual(p["manifestBytesUpperBound"], p["envelopePayloadEntryCount"] * 6464 + 65536)
        self.assertTrue(p["confirmation"].startswith(f"ENCRYPT-TRANSFERRED-AUTONINJA-BACKUP:{REVISION}:"))
        self.assertEqual(os.listdir(root), [])  # a preflight creates nothing

        bad = p["confirmation"][:-1] + ("0" if p["confirmation"][-1] != "0" else "1")
        rc, out, err = self.encrypt(root, bad)
        self.assertEqual((rc, out, err), (1, "", ENCRYPT_PREFIX + "Chromium 转移封装确认值与当前源介质或目标不一致\n"))
        self.assertEqual(os.listdir(root), [])

        rc, out, err = self.encrypt(root, p["confirmation"])
        self.assertEqual(rc, 0, err)
        first = json.loads(out)
        self.assertEqual(list(first), ENCRYPT_KEYS)
        self.assertEqual([first[k] for k in ("existingIntentRecovered", "partialEnvelopeQuarantined",
                                             "committedEnvelopeQuarantined", "existingCompletedEnvelopeReused",
                                             "envelopeCommitted")], [False, False, False, False, True])
        self.check_finished(root, first)
        before = tree_files(root)

        # A finished root: the preflight is not ready, a rerun reuses the envelope and writes nothing.
        again = self.preflight(root)
        self.assertEqual((again["ready"], again["deterministicTargetAbsent"], again["confirmation"]),
                         (False, False, p["confirmation"]))
        rc, out, err = self.encrypt(root, p["confirmation"])
        self.assertEqual(rc, 0, err)
        reused = json.loads(out)
        self.assertEqual((reused["existingCompletedEnvelopeReused"], reused["envelopeCommitted"],
                          reused["existingIntentRecovered"]), (True, False, False))
        for key in ("completedAt", "envelopeSha256", "envelopeCompletionReceiptSha256", "manifestSha256"):
            self.assertEqual(reused[key], first[key], key)
        self.assertEqual(tree_files(root), before)
        rc, out, err = self.encrypt(root, p["confirmation"], password=OTHER_PASSWORD)
        self.assertEqual((rc, out, err), (1, "", ENCRYPT_PREFIX + "Chromium 转移封装密码或密文认证失败\n"))
        self.assertEqual(tree_files(root), before)
        self.check_finished(root, first)

    def test_preflight_edges(self):
        root = self.envelope_root("E")
        cases = [
            (root + " ", "Chromium autoninja 转移加密预检要求现有、本地、普通绝对封装目标目录"),
            (os.path.join(self.dir, "missing"), "Chromium autoninja 转移加密预检要求现有、本地、普通绝对封装目标目录"),
            (self.transfer_root, "Chromium autoninja 加密封装目标根必须位于源转移根之外"),
            (self.dir, "Chromium autoninja 加密封装目标根必须位于源转移根之外"),
        ]
        for envelope_root, message in cases:
            rc, out, err = self.run_dovevid([ENC_PREFLIGHT] + self.pins(envelope_root))
            self.assertEqual((rc, out, err), (1, "", ENC_PREFLIGHT_PREFIX + message + "\n"), envelope_root)
        # A stale lock alone: valid, not empty, not ready; --require-ready turns that into exit code 2.
        with open(os.path.join(root, LOCK), "wb"):
            pass
        rc, out, err = self.run_dovevid([ENC_PREFLIGHT] + self.pins(root) + ["--require-ready"])
        report = json.loads(out)
        self.assertEqual((rc, err, report["ready"], report["envelopeRootEmpty"], report["deterministicTargetAbsent"]),
                         (2, "", False, False, True))
        rc, _, _ = self.run_dovevid([ENC_PREFLIGHT] + self.pins(root))
        self.assertEqual(rc, 0)

    def test_capacity_is_demanded_only_where_an_envelope_is_written(self):
        """A tmpfs far below the planned envelope: the preflight is not ready and a fresh encryption is refused
        before anything but the lock is written; a finished envelope root copied onto a full tmpfs is reused."""
        skip_without_user_namespaces(self)
        # Sealed where the copy will be mounted: the confirmation the receipt keeps names the envelope root.
        small = self.envelope_root("small")
        finished = self.envelope_root(os.path.join("small", "F"))
        rc, out, err = self.encrypt(finished, self.preflight(finished)["confirmation"])
        self.assertEqual(rc, 0, err)
        first = json.loads(out)
        os.rename(finished, os.path.join(self.dir, "Sealed"))
        finished = os.path.join(self.dir, "Sealed")
        pins = (f'--transfer-root "{self.transfer_root}" --expected-revision {REVISION} '
                f'--expected-transfer-completion-receipt-sha256 {self.pin}')
        body = f"""
line() {{ {sys.executable} -c 'import json,sys;print(json.dumps(json.load(sys.stdin)))'; }}
preflight() {{ "{DOVEVID}" {ENC_PREFLIGHT} {pins} --envelope-root "$1"; }}
confirmation() {{ preflight "$1" | {sys.executable} -c 'import json,sys;print(json.load(sys.stdin)["confirmation"])'; }}
mkdir "{small}/E" || exit 9
preflight "{small}/E" | line || exit 9
run {ENCRYPT} {pins} --envelope-root "{small}/E" --confirmation "$(confirmation "{small}/E")" --password-stdin
echo "rc=$?"
ls -A "{small}/E"
cp -a "{finished}" "{small}/F" || exit 9
cat /dev/zero > "{small}/fill" 2>/dev/null
test -s "{small}/fill" || exit 9
preflight "{small}/F" | line || exit 9
run {ENCRYPT} {pins} --envelope-root "{small}/F" --confirmation "$(confirmation "{small}/F")" --password-stdin | line || exit 9
ls -A "{small}/F"
"""
        out, err = run_on_small_tmpfs(self, small, body)
        lines = out.split("\n")
        before, refused, listing, full, reused = (json.loads(lines[0]), lines[1], lines[2], json.loads(lines[3]),
                                                  json.loads(lines[4]))
        self.assertEqual(err, ENCRYPT_PREFIX + "Chromium 转移封装目标卷容量不足\n")
        self.assertEqual((before["ready"], before["capacityReady"], before["envelopeRootEmpty"]), (False, False, True))
        self.assertLess(before["envelopeRootFreeBytes"], before["requiredFreeBytes"])
        self.assertEqual((refused, listing), ("rc=1", LOCK))
        self.assertEqual((full["ready"], full["capacityReady"], full["deterministicTargetAbsent"]), (False, False, False))
        self.assertEqual([reused[k] for k in ("existingIntentRecovered", "partialEnvelopeQuarantined",
                                              "committedEnvelopeQuarantined", "existingCompletedEnvelopeReused",
                                              "envelopeCommitted")], [False, False, False, True, False])
        for key in ("completedAt", "envelopeSha256", "envelopeCompletionReceiptSha256"):
            self.assertEqual(reused[key], first[key], key)
        self.assertEqual(sorted(lines[5:-1]), sorted(os.listdir(finished)))  # nothing written or moved there

    def test_killed_runs_resume_with_the_same_password(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        killed = 0
        other_password_refused = False
        replanned = False
        for syscall in ["renameat2", "linkat", "unlinkat"]:
            for n in range(1, 10):
                root = self.envelope_root(f"kill-{syscall}-{n}")
                confirmation = self.preflight(root)["confirmation"]
                rc, _, _ = self.encrypt(root, confirmation, prefix=["strace", "-f", "-o", "/dev/null", "-e",
                                                                    f"inject={syscall}:signal=KILL:when={n}"])
                if rc == 0:
                    break  # fewer than n such calls: the run went through untouched
                killed += 1
                with self.subTest(syscall=syscall, n=n):
                    left = tree_files(root)
                    if INTENT in left:
                        rc, out, err = self.encrypt(root, confirmation, password=OTHER_PASSWORD)
                        self.assertEqual((rc, out, err),
                                         (1, "", ENCRYPT_PREFIX + "Chromium 转移封装恢复密码与持久意图不一致\n"))
                        self.assertEqual(tree_files(root), left)
                        other_password_refused = True
                    rc, out, err = self.encrypt(root, confirmation)
                    self.assertEqual(rc, 0, err)
                    r = json.loads(out)
                    partial = f"dovevid-chromium-transfer-{REVISION}-{self.pin[:16]}.qvchromium.partial"
                    self.assertEqual(r["partialEnvelopeQuarantined"], partial in left)
                    if INTENT in left:
                        self.assertTrue(r["existingIntentRecovered"])
                    audit = self.check_finished(root, r)
                    self.assertLessEqual(audit["failedEnvelopeCount"], 2)
                    if r["partialEnvelopeQuarantined"]:
                        old = json.loads(left[INTENT])
                        header, _ = codec.read_header(read(os.path.join(root, partial[:-len(".partial")])))
                        self.assertNotEqual((header["salt"], header["noncePrefix"]), (old["salt"], old["noncePrefix"]))
                        replanned = True
        self.assertGreaterEqual(killed, 3)
        self.assertTrue(other_password_refused)
        self.assertTrue(replanned)  # a moved-aside partial envelope is never resealed under its old salt and nonces


if __name__ == "__main__":
    unittest.main(verbosity=2)
