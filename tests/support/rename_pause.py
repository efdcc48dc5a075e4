"""Runs one dovevid-devcmd call with its command thread held after each rename it makes, so that a test can act at
an exact point of the command instead of at a moment in time.

strace traces the process's first thread only (a synchronous command runs there; browsers the command starts are
not traced) and sends it SIGSTOP at each rename; the rename has completed when the stop takes effect. The test's
`at_stop(target)` is called with the rename's target path while the whole process stands still and answers
"continue" (SIGCONT) or "kill" (SIGKILL, the process ends there). LeakSanitizer cannot run under a tracer, so the
traced run does without it."""
import os
import re
import signal
import subprocess
import time

RENAME = re.compile(r'^rename(?:at2?)?\((?:[^,]+, )?"(?:[^"\\]|\\.)*", (?:[^,]+, )?"((?:[^"\\]|\\.)*)"')


def child_of(parent):
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    if int(f.read().rsplit(") ", 1)[1].split()[1]) == parent:
                        return int(name)
            except (OSError, ValueError, IndexError):
                pass
    return None


def run_with_rename_pauses(argv, env, log, at_stop, timeout=180):
    """Returns (returncode, stdout text, killed) of the call."""
    env = dict(env)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    out_path = log + ".out"
    # A log left by an earlier call under the same name would be read from its old end once strace truncates it,
    # and the stops of this call would go unseen: it goes first.
    try:
        os.unlink(log)
    except FileNotFoundError:
        pass
    with open(out_path, "w") as out:
        tracer = subprocess.Popen(["strace", "-qq", "-s", "4096", "-e", "trace=rename,renameat,renameat2", "-e",
                                   "inject=rename,renameat,renameat2:signal=STOP", "-o", log] + argv,
                                  env=env, stdout=out, stderr=subprocess.DEVNULL)
    child = None
    killed = False
    last_target = None
    pending = ""
    end = time.monotonic() + timeout
    reader = None
    try:
        while tracer.poll() is None and time.monotonic() < end:
            if child is None:
                child = child_of(tracer.pid)
            if reader is None and os.path.exists(log):
                reader = open(log, errors="replace")
            chunk = reader.read() if reader is not None and child is not None else ""
            if not chunk:
                time.sleep(0.001)
                continue
            pending += chunk
            # Only whole lines: the rest is still being written.
            *lines, pending = pending.split("\n")
            for line in lines:
                m = RENAME.match(line)
                if m:
                    last_target = m.group(1)
                elif line.startswith("--- stopped by SIGSTOP") and not killed:
                    try:
                        if at_stop(last_target) == "kill":
                            os.kill(child, signal.SIGKILL)
                            killed = True
                        else:
                            os.kill(child, signal.SIGCONT)
                    except ProcessLookupError:
                        pass  # ended meanwhile: strace reports it and ends too
                    last_target = None
        tracer.wait(timeout=max(1, end - time.monotonic()))
    finally:
        if reader is not None:
            reader.close()
        if tracer.poll() is None:
            tracer.kill()
            tracer.wait()
    with open(out_path) as f:
        text = f.read()
    return tracer.returncode, text, killed
