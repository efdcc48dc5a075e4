"""An independent reader and writer of transfer envelopes, written from the file layout alone.

Argon2id comes from libargon2 (through ctypes), the ChaCha20-Poly1305 AEAD from python3-cryptography, and
the HChaCha20 step that turns it into XChaCha20-Poly1305 is written out here, so that nothing of the
program's own cryptography is shared with what checks it.
"""
import ctypes
import ctypes.util
import hashlib
import json
import struct

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

ENVELOPE_MAGIC = b"QVCHRE01"
PAYLOAD_MAGIC = b"QVCPAY01"
CHUNK = 1048576
KEY_VERIFIER_LABEL = b"DOVEVID-CHROMIUM-TRANSFER-ENVELOPE-KEY-VERIFY-V1"

_argon2 = None


def _lib():
    global _argon2
    if _argon2 is None:
        name = ctypes.util.find_library("argon2") or "libargon2.so.1"
        _argon2 = ctypes.CDLL(name)
        _argon2.argon2id_hash_raw.restype = ctypes.c_int
        _argon2.argon2id_hash_raw.argtypes = [ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_char_p,
                                              ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                              ctypes.c_size_t]
    return _argon2


def derive_key(password: bytes, salt: bytes) -> bytes:
    """Argon2id version 19, 64 MiB, 3 passes, one lane, 32 bytes."""
    out = ctypes.create_string_buffer(32)
    rc = _lib().argon2id_hash_raw(3, 65536, 1, password, len(password), salt, len(salt), out, 32)
    if rc != 0:
        raise ValueError("argon2id refused its input: %d" % rc)
    return out.raw


def key_verifier(key: bytes) -> str:
    return hashlib.sha256(KEY_VERIFIER_LABEL + b"\0" + key).hexdigest().upper()


def _rotl(v, c):
    return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))


def _quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = _rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = _rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = _rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = _rotl(s[b] ^ s[c], 7)


