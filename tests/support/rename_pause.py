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
import sys
import time

RENAME = re.compile(r'^rename(?:at2?)?\((?:[^,]+, )?"(?:[^"\\]|\\.)*", (?:[^,]+, )?"((?:[^"\\]|\\.)*)"')


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name (state, parent, ...), or None once it is gone."""
    try:
        with open("/proc/%s/stat" % pid) as f:
            return f.read().rsplit(") ", 1)[1].split()
    except (OSError, IndexError):
        return None


def state_of(pid):
    """The one-letter state of a process, or None when it cannot be read."""
    fields = stat_fields(pid) if pid is not None else None
    return fields[0] if fields else None


def parent_of(pid):
    fields = stat_fields(pid)
    return int(fields[1]) if fields else None


def child_of(parent, program):
    """The child of `parent` that runs `program`. strace forks short-lived children of its own while it starts
    (to learn what the kernel's ptrace offers), and the traced child runs strace itself until its exec: only a
    child whose command line already names the program is the one traced."""
    for name in os.listdir("/proc"):
        if name.isdigit() and parent_of(name) == parent:
            try:
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    if f.read().split(b"\0", 1)[0] == os.fsencode(program):
                        return int(name)
            except OSError:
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
                child = child_of(tracer.pid, argv[0])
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
        if tracer.poll() is None:
            with open(log, errors="replace") as f:
                tail = f.read()[-2000:]
            print("rename_pause: the traced call did not end in %d s; process %s is in state %s; the log ends with:"
                  "\n%s" % (timeout, child, state_of(child), tail), file=sys.stderr)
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
