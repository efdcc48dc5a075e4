#!/usr/bin/env python3
"""The envelope against an independent codec: envelopes the program seals are opened chunk by chunk here,
envelopes sealed here are decrypted (or refused) by the program, and keys, verifiers, the password rule and
the password reader are checked against reference values."""
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

TOOL = sys.argv.pop(1)
sys.path.insert(0, sys.argv.pop(1))
import envelope_codec as codec  # noqa: E402
from cryptography.exceptions import InvalidTag  # noqa: E402

PASSWORD = "correct horse battery staple"
AUTH_FAILED = "Chromium 转移封装密码或密文认证失败"
CREATED = "2026-08-30T10:00:00+00:00"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def run(args, stdin: bytes):
    p = subprocess.run([TOOL] + args, input=stdin, capture_output=True, timeout=300)
    out = p.stdout.decode()
    assert PASSWORD not in out and PASSWORD not in p.stderr.decode()
    return p.returncode, out.strip()


class Workspace(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="envelope-codec-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def transfer(self, files, name="root"):
        """A transfer-shaped root: the tree `tree` with `files` (path -> bytes) and a receipt beside it."""
        root = self.path(name)
        for rel, data in files.items():
            full = os.path.join(root, "tree", rel)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        os.makedirs(os.path.join(root, "tree"), exist_ok=True)
        with open(os.path.join(root, "receipt.json"), "wb") as f:
            f.write(b'{"transfer":"done"}\n')
        return root

    def seal(self, root, out="env.partial", password=PASSWORD, extra=()):
        rc, text = run(["seal", root, "tree", "receipt.json", self.path(out), "--created-at", CREATED] + list(extra),
                       password.encode())
        self.assertEqual(rc, 0, text)
        return json.loads(text), self.path(out)

    def open(self, envelope, password=PASSWORD, tag="out"):
        return run(["open", envelope, self.path(tag + ".partial"), self.path(tag + "-receipt.partial")],
                   password.encode())


class KeyVectors(Workspace):
    def test_keys_and_verifiers_match_the_reference(self):
        for password, salt in [(PASSWORD, "00" * 16), ("密码密码密码密码密码密码", "0F" * 16),
                               ("tab\tinside pass", "A5" * 16)]:
            rc, out = run(["key", salt], password.encode())
            self.assertEqual(rc, 0, out)
            key, verifier = out.split()
            ref = codec.derive_key(password.encode(), bytes.fromhex(salt))
            self.assertEqual(key, ref.hex().upper())
            self.assertEqual(verifier, codec.key_verifier(ref))
        _, a = run(["key", "00" * 16], b"correct horse battery staplf")
        self.assertNotEqual(a.split()[1], codec.key_verifier(codec.derive_key(PASSWORD.encode(), bytes(16))))

    def test_password_rule(self):
        length = "Chromium 转移封装密码需至少 12 个字符且不超过 256 字节"
        control = "Chromium 转移封装密码包含不允许的控制字符"
        cases = [("密" * 12, None), ("密" * 11, length), ("a" * 257, length), ("密" * 86, length),
                 ("a" * 256, None), ("tab\there ok!", None), ("line\nfeed pass", control),
                 ("carriage\rreturn", control), ("nul\0character!", control), ("short\n", length)]
        for password, message in cases:
            rc, out = run(["key", "00" * 16], password.encode())
            if message is None:
                self.assertEqual(rc, 0, (password, out))
            else:
                self.assertEqual((rc, out), (1, message), password)


class PasswordReader(Workspace):
    def test_standard_input_forms(self):
        multi = "Chromium 转移封装密码标准输入为空、超限或包含多行内容"
        over = "Chromium 转移封装密码标准输入超过 256 字节上限"
        cases = [(b"a" * 256 + b"\r\n", 256), (b"a" * 256 + b"\n", 256), (b"a" * 257 + b"\n", multi),
                 (b"a" * 259, over), (b"a" * 300, over), (b"pass\r\n\r\n", multi), (b"pass\n\n", multi),
                 (b"", multi), (b"\n", multi), (b"lone cr\r", multi), (b"a\xff\xfebadutf8",
                 "Chromium 转移封装密码标准输入不是有效 UTF-8"), (b"eleven char", 11)]
        for data, expected in cases:
            rc, out = run(["password"], data)
            if isinstance(expected, int):
                self.assertEqual(rc, 0, (data, out))
                self.assertTrue(out.startswith("ok %d " % expected), out)
            else:
                self.assertEqual((rc, out), (1, expected), data)
        rc, out = run(["password"], b"eleven char")
        self.assertIn("Chromium 转移封装密码需至少 12 个字符且不超过 256 字节", out)

    def test_closed_standard_input_reads_empty(self):
        p = subprocess.run([TOOL, "password"], stdin=None, capture_output=True, timeout=60,
                           preexec_fn=lambda: os.close(0))
        self.assertEqual((p.returncode, p.stdout.decode().strip()),
                         (1, "Chromium 转移封装密码标准输入为空、超限或包含多行内容"))

    def test_terminal_refused_before_reading(self):
        if not shutil.which("script"):
            self.skipTest("util-linux script missing")
        p = subprocess.run(["script", "-qec", TOOL + " password", "/dev/null"], input=b"", capture_output=True,
                           timeout=60)
        self.assertIn("--password-stdin 要求使用重定向或管道输入，拒绝在终端回显密码", p.stdout.decode())


class ProgramSealsCodecOpens(Workspace):
    def sized_transfer(self, target_plaintext):
        """A one-file transfer whose plaintext stream is exactly `target_plaintext` bytes."""
        size = target_plaintext - 2000
        for _ in range(3):
            root = self.transfer({"gen/a.bin": os.urandom(size)})
            intent, envelope = self.seal(root)
            size += target_plaintext - intent["plaintextBytes"]
            shutil.rmtree(root)
            os.unlink(envelope)
        root = self.transfer({"gen/a.bin": os.urandom(size)})
        intent, envelope = self.seal(root)
        self.assertEqual(intent["plaintextBytes"], target_plaintext)
        return root, intent, envelope

    def check_opens(self, root, intent, envelope):
        data = read(envelope)
        self.assertEqual(len(data), intent["encryptedBytes"])
        header, header_bytes, manifest, plaintext = codec.open_envelope(data, PASSWORD.encode())
        self.assertEqual(hashlib.sha256(header_bytes).hexdigest().upper(), intent["headerSha256"])
        self.assertEqual(len(data), codec.encrypted_bytes(header["plaintextBytes"], len(header_bytes)))
        files = codec.payload_files(manifest, plaintext)
        for path, content in files.items():
            disk = os.path.join(root, "receipt.json") if path == "transfer-completion-receipt.json" else \
                os.path.join(root, "tree", path[len("backup/"):])
            self.assertEqual(read(disk), content, path)
        self.assertNotIn(PASSWORD.encode(), data)
        return header, header_bytes, data

    def test_chunk_boundaries(self):
        for p in [codec.CHUNK - 1, codec.CHUNK, codec.CHUNK + 1]:
            root, intent, envelope = self.sized_transfer(p)
            header, _, data = self.check_opens(root, intent, envelope)
            self.assertEqual(header["encryptedChunkCount"], codec.chunk_count(p))
            shutil.rmtree(root)
            os.unlink(envelope)

    def test_many_chunks_many_files_and_tampering(self):
        files = {"a/big.bin": os.urandom(5 * codec.CHUNK + 7), "a/b/empty": b"", "z.txt": b"zzz"}
        files.update({"many/f%03d" % i: os.urandom(i * 97) for i in range(40)})
        root = self.transfer(files)
        intent, envelope = self.seal(root)
        header, header_bytes, data = self.check_opens(root, intent, envelope)
        self.assertEqual(self.open(envelope), (0, "ok"))
        self.assertEqual(read(self.path("out-receipt.partial")), read(root + "/receipt.json"))
        for rel, content in files.items():
            self.assertEqual(read(self.path("out.partial", rel)), content)
        self.assertEqual(self.open(envelope, "the wrong password", "wrong"), (1, AUTH_FAILED))

        # Chunk 1 opened under index 0, and a header byte changed, are refused by the codec too.
        key = codec.derive_key(PASSWORD.encode(), bytes.fromhex(header["salt"]))
        prefix = bytes.fromhex(header["noncePrefix"])
        first = 12 + len(header_bytes) + 4 + codec.CHUNK + 16
        sealed1 = data[first + 4:first + 4 + codec.CHUNK + 16]
        codec.open_chunk(key, prefix, header_bytes, 1, codec.CHUNK, sealed1)
        with self.assertRaises(InvalidTag):
            codec.open_chunk(key, prefix, header_bytes, 0, codec.CHUNK, sealed1)
        changed = header_bytes.replace(b'"inputTreeSha256":"1', b'"inputTreeSha256":"2')
        with self.assertRaises(InvalidTag):
            codec.open_chunk(key, prefix, changed, 1, codec.CHUNK, sealed1)

        # The program refuses exchanged frames, a changed header byte and a byte after the last frame.
        frame = 4 + codec.CHUNK + 16
        start = 12 + len(header_bytes)
        swapped = data[:start] + data[start + frame:start + 2 * frame] + data[start:start + frame] + data[start + 2 * frame:]
        variants = {"swapped": (swapped, AUTH_FAILED),
                    "header": (data[:12] + changed + data[12 + len(header_bytes):], AUTH_FAILED),
                    "appended": (data + b"\0", "Chromium 转移解密执行载荷未完整收敛")}
        for name, (bytes_, message) in variants.items():
            path = self.path(name + ".qvchromium")
            write(path, bytes_)
            self.assertEqual(self.open(path, tag=name), (1, message), name)


class CodecSealsProgramOpens(Workspace):
    def envelope(self, damage=None):
        files = [("backup/d", None), ("backup/d/one.bin", os.urandom(2 * codec.CHUNK)),
                 ("backup/d/two.bin", os.urandom(codec.CHUNK // 2)), ("backup/e", b""),
                 ("backup/z.bin", os.urandom(2 * codec.CHUNK))]
        receipt = b'{"sealed":"by the codec"}\n'
        entries = []
        contents = []
        for path, data in files:
            if data is None:
                entries.append({"path": path, "kind": "directory", "bytes": 0, "sha256": ""})
            else:
                entries.append({"path": path, "kind": "file", "bytes": len(data),
                                "sha256": hashlib.sha256(data).hexdigest().upper()})
                contents.append(data)
        rsha = hashlib.sha256(receipt).hexdigest().upper()
        entries.append({"path": "transfer-completion-receipt.json", "kind": "file", "bytes": len(receipt),
                        "sha256": rsha})
        contents.append(receipt)
        pins = {"expectedRevision": "b" * 40, "inputTreeSha256": "1" * 64, "outputTreeSha256": "2" * 64,
                "buildReceiptSha256": "3" * 64, "finalizationReceiptSha256": "4" * 64,
                "sourceCompletionReceiptSha256": "5" * 64, "transferCompletionReceiptSha256": rsha}
        payload_bytes = sum(len(c) for c in contents)
        manifest = {"formatVersion": 1, "appVersion": "11.0.28", "createdAt": CREATED,
                    "policyRevision": "chromium-autoninja-backup-transfer-encryption-execution-v1-2026-08-30", **pins,
                    "payloadEntryCount": len(entries), "payloadBytes": payload_bytes, "entries": entries,
                    "privateInputsOmitted": True}
        header = {"formatVersion": 1, "appVersion": "11.0.28", "createdAt": CREATED,
                  "policyRevision": manifest["policyRevision"], "envelopeFormat": "dovevid-chromium-transfer-envelope",
                  **pins, "payloadEntryCount": len(entries), "payloadBytes": payload_bytes, "manifestSha256": "",
                  "manifestBytes": 0, "plaintextBytes": 0, "keyDerivation": "argon2id-v19", "salt": "",
                  "keyDerivationMemoryKib": 65536, "keyDerivationIterations": 3, "keyDerivationLanes": 1,
                  "cipher": "xchacha20-poly1305", "noncePrefix": "", "chunkBytes": codec.CHUNK,
                  "encryptedChunkCount": 0, "privateInputsOmitted": True}
        data = codec.seal_envelope(header, manifest, contents, PASSWORD.encode(), os.urandom(16), os.urandom(16),
                                   damage)
        path = self.path("codec.qvchromium")
        write(path, data)
        return path, files, receipt

    def test_accepted_byte_for_byte(self):
        path, files, receipt = self.envelope()
        self.assertEqual(self.open(path), (0, "ok"))
        for rel, data in files:
            target = self.path("out.partial", rel[len("backup/"):])
            if data is None:
                self.assertTrue(os.path.isdir(target))
            else:
                self.assertEqual(read(target), data)
        self.assertEqual(read(self.path("out-receipt.partial")), receipt)

    def test_damaged_chunk_fails_midstream(self):
        path, files, _ = self.envelope(damage=3)
        self.assertEqual(self.open(path), (1, AUTH_FAILED))
        # Chunks 0 to 2 held one.bin and two.bin whole; they were written and verified before chunk 3 was
        # refused, and z.bin holds only what chunk 2 carried of it.
        self.assertEqual(read(self.path("out.partial", "d", "one.bin")), files[1][1])
        self.assertEqual(read(self.path("out.partial", "d", "two.bin")), files[2][1])
        self.assertLess(os.path.getsize(self.path("out.partial", "z.bin")), len(files[4][1]))
        self.assertFalse(os.path.exists(self.path("out-receipt.partial")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
