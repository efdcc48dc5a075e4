#!/usr/bin/env python3
"""Every program turns core files off first thing: started with a core limit above 0, each sets its limit,
soft and hard, to 0 before it does anything else. The sanitizer runtime of a test build lowers only the soft
limit on its own, so the hard limit is what tells the program's own call apart. dovevid-gateway-run's limit
is read from /proc while it runs (its command reads it); the programs that end at once are traced."""
import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile

parser = argparse.ArgumentParser()
parser.add_argument("--dovevid", required=True)
parser.add_argument("--devcmd", required=True)
parser.add_argument("--gateway-run", required=True)
parser.add_argument("--window-driver", default="")
options = parser.parse_args()

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, file=sys.stderr)


def raise_core_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))


soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
if hard == 0:
    print("the hard core limit is already 0 here; nothing would tell the programs' own call apart", file=sys.stderr)
    sys.exit(1)

scratch = tempfile.mkdtemp(prefix="dovevid-core-limit-")
try:
    os.makedirs(os.path.join(scratch, "run"), mode=0o700)
    env = dict(os.environ, HOME=scratch, XDG_DATA_HOME=os.path.join(scratch, "data"),
               XDG_CONFIG_HOME=os.path.join(scratch, "cfg"), XDG_CACHE_HOME=os.path.join(scratch, "cache"),
               XDG_RUNTIME_DIR=os.path.join(scratch, "run"), TMPDIR=scratch)
    env.pop("DISPLAY", None)

    # The running gateway program, seen from the command it runs: its own limits and what it handed down.
    run = subprocess.run([options.gateway_run, "socks5", "127.0.0.1:9", "--", "/bin/sh", "-c",
                          'grep "Max core file size" /proc/$PPID/limits; echo "child $(ulimit -c) $(ulimit -Hc)"'],
                         input="user\npassword\n", env=env, capture_output=True, text=True, timeout=60,
                         preexec_fn=raise_core_limit)
    row = re.search(r"Max core file size\s+(\S+)\s+(\S+)", run.stderr)
    check(row is not None and row.groups() == ("0", "0"), "dovevid-gateway-run runs with core limit 0/0: " + run.stderr)
    check("child 0 0" in run.stderr, "the command it runs inherits 0/0: " + run.stderr)

    # The others, traced from their first instruction: the call is made, with 0 for both limits, and succeeds.
    programs = [("dovevid", [options.dovevid, "--no-such-switch"]), ("dovevid-devcmd", [options.devcmd]),
                ("dovevid-window-driver", [options.window_driver] if options.window_driver else None)]
    for name, argv in programs:
        if argv is None:
            continue
        trace = os.path.join(scratch, name + ".trace")
        subprocess.run(["strace", "-qq", "-o", trace, "-e", "trace=prlimit64,setrlimit", "--"] + argv, env=env,
                       capture_output=True, timeout=60, preexec_fn=raise_core_limit)
        with open(trace) as f:
            calls = f.read()
        check(re.search(r"(prlimit64\(0, |setrlimit\()RLIMIT_CORE, \{rlim_cur=0, rlim_max=0\}.*= 0", calls) is not None,
              name + " sets its core limit to 0/0: " + calls)
finally:
    shutil.rmtree(scratch, ignore_errors=True)

if failures:
    sys.exit(1)
print("core limits: ok")
