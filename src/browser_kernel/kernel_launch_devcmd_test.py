#!/usr/bin/env python3
"""Chromium-engine profiles launched from the kernel store, each step a start of dovevid-devcmd of its own on a
desktop: a fresh data root without the built-in kernel reports the kernel as missing; with it beside the program
the start-up installs it, an unpinned profile launches the active kernel (its executable in the store, its lease,
re-adoption by the next start, the stop), a pinned profile launches its version and records its pin, a pinned
version that is not installed is refused, and a changed byte in the active tree refuses every launch. Then the
same launch from a data root whose path holds bytes that are no UTF-8 and whose profile folder is 200 bytes long.

    kernel_launch_devcmd_test.py DEVCMD BOOTSTRAP_FOLDER SOURCE_DIR
"""
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

devcmd, bootstrap, source = sys.argv[1:4]
scratch = tempfile.mkdtemp(prefix="dovevid-kernel-launch.", dir=os.environ.get("TMPDIR"))
# The runtime folders stay short whatever the scratch folder is: the browser's temporary-folder link lives there
# and must fit a Unix socket path.
runtime = tempfile.mkdtemp(prefix="dvk-", dir="/tmp")
started = []


def fail(message):
    print("FAILED: " + message, file=sys.stderr)
    sys.exit(1)


def wait_for(condition, what, limit=60):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            fail("timed out waiting for " + what)
        time.sleep(0.05)


def link_or_copy(source_file, target):
    """A hard link where the file is ours and on the same file system (the program and the package are large),
    else a copy; either way the program sees a file of its own folder, writable by no one else."""
    try:
        os.link(source_file, target)
    except OSError:
        shutil.copy(source_file, target)
    if os.stat(target).st_mode & 0o022:
        os.chmod(target, 0o755 if os.access(target, os.X_OK) else 0o644)


class Root:
    """One data root with its own copy of the program."""

    def __init__(self, name, data_home=None):
        self.home = os.path.join(scratch, name)
        os.makedirs(self.home)
        self.runtime = os.path.join(runtime, name)
        os.mkdir(self.runtime, 0o700)
        self.app = os.path.join(self.home, "app")
        os.mkdir(self.app, 0o755)
        os.chmod(self.app, 0o755)
        self.tool = os.path.join(self.app, "dovevid-devcmd")
        link_or_copy(devcmd, self.tool)
        data_home = data_home or os.fsencode(os.path.join(self.home, "data"))
        self.env = {k.encode(): v.encode() for k, v in os.environ.items()}
        for key, value in {b"HOME": os.fsencode(self.home), b"XDG_DATA_HOME": data_home,
                           b"XDG_RUNTIME_DIR": os.fsencode(self.runtime),
                           b"XDG_CONFIG_HOME": os.fsencode(os.path.join(self.home, "cfg")),
                           b"XDG_CACHE_HOME": os.fsencode(os.path.join(self.home, "cache")),
                           b"TMPDIR": os.fsencode(self.home)}.items():
            self.env[key] = value
        self.data_home = data_home

    def remove(self):
        """Each root holds a whole kernel: the next one is made only after this one is gone."""
        subprocess.run(["chmod", "-R", "u+rwX", self.home], capture_output=True)
        shutil.rmtree(self.home, ignore_errors=True)

    def add_builtin_kernel(self):
        target = os.path.join(self.app, "browser-kernel-bootstrap")
        os.mkdir(target, 0o755)
        os.chmod(target, 0o755)
        for name in ("bootstrap.json", "kernel.zip", "kernel.zip.sig.json"):
            link_or_copy(os.path.join(bootstrap, name), os.path.join(target, name))

    def run(self, command, args=None):
        began = time.monotonic()
        done = subprocess.run([self.tool, command, json.dumps(args or {})], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True)
        try:
            value = json.loads(done.stdout)
        except ValueError:
            fail("%s answered no JSON: %r %r" % (command, done.stdout, done.stderr[-2000:]))
        print("%s %s: %.1f s" % (os.path.basename(self.home), command, time.monotonic() - began), file=sys.stderr)
        return done.returncode == 0, value

    def ok(self, command, args=None):
        good, value = self.run(command, args)
        if not good:
            fail("%s refused: %s" % (command, value))
        return value

    def refused(self, command, args=None):
        good, value = self.run(command, args)
        if good:
            fail("%s passed: %s" % (command, value))
        return value

    def workspace(self):
        for top, _, files in os.walk(self.data_home):
            if b"profile-operation-history.json" in files:
                return top
        fail("no workspace")

    def kernels(self):
        return os.path.join(self.workspace(), b"browser-kernels", b"chromium")

    def write_profiles(self, profiles):
        text = json.dumps(profiles, indent=2, ensure_ascii=False).encode()
        w = self.workspace()
        for name in (b"profiles.json", b"profiles.last-good.json"):
            with open(os.path.join(w, name), "wb") as f:
                f.write(text)

    def lease_pid(self):
        with open(os.path.join(self.workspace(), b"process-leases.json"), "rb") as f:
            leases = json.load(f)
        if len(leases) != 1:
            fail("leases: %s" % leases)
        return leases[0]["identity"]["pid"]

    def boot_messages(self):
        events = self.ok("list_audit_events", {"limit": 1000})
        events = events.get("events", events) if isinstance(events, dict) else events
        rows = [e for e in events if e.get("action") == "bootstrap-bundled-chromium-kernel"]
        rows.sort(key=lambda e: e.get("timestamp", ""))
        return [(e.get("success"), e.get("message")) for e in rows]