def hchacha20(key: bytes, nonce16: bytes) -> bytes:
    s = list(struct.unpack("<4I", b"expand 32-byte k")) + list(struct.unpack("<8I", key)) + \
        list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        _quarter(s, 0, 4, 8, 12); _quarter(s, 1, 5, 9, 13); _quarter(s, 2, 6, 10, 14); _quarter(s, 3, 7, 11, 15)
        _quarter(s, 0, 5, 10, 15); _quarter(s, 1, 6, 11, 12); _quarter(s, 2, 7, 8, 13); _quarter(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def _aead(key: bytes, nonce24: bytes):
    return ChaCha20Poly1305(hchacha20(key, nonce24[:16])), b"\0\0\0\0" + nonce24[16:]


def chunk_binding(nonce_prefix: bytes, header_bytes: bytes, index: int, length: int):
    nonce = nonce_prefix + struct.pack("<Q", index)
    return nonce, header_bytes + struct.pack("<QI", index, length)


def seal_chunk(key, nonce_prefix, header_bytes, index, plaintext) -> bytes:
    nonce, ad = chunk_binding(nonce_prefix, header_bytes, index, len(plaintext))
    aead, n12 = _aead(key, nonce)
    return struct.pack("<I", len(plaintext)) + aead.encrypt(n12, plaintext, ad)


def open_chunk(key, nonce_prefix, header_bytes, index, length, sealed) -> bytes:
    """Raises cryptography.exceptions.InvalidTag when the chunk does not authenticate."""
    nonce, ad = chunk_binding(nonce_prefix, header_bytes, index, length)
    aead, n12 = _aead(key, nonce)
    return aead.decrypt(n12, sealed, ad)


def chunk_count(plaintext_bytes: int) -> int:
    return (plaintext_bytes + CHUNK - 1) // CHUNK


def encrypted_bytes(plaintext_bytes: int, header_length: int) -> int:
    return 12 + header_length + plaintext_bytes + 20 * chunk_count(plaintext_bytes)


def read_header(data: bytes):
    if data[:8] != ENVELOPE_MAGIC:
        raise ValueError("magic")
    (h,) = struct.unpack("<I", data[8:12])
    if not 1 <= h <= 65536 or len(data) < 12 + h:
        raise ValueError("header length")
    header_bytes = data[12:12 + h]
    return json.loads(header_bytes), header_bytes


def open_envelope(data: bytes, password: bytes):
    """The header, its stored bytes, the manifest and the whole plaintext stream of an envelope, every chunk
    checked for its length rule and its tag, nothing allowed after the last frame."""
    header, header_bytes = read_header(data)
    key = derive_key(password, bytes.fromhex(header["salt"]))
    prefix = bytes.fromhex(header["noncePrefix"])
    n = header["encryptedChunkCount"]
    p = header["plaintextBytes"]
    if n != chunk_count(p):
        raise ValueError("chunk count")
    pos = 12 + len(header_bytes)
    out = bytearray()
    for i in range(n):
        (length,) = struct.unpack("<I", data[pos:pos + 4])
        expected = CHUNK if i + 1 < n else p - (n - 1) * CHUNK
        if length != expected:
            raise ValueError("chunk %d length %d" % (i, length))
        sealed = data[pos + 4:pos + 4 + length + 16]
        if len(sealed) != length + 16:
            raise ValueError("chunk %d short" % i)
        out += open_chunk(key, prefix, header_bytes, i, length, sealed)
        pos += 4 + length + 16
    if pos != len(data):
        raise ValueError("bytes after the last frame")
    if out[:8] != PAYLOAD_MAGIC:
        raise ValueError("payload magic")
    (m,) = struct.unpack("<I", out[8:12])
    manifest_bytes = bytes(out[12:12 + m])
    if m != header["manifestBytes"] or hashlib.sha256(manifest_bytes).hexdigest().upper() != header["manifestSha256"]:
        raise ValueError("manifest binding")
    return header, header_bytes, json.loads(manifest_bytes), bytes(out)


def payload_files(manifest, plaintext: bytes):
    """The contents of every file entry, by manifest path, cut from the plaintext stream in manifest order."""
    pos = 12 + struct.unpack("<I", plaintext[8:12])[0]
    files = {}
    for e in manifest["entries"]:
        if e["kind"] == "file":
            files[e["path"]] = plaintext[pos:pos + e["bytes"]]
            pos += e["bytes"]
    if pos != len(plaintext):
        raise ValueError("payload length")
    return files


def compact(value) -> bytes:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def seal_envelope(header: dict, manifest: dict, contents, password: bytes, salt: bytes, nonce_prefix: bytes,
                  damage_chunk=None) -> bytes:
    """An envelope of `manifest` with the file contents in manifest order; sizes in the header are filled in.
    `damage_chunk` flips one ciphertext byte of that chunk after sealing."""
    manifest_bytes = compact(manifest)
    payload = b"".join(contents)
    plaintext = PAYLOAD_MAGIC + struct.pack("<I", len(manifest_bytes)) + manifest_bytes + payload
    header = dict(header)
    header.update(manifestBytes=len(manifest_bytes), manifestSha256=hashlib.sha256(manifest_bytes).hexdigest().upper(),
                  plaintextBytes=len(plaintext), encryptedChunkCount=chunk_count(len(plaintext)),
                  salt=salt.hex().upper(), noncePrefix=nonce_prefix.hex().upper())
    header_bytes = compact(header)
    key = derive_key(password, salt)
    out = bytearray(ENVELOPE_MAGIC + struct.pack("<I", len(header_bytes)) + header_bytes)
    for i in range(chunk_count(len(plaintext))):
        frame = bytearray(seal_chunk(key, nonce_prefix, header_bytes, i, plaintext[i * CHUNK:(i + 1) * CHUNK]))
        if damage_chunk == i:
            frame[10] ^= 0x01
        out += frame
    return bytes(out)
