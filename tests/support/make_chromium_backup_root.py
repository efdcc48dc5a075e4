#!/usr/bin/env python3
"""Writes a completed external backup root of the Chromium pipeline straight from its record formats.

The root holds the backup lock file and one backup folder, ".dovevid-autoninja-backup-<rev>-<fin16>", with
its four archive members ("gn-input", "built", "autoninja-receipt.json", "finalization-receipt.json") and its
"backup-completion-receipt.json". The two tree digests are the pipeline's tree identity (label and a zero
byte, then per entry in byte order of the relative path: "D" or "F", the path's length as 4 bytes
little-endian, the path, the size as 8 bytes little-endian and, for a file, its SHA-256). The two member
receipts are small JSON files whose digests the completion receipt pins; the backup stage only hashes them.

Prints one JSON object: the root, the backup folder, the revision and the digests a later stage pins
(completionReceiptSha256 above all).

  make_chromium_backup_root.py ROOT [--revision HEX40] [--large-file-bytes N] [--medium-files N]
                               [--medium-file-bytes N] [--small-files N] [--small-file-max-bytes N] [--sparse]
"""
import argparse
import datetime
import hashlib
import json
import os
import struct
import sys

GN_LABEL = b"dovevid-chromium-gn-generated-tree-v1"
OUTPUT_LABEL = b"dovevid-chromium-autoninja-output-tree-v1"
BLOCK = 1 << 20


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            chunk = f.read(BLOCK)
            if not chunk:
                break
            h.update(chunk)
    return h.digest()


def tree_identity(root, label):
    """The tree digest, the number of entries and the file bytes below root."""
    entries = []
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/").encode()
            if os.path.isdir(full):
                entries.append((rel, True, 0, b""))
            else:
                entries.append((rel, False, os.path.getsize(full), file_sha256(full)))
    entries.sort(key=lambda e: e[0])
    h = hashlib.sha256(label + b"\0")
    total = 0
    for rel, is_dir, size, digest in entries:
        h.update(b"D" if is_dir else b"F")
        h.update(struct.pack("<I", len(rel)))
        h.update(rel)
        h.update(struct.pack("<Q", size))
        h.update(digest)
        total += size
    return h.hexdigest().upper(), len(entries), total


def record_text(fields):
    """The pipeline writer's form: an indented object, keys in record order, one closing line feed."""
    return (json.dumps(dict(fields), indent=2) + "\n").encode()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write_patterned(path, size, seed, sparse):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        if sparse:
            f.truncate(size)
            return
        block = hashlib.sha256(seed.encode()).digest() * (BLOCK // 32)
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def main():
    p = argparse.ArgumentParser()
    p.add_argument("root")
    p.add_argument("--revision", default="a" * 40)
    p.add_argument("--large-file-bytes", type=int, default=0, help="one file of this size in built")
    p.add_argument("--medium-files", type=int, default=0)
    p.add_argument("--medium-file-bytes", type=int, default=1 << 20)
    p.add_argument("--small-files", type=int, default=0, help="small files in built, 100 to a folder")
    p.add_argument("--small-file-max-bytes", type=int, default=0,
                   help="small files of 1 KiB up to this size (a fixed size per file) instead of one short line")
    p.add_argument("--sparse", action="store_true", help="the large and medium files as holes")
    a = p.parse_args()

    stage = os.path.join(a.root, ".fixture-staging")
    gn = os.path.join(stage, "gn-input")
    built = os.path.join(stage, "built")
    write(os.path.join(gn, "toolchain.ninja"), b"rule cc\n")
    write(os.path.join(gn, "obj", "base.ninja"), b"build base.o: cc base.cc\n")
    write(os.path.join(built, "chrome.exe"), b"MZ" + b"\0" * 4094)
    write(os.path.join(built, "locales", "en-US.pak"), b"pak")
    if a.large_file_bytes:
        write_patterned(os.path.join(built, "large.bin"), a.large_file_bytes, "large", a.sparse)
    for i in range(a.medium_files):
        write_patterned(os.path.join(built, "medium", f"m{i:05}.bin"), a.medium_file_bytes, f"m{i}", a.sparse)
    if a.small_file_max_bytes and a.small_file_max_bytes < 1024:
        p.error("--small-file-max-bytes is at least 1024")
    for i in range(a.small_files):
        path = os.path.join(built, "small", f"d{i // 100:04}", f"s{i:06}.txt")
        if a.small_file_max_bytes:
            pick = int.from_bytes(hashlib.sha256(f"s{i}".encode()).digest()[:8], "little")
            write_patterned(path, 1024 + pick % (a.small_file_max_bytes - 1023), f"s{i}", False)
        else:
            write(path, f"small {i}\n".encode())
    build_receipt = record_text([("formatVersion", 1), ("fixture", "autoninja receipt")])
    final_receipt = record_text([("formatVersion", 1), ("fixture", "finalization receipt")])
    write(os.path.join(stage, "autoninja-receipt.json"), build_receipt)
    write(os.path.join(stage, "finalization-receipt.json"), final_receipt)

    input_sha, input_entries, input_bytes = tree_identity(gn, GN_LABEL)
    output_sha, output_entries, output_bytes = tree_identity(built, OUTPUT_LABEL)
    build_sha = hashlib.sha256(build_receipt).hexdigest().upper()
    final_sha = hashlib.sha256(final_receipt).hexdigest().upper()
    entries = input_entries + output_entries + 4
    total = input_bytes + output_bytes + len(build_receipt) + len(final_receipt)
    completed = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S+00:00")
    completion = record_text([
        ("formatVersion", 1),
        ("policyRevision", "chromium-autoninja-backup-execution-v1-2026-08-29"),
        ("completedAt", completed),
        ("expectedRevision", a.revision),
        ("inputTreeSha256", input_sha),
        ("outputTreeSha256", output_sha),
        ("buildReceiptSha256", build_sha),
        ("finalizationReceiptSha256", final_sha),
        ("archiveEntryCount", entries),
        ("archiveBytes", total),
        ("privateInputsOmitted", True),
    ])
    write(os.path.join(stage, "backup-completion-receipt.json"), completion)
    name = f".dovevid-autoninja-backup-{a.revision}-{final_sha[:16]}"
    os.rename(stage, os.path.join(a.root, name))
    lock = os.path.join(a.root, ".dovevid-autoninja-backup.lock")
    if not os.path.exists(lock):
        write(lock, b"")
    json.dump({
        "backupRoot": os.path.abspath(a.root),
        "backupDirectory": os.path.abspath(os.path.join(a.root, name)),
        "expectedRevision": a.revision,
        "inputTreeSha256": input_sha,
        "outputTreeSha256": output_sha,
        "buildReceiptSha256": build_sha,
        "finalizationReceiptSha256": final_sha,
        "completionReceiptSha256": hashlib.sha256(completion).hexdigest().upper(),
        "completionReceiptBytes": len(completion),
        "archiveEntryCount": entries,
        "archiveBytes": total,
    }, sys.stdout, indent=2)
    print()


if __name__ == "__main__":
    main()
