#!/usr/bin/env python3
"""Builds a signed Chromium kernel package for tests and prints the import input as one JSON line.

  make_kernel_package.py --out DIR --version 1.2.3.4 --key KEY.pem (--tree FOLDER | --file PATH=TEXT ...)
                         [--name kernel] [--wrong-digest PATH] [--rename OLD=NEW] [--stored]
                         [--declare-size PATH=N]

The key is a P-256 private key in PEM; it is made with the OpenSSL command-line tool when the file does not
exist yet. The package is DIR/<name>.zip with kernel.json at its root, the signature DIR/<name>.zip.sig.json.
"""
import argparse
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import zipfile

PREFIX = b"Dovevid Chromium Kernel Package ECDSA-P256-SHA256 v1"


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True).stdout


def collect(args):
    files = {}
    if args.tree:
        for top, dirs, names in os.walk(args.tree):
            dirs.sort()
            for name in names:
                full = os.path.join(top, name)
                rel = os.path.relpath(full, args.tree).replace(os.sep, "/")
                with open(full, "rb") as f:
                    mode = os.stat(full).st_mode
                    files[rel] = (f.read(), mode)
    for item in args.rename or []:
        old, _, new = item.partition("=")
        files[new] = files.pop(old)
    for item in args.file or []:
        path, _, text = item.partition("=")
        files[path] = (text.encode(), 0o100755 if path == "chrome" else 0o100644)
    return files


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--tree")
    p.add_argument("--file", action="append")
    p.add_argument("--name", default="kernel")
    p.add_argument("--wrong-digest")
    p.add_argument("--rename", action="append", help="OLD=NEW: a tree file stored under another name")
    p.add_argument("--stored", action="store_true", help="store entries uncompressed (large trees)")
    p.add_argument("--declare-size", action="append",
                   help="PATH=N: the manifest and both ZIP headers say N bytes whatever the entry holds")
    args = p.parse_args()

    if not os.path.exists(args.key):
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", args.key)
    spki = openssl("pkey", "-in", args.key, "-pubout", "-outform", "DER")

    files = collect(args)
    declared = {}
    for item in args.declare_size or []:
        path, _, n = item.partition("=")
        declared[path] = int(n)
    entries = []
    for path in sorted(files, key=lambda s: s.encode()):
        data, _ = files[path]
        digest = hashlib.sha256(data).hexdigest()
        if path == args.wrong_digest:
            digest = "0" * 64
        entries.append({"path": path, "bytes": declared.get(path, len(data)), "sha256": digest})
    manifest = json.dumps({"schemaVersion": 1, "version": args.version, "files": entries}, indent=2)

    os.makedirs(args.out, exist_ok=True)
    archive = os.path.join(args.out, args.name + ".zip")
    method = zipfile.ZIP_STORED if args.stored else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(archive, "w", method) as z:
        z.writestr("kernel.json", manifest)
        for path in sorted(files):
            data, mode = files[path]
            info = zipfile.ZipInfo(path)
            info.compress_type = method
            info.create_system = 3
            info.external_attr = (mode & 0xFFFF) << 16
            z.writestr(info, data)
    if declared:
        with zipfile.ZipFile(archive) as z:
            infos = {i.filename: i for i in z.infolist()}
        raw = bytearray(open(archive, "rb").read())
        for path, n in declared.items():
            offset = infos[path].header_offset
            raw[offset + 22:offset + 26] = n.to_bytes(4, "little")
            at = raw.find(b"PK\x01\x02", 0)
            while at >= 0:
                name_len = int.from_bytes(raw[at + 28:at + 30], "little")
                if raw[at + 46:at + 46 + name_len] == path.encode():
                    raw[at + 24:at + 28] = n.to_bytes(4, "little")
                at = raw.find(b"PK\x01\x02", at + 4)
        with open(archive, "wb") as f:
            f.write(raw)
    with open(archive, "rb") as f:
        archive_sha = hashlib.sha256(f.read()).hexdigest().upper()

    message = PREFIX + b"\0" + args.version.encode() + b"\0" + bytes.fromhex(archive_sha)
    with tempfile.NamedTemporaryFile() as m:
        m.write(message)
        m.flush()
        signature = openssl("dgst", "-sha256", "-sign", args.key, m.name)
    spki_sha = hashlib.sha256(spki).hexdigest().upper()
    members = [
        ("formatVersion", 1),
        ("packageFormat", "dovevid-chromium-kernel-v1"),
        ("version", args.version),
        ("algorithm", "ECDSA-P256-SHA256"),
        ("archiveSha256", archive_sha),
        ("publicKeySpkiSha256", spki_sha),
        ("publicKeySpkiBase64", base64.b64encode(spki).decode()),
        ("signatureBase64", base64.b64encode(signature).decode()),
    ]
    document = "{\n" + ",\n".join("  %s: %s" % (json.dumps(k), json.dumps(v)) for k, v in members) + "\n}\n"
    sig_path = archive + ".sig.json"
    with open(sig_path, "w") as f:
        f.write(document)
    print(json.dumps({
        "archivePath": os.path.abspath(archive),
        "expectedArchiveSha256": archive_sha,
        "expectedPackageVersion": args.version,
        "signaturePath": os.path.abspath(sig_path),
        "expectedSignatureSha256": hashlib.sha256(document.encode()).hexdigest().upper(),
        "expectedSigningPublicKeySpkiSha256": spki_sha,
    }))


if __name__ == "__main__":
    sys.exit(main())
