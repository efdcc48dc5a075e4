#!/usr/bin/env python3
"""End-to-end checks of the pipeline's switches and its page command, as a user runs them.

Usage: pipeline_cli_test.py DOVEVID DEVCMD FIXTURE
The page command runs here; the switches run again inside the shared pipeline fixture (a ready fake build
host, a checkout-shaped git repository on a 200 GB tmpfs)."""
import hashlib
import json
import os
import signal
import struct
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

DOVEVID, DEVCMD, FIXTURE = sys.argv[1:4]
INSIDE = os.environ.get("DOVEVID_FIXTURE_REVISION") is not None

HOST_KEYS = ["formatVersion", "appVersion", "generatedAt", "requirementsRevision", "supported", "workspacePathValid",
             "workspaceExists", "workspaceFileSystem", "workspaceFreeBytes", "requiredFreeBytes", "visualStudioVersion",
             "requiredVisualStudioMajor", "nativeDesktopWorkloadReady", "atlmfcComponentReady", "windowsSdkVersion",
             "requiredWindowsSdkVersion", "debuggingToolsVersion", "requiredDebuggingToolsVersion", "depotToolsReady",
             "depotToolsPathOrderReady", "depotToolsWinToolchainDisabled", "gitVersion", "gitReady", "ready", "blockers",
             "privateInputsOmitted"]
CHECKOUT_KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported", "checkoutPathValid",
                 "checkoutExists", "checkoutPlainDirectory", "gitAvailable", "gitRepositoryReady", "originReady",
                 "expectedRevision", "actualRevision", "headRevisionReady", "trackedTreeClean", "coreFilesReady",
                 "probeTimedOut", "ready", "blockers", "privateInputsOmitted"]
INPUT_KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported", "expectedRevision",
              "workspaceCheckoutRelationReady", "buildHostReady", "sourceCheckoutReady", "ready", "blockers", "buildHost",
              "sourceCheckout", "privateInputsOmitted"]
PLAN_REPORT_KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported", "expectedRevision",
                    "buildInputReady", "buildPlanReady", "ready", "blockers", "plan", "buildInput", "privateInputsOmitted"]
PLAN_KEYS = ["outputDirectory", "target", "gnArgsSha256", "gnArgs", "generationCommand", "buildCommand",
             "executionPerformed"]
WORKSPACE_CODES = {"workspace_path_invalid", "workspace_not_ntfs", "workspace_space_insufficient"}
GN_ARGS_SHA256 = "D793207656F5386C4EACC47207EC1B615ABA3D1741EEAACA4E5DBB873E4FFB15"
CANONICAL_ARGS = (b'target_os="win"\ntarget_cpu="x64"\nis_debug=false\nis_component_build=false\n'
                  b'is_official_build=true\nsymbol_level=0\nblink_symbol_level=0\n')
CONTROL_FILES = {"args.gn", ".dovevid-gn-gen.lock", ".dovevid-gn-args.lock", ".dovevid-gn-gen-intent.json",
                 ".dovevid-gn-gen-receipt.json", ".dovevid-gn-gen-intent.partial", ".dovevid-gn-gen-receipt.partial",
                 ".dovevid-gn-generated-tree-receipt.json", ".dovevid-gn-generated-tree-receipt.partial"}
GN_ARGS_REPORT_KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported", "expectedRevision",
                       "buildPlanReady", "gnArgsFileReady", "ready", "blockers", "gnArgsFile", "buildPlan",
                       "privateInputsOmitted"]
GN_GEN_KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported", "expectedRevision",
               "argsSha256", "gnExecutableSha256", "timeoutSeconds", "confirmationValid", "gnArgsReady",
               "exactExecutableReady", "writerLockAcquired", "existingIntentRecovered", "existingReceiptReused",
               "processStarted", "processBoundToKillOnCloseJob", "timedOut", "exitCode", "buildNinjaSha256",
               "toolchainNinjaSha256", "outputTreeEntryCount", "outputTreeFileCount", "outputTreeDirectoryCount",
               "outputTreeBytes", "outputTreeSha256", "receiptCommitted", "treeReceiptReused", "treeReceiptCommitted",
               "completed", "privateInputsOmitted"]
TMPFS = {"DOVEVID_CHROMIUM_BUILD_FILE_SYSTEMS": "tmpfs"}
BUILD_KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported", "expectedRevision",
              "inputTreeSha256", "inputTreeReceiptSha256", "autoninjaExecutableSha256", "timeoutSeconds",
              "confirmationValid", "gnTreeReady", "exactExecutableReady", "writerLockAcquired", "existingIntentRecovered",
              "existingReceiptReused", "baselineCreated", "baselineRetained", "partialTreeQuarantined", "processStarted",
              "processBoundToKillOnCloseJob", "timedOut", "exitCode", "target", "chromeExecutableBytes",
              "chromeExecutableSha256", "outputTreeEntryCount", "outputTreeFileCount", "outputTreeDirectoryCount",
              "outputTreeBytes", "outputTreeSha256", "receiptCommitted", "completed", "privateInputsOmitted"]
BUILD_RECEIPT_KEYS = ["formatVersion", "policyRevision", "expectedRevision", "argsSha256", "generationReceiptSha256",
                      "inputTreeReceiptSha256", "inputTreeSha256", "autoninjaExecutableSha256", "timeoutSeconds",
                      "command", "exitCode", "chromeExecutableBytes", "chromeExecutableSha256", "outputTreeEntryCount",
                      "outputTreeFileCount", "outputTreeDirectoryCount", "outputTreeBytes", "outputTreeSha256",
                      "baselineRetained", "privateInputsOmitted"]
FINALIZE_KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported", "expectedRevision",
                 "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256", "confirmationValid", "sourceCheckoutReady",
                 "workspaceCheckoutRelationReady", "writerLockAcquired", "existingIntentRecovered", "existingReceiptReused",
                 "builtTreeArchived", "inputTreeArchived", "buildReceiptArchived", "resetArgsSha256", "resetTreeReady",
                 "archiveCount", "finalizationReceiptCommitted", "completed", "privateInputsOmitted"]
AUDIT_KEYS = ["formatVersion", "appVersion", "generatedAt", "policyRevision", "supported",
              "workspaceCheckoutRelationReady", "writerLockAcquired", "activeFinalizationAbsent", "archiveCount",
              "maximumArchiveCount", "remainingArchiveCapacity", "totalInputTreeBytes", "totalOutputTreeBytes",
              "allArchivedTreesVerified", "archives", "completed", "privateInputsOmitted"]
AUDIT_ENTRY_KEYS = ["expectedRevision", "inputTreeSha256", "outputTreeSha256", "buildReceiptSha256",
                    "finalizationReceiptSha256", "chromeExecutableSha256", "chromeExecutableBytes", "inputTreeEntryCount",
                    "inputTreeBytes", "outputTreeEntryCount", "outputTreeBytes", "completed"]
ARCHIVE_MEMBERS = ["autoninja-receipt.json", "built", "finalization-receipt.json", "gn-input"]
FINALIZE_FAILED = "Chromium autoninja 受控归档失败："
AUDIT_FAILED = "Chromium autoninja 归档审计失败："
BACKUP_MEMBERS = ["autoninja-receipt.json", "backup-completion-receipt.json", "built", "finalization-receipt.json",
                  "gn-input"]
BACKUP_FAILED = "Chromium autoninja 归档备份失败："
BACKUP_AUDIT_FAILED = "Chromium autoninja 外部备份审计失败："
BUILD_FAILED = "Chromium autoninja 受控编译失败："
RESTORED = "；部分工作树已隔离且生成树基线已恢复"


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest().upper()


def tree_summary(root, label="dovevid-chromium-gn-generated-tree-v1"):
    """The tree layout written out once more: label, a zero byte, then per sorted entry its kind, path and size
    (and a file's digest)."""
    entries = []
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, root)
            if folder == root and name in CONTROL_FILES:
                continue
            entries.append((rel.encode(), os.path.isdir(full), full))
    h = hashlib.sha256(label.encode() + b"\0")
    files = dirs = size = 0
    for rel, is_dir, full in sorted(entries):
        n = 0 if is_dir else os.path.getsize(full)
        h.update(b"D" if is_dir else b"F")
        h.update(struct.pack("<I", len(rel)) + rel + struct.pack("<Q", n))
        if is_dir:
            dirs += 1
        else:
            files += 1
            size += n
            with open(full, "rb") as f:
                h.update(hashlib.sha256(f.read()).digest())
    return h.hexdigest().upper(), files + dirs, files, dirs, size


def process_gone(pid):
    for _ in range(500):
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.01)
    return False


def wait_for(path):
    for _ in range(3000):
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return
        time.sleep(0.01)
    raise AssertionError("never appeared: " + path)


def wait_for_file(path):
    for _ in range(3000):
        if os.path.exists(path):
            return
        time.sleep(0.01)
    raise AssertionError("never appeared: " + path)