def profile(pid, kernel=None, locale="zh-CN"):
    record = {"id": pid, "name": pid, "group": "g", "tags": [], "color": "#000000", "favorite": False,
              "launchPaused": False, "browserEngine": "chromium"}
    if kernel:
        record["chromiumKernelVersion"] = kernel
    record.update({"proxyId": None, "proxyMode": "none", "requireProxy": False, "proxyHost": "", "proxyPort": None,
                   "proxyUsername": "", "hasProxyPassword": False, "fingerprintTimezone": None, "locale": locale,
                   "startUrl": "https://a.test/", "notes": "", "importSourceSha256": None,
                   "createdAt": "2025-01-01T00:00:00+00:00", "updatedAt": "2025-01-01T00:00:00+00:00",
                   "lastOpenedAt": None, "running": False})
    return record


def blockers(root):
    value = root.ok("list_profiles")
    rows = value if isinstance(value, list) else value.get("profiles", [])
    return {row["profile"]["id"] if "profile" in row else row["id"]: row.get("launchBlocker") for row in rows}


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def launch_and_stop(root, pid_name, version_folder, readopt=False):
    """Launches, checks the browser is the store's kernel and its files, lets the next start re-adopt it (when
    asked) and stops it; the version folder's chrome is what runs."""
    receipt = root.ok("launch_profile", {"id": pid_name})
    if receipt.get("running") is not True:
        fail("receipt: %s" % receipt)
    pid = root.lease_pid()
    started.append(pid)
    exe = os.readlink("/proc/%d/exe" % pid).encode() if isinstance(pid, int) else None
    expected = os.path.realpath(os.path.join(root.kernels(), b"versions", version_folder, b"chrome"))
    if exe != expected:
        fail("the browser runs %r, not %r" % (exe, expected))
    data = os.path.join(root.workspace(), b"profiles", pid_name.encode())
    wait_for(lambda: os.path.exists(os.path.join(data, b"Last Version")), "the profile's files")
    for top, folders, files in os.walk(data):
        for name in folders + files:
            path = os.path.join(top, name)
            try:
                st = os.lstat(path)
            except FileNotFoundError:
                continue  # the running browser removed it meanwhile
            if not stat.S_ISLNK(st.st_mode) and st.st_mode & 0o077:
                fail("%r is open to others: %o" % (path, st.st_mode))
    if readopt:
        # The next start finds it running and re-adopts it.
        if root.refused("launch_profile", {"id": pid_name}) != "该环境已经在运行":
            fail("second launch")
        audit = root.ok("audit_runtime_isolation")
        text = json.dumps(audit, separators=(",", ":"))
        if '"status":"healthy"' not in text or '"activeProfiles":1,"verifiedProfiles":1' not in text:
            fail("isolation audit: %s" % text)
    stopped = root.ok("stop_profile", {"id": pid_name})
    if stopped.get("running") is not False:
        fail("stop receipt: %s" % stopped)
    wait_for(lambda: not alive(pid), "the browser to end", 30)
    started.remove(pid)
    if os.path.exists(os.path.join(root.workspace(), b"process-leases.json")):
        fail("lease left after the stop")


