"""An independent sealed box (libsodium's crypto_box_seal), written from its construction alone: X25519 from
python3-cryptography, the nonce from hashlib's BLAKE2b, and HSalsa20, Salsa20 and the XSalsa20-Poly1305 secret
box written out here (Poly1305 itself from python3-cryptography)."""
import hashlib
import struct

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.poly1305 import Poly1305
from cryptography.hazmat.primitives import serialization

SIGMA = b"expand 32-byte k"


def _rotl(v, c):
    return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))


def _rounds(x):
    def qr(a, b, c, d):
        x[b] ^= _rotl((x[a] + x[d]) & 0xFFFFFFFF, 7)
        x[c] ^= _rotl((x[b] + x[a]) & 0xFFFFFFFF, 9)
        x[d] ^= _rotl((x[c] + x[b]) & 0xFFFFFFFF, 13)
        x[a] ^= _rotl((x[d] + x[c]) & 0xFFFFFFFF, 18)
    for _ in range(10):
        qr(0, 4, 8, 12); qr(5, 9, 13, 1); qr(10, 14, 2, 6); qr(15, 3, 7, 11)
        qr(0, 1, 2, 3); qr(5, 6, 7, 4); qr(10, 11, 8, 9); qr(15, 12, 13, 14)


def _state(key, sixteen):
    c = struct.unpack("<4I", SIGMA)
    k = struct.unpack("<8I", key)
    n = struct.unpack("<4I", sixteen)
    return [c[0], k[0], k[1], k[2], k[3], c[1], n[0], n[1], n[2], n[3], c[2], k[4], k[5], k[6], k[7], c[3]]


def hsalsa20(key: bytes, nonce16: bytes) -> bytes:
    x = _state(key, nonce16)
    _rounds(x)
    return struct.pack("<8I", x[0], x[5], x[10], x[15], x[6], x[7], x[8], x[9])


def salsa20_stream(key: bytes, nonce8: bytes, length: int) -> bytes:
    out = bytearray()
    counter = 0
    while len(out) < length:
        start = _state(key, nonce8 + struct.pack("<Q", counter))
        x = list(start)
        _rounds(x)
        out += struct.pack("<16I", *[(a + b) & 0xFFFFFFFF for a, b in zip(x, start)])
        counter += 1
    return bytes(out[:length])


def secretbox(key: bytes, nonce24: bytes, message: bytes) -> bytes:
    """XSalsa20-Poly1305: the tag, then the ciphertext."""
    subkey = hsalsa20(key, nonce24[:16])
    stream = salsa20_stream(subkey, nonce24[16:], 32 + len(message))
    ciphertext = bytes(m ^ s for m, s in zip(message, stream[32:]))
    return Poly1305.generate_tag(stream[:32], ciphertext) + ciphertext


def secretbox_open(key: bytes, nonce24: bytes, boxed: bytes) -> bytes:
    subkey = hsalsa20(key, nonce24[:16])
    tag, ciphertext = boxed[:16], boxed[16:]
    stream = salsa20_stream(subkey, nonce24[16:], 32 + len(ciphertext))
    Poly1305.verify_tag(stream[:32], ciphertext, tag)  # raises InvalidSignature
    return bytes(c ^ s for c, s in zip(ciphertext, stream[32:]))


def _raw_public(private_key) -> bytes:
    return private_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def _box_key(private_key, public: bytes) -> bytes:
    shared = private_key.exchange(X25519PublicKey.from_public_bytes(public))
    return hsalsa20(shared, b"\0" * 16)


def key_pair():
    """(public, secret) as raw 32-byte strings."""
    private_key = X25519PrivateKey.generate()
    secret = private_key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                       serialization.NoEncryption())
    return _raw_public(private_key), secret


def seal(message: bytes, recipient_public: bytes) -> bytes:
    ephemeral = X25519PrivateKey.generate()
    epk = _raw_public(ephemeral)
    nonce = hashlib.blake2b(epk + recipient_public, digest_size=24).digest()
    return epk + secretbox(_box_key(ephemeral, recipient_public), nonce, message)


def seal_open(box: bytes, public: bytes, secret: bytes) -> bytes:
    epk = box[:32]
    nonce = hashlib.blake2b(epk + public, digest_size=24).digest()
    return secretbox_open(_box_key(X25519PrivateKey.from_private_bytes(secret), epk), nonce, box[32:])
