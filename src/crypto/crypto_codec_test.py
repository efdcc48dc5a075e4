#!/usr/bin/env python3
"""The crypto module against independent implementations: Argon2id keys against libargon2 (through ctypes)
for both of the module's routes, chunks sealed here opened by the module and the other way round, every
binding of a chunk refused when it is changed, and sealed boxes both ways."""
import ctypes
import os
import subprocess
import sys
import unittest

TOOL = sys.argv.pop(1)
sys.path.insert(0, sys.argv.pop(1))
import envelope_codec as codec  # noqa: E402
import sealed_box_codec as box  # noqa: E402
from cryptography.exceptions import InvalidSignature, InvalidTag  # noqa: E402


def tool(args, stdin: bytes = b""):
    p = subprocess.run([TOOL] + [str(a) for a in args], input=stdin, capture_output=True, timeout=120)
    return p.returncode, p.stdout.decode().strip()


def argon2id_reference(password: bytes, salt: bytes, memory_kib, iterations, lanes, length) -> bytes:
    out = ctypes.create_string_buffer(length)
    rc = codec._lib().argon2id_hash_raw(iterations, memory_kib, lanes, password, len(password), salt, len(salt), out,
                                        length)
    assert rc == 0, rc
    return out.raw


class Argon2id(unittest.TestCase):
    def test_both_routes_match_the_reference(self):
        cases = [
            # A 16-byte salt with one lane: libsodium inside the module.
            ("correct horse battery staple", bytes(16), 256, 2, 1, 32),
            ("密码密码密码密码密码密码", bytes(range(16)), 1024, 3, 1, 64),
            # Longer salts, more lanes: libargon2 inside the module.
            ("correct horse battery staple", bytes(range(32)), 256, 2, 1, 32),
            ("a password with a 64-byte salt", bytes(range(64)), 512, 1, 2, 32),
            ("four lanes here", bytes(16), 512, 2, 4, 16),
        ]
        for password, salt, m, t, p, n in cases:
            rc, out = tool(["argon2id", salt.hex(), m, t, p, n], password.encode())
            self.assertEqual(rc, 0, out)
            self.assertEqual(out, argon2id_reference(password.encode(), salt, m, t, p, n).hex(), (password, len(salt)))

    def test_the_envelope_parameters_give_the_envelope_key(self):
        salt = bytes.fromhex("A5" * 16)
        rc, out = tool(["argon2id", salt.hex(), 65536, 3, 1, 32], b"tab\tinside pass")
        self.assertEqual(rc, 0, out)
        self.assertEqual(out, codec.derive_key(b"tab\tinside pass", salt).hex())


class Chunks(unittest.TestCase):
    KEY = bytes(range(32))
    PREFIX = bytes(range(100, 116))
    HEADER = b'{"format":"chunks","n":3}'

    def seal(self, index, plaintext, key=KEY, prefix=PREFIX, header=HEADER):
        rc, out = tool(["seal-chunk", key.hex(), prefix.hex(), index, header.hex()], plaintext)
        self.assertEqual(rc, 0, out)
        return bytes.fromhex(out)

    def open(self, index, length, sealed, key=KEY, prefix=PREFIX, header=HEADER):
        return tool(["open-chunk", key.hex(), prefix.hex(), index, header.hex(), length], sealed)

    def test_the_module_seals_what_the_codec_opens(self):
        for index, plaintext in [(0, b"first chunk"), (7, os.urandom(4096)), (2**64 - 1, b"last index")]:
            sealed = self.seal(index, plaintext)
            self.assertEqual(codec.open_chunk(self.KEY, self.PREFIX, self.HEADER, index, len(plaintext), sealed),
                             plaintext)
            # Moved to the next index, it does not open.
            with self.assertRaises(InvalidTag):
                codec.open_chunk(self.KEY, self.PREFIX, self.HEADER, (index + 1) % 2**64, len(plaintext), sealed)

    def test_the_codec_seals_what_the_module_opens_only_in_place(self):
        plaintext = b"chunk three of the stream"
        frame = codec.seal_chunk(self.KEY, self.PREFIX, self.HEADER, 3, plaintext)
        sealed = frame[4:]
        rc, out = self.open(3, len(plaintext), sealed)
        self.assertEqual((rc, out), (0, plaintext.hex()))
        altered = bytearray(sealed)
        altered[0] ^= 1
        for what, args in [("index", dict(index=4)), ("header", dict(header=self.HEADER + b" ")),
                           ("prefix", dict(prefix=bytes(16))), ("key", dict(key=bytes(32))),
                           ("bytes", dict(sealed=bytes(altered))),
                           ("length", dict(length=len(plaintext) - 1, sealed=sealed[:-1]))]:
            call = dict(index=3, length=len(plaintext), sealed=sealed)
            call.update(args)
            rc, out = self.open(**call)
            self.assertEqual((rc, out), (1, "refused"), what)


class SealedBoxes(unittest.TestCase):
    def test_the_module_opens_what_the_codec_seals(self):
        rc, out = tool(["box-key-pair"])
        self.assertEqual(rc, 0, out)
        public, secret = (bytes.fromhex(x) for x in out.split())
        message = b"a workspace key of 32 bytes....."
        sealed = box.seal(message, public)
        self.assertEqual(tool(["open-box", public.hex(), secret.hex()], sealed), (0, message.hex()))
        altered = bytearray(sealed)
        altered[40] ^= 1
        self.assertEqual(tool(["open-box", public.hex(), secret.hex()], bytes(altered)), (1, "refused"))
        other_public, other_secret = box.key_pair()
        self.assertEqual(tool(["open-box", other_public.hex(), other_secret.hex()], sealed), (1, "refused"))

    def test_the_codec_opens_what_the_module_seals(self):
        public, secret = box.key_pair()
        for message in [b"", b"short", os.urandom(1000)]:
            rc, out = tool(["seal-box", public.hex()], message)
            self.assertEqual(rc, 0, out)
            sealed = bytes.fromhex(out)
            self.assertEqual(len(sealed), len(message) + 48)
            self.assertEqual(box.seal_open(sealed, public, secret), message)
            with self.assertRaises(InvalidSignature):
                box.seal_open(sealed[:-1] + bytes([sealed[-1] ^ 1]), public, secret)


if __name__ == "__main__":
    unittest.main(verbosity=2)
