#!/usr/bin/env python3
"""The three saved-view self-test switches on the real executable: each prints its report (its own version,
the application's version, every check true, in order) and writes the same bytes with --output; a --data-dir
is refused before anything is made; no folder of the run is left in TMPDIR and the user's data is untouched.
  smoke_switches_test.py PATH-TO-DOVEVID"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

dovevid = os.path.abspath(sys.argv[1])
base = tempfile.mkdtemp(prefix="dovevid-saved-view-switches.")
failures = []

SWITCHES = [
    ("--saved-view-quick-access-smoke-test", "常用工作台冒烟验证失败：", "常用工作台冒烟验证", 3,
     ["formatFourLoaded", "legacyOrderAssigned", "legacyFilePreservedBeforeWrite", "formatSixWriteVerified",
      "formatFiveLoaded", "legacySelectionDisabled", "selectFixedOnApplyVerified", "emptySelectionRejected",
      "fivePinnedViewsVerified", "reorderVerified", "editOrderPreserved", "sixthPinnedViewRejected",
      "capacityRecoveryVerified", "invalidOrderRejected", "futureVersionRejected", "unknownFieldRejected",
      "temporaryDataCleaned", "privateInputsOmitted"]),
    ("--saved-view-runtime-filter-smoke-test", "保存视图运行状态筛选冒烟验证失败：", "保存视图运行状态筛选冒烟验证", 5,
     ["legacyLoaded", "legacyDefaultFilterVerified", "legacyFilePreservedBeforeWrite", "formatSixWriteVerified",
      "runtimeFilterValuesVerified", "futureVersionRejected", "unknownFieldRejected", "temporaryDataCleaned",
      "privateInputsOmitted"]),
    ("--saved-view-startup-default-smoke-test", "默认保存视图冒烟验证失败：", "默认保存视图冒烟验证", 4,
     ["formatTwoLoaded", "legacyDefaultDisabled", "legacyFilePreservedBeforeWrite", "formatSixWriteVerified",
      "exclusiveDefaultVerified", "explicitDefaultClearVerified", "duplicateDefaultRejected", "futureVersionRejected",
      "unknownFieldRejected", "temporaryDataCleaned", "privateInputsOmitted"]),
]


def check(condition, what, detail=""):
    if not condition:
        failures.append(what)
        print("FAILED:", what, detail, file=sys.stderr)


def run(env, *argv):
    done = subprocess.run([dovevid, *argv], env=env, capture_output=True, timeout=120)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def listing(top):
    out = []
    for d, dirs, files in os.walk(top):
        out += [os.path.relpath(os.path.join(d, n), top) for n in dirs + files]
    return sorted(out)


try:
    home = os.path.join(base, "home")
    tmp = os.path.join(base, "tmp")
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    os.makedirs(tmp, mode=0o700)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_RUNTIME_DIR=os.path.join(home, "run"),
               XDG_CONFIG_HOME=os.path.join(home, "cfg"), XDG_CACHE_HOME=os.path.join(home, "cache"), TMPDIR=tmp)
    for switch, prefix, noun, version, keys in SWITCHES:
        before = listing(home)
        made = os.path.join(base, "data-" + switch)
        got = run(env, switch, "--data-dir", made)
        check(got == (1, "", prefix + noun + "不接受外部数据目录\n"), switch + " --data-dir refused", repr(got))
        check(not os.path.exists(made) and os.listdir(tmp) == [], switch + " --data-dir made nothing")
        out = os.path.join(base, switch + ".json")
        code, stdout, stderr = run(env, switch, "--output", out)
        check(code == 0 and stderr == "", switch + " passes", repr((code, stdout, stderr)))
        if code == 0:
            report = json.loads(stdout)
            check(list(report) == ["formatVersion", "appVersion"] + keys, switch + " keys in order", repr(list(report)))
            check(report["formatVersion"] == version and report["appVersion"] == "11.0.28", switch + " versions")
            check(all(report[k] is True for k in keys), switch + " all true", stdout)
            with open(out, encoding="utf-8") as f:
                check(f.read() + "\n" == stdout, switch + " --output bytes")
        check(os.listdir(tmp) == [], switch + " folder gone", repr(os.listdir(tmp)))
        check(listing(home) == before, switch + " user data untouched")
finally:
    shutil.rmtree(base, ignore_errors=True)

sys.exit(1 if failures else 0)