def main():
    global bootstrap
    # A build made without scripts/build.sh has no packed kernel beside its program: pack one here.
    if not os.path.exists(os.path.join(bootstrap, "bootstrap.json")):
        bootstrap = os.path.join(scratch, "packed")
        subprocess.run([os.path.join(source, "scripts", "pack-bootstrap-kernel.sh"), bootstrap], check=True,
                       stdout=subprocess.DEVNULL)
    # Without the built-in kernel the list says what is missing, not what the file system said.
    first = Root("first")
    first.ok("list_audit_events")
    first.write_profiles([profile("C1")])
    if blockers(first).get("C1") != "Dovevid Chromium 内核尚未安装":
        fail("no kernel: %s" % blockers(first))
    if first.refused("launch_profile", {"id": "C1"}) != "Dovevid Chromium 内核尚未安装":
        fail("launch without a kernel")

    # The built-in kernel beside the program: installed by the next start.
    first.add_builtin_kernel()
    if first.boot_messages()[-1] != (True, "内置受控 Chromium 已通过签名校验并完成首次导入"):
        fail("bootstrap: %s" % first.boot_messages())
    with open(os.path.join(first.kernels(), b"active.json"), "rb") as f:
        version = json.load(f)["version"]
    label = version.encode()
    if not os.path.isdir(os.path.join(first.kernels(), b"versions", label)):
        fail("active version %s not installed" % version)
    first.write_profiles([profile("C1"), profile("P1", version), profile("M1", "1.2.3.5")])
    if any(blockers(first).values()):
        fail("blocked rows: %s" % blockers(first))

    launch_and_stop(first, "C1", label, readopt=True)
    pins = os.path.join(first.kernels(), b"pins", label + b".json")
    if os.path.exists(pins):
        fail("an unpinned launch wrote a pin")
    launch_and_stop(first, "P1", label)
    with open(pins, "rb") as f:
        pin = f.read()
    if b" " in pin or b"\n" in pin or json.loads(pin)["version"] != version:
        fail("pin record: %r" % pin)

    missing = first.refused("launch_profile", {"id": "M1"})
    if missing != "该环境需要内核 1.2.3.5，请先到更新中心下载对应版本":
        fail("missing pin: %s" % missing)
    # A pinned version taken away is refused the same way.
    versions = os.path.join(first.kernels(), b"versions")
    os.rename(os.path.join(versions, label), os.path.join(scratch.encode(), b"moved"))
    gone = first.refused("launch_profile", {"id": "P1"})
    if gone != "该环境需要内核 %s，请先到更新中心下载对应版本" % version:
        fail("removed pin: %s" % gone)
    os.rename(os.path.join(scratch.encode(), b"moved"), os.path.join(versions, label))

    # One byte changed in a file of the active tree, its size kept.
    tree = os.path.join(versions, label)
    victim = min((os.path.join(top, n) for top, _, files in os.walk(tree) for n in files
                  if n not in (b"chrome", b"kernel.json", b"package-signature.json")), key=os.path.getsize)
    mode = os.stat(victim).st_mode
    os.chmod(tree, 0o700)
    os.chmod(os.path.dirname(victim), 0o700)
    os.chmod(victim, 0o600)
    with open(victim, "r+b") as f:
        byte = f.read(1)
        f.seek(0)
        f.write(bytes([byte[0] ^ 0xFF]) if byte else b"x")
    os.chmod(victim, stat.S_IMODE(mode))
    changed = first.refused("launch_profile", {"id": "C1"})
    if not changed.startswith("Dovevid Chromium 内核校验失败："):
        fail("changed byte: %s" % changed)
    if blockers(first).get("C1") != changed:
        fail("list after a changed byte: %s" % blockers(first))

    # A data root whose profile folders are 200 bytes long (its kernel path is then too long for a short copy
    # in the same data root, so the verified kernel starts from where it is).
    tail = len(os.path.relpath(first.workspace(), first.data_home)) + len(b"/profiles/C1") + 1
    first.remove()
    prefix = os.fsencode(os.path.join(scratch, "long")) + b"/"
    long_root = Root("long-home", prefix + b"x" * max(1, 200 - len(prefix) - tail))
    long_root.add_builtin_kernel()
    long_root.ok("list_audit_events")
    long_root.write_profiles([profile("C1", locale="en-US")])
    folder = os.path.join(long_root.workspace(), b"profiles", b"C1")
    if len(folder) != 200:
        fail("the profile folder is %d bytes long" % len(folder))
    if len(os.path.join(long_root.kernels(), b"versions", label, b"chrome")) <= 240:
        fail("the kernel path is short enough to start from where it is anyway")
    launch_and_stop(long_root, "C1", label)
    long_root.remove()

    # A data root whose path holds bytes that are no UTF-8: a kernel below it could not be recorded as a browser's
    # program, and the refusal says so before any kernel is looked for.
    odd = Root("odd-home", os.fsencode(os.path.join(scratch, "odd")) + b"/d\xff\xfe")
    odd.ok("list_audit_events")
    odd.write_profiles([profile("C1")])
    refused = odd.refused("launch_profile", {"id": "C1"})
    if refused != "浏览器程序路径含有不是 UTF-8 的字节，无法记录浏览器进程身份，浏览器未启动；请将数据目录移到名称只含有效字符的位置":
        fail("non-UTF-8 kernel path: %s" % refused)
    if os.path.exists(os.path.join(odd.workspace(), b"process-leases.json")):
        fail("a refused launch left a lease")
    print("ok")


try:
    main()
finally:
    for pid in started:
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
    subprocess.run(["chmod", "-R", "u+rwX", scratch], capture_output=True)
    shutil.rmtree(scratch, ignore_errors=True)
    shutil.rmtree(runtime, ignore_errors=True)
