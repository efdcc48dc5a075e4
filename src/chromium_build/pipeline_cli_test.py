#!/usr/bin/env python3
"""End-to-end checks of the pipeline's switches and its page command, as a user runs them.

Usage: pipeline_cli_test.py DOVEVID DEVCMD FIXTURE
The page command runs here; the switches run again inside the shared pipeline fixture (a ready fake build
host, a checkout-shaped git repository on a 200 GB tmpfs)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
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


def run(args, env=None, extra_env=None):
    e = dict(os.environ if env is None else env)
    e.update(extra_env or {})
    p = subprocess.run(args, env=e, capture_output=True, text=True, timeout=60)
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

    def dovevid(self, *args, extra_env=None):
        return run([DOVEVID, *args], extra_env=extra_env)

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
