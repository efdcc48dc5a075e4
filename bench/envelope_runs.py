#!/usr/bin/env python3
"""Whole runs of the transfer envelope switches on a transfer of about 2 GiB: one 1 GiB file, 1,000 files of
1 MiB and 10,000 of 1 to 64 KiB, carried by a backup root the fixture tool writes and a transfer the transfer
switches make. Times the encryption preflight, the encryption, the decryption preflight and the decryption as
the program runs them (each a fresh process, the password on standard input), with the transfer and its
preflight for comparison. No target: the stream benchmarks hold the throughput targets; this reports what a
person waits for. The files are read from the page cache where it holds them.

  envelope_runs.py --dovevid PATH --support tests/support [--dir SCRATCH] [--out JSON] [--scale N]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

PASSWORD = "a password for the whole-run benchmark"
REVISION = "a" * 40
MIB = 1 << 20


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dovevid", required=True)
    p.add_argument("--support", required=True)
    p.add_argument("--dir", default=None, help="scratch folder (about four times the transfer is written)")
    p.add_argument("--out", default=None)
    p.add_argument("--scale", type=int, default=1, help="divide the sizes and counts by this")
    a = p.parse_args()
    scratch = tempfile.mkdtemp(prefix="dovevid-envelope-runs-", dir=a.dir)
    results = []

    def run(label, args, stdin=None):
        start = time.monotonic()
        done = subprocess.run([a.dovevid] + args, input=stdin, capture_output=True, timeout=3600)
        seconds = time.monotonic() - start
        if done.returncode != 0:
            sys.exit("%s failed: %s" % (label, done.stderr.decode(errors="replace")))
        results.append({"run": label, "seconds": round(seconds, 3)})
        return json.loads(done.stdout)

    try:
        backups = os.path.join(scratch, "Backups")
        os.makedirs(backups)
        fixture = json.loads(subprocess.run(
            [sys.executable, os.path.join(a.support, "make_chromium_backup_root.py"), backups,
             "--large-file-bytes", str((1 << 30) // a.scale), "--medium-files", str(1000 // a.scale),
             "--medium-file-bytes", str(MIB), "--small-files", str(10000 // a.scale),
             "--small-file-max-bytes", str(64 * 1024)], capture_output=True, text=True, check=True).stdout)
        transfer = os.path.join(scratch, "Transfer")
        os.makedirs(transfer)
        base = ["--backup-root", backups, "--transfer-root", transfer, "--expected-revision", REVISION,
                "--expected-completion-receipt-sha256", fixture["completionReceiptSha256"]]
        confirmation = run("transfer preflight", ["--chromium-autoninja-backup-transfer-preflight"] + base)["confirmation"]
        pin = run("transfer", ["--chromium-autoninja-backup-transfer"] + base +
                  ["--confirmation", confirmation])["transferCompletionReceiptSha256"]

        envelope = os.path.join(scratch, "Envelope")
        os.makedirs(envelope)
        pins = ["--transfer-root", transfer, "--envelope-root", envelope, "--expected-revision", REVISION,
                "--expected-transfer-completion-receipt-sha256", pin]
        password = (PASSWORD + "\n").encode()
        confirmation = run("encryption preflight",
                           ["--chromium-autoninja-backup-transfer-encryption-preflight"] + pins)["confirmation"]
        sealed = run("encryption", ["--chromium-autoninja-backup-transfer-encryption"] + pins +
                     ["--confirmation", confirmation, "--password-stdin"], stdin=password)

        restore = os.path.join(scratch, "Restore")
        os.makedirs(restore)
        dec = ["--envelope-root", envelope, "--restore-root", restore, "--expected-revision", REVISION,
               "--expected-transfer-completion-receipt-sha256", pin,
               "--expected-envelope-completion-receipt-sha256", sealed["envelopeCompletionReceiptSha256"],
               "--password-stdin"]
        confirmation = run("decryption preflight", ["--chromium-autoninja-backup-transfer-decryption-preflight"] + dec,
                           stdin=password)["confirmation"]
        run("decryption", ["--chromium-autoninja-backup-transfer-decryption"] + dec + ["--confirmation", confirmation],
            stdin=password)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    payload = sealed["envelopePayloadBytes"]
    report = {"payloadBytes": payload, "payloadEntries": sealed["envelopePayloadEntryCount"],
              "encryptedBytes": sealed["encryptedBytes"], "runs": results}
    print("payload: %d entries, %.1f MiB; envelope %.1f MiB" % (report["payloadEntries"], payload / MIB,
                                                              report["encryptedBytes"] / MIB))
    for r in results:
        print("%-22s %8.2f s  %7.1f MiB/s of payload" % (r["run"], r["seconds"], payload / MIB / r["seconds"]))
    if a.out:
        with open(a.out, "w") as f:
            json.dump(report, f, indent=2)
            f.write("\n")


if __name__ == "__main__":
    main()