def run(args, env=None, extra_env=None, timeout=60):
    e = dict(os.environ if env is None else env)
    e.update(extra_env or {})
    p = subprocess.run(args, env=e, capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def git(folder, *args):
    e = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null")
    subprocess.run(["git", "-C", folder, *args], env=e, check=True, capture_output=True)


class PageCommand(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()
        os.mkdir(os.path.join(self.home, "run"), 0o700)
        self.env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=self.home + "/data", XDG_CONFIG_HOME=self.home + "/config",
                        XDG_CACHE_HOME=self.home + "/cache", XDG_RUNTIME_DIR=self.home + "/run")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def devcmd(self, args):
        code, out, err = run([DEVCMD, "inspect_chromium_build_readiness", args], env=self.env)
        return code, json.loads(out)

    def test_object_and_array_forms_give_the_same_report(self):
        reports = []
        for args in ['{"input":{"workspacePath":"/tmp/a b"}}', '{"input":["/tmp/a b"]}']:
            code, report = self.devcmd(args)
            self.assertEqual(code, 0)
            self.assertEqual(list(report), HOST_KEYS)
            self.assertEqual([b for b in report["blockers"] if b in WORKSPACE_CODES], ["workspace_path_invalid"])
            self.assertIsNone(report["workspaceFileSystem"])
            self.assertIsNone(report["workspaceFreeBytes"])
            report.pop("generatedAt")
            reports.append(report)
        self.assertEqual(reports[0], reports[1])

    def test_argument_failures(self):
        prefix = "invalid args `input` for command `inspect_chromium_build_readiness`: "
        for args, message in [
            ("{}", "command inspect_chromium_build_readiness missing required key input"),
            ('{"input":{"workspacePath":"/x","extra":1}}', "unknown field `extra`, expected `workspacePath`"),
            ('{"input":{}}', "missing field `workspacePath`"),
            ('{"input":{"workspacePath":5}}', "invalid type: integer `5`, expected a string"),
            ('{"input":[]}', "invalid length 0, expected struct ChromiumBuildReadinessInput with 1 element"),
            ('{"input":["a","b"]}', "invalid length 2, expected fewer elements in array"),
            ('{"input":[1]}', "invalid type: integer `1`, expected a string"),
            ('{"input":"x"}', 'invalid type: string "x", expected struct ChromiumBuildReadinessInput'),
        ]:
            code, reply = self.devcmd(args)
            self.assertEqual(code, 1, args)
            self.assertEqual(reply, prefix + message)


class Switches(unittest.TestCase):
    """Runs inside the fixture."""

    W = os.environ.get("DOVEVID_FIXTURE_WORKSPACE", "")
    SRC = os.environ.get("DOVEVID_FIXTURE_CHECKOUT", "")
    REV = os.environ.get("DOVEVID_FIXTURE_REVISION", "")

    def dovevid(self, *args, extra_env=None, timeout=60):
        return run([DOVEVID, *args], extra_env=extra_env, timeout=timeout)

    def report(self, *args, extra_env=None, code=0):
        rc, out, err = self.dovevid(*args, extra_env=extra_env)
        self.assertEqual(rc, code, err)
        self.assertNotIn(self.W, out)
        self.assertNotIn(os.environ["PATH"], out)
        return json.loads(out)

    def copy_checkout(self, name):
        target = os.path.join(self.W, name)
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(self.SRC, target, symlinks=True)
        # A copy has new file stamps; the preflight refreshes no index, so the copy's index is refreshed here.
        git(target, "update-index", "-q", "--refresh")
        return target

    def checkout_report(self, checkout, extra_env=None):
        return self.report("--chromium-source-checkout-preflight", "--checkout", checkout, "--expected-revision", self.REV,
                           extra_env=extra_env)

    def test_build_host_on_tmpfs(self):
        r = self.report("--chromium-build-preflight", "--workspace", self.W,
                        extra_env={"DOVEVID_CHROMIUM_BUILD_FILE_SYSTEMS": "ext4,TMPFS"})
        self.assertEqual(list(r), HOST_KEYS)
        self.assertEqual((r["ready"], r["blockers"]), (True, []))
        self.assertEqual(r["workspaceFileSystem"], "tmpfs")
        self.assertEqual(r["visualStudioVersion"], "18.0.11205.157")
        self.assertEqual(r["windowsSdkVersion"], "10.0.28000.2270")
        self.assertEqual(r["debuggingToolsVersion"], "10.0.26100.3323")
        self.assertEqual(r["gitVersion"], "2.39.5")
        self.assertGreaterEqual(r["workspaceFreeBytes"], 100000000000)

    def test_build_host_default_file_systems(self):
        r = self.report("--chromium-build-preflight", "--workspace", self.W)
        self.assertEqual(r["blockers"], ["workspace_not_ntfs"])
        self.report("--chromium-build-preflight", "--workspace", self.W, "--require-ready", code=2)

    def test_output_copy(self):
        # The workspace itself is a mount root, which the frame refuses as the folder of a report copy.
        os.makedirs(os.path.join(self.W, "reports"), exist_ok=True)
        out = os.path.join(self.W, "reports", "report.json")
        rc, stdout, _ = self.dovevid("--chromium-build-preflight", "--workspace", self.W, "--output", out)
        self.assertEqual(rc, 0)
        with open(out) as f:
            self.assertEqual(json.load(f)["blockers"], json.loads(stdout)["blockers"])

    def test_checkout_ready_and_dirty(self):
        r = self.checkout_report(self.SRC)
        self.assertEqual(list(r), CHECKOUT_KEYS)
        self.assertEqual((r["ready"], r["actualRevision"]), (True, self.REV))
        untracked = self.copy_checkout("untracked")
        with open(os.path.join(untracked, "new-file"), "w") as f:
            f.write("x")
        self.assertTrue(self.checkout_report(untracked)["ready"])
        dirty = self.copy_checkout("dirty")
        with open(os.path.join(dirty, "DEPS"), "a") as f:
            f.write("# changed\n")
        self.assertEqual(self.checkout_report(dirty)["blockers"], ["tracked_tree_dirty"])

    def test_checkout_blockers(self):
        file_path = os.path.join(self.W, "a-file")
        open(file_path, "w").close()
        link = os.path.join(self.W, "src-link")
        if not os.path.islink(link):
            os.symlink(self.SRC, link)
        rows = [
            (self.SRC + " x", ["checkout_path_invalid"]),
            (self.SRC + "\t", ["checkout_path_invalid"]),
            (self.SRC + "\u00a0", ["checkout_path_invalid"]),
            ("relative/src", ["checkout_path_invalid"]),
            ("/" + "a" * 512, ["checkout_path_invalid"]),
            (link, ["checkout_path_invalid"]),
            (os.path.join(link, "chrome"), ["checkout_path_invalid"]),
            (os.path.join(self.W, "missing"), ["checkout_missing"]),
            (file_path, ["checkout_not_plain_directory"]),
            (os.path.join(self.SRC, "chrome"), ["git_repository_invalid"]),
        ]
        for checkout, blockers in rows:
            r = self.checkout_report(checkout)
            self.assertEqual(r["blockers"], blockers, checkout)
            self.assertFalse(r["ready"])
        # A linked worktree: its .git is a file.
        worktree = os.path.join(self.W, "worktree")
        if not os.path.exists(worktree):
            git(self.SRC, "worktree", "add", "-q", "--detach", worktree)
        self.assertEqual(self.checkout_report(worktree)["blockers"], ["git_repository_invalid"])
        # No git on PATH.
        rc, out, err = self.dovevid("--chromium-source-checkout-preflight", "--checkout", self.SRC, "--expected-revision",
                                    self.REV, extra_env={"PATH": os.path.dirname(DOVEVID)})
        self.assertEqual(json.loads(out)["blockers"], ["git_unavailable"])

    def test_origin_head_and_core_files(self):
        repo = self.copy_checkout("origins")
        host = os.environ.get("DOVEVID_CHROMIUM_SOURCE_HOST", "chromium.googlesource.com")
        for origin, ok in [("https://%s/chromium/src" % host, True), ("https://%s/chromium/src.git" % host, True),
                           ("https://%s/chromium/src/" % host, False), ("https://%s/Chromium/src" % host, False),
                           ("http://%s/chromium/src" % host, False), ("https://example.invalid/chromium/src", False)]:
            git(repo, "remote", "set-url", "origin", origin)
            self.assertEqual(self.checkout_report(repo)["blockers"], [] if ok else ["origin_not_official"], origin)
        git(repo, "remote", "set-url", "origin", "https://%s/chromium/src.git" % host)
        git(repo, "checkout", "-q", "--detach", self.REV)
        self.assertTrue(self.checkout_report(repo)["ready"])
        ahead = self.copy_checkout("ahead")
        git(ahead, "-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-q", "--allow-empty", "-m", "ahead")
        r = self.checkout_report(ahead)
        self.assertEqual(r["blockers"], ["head_revision_mismatch"])
        self.assertNotEqual(r["actualRevision"], self.REV)
        self.assertEqual(len(r["actualRevision"]), 40)
        several = self.copy_checkout("several")
        git(several, "rm", "-q", "--cached", "BUILD.gn")
        git(several, "-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-q", "-m", "untrack")
        git(several, "remote", "set-url", "origin", "https://example.invalid/chromium/src")
        with open(os.path.join(several, "DEPS"), "a") as f:
            f.write("# changed\n")
        r = self.checkout_report(several)
        self.assertEqual(r["blockers"], ["origin_not_official", "head_revision_mismatch", "tracked_tree_dirty",
                                         "core_files_missing_or_untracked"])

    def test_git_that_hangs(self):
        slow = os.path.join(self.W, "slow-git")
        os.makedirs(slow, exist_ok=True)
        with open(os.path.join(slow, "git"), "w") as f:
            f.write("#!/bin/sh\nexec sleep 60\n")
        os.chmod(os.path.join(slow, "git"), 0o755)
        r = self.checkout_report(self.SRC, extra_env={"PATH": slow + ":" + os.environ["PATH"]})
        self.assertEqual(r["blockers"], ["git_unavailable", "git_probe_timeout"])
        self.assertTrue(r["probeTimedOut"])

    def test_mount_roots_are_allowed_for_roots_and_ancestors(self):
        # A bind mount is an ordinary folder for these checks; only links are refused.
        source = self.copy_checkout("bind-source")
        holder = os.path.join(self.W, "bind-holder")
        target = os.path.join(holder, "src")
        os.makedirs(target, exist_ok=True)
        # The workspace is a mount root, and so is the checkout inside it.
        subprocess.run(["mount", "--bind", holder, holder], check=True)
        subprocess.run(["mount", "--bind", source, target], check=True)
        try:
            self.assertEqual(self.checkout_report(target)["blockers"], [])
            r = self.report("--chromium-build-input-preflight", "--workspace", holder, "--checkout", target,
                            "--expected-revision", self.REV, extra_env={"DOVEVID_CHROMIUM_BUILD_FILE_SYSTEMS": "tmpfs"})
            self.assertEqual(r["blockers"], [])
        finally:
            subprocess.run(["umount", "-R", holder], check=False)
            subprocess.run(["umount", target], check=False)

    def test_callers_git_variables_change_nothing(self):
        other = self.copy_checkout("other-head")
        git(other, "-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-q", "--allow-empty", "-m", "ahead")
        for variables in [{"GIT_DIR": os.path.join(other, ".git")}, {"GIT_WORK_TREE": other},
                          {"GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "remote.origin.url", "GIT_CONFIG_VALUE_0": "x"}]:
            r = self.checkout_report(self.SRC, extra_env=variables)
            self.assertEqual((r["ready"], r["actualRevision"]), (True, self.REV), variables)

    def test_hostile_configuration(self):
        for name, lines, attributes, verdict in [
            ("filter", ['[filter "x"]', "\tclean = touch {marker}", "\tsmudge = touch {marker}"], "* filter=x\n",
             ["git_repository_invalid"]),
            ("include", ["[include]", "\tpath = {extra}"], None, ["git_repository_invalid"]),
            ("includeif", ['[includeIf "gitdir:/"]', "\tpath = {extra}"], None, ["git_repository_invalid"]),
            ("fsmonitor", ["[core]", "\tfsmonitor = {hook}"], None, []),
            ("hookspath", ["[core]", "\thooksPath = {hooks}"], None, []),
        ]:
            with self.subTest(name):
                repo = self.copy_checkout("hostile-" + name)
                marker = os.path.join(self.W, "marker-" + name)
                hook = os.path.join(self.W, "hook-" + name)
                hooks = os.path.join(self.W, "hooks-" + name)
                extra = os.path.join(self.W, "extra-" + name)
                with open(hook, "w") as f:
                    f.write("#!/bin/sh\ntouch %s\n" % marker)
                os.chmod(hook, 0o755)
                os.makedirs(hooks, exist_ok=True)
                for h in ["pre-commit", "post-checkout", "reference-transaction", "post-index-change"]:
                    shutil.copy(hook, os.path.join(hooks, h))
                with open(extra, "w") as f:
                    f.write("[core]\n\tfsmonitor = %s\n" % hook)
                if attributes:
                    with open(os.path.join(repo, ".gitattributes"), "w") as f:
                        f.write(attributes)
                with open(os.path.join(repo, ".git", "config"), "a") as f:
                    for line in lines:
                        f.write(line.format(marker=marker, extra=extra, hook=hook, hooks=hooks) + "\n")
                if attributes:
                    # A touched file makes git hash its contents, through the filter if one ran.
                    os.utime(os.path.join(repo, "BUILD.gn"), (1, 1))
                r = self.checkout_report(repo)
                self.assertEqual(r["blockers"], verdict)
                self.assertFalse(os.path.exists(marker), name)

    def test_build_input_and_plan(self):
        env = {"DOVEVID_CHROMIUM_BUILD_FILE_SYSTEMS": "tmpfs"}
        args = ["--workspace", self.W, "--checkout", self.SRC, "--expected-revision", self.REV]
        i = self.report("--chromium-build-input-preflight", *args, extra_env=env)
        self.assertEqual(list(i), INPUT_KEYS)
        self.assertEqual((i["ready"], i["blockers"]), (True, []))
        self.assertEqual(list(i["buildHost"]), HOST_KEYS)
        self.assertEqual(list(i["sourceCheckout"]), CHECKOUT_KEYS)
        p = self.report("--chromium-build-plan-preflight", *args, extra_env=env)
        self.assertEqual(list(p), PLAN_REPORT_KEYS)
        self.assertEqual(list(p["plan"]), PLAN_KEYS)
        self.assertEqual((p["ready"], p["blockers"]), (True, []))
        self.assertEqual(p["plan"]["gnArgsSha256"], GN_ARGS_SHA256)
        other = self.copy_checkout("src2")
        i = self.report("--chromium-build-input-preflight", "--workspace", self.W, "--checkout", other,
                        "--expected-revision", self.REV, extra_env=env)
        self.assertEqual(i["blockers"], ["workspace_checkout_relation_invalid"])
        self.assertFalse(i["workspaceCheckoutRelationReady"])
        p = self.report("--chromium-build-plan-preflight", "--workspace", self.W, "--checkout", self.SRC,
                        "--expected-revision", self.REV)
        self.assertEqual(p["blockers"], ["build_input_not_ready"])
        self.assertEqual(p["buildInput"]["blockers"], ["build_host_not_ready"])
        self.report("--chromium-build-plan-preflight", "--workspace", self.W, "--checkout", self.SRC,
                    "--expected-revision", self.REV, "--require-ready", code=2)

    # ---- GN arguments, generation and output

    def common(self, checkout=None):
        return ["--workspace", self.W, "--checkout", checkout or self.SRC, "--expected-revision", self.REV]

    def out_dir(self):
        return os.path.join(self.SRC, "out", "Dovevid")

    def fresh_out(self):
        shutil.rmtree(os.path.join(self.SRC, "out"), ignore_errors=True)

    def materialize(self):
        return self.report("--chromium-gn-args-materialize", *self.common(), "--confirmation",
                           f"MATERIALIZE-GN-ARGS:{self.REV}:{GN_ARGS_SHA256[:16]}", extra_env=TMPFS)

    def gen_args(self, timeout=60):
        return ["--chromium-gn-gen", *self.common(), "--timeout-seconds", str(timeout), "--confirmation",
                f"RUN-GN-GEN:{self.REV}:{GN_ARGS_SHA256[:16]}:{timeout}"]

    def gen(self, mode, **env):
        return self.report(*self.gen_args(), extra_env=dict(TMPFS, FAKE_GN=mode, **env))

    def gen_fails(self, mode, message, timeout=60, **env):
        # A run that reaches its time limit takes the whole limit.
        rc, out, err = self.dovevid(*self.gen_args(timeout), extra_env=dict(TMPFS, FAKE_GN=mode, **env),
                                    timeout=timeout + 60)
        self.assertEqual((rc, out, err), (1, "", "Chromium GN 受控执行失败：" + message + "\n"), mode)

    def output_preflight(self, build, toolchain):
        return self.report("--chromium-gn-output-preflight", *self.common(), "--expected-build-ninja-sha256", build,
                           "--expected-toolchain-ninja-sha256", toolchain, extra_env=TMPFS)

    def test_gn_args_preflight_and_materialize(self):
        self.fresh_out()
        r = self.report("--chromium-gn-args-preflight", *self.common(), extra_env=TMPFS)
        self.assertEqual(list(r), GN_ARGS_REPORT_KEYS)
        self.assertEqual(r["blockers"], ["gn_args_file_missing"])
        self.assertEqual(list(r["buildPlan"]), PLAN_REPORT_KEYS)
        rc, out, err = self.dovevid("--chromium-gn-args-materialize", *self.common(), "--confirmation",
                                    f"MATERIALIZE-GN-ARGS:{self.REV}:{GN_ARGS_SHA256[:16].lower()}", extra_env=TMPFS)
        self.assertEqual((rc, out, err), (1, "", "Chromium GN 参数写入失败：Chromium GN 参数写入确认值无效\n"))
        self.assertFalse(os.path.exists(os.path.join(self.SRC, "out")))

        m = self.materialize()
        self.assertTrue(m["argsFileCreated"] and m["outputDirectoryCreated"] and m["completed"])
        self.assertFalse(m["idempotentExistingFile"])
        args_gn = os.path.join(self.out_dir(), "args.gn")
        with open(args_gn, "rb") as f:
            self.assertEqual(f.read(), CANONICAL_ARGS)
        self.assertEqual(sorted(os.listdir(self.out_dir())), [".dovevid-gn-args.lock", "args.gn"])
        stamp = os.stat(args_gn).st_mtime_ns
        again = self.materialize()
        self.assertTrue(again["idempotentExistingFile"])
        self.assertFalse(again["argsFileCreated"] or again["outputDirectoryCreated"])
        self.assertEqual(os.stat(args_gn).st_mtime_ns, stamp)
        r = self.report("--chromium-gn-args-preflight", *self.common(), extra_env=TMPFS)
        self.assertEqual((r["ready"], r["blockers"], r["gnArgsFile"]["exactCanonicalMatch"]), (True, [], True))

        crlf = CANONICAL_ARGS.replace(b"\n", b"\r\n")
        with open(args_gn, "wb") as f:
            f.write(crlf)
        rc, out, err = self.dovevid("--chromium-gn-args-materialize", *self.common(), "--confirmation",
                                    f"MATERIALIZE-GN-ARGS:{self.REV}:{GN_ARGS_SHA256[:16]}", extra_env=TMPFS)
        self.assertEqual(err, "Chromium GN 参数写入失败：Chromium GN 参数目标已存在但不等于已审核规范，拒绝覆盖\n")
        with open(args_gn, "rb") as f:
            self.assertEqual(f.read(), crlf)
        self.assertEqual(self.report("--chromium-gn-args-preflight", *self.common(), extra_env=TMPFS)["blockers"],
                         ["gn_args_file_invalid"])
        self.fresh_out()

    def test_gn_generation(self):
        self.fresh_out()
        none = "0" * 64
        r = self.output_preflight(none, none)
        self.assertEqual(r["blockers"], ["gn_args_not_ready", "gn_output_directory_missing"])
        self.assertEqual(list(r["gnArgs"]), GN_ARGS_REPORT_KEYS)
        self.materialize()
        self.assertEqual(self.output_preflight(none, none)["blockers"], ["gn_output_file_missing"])

        intent = os.path.join(self.out_dir(), ".dovevid-gn-gen-intent.json")
        self.gen_fails("exit1", "Chromium GN 执行失败，已保留恢复意图和普通输出现场")
        self.assertTrue(os.path.exists(intent))
        with open(intent, "rb") as f:
            saved_intent = f.read()
        self.gen_fails("exit1", "Chromium GN 中断意图与本次受控输入不一致", timeout=61)

        pid_file = os.path.join(self.W, "gn-child.pid")
        r = self.gen("ok+child", FAKE_GN_PIDFILE=pid_file)
        self.assertEqual(list(r), GN_GEN_KEYS)
        for key in ["existingIntentRecovered", "processStarted", "processBoundToKillOnCloseJob", "receiptCommitted",
                    "treeReceiptCommitted", "completed"]:
            self.assertTrue(r[key], key)
        self.assertFalse(r["existingReceiptReused"] or r["treeReceiptReused"] or r["timedOut"])
        self.assertEqual(r["exitCode"], 0)
        self.assertEqual(r["buildNinjaSha256"], sha256_file(os.path.join(self.out_dir(), "build.ninja")))
        self.assertEqual(r["toolchainNinjaSha256"], sha256_file(os.path.join(self.out_dir(), "toolchain.ninja")))
        self.assertEqual(r["gnExecutableSha256"], sha256_file(shutil.which("gn.bat")))
        self.assertEqual((r["outputTreeSha256"], r["outputTreeEntryCount"], r["outputTreeFileCount"],
                          r["outputTreeDirectoryCount"], r["outputTreeBytes"]), tree_summary(self.out_dir()))
        self.assertFalse(os.path.exists(intent))
        with open(pid_file) as f:
            self.assertTrue(process_gone(int(f.read())))
        with open(os.path.join(self.out_dir(), ".dovevid-gn-generated-tree-receipt.json")) as f:
            tree_receipt = json.load(f)
        self.assertEqual(tree_receipt["generationReceiptSha256"],
                         sha256_file(os.path.join(self.out_dir(), ".dovevid-gn-gen-receipt.json")))
        self.assertEqual(tree_receipt["outputTreeSha256"], r["outputTreeSha256"])

        # Reused: gn is not started (it would fail).
        again = self.gen("exit1")
        self.assertTrue(again["existingReceiptReused"] and again["treeReceiptReused"])
        self.assertFalse(again["processStarted"] or again["processBoundToKillOnCloseJob"] or again["existingIntentRecovered"])
        self.assertEqual(again["outputTreeSha256"], r["outputTreeSha256"])

        p = self.output_preflight(r["buildNinjaSha256"], r["toolchainNinjaSha256"])
        self.assertEqual((p["ready"], p["blockers"], p["gnOutputReady"]), (True, [], True))
        self.assertEqual(self.output_preflight(r["buildNinjaSha256"], none)["blockers"], ["gn_output_hash_mismatch"])
        self.report("--chromium-gn-output-preflight", *self.common(), "--expected-build-ninja-sha256",
                    r["buildNinjaSha256"], "--expected-toolchain-ninja-sha256", none, "--require-ready",
                    extra_env=TMPFS, code=2)

        # The tree receipt removed: written again without gn.
        os.remove(os.path.join(self.out_dir(), ".dovevid-gn-generated-tree-receipt.json"))
        rewritten = self.gen("exit1")
        self.assertTrue(rewritten["treeReceiptCommitted"] and rewritten["existingReceiptReused"])

        # Completed but the intent not yet removed: reused, and the intent goes.
        with open(intent, "wb") as f:
            f.write(saved_intent)
        resumed = self.gen("exit1")
        self.assertTrue(resumed["existingIntentRecovered"] and resumed["existingReceiptReused"])
        self.assertFalse(os.path.exists(intent))
        # A tree receipt without its receipt, and one that no longer describes the tree.
        receipt = os.path.join(self.out_dir(), ".dovevid-gn-gen-receipt.json")
        os.rename(receipt, receipt + ".away")
        self.gen_fails("ok", "Chromium GN 完整树收据缺少对应主收据")
        os.rename(receipt + ".away", receipt)
        tree_receipt = os.path.join(self.out_dir(), ".dovevid-gn-generated-tree-receipt.json")
        with open(tree_receipt) as f:
            stored = f.read()
        os.remove(tree_receipt)
        with open(tree_receipt, "w") as f:
            f.write(stored.replace('"outputTreeBytes": ', '"outputTreeBytes": 1'))
        self.gen_fails("ok", "Chromium GN 完整树收据与当前生成输出不一致")
        os.remove(tree_receipt)
        with open(tree_receipt, "w") as f:
            f.write(stored)

        lock = os.path.join(self.out_dir(), ".dovevid-gn-gen.lock")
        marker = os.path.join(self.W, "flock-held")
        holder = subprocess.Popen(["flock", "-o", lock, "-c", f"touch {marker}; sleep 30"], start_new_session=True)
        try:
            while not os.path.exists(marker):
                time.sleep(0.01)
            before = sorted(os.listdir(self.out_dir()))
            self.gen_fails("ok", "Chromium GN 执行已被另一个进程占用")
            self.assertEqual(sorted(os.listdir(self.out_dir())), before)
        finally:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
            os.remove(marker)

        with open(os.path.join(self.out_dir(), "build.ninja"), "ab") as f:
            f.write(b"#")
        self.gen_fails("ok", "Chromium GN 完成收据对应输出已漂移")
        self.fresh_out()

    def test_gn_generation_modes(self):
        for mode, message, prepare in [
            ("ok", "Chromium GN 输出目录已有未被受控意图或收据认领的内容",
             lambda: open(os.path.join(self.out_dir(), "stray"), "w").close()),
            ("symlink", "Chromium GN 输出树包含重解析点或超过条目上限", None),
            ("small", "Chromium GN 生成文件不存在、超限或读取不稳定", None),
        ]:
            self.fresh_out()
            self.materialize()
            if prepare:
                prepare()
            self.gen_fails(mode, message)
            intent = os.path.join(self.out_dir(), ".dovevid-gn-gen-intent.json")
            self.assertEqual(os.path.exists(intent), prepare is None, mode)

        # gn.bat rewritten while it runs: a copy of depot_tools first on PATH.
        self.fresh_out()
        self.materialize()
        depot = os.path.join(self.W, "depot-copy")
        shutil.rmtree(depot, ignore_errors=True)
        shutil.copytree(os.path.dirname(shutil.which("gn.bat")), depot)
        path = depot + ":" + os.environ["PATH"]
        self.gen_fails("swap-self", "Chromium GN 执行后构建输入或可执行入口发生漂移", PATH=path)
        shutil.rmtree(depot)

        # A mount inside the output folder is refused like a link.
        self.fresh_out()
        self.materialize()
        inner = os.path.join(self.out_dir(), "mounted")
        os.mkdir(inner)
        subprocess.run(["mount", "--bind", self.W, inner], check=True)
        try:
            self.gen_fails("ok", "Chromium GN 输出树包含重解析点或超过条目上限")
        finally:
            subprocess.run(["umount", inner], check=True)
        self.fresh_out()

    def test_gn_generation_kill_and_time_out(self):
        self.fresh_out()
        self.materialize()
        intent = os.path.join(self.out_dir(), ".dovevid-gn-gen-intent.json")
        pid_file = os.path.join(self.W, "gn.pid")
        if os.path.exists(pid_file):
            os.remove(pid_file)
        runner = subprocess.Popen([DOVEVID, *self.gen_args()], env=dict(os.environ, **TMPFS, FAKE_GN="slow",
                                                                         FAKE_GN_PIDFILE=pid_file),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(pid_file)
        self.assertTrue(os.path.exists(intent))
        runner.send_signal(signal.SIGKILL)
        runner.wait()
        with open(pid_file) as f:
            self.assertTrue(process_gone(int(f.read())))
        r = self.gen("ok")
        self.assertTrue(r["existingIntentRecovered"] and r["processStarted"])

        # A gn that hangs with a child: the whole tree is gone at the time limit, the intent stays.
        self.fresh_out()
        self.materialize()
        child = os.path.join(self.W, "hang-child.pid")
        if os.path.exists(child):
            os.remove(child)
        self.gen_fails("hang+child", "Chromium GN 执行超时，进程树已回收并保留恢复意图", FAKE_GN_PIDFILE=child)
        self.assertTrue(os.path.exists(intent))
        with open(child) as f:
            self.assertTrue(process_gone(int(f.read())))
        self.fresh_out()

    def test_gn_generation_with_real_gn(self):
        if not os.path.exists("/usr/bin/gn"):
            self.skipTest("generate-ninja is not installed")
        self.fresh_out()
        self.materialize()
        r = self.gen("real")
        self.assertTrue(r["processStarted"] and r["completed"])
        self.assertEqual(r["buildNinjaSha256"], sha256_file(os.path.join(self.out_dir(), "build.ninja")))
        self.assertEqual((r["outputTreeSha256"], r["outputTreeEntryCount"], r["outputTreeFileCount"],
                          r["outputTreeDirectoryCount"], r["outputTreeBytes"]), tree_summary(self.out_dir()))
        self.assertTrue(self.output_preflight(r["buildNinjaSha256"], r["toolchainNinjaSha256"])["ready"])
        self.fresh_out()

    # ---- Build artifact and runtime package

    def test_build_artifact_and_runtime_package(self):
        x64 = os.path.join(os.path.dirname(os.path.dirname(DOVEVID)), "chromium_build", "pe", "x64.exe")
        if not os.path.exists(x64):
            self.skipTest("mingw-w64 PE fixtures are not built")
        self.fresh_out()
        self.materialize()
        g = self.gen("ok")
        pins = ["--expected-build-ninja-sha256", g["buildNinjaSha256"], "--expected-toolchain-ninja-sha256",
                g["toolchainNinjaSha256"]]
        chrome = sha256_file(x64)

        def artifact(digest, code=0, *extra):
            return self.report("--chromium-build-artifact-preflight", *self.common(), *pins,
                               "--expected-chrome-executable-sha256", digest, *extra, extra_env=TMPFS, code=code)

        r = artifact(chrome)
        self.assertEqual(r["blockers"], ["chromium_artifact_missing"])
        self.assertIsNone(r["buildArtifact"]["chromeExecutable"]["actualSha256"])
        artifact(chrome, 2, "--require-ready")
        shutil.copyfile(x64, os.path.join(self.out_dir(), "chrome.exe"))
        r = artifact(chrome)
        self.assertEqual((r["ready"], r["blockers"], r["buildArtifactReady"]), (True, [], True))
        self.assertEqual(list(r["gnOutput"]["gnArgs"]), GN_ARGS_REPORT_KEYS)
        r = artifact("A" * 64)
        self.assertEqual(r["blockers"], ["chromium_artifact_hash_mismatch"])
        self.assertEqual(r["buildArtifact"]["chromeExecutable"]["actualSha256"], chrome)

        package = os.path.join(self.SRC, "out", "Dovevid-package")
        files = {"chrome.exe": open(x64, "rb").read()}
        for name in ["chrome.dll", "chrome_100_percent.pak", "chrome_200_percent.pak", "resources.pak", "icudtl.dat",
                     "v8_context_snapshot.bin", "locales/en-US.pak", "locales/zh-CN.pak"]:
            files[name] = name.encode()
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(package, name)), exist_ok=True)
            with open(os.path.join(package, name), "wb") as f:
                f.write(data)
        manifest = json.dumps({"formatVersion": 1, "files": [
            {"path": n, "bytes": len(files[n]), "sha256": hashlib.sha256(files[n]).hexdigest().upper()}
            for n in sorted(files)]}, indent=2).encode() + b"\n"
        with open(os.path.join(package, "dovevid-runtime-manifest.json"), "wb") as f:
            f.write(manifest)

        def runtime(code=0, *extra):
            return self.report("--chromium-runtime-package-preflight", *self.common(), *pins,
                               "--expected-chrome-executable-sha256", chrome, "--expected-runtime-manifest-sha256",
                               hashlib.sha256(manifest).hexdigest().upper(), *extra, extra_env=TMPFS, code=code)

        r = runtime()
        self.assertEqual((r["ready"], r["blockers"]), (True, []))
        self.assertEqual(r["runtimePackage"]["fileCount"], 9)
        self.assertEqual(r["runtimePackage"]["totalBytes"], sum(len(d) for d in files.values()))
        with open(os.path.join(package, "debug.log"), "w") as f:
            f.write("x")
        self.assertEqual(runtime()["blockers"], ["chromium_runtime_files_undeclared"])
        runtime(2, "--require-ready")
        shutil.rmtree(package)
        self.fresh_out()

    # ---- The autoninja build

    def out_root(self):
        return os.path.join(self.SRC, "out")

    def failed_trees(self):
        return sorted(n for n in os.listdir(self.out_root()) if n.startswith(".dovevid-autoninja-failed-"))

    def generated(self):
        """A fresh GN output; its tree digest is the build's input pin."""
        self.fresh_out()
        self.materialize()
        return self.gen("ok")["outputTreeSha256"]

    def build_args(self, tree, timeout=600):
        return ["--chromium-autoninja-build", *self.common(), "--expected-input-tree-sha256", tree,
                "--timeout-seconds", str(timeout), "--confirmation", f"RUN-AUTONINJA:{self.REV}:{tree[:16]}:{timeout}"]

    def build(self, tree, mode="ok", **env):
        return self.report(*self.build_args(tree), extra_env=dict(TMPFS, FAKE_AUTONINJA=mode, **env))

    def build_fails(self, tree, mode, message, **env):
        rc, out, err = self.dovevid(*self.build_args(tree), extra_env=dict(TMPFS, FAKE_AUTONINJA=mode, **env))
        self.assertEqual((rc, out, err), (1, "", BUILD_FAILED + message + "\n"), mode)

    def pe(self, name):
        return os.path.join(os.environ["DOVEVID_FIXTURE_HOST"], "pe", name + ".exe")

    def test_autoninja_build_and_reuse(self):
        tree = self.generated()
        gn_tree = tree_summary(self.out_dir())
        r = self.build(tree)
        self.assertEqual(list(r), BUILD_KEYS)
        for key in ["baselineCreated", "baselineRetained", "processStarted", "processBoundToKillOnCloseJob",
                    "receiptCommitted", "completed", "confirmationValid", "writerLockAcquired"]:
            self.assertTrue(r[key], key)
        for key in ["existingIntentRecovered", "existingReceiptReused", "partialTreeQuarantined", "timedOut"]:
            self.assertFalse(r[key], key)
        self.assertEqual((r["exitCode"], r["target"], r["inputTreeSha256"]), (0, "chrome", tree))
        self.assertEqual(r["chromeExecutableSha256"], sha256_file(self.pe("x64")))
        self.assertEqual(r["chromeExecutableBytes"], os.path.getsize(self.pe("x64")))
        self.assertEqual(r["autoninjaExecutableSha256"], sha256_file(shutil.which("autoninja.bat")))
        self.assertEqual((r["outputTreeSha256"], r["outputTreeEntryCount"], r["outputTreeFileCount"],
                          r["outputTreeDirectoryCount"], r["outputTreeBytes"]),
                         tree_summary(self.out_dir(), "dovevid-chromium-autoninja-output-tree-v1"))
        baseline = os.path.join(self.out_root(), ".dovevid-autoninja-baseline")
        self.assertEqual(tree_summary(baseline), gn_tree)
        self.assertFalse(os.path.exists(os.path.join(self.out_root(), ".dovevid-autoninja-intent.json")))
        receipt_path = os.path.join(self.out_root(), ".dovevid-autoninja-receipt.json")
        with open(receipt_path, "rb") as f:
            raw = f.read()
        receipt = json.loads(raw)
        self.assertEqual(list(receipt), BUILD_RECEIPT_KEYS)
        self.assertEqual(raw, json.dumps(receipt, indent=2, ensure_ascii=False).encode() + b"\n")
        self.assertEqual(r["inputTreeReceiptSha256"], receipt["inputTreeReceiptSha256"])
        self.assertEqual(receipt["command"], ["autoninja", "-C", "out/Dovevid", "chrome"])
        # The copy keeps the generated files' times, so ninja sees build.ninja as it was.
        self.assertEqual(os.stat(os.path.join(baseline, "build.ninja")).st_mtime_ns,
                         os.stat(os.path.join(self.out_dir(), "build.ninja")).st_mtime_ns)

        # Reused: nothing starts (exit1 would fail).
        again = self.build(tree, "exit1")
        self.assertTrue(again["existingReceiptReused"] and again["completed"] and again["receiptCommitted"])
        self.assertFalse(again["processStarted"] or again["baselineCreated"] or again["processBoundToKillOnCloseJob"])
        self.assertEqual((again["exitCode"], again["outputTreeSha256"]), (0, r["outputTreeSha256"]))

        # Another run holds the lock: refused, nothing changed.
        lock = os.path.join(self.out_root(), ".dovevid-autoninja.lock")
        marker = os.path.join(self.W, "flock-held")
        holder = subprocess.Popen(["flock", "-o", lock, "-c", f"touch {marker}; sleep 30"], start_new_session=True)
        try:
            wait_for_file(marker)
            before = sorted(os.listdir(self.out_root()))
            self.build_fails(tree, "ok", "Chromium autoninja 执行已被另一个进程占用")
            self.assertEqual(sorted(os.listdir(self.out_root())), before)
        finally:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
            os.remove(marker)

        # The receipt edited one field at a time no longer matches this run.
        for key, value in [("timeoutSeconds", 601), ("exitCode", 1), ("outputTreeEntryCount", receipt["outputTreeEntryCount"] + 1),
                           ("baselineRetained", False), ("chromeExecutableSha256", "a" * 64)]:
            os.remove(receipt_path)
            with open(receipt_path, "w") as f:
                f.write(json.dumps(dict(receipt, **{key: value}), indent=2) + "\n")
            self.build_fails(tree, "ok", "Chromium autoninja 完成收据与本次受控输入不一致")
        os.remove(receipt_path)
        with open(receipt_path, "wb") as f:
            f.write(raw)
        # One byte of chrome.exe changed: the tree digest covers it.
        with open(os.path.join(self.out_dir(), "chrome.exe"), "r+b") as f:
            f.seek(4096)
            byte = f.read(1)
            f.seek(4096)
            f.write(bytes([byte[0] ^ 1]))
        self.build_fails(tree, "ok", "Chromium autoninja 完成收据对应输出树已漂移")
        self.fresh_out()

    def test_autoninja_build_failures_restore_the_gn_output(self):
        tree = self.generated()
        gn_tree = tree_summary(self.out_dir())
        depot = os.path.join(self.W, "depot-copy")
        shutil.rmtree(depot, ignore_errors=True)
        shutil.copytree(os.path.dirname(shutil.which("autoninja.bat")), depot)
        # The copy's autoninja.bat finds its PE files beside its folder.
        if not os.path.exists(os.path.join(self.W, "pe")):
            os.symlink(os.path.join(os.environ["DOVEVID_FIXTURE_HOST"], "pe"), os.path.join(self.W, "pe"))
        not_x64 = "Chromium autoninja 成功退出但 chrome.exe 不是稳定 x64 PE"
        drift = "Chromium autoninja 执行后构建输入或工具发生漂移"
        for count, (mode, message, env) in enumerate([
            ("exit1", "Chromium autoninja 执行失败，进程树已收敛", {}),
            ("no-exe", not_x64, {}),
            ("pe32", not_x64, {}),
            ("dll", not_x64, {}),
            ("arm64", not_x64, {}),
            ("swap-self", drift, {"PATH": depot + ":" + os.environ["PATH"]}),
            ("touch-tracked-source", drift, {}),
            ("exit1", "Chromium autoninja 执行失败，进程树已收敛", {}),
        ], start=1):
            self.build_fails(tree, mode, message + RESTORED, **env)
            if mode == "touch-tracked-source":
                git(self.SRC, "checkout", "--", "chrome/app/chrome_main.cc")
            self.assertEqual(tree_summary(self.out_dir()), gn_tree, mode)
            self.assertEqual(len(self.failed_trees()), count, mode)
            for name in [".dovevid-autoninja-intent.json", ".dovevid-autoninja-baseline", ".dovevid-autoninja-receipt.json"]:
                self.assertFalse(os.path.exists(os.path.join(self.out_root(), name)), (mode, name))
        # Eight isolated trees: no new build starts.
        before = sorted(os.listdir(self.out_root()))
        self.build_fails(tree, "ok", "Chromium autoninja 隔离工作树已达上限，拒绝开始新构建")
        self.assertEqual(sorted(os.listdir(self.out_root())), before)
        # With seven it starts.
        os.rename(os.path.join(self.out_root(), self.failed_trees()[0]), os.path.join(self.W, "aside"))
        self.assertTrue(self.build(tree)["completed"])
        shutil.rmtree(os.path.join(self.W, "aside"))
        shutil.rmtree(depot)
        self.fresh_out()

    def test_autoninja_build_killed(self):
        tree = self.generated()
        gn_tree = tree_summary(self.out_dir())
        pid_file = os.path.join(self.W, "autoninja-child.pid")
        if os.path.exists(pid_file):
            os.remove(pid_file)
        runner = subprocess.Popen([DOVEVID, *self.build_args(tree)],
                                  env=dict(os.environ, **TMPFS, FAKE_AUTONINJA="hang+child", FAKE_AUTONINJA_PIDFILE=pid_file),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(pid_file)
        runner.send_signal(signal.SIGKILL)
        runner.wait()
        # Without a delegated cgroup the job is the tool's process group, and a grandchild of a killed Dovevid
        # may outlive it; it holds no lock (every descriptor of ours is close-on-exec).
        with open(pid_file) as f:
            child = int(f.read())
        # The lock is free at once.
        lock = os.path.join(self.out_root(), ".dovevid-autoninja.lock")
        self.assertEqual(subprocess.run(["flock", "-n", lock, "true"]).returncode, 0)
        r = self.build(tree)
        self.assertTrue(r["existingIntentRecovered"] and r["partialTreeQuarantined"] and r["completed"])
        failed = self.failed_trees()
        self.assertEqual(len(failed), 1)
        self.assertRegex(failed[0], "^\\.dovevid-autoninja-failed-[0-9a-f]{32}$")
        self.assertTrue(os.path.exists(os.path.join(self.out_root(), failed[0], "obj", "partial.obj")))
        self.assertEqual(tree_summary(os.path.join(self.out_root(), ".dovevid-autoninja-baseline")), gn_tree)
        try:
            os.kill(child, signal.SIGKILL)
        except ProcessLookupError:
            pass

        # Killed at the baseline's rename (the only rename of a fresh build): the intent alone is left.
        if shutil.which("strace"):
            tree = self.generated()
            rc = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", "inject=renameat2:signal=KILL:when=1", DOVEVID,
                                 *self.build_args(tree)], env=dict(os.environ, **TMPFS, FAKE_AUTONINJA="ok"),
                                capture_output=True).returncode
            self.assertNotEqual(rc, 0)
            self.assertTrue(os.path.exists(os.path.join(self.out_root(), ".dovevid-autoninja-intent.json")))
            r = self.build(tree)
            self.assertTrue(r["existingIntentRecovered"] and r["completed"])
            self.assertFalse(r["partialTreeQuarantined"])
        self.fresh_out()

    # ---- Finalisation and the archive audit

    def built(self):
        """A fresh GN output built by the fake autoninja; the finalisation's pins."""
        tree = self.generated()
        b = self.build(tree)
        receipt = sha256_file(os.path.join(self.out_root(), ".dovevid-autoninja-receipt.json"))
        return tree, b["outputTreeSha256"], receipt

    def finalize_args(self, pins):
        tree, output, receipt = pins
        return ["--chromium-autoninja-finalize", *self.common(), "--expected-input-tree-sha256", tree,
                "--expected-output-tree-sha256", output, "--expected-build-receipt-sha256", receipt,
                "--confirmation", f"FINALIZE-AUTONINJA:{self.REV}:{receipt[:16]}:{output[:16]}"]

    def finalize(self, pins):
        return self.report(*self.finalize_args(pins), extra_env=TMPFS)

    def finalize_fails(self, pins, message):
        rc, out, err = self.dovevid(*self.finalize_args(pins), extra_env=TMPFS)
        self.assertEqual((rc, out, err), (1, "", FINALIZE_FAILED + message + "\n"))

    def archive_of(self, pins):
        return os.path.join(self.out_root(), f".dovevid-autoninja-archive-{self.REV}-{pins[2][:16]}")

    def audit(self):
        return self.report("--chromium-autoninja-archive-audit", "--workspace", self.W, "--checkout", self.SRC)

    def audit_fails(self, message):
        rc, out, err = self.dovevid("--chromium-autoninja-archive-audit", "--workspace", self.W, "--checkout", self.SRC)
        self.assertEqual((rc, out, err), (1, "", AUDIT_FAILED + message + "\n"))

    def assert_reset(self):
        self.assertEqual(sorted(os.listdir(self.out_dir())), [".dovevid-gn-args.lock", "args.gn"])
        self.assertEqual(sha256_file(os.path.join(self.out_dir(), "args.gn")), GN_ARGS_SHA256)

    def test_finalize_and_audit(self):
        pins = self.built()
        with open(os.path.join(self.out_root(), ".dovevid-autoninja-receipt.json"), "rb") as f:
            build_receipt = f.read()
        built_tree = tree_summary(self.out_dir(), "dovevid-chromium-autoninja-output-tree-v1")
        r = self.finalize(pins)
        self.assertEqual(list(r), FINALIZE_KEYS)
        self.assertEqual((r["inputTreeSha256"], r["outputTreeSha256"], r["buildReceiptSha256"]), pins)
        self.assertEqual((r["archiveCount"], r["resetArgsSha256"], r["completed"]), (1, GN_ARGS_SHA256, True))
        self.assertFalse(r["existingIntentRecovered"] or r["existingReceiptReused"])
        archive = self.archive_of(pins)
        self.assertEqual(sorted(os.listdir(archive)), ARCHIVE_MEMBERS)
        with open(os.path.join(archive, "autoninja-receipt.json"), "rb") as f:
            self.assertEqual(f.read(), build_receipt)
        self.assertEqual(tree_summary(os.path.join(archive, "built"), "dovevid-chromium-autoninja-output-tree-v1"),
                         built_tree)
        self.assert_reset()
        for name in [".dovevid-autoninja-baseline", ".dovevid-autoninja-receipt.json",
                     ".dovevid-autoninja-finalize-intent.json"]:
            self.assertFalse(os.path.exists(os.path.join(self.out_root(), name)), name)
        again = self.finalize(pins)
        self.assertTrue(again["existingReceiptReused"])
        self.assertFalse(again["existingIntentRecovered"])

        a = self.audit()
        self.assertEqual(list(a), AUDIT_KEYS)
        self.assertEqual((a["archiveCount"], a["remainingArchiveCapacity"], a["maximumArchiveCount"]), (1, 15, 16))
        entry = a["archives"][0]
        self.assertEqual(list(entry), AUDIT_ENTRY_KEYS)
        self.assertEqual(entry["buildReceiptSha256"], sha256_file(os.path.join(archive, "autoninja-receipt.json")))
        self.assertEqual(entry["finalizationReceiptSha256"], sha256_file(os.path.join(archive, "finalization-receipt.json")))
        self.assertEqual((entry["outputTreeSha256"], entry["inputTreeSha256"]), (pins[1], pins[0]))
        self.assertEqual(a["totalOutputTreeBytes"], built_tree[4])

        # While a build or finalisation holds the lock the audit does not look.
        lock = os.path.join(self.out_root(), ".dovevid-autoninja.lock")
        marker = os.path.join(self.W, "flock-held")
        holder = subprocess.Popen(["flock", "-o", lock, "-c", f"touch {marker}; sleep 30"], start_new_session=True)
        try:
            wait_for_file(marker)
            self.audit_fails("Chromium autoninja 归档审计被活动构建或归档占用")
        finally:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
            os.remove(marker)

        chrome = os.path.join(archive, "built", "chrome.exe")
        with open(chrome, "r+b") as f:
            f.seek(4096)
            byte = f.read(1)
            f.seek(4096)
            f.write(bytes([byte[0] ^ 1]))
        self.audit_fails("Chromium autoninja 已编译输出树与原始完成收据不一致")
        with open(chrome, "r+b") as f:
            f.seek(4096)
            f.write(byte)
        partial = os.path.join(archive, "finalization-receipt.partial")
        open(partial, "w").close()
        self.audit_fails("Chromium autoninja 归档审计发现不完整归档")
        os.remove(partial)
        quarantine = os.path.join(self.out_root(), ".dovevid-autoninja-prune-quarantine-x")
        os.mkdir(quarantine)
        self.audit_fails("Chromium autoninja 存在未收敛清理隔离树，拒绝生成归档审计报告")
        os.rmdir(quarantine)
        self.assertEqual(self.audit()["archiveCount"], 1)

        # A new build after the finalisation: its baseline and receipt are back, so the completed path refuses.
        tree2 = self.gen("ok")["outputTreeSha256"]
        self.build(tree2)
        self.finalize_fails(pins, "Chromium autoninja 已完成归档仍残留活动基线或收据")
        self.fresh_out()

    def test_finalize_limits_and_unclaimed_archive(self):
        pins = self.built()
        fakes = [os.path.join(self.out_root(), f".dovevid-autoninja-archive-{self.REV}-{i:016X}") for i in range(16)]
        for fake in fakes:
            os.mkdir(fake)
        self.finalize_fails(pins, "Chromium autoninja 归档已达 16 份上限，拒绝隐式删除旧归档")
        self.assertFalse(os.path.exists(os.path.join(self.out_root(), ".dovevid-autoninja-finalize-intent.json")))
        os.rmdir(fakes[0])
        self.assertEqual(self.finalize(pins)["archiveCount"], 16)
        for fake in fakes[1:]:
            os.rmdir(fake)

        pins = self.built()
        os.mkdir(self.archive_of(pins))
        self.finalize_fails(pins, "Chromium autoninja 存在未被归档意图认领的确定性目录")
        os.rmdir(self.archive_of(pins))
        # Pins that do not name this build: refused before any intent is written.
        self.finalize_fails((pins[0], pins[1], "0" * 64), "Chromium autoninja 原始完成收据与显式 pin 不一致")
        self.assertFalse(os.path.exists(os.path.join(self.out_root(), ".dovevid-autoninja-finalize-intent.json")))
        self.fresh_out()

    def test_finalize_killed_at_each_move(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        for n in [1, 2, 3]:
            pins = self.built()
            rc = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", f"inject=renameat2:signal=KILL:when={n}",
                                 DOVEVID, *self.finalize_args(pins)], env=dict(os.environ, **TMPFS),
                                capture_output=True).returncode
            self.assertNotEqual(rc, 0, n)
            self.assertTrue(os.path.exists(os.path.join(self.out_root(), ".dovevid-autoninja-finalize-intent.json")), n)
            # Another build receipt pin of the same revision does not take the interrupted run over.
            self.finalize_fails((pins[0], pins[1], "F" * 64), "Chromium autoninja 归档中断意图与本次显式 pin 不一致")
            r = self.finalize(pins)
            self.assertTrue(r["existingIntentRecovered"] and r["completed"], n)
            self.assertFalse(r["existingReceiptReused"], n)
            self.assertEqual(sorted(os.listdir(self.archive_of(pins))), ARCHIVE_MEMBERS, n)
            self.assert_reset()
            self.assertEqual(self.audit()["archiveCount"], 1, n)
            self.fresh_out()

    # ---- Backups

    def backup_roots(self):
        """Two backup roots outside the workspace, on a tmpfs of their own."""
        ext = os.path.join(os.path.dirname(self.W), "ext")
        os.makedirs(ext, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g", "dovevid-backups", ext], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", ext])
        roots = []
        for name in ["b1", "b2"]:
            os.mkdir(os.path.join(ext, name))
            roots.append(os.path.join(ext, name))
        return roots

    def backup_args(self, switch, root, final):
        return [switch, *self.common(), "--backup-root", root, "--expected-finalization-receipt-sha256", final]

    def backup_preflight(self, root, final):
        return self.report(*self.backup_args("--chromium-autoninja-backup-preflight", root, final))

    def backup(self, root, final, confirmation):
        return self.report(*self.backup_args("--chromium-autoninja-backup", root, final), "--confirmation", confirmation)

    def backup_audit_fails(self, root, message):
        rc, out, err = self.dovevid("--chromium-autoninja-backup-audit", "--backup-root", root)
        self.assertEqual((rc, out, err), (1, "", BACKUP_AUDIT_FAILED + message + "\n"))

    def test_backup_and_its_audit(self):
        b1, b2 = self.backup_roots()
        pins = self.built()
        self.finalize(pins)
        archive = self.archive_of(pins)
        final = sha256_file(os.path.join(archive, "finalization-receipt.json"))
        p = self.backup_preflight(b1, final)
        self.assertTrue(p["ready"])
        self.assertRegex(p["confirmation"], f"^BACKUP-AUTONINJA-ARCHIVE:{self.REV}:[0-9A-F]{{16}}$")
        self.assertEqual(p["requiredFreeBytes"], p["archiveBytes"] + max(p["archiveBytes"] // 10, 268435456))
        self.assertEqual(p["backupRootFileSystem"], "tmpfs")

        # A name added after the preflight changes what the confirmation binds.
        foreign = os.path.join(b1, "foreign")
        open(foreign, "w").close()
        rc, out, err = self.dovevid(*self.backup_args("--chromium-autoninja-backup", b1, final), "--confirmation",
                                    p["confirmation"])
        self.assertEqual((rc, out, err), (1, "", BACKUP_FAILED + "Chromium autoninja 备份确认值或预检状态无效\n"))
        os.remove(foreign)

        r = self.backup(b1, final, p["confirmation"])
        self.assertTrue(r["targetCommitted"] and r["sourceArchiveRetained"])
        self.assertFalse(r["existingCompletedBackupReused"])
        target = os.path.join(b1, f".dovevid-autoninja-backup-{self.REV}-{final[:16]}")
        self.assertEqual(sorted(os.listdir(target)), BACKUP_MEMBERS)
        self.assertEqual(r["completionReceiptSha256"], sha256_file(os.path.join(target, "backup-completion-receipt.json")))
        self.assertEqual(r["archiveBytes"], p["archiveBytes"])
        self.assertTrue(os.path.isdir(archive))
        again = self.backup(b1, final, self.backup_preflight(b1, final)["confirmation"])
        self.assertTrue(again["existingCompletedBackupReused"])
        self.assertFalse(again["targetCommitted"])
        self.assertEqual(again["completedAt"], r["completedAt"])

        a = self.report("--chromium-autoninja-backup-audit", "--backup-root", b1)
        self.assertEqual((a["backupCount"], a["failedTreeCount"], a["backupRootFileSystem"]), (1, 0, "tmpfs"))
        self.assertEqual(a["backups"][0]["completionReceiptSha256"], r["completionReceiptSha256"])
        lock = os.path.join(b1, ".dovevid-autoninja-backup.lock")
        marker = os.path.join(self.W, "flock-held")
        holder = subprocess.Popen(["flock", "-o", lock, "-c", f"touch {marker}; sleep 30"], start_new_session=True)
        try:
            wait_for_file(marker)
            self.backup_audit_fails(b1, "Chromium autoninja 外部备份审计被活动写者占用")
        finally:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
            os.remove(marker)
        link = os.path.join(target, "built", "obj", "link")
        os.symlink("chrome_main.obj", link)
        self.backup_audit_fails(b1, "Chromium 生成树包含重解析点或超过条目上限")
        os.remove(link)
        os.mkdir(os.path.join(b1, ".dovevid-autoninja-backups"))
        self.backup_audit_fails(b1, "Chromium autoninja 外部备份根包含未认领管理项")
        os.rmdir(os.path.join(b1, ".dovevid-autoninja-backups"))

        # Killed at its commit rename (the only rename of a fresh backup): the next run isolates the copy.
        if shutil.which("strace"):
            confirmation = self.backup_preflight(b2, final)["confirmation"]
            rc = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", "inject=renameat2:signal=KILL:when=1", DOVEVID,
                                 *self.backup_args("--chromium-autoninja-backup", b2, final), "--confirmation",
                                 confirmation], capture_output=True).returncode
            self.assertNotEqual(rc, 0)
            p2 = self.backup_preflight(b2, final)
            self.assertTrue(p2["ready"] and p2["partialTreePresent"] and p2["recoveryReady"])
            r2 = self.backup(b2, final, p2["confirmation"])
            self.assertTrue(r2["existingIntentRecovered"] and r2["partialTreeQuarantined"] and r2["targetCommitted"])
            failed = [n for n in os.listdir(b2) if n.startswith(".dovevid-autoninja-backup-failed-")]
            self.assertEqual(len(failed), 1)
            self.assertEqual(self.report("--chromium-autoninja-backup-audit", "--backup-root", b2)["failedTreeCount"], 1)
        self.fresh_out()

    def test_reader_failures(self):
        for args, line in [
            (["--chromium-build-input-preflight", "--workspace", self.W, "--expected-revision", self.REV],
             "Chromium 构建输入预检失败：Chromium 构建输入预检必须显式指定 --checkout"),
            (["--chromium-build-plan-preflight", "--workspace", self.W, "--checkout", self.SRC, "--expected-revision",
              self.REV.upper()], "Chromium 构建计划预检失败：参数 --expected-revision 必须是 40 位小写十六进制 Git revision"),
            (["--chromium-build-preflight", "--workspace"], "Chromium 构建机预检失败：参数 --workspace 缺少路径值"),
            (["--chromium-build-input-preflight", "--workspace"], "Chromium 构建输入预检失败：参数 --workspace 缺少值"),
            (["--chromium-build-preflight", "--workspace", "--require-ready"],
             "Chromium 构建机预检失败：参数 --workspace 的路径不能为空"),
            (["--chromium-build-preflight", "--workspace", self.W, "--checkout", self.SRC],
             "Chromium 构建机预检失败：不支持的参数：--checkout"),
            (["--chromium-build-preflight", "--workspace", self.W, "--bogus"], "Chromium 构建机预检失败：参数 --bogus 缺少路径值"),
            (["--chromium-build-preflight", "--require-ready", "--workspace", self.W, "--require-ready"],
             "Chromium 构建机预检失败：参数 --require-ready 不能重复"),
            (["--chromium-source-checkout-preflight", "--checkout", self.SRC, "--checkout", "x"],
             "Chromium 源码树预检失败：参数 --checkout 不能重复"),
            (["--chromium-source-checkout-preflight", "--checkout", self.SRC],
             "Chromium 源码树预检失败：Chromium 源码树预检必须显式指定 --expected-revision"),
            (["--chromium-gn-args-preflight", "--workspace", self.W, "--expected-revision", self.REV],
             "Chromium GN 参数文件预检失败：Chromium 构建输入预检必须显式指定 --checkout"),
            (["--chromium-gn-gen", *self.common(), "--confirmation", "RUN-GN-GEN:x"],
             "Chromium GN 受控执行失败：Chromium GN 执行必须显式指定 --timeout-seconds"),
            (["--chromium-gn-gen", *self.common()], "Chromium GN 受控执行失败：Chromium GN 执行必须显式指定 --timeout-seconds"),
            (["--chromium-gn-gen", *self.common(), "--timeout-seconds", "59"],
             "Chromium GN 受控执行失败：参数 --timeout-seconds 必须在 60 到 3600 之间"),
            (["--chromium-gn-gen", *self.common(), "--timeout-seconds", "3601"],
             "Chromium GN 受控执行失败：参数 --timeout-seconds 必须在 60 到 3600 之间"),
            (["--chromium-gn-gen", *self.common(), "--require-ready", "x"],
             "Chromium GN 受控执行失败：不支持的参数：--require-ready"),
            (["--chromium-gn-args-materialize", *self.common(), "--require-ready", "x"],
             "Chromium GN 参数写入失败：不支持的参数：--require-ready"),
            (["--chromium-gn-args-materialize", *self.common(), "--confirmation", "MATERIALIZE-GN-ARGS:" + "a" * 109],
             "Chromium GN 参数写入失败：参数 --confirmation 格式无效"),
            (["--chromium-gn-output-preflight", *self.common(), "--expected-build-ninja-sha256", "a" * 64],
             "Chromium GN 输出预检失败：参数 --expected-build-ninja-sha256 必须是 64 位大写十六进制"),
            (["--chromium-build-artifact-preflight", *self.common(), "--expected-build-ninja-sha256", "A" * 64,
              "--expected-toolchain-ninja-sha256", "A" * 64],
             "Chromium 构建产物预检失败：Chromium 构建产物预检必须显式指定 --expected-chrome-executable-sha256"),
            (["--chromium-runtime-package-preflight", *self.common(), "--expected-build-ninja-sha256", "A" * 64,
              "--expected-toolchain-ninja-sha256", "A" * 64, "--expected-chrome-executable-sha256", "A" * 64],
             "Chromium 运行时包预检失败：Chromium 运行时包预检必须显式指定 --expected-runtime-manifest-sha256"),
            (["--chromium-runtime-package-preflight", *self.common(), "--expected-runtime-manifest-sha256", "a" * 64],
             "Chromium 运行时包预检失败：参数 --expected-runtime-manifest-sha256 必须是 64 位大写十六进制"),
            (["--chromium-gn-output-preflight", *self.common(), "--expected-build-ninja-sha256", "A" * 64],
             "Chromium GN 输出预检失败：Chromium GN 输出预检必须显式指定 --expected-toolchain-ninja-sha256"),
            (["--chromium-autoninja-finalize", *self.common(), "--timeout-seconds", "600"],
             FINALIZE_FAILED + "不支持的参数：--timeout-seconds"),
            (["--chromium-autoninja-finalize", *self.common()],
             FINALIZE_FAILED + "Chromium autoninja 归档必须显式指定 --expected-input-tree-sha256"),
            (["--chromium-autoninja-archive-audit", "--workspace", self.W],
             AUDIT_FAILED + "Chromium autoninja 归档审计必须显式指定 --checkout"),
            (["--chromium-autoninja-archive-audit", "--workspace"], AUDIT_FAILED + "参数 --workspace 缺少路径值"),
            (["--chromium-autoninja-backup", "--workspace", self.W],
             BACKUP_FAILED + "Chromium autoninja 备份必须显式指定 --expected-revision"),
            (["--chromium-autoninja-backup", "--expected-revision", self.REV, "--confirmation",
              "BACKUP-AUTONINJA-ARCHIVE:" + "b" * 40 + ":" + "A" * 16],
             BACKUP_FAILED + "参数 --confirmation 必须与预检返回的确认值格式一致"),
            (["--chromium-autoninja-backup-audit", "--backup-root"], BACKUP_AUDIT_FAILED + "参数 --backup-root 缺少路径值"),
            (["--chromium-autoninja-backup-preflight", *self.common(), "--backup-root", "/x"],
             "Chromium autoninja 归档备份预检失败：Chromium autoninja 备份预检必须显式指定 --expected-finalization-receipt-sha256"),
            (["--chromium-autoninja-build", *self.common(), "--timeout-seconds", "599"],
             BUILD_FAILED + "参数 --timeout-seconds 必须在 600 到 86400 之间"),
            (["--chromium-autoninja-build", "--checkout", self.SRC],
             BUILD_FAILED + "Chromium autoninja 必须显式指定 --workspace"),
            (["--chromium-autoninja-build", *self.common(), "--expected-input-tree-sha256", "A" * 64,
              "--timeout-seconds", "600"], BUILD_FAILED + "Chromium autoninja 必须显式指定 --confirmation"),
            (["--chromium-autoninja-build", *self.common(), "--confirmation", "RUN-AUTONINJA: x"],
             BUILD_FAILED + "参数 --confirmation 格式无效"),
            (["--chromium-autoninja-build", *self.common(), "--expected-input-tree-sha256", "A" * 64,
              "--timeout-seconds", "0900", "--confirmation", f"RUN-AUTONINJA:{self.REV}:{'A' * 16}:0900"],
             BUILD_FAILED + "Chromium autoninja 执行确认值无效"),
        ]:
            rc, out, err = self.dovevid(*args)
            self.assertEqual((rc, out, err), (1, "", line + "\n"), args)


if __name__ == "__main__":
    argv = [sys.argv[0]] + sys.argv[4:]
    if INSIDE:
        unittest.main(argv=argv + ["Switches"])
    else:
        page = unittest.main(argv=argv + ["PageCommand"], exit=False)
        scratch = tempfile.mkdtemp()
        try:
            inner = subprocess.run([FIXTURE, scratch, "--", sys.executable, *sys.argv[:4]])
        finally:
            subprocess.run(["rm", "-rf", scratch])
        sys.exit(0 if page.result.wasSuccessful() and inner.returncode == 0 else 1)
