#!/usr/bin/python3
"""The command-line modes on the real executables: entry rows, the write guards of --import-proxy-file and
--check-all-proxies (access control, a damaged policy, a running dovevid-devcmd, a mode holding the folder
while a later start comes), the profile recovery preview over its decision table, the report output rules,
and the rules on the standard streams (closed descriptors, a reader that has gone, a full device).

Run with a real Secret Service (src/platform/linux/with_keyring.sh):
  with_keyring.sh cli_modes_test.py PATH-TO-DOVEVID PATH-TO-DEVCMD
"""
import fcntl
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

dovevid, devcmd = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
BUNDLE = "com.dovevid.desktop.cloud-candidate"
POOL_SERVICE = "min.ctdoizq.bnyamqt.schih-pool"
ACCESS_REFUSED = "写入型 CLI 已拒绝：访问控制已启用；写入型 CLI 已停用，请在桌面应用中按角色权限操作"
FOLDER_TAKEN = "应用数据目录正在被另一个Dovevid进程使用：Dovevid已在运行，请切换到现有窗口"
PREVIEW = "环境配置恢复预检失败："
REPLACEMENT = "代理替换冒烟验证失败："
REPLACEMENT_KEYS = [
    "formatVersion", "appVersion", "replacementPlanVerified", "healthyBindingRejected", "manualBindingRejected",
    "capacityBound", "modeBound", "uniqueExitPolicyVerified", "duplicateExitRejected", "occupiedExitRejected",
    "unconfirmedExitRejected", "policyBound", "conflictAuditVerified", "conflictRepairVerified",
    "existingUniquePreserved", "conflictPostWriteVerified", "runtimeExitLaunchGuardVerified",
    "runtimeProxyIdentityBound", "runtimeProxyAssignmentDriftRejected", "previousRuntimeLeaseUnverified",
    "runtimeProxyStateProjected", "runtimeProxyStateDriftActionable", "previousRuntimeStateActionable",
    "unverifiedRuntimeFailClosed", "persistenceFailurePreservedOriginal", "persistedBindingVerified",
    "temporaryDataCleaned", "privateInputsOmitted"]
KEYS = ["mainStatus", "backupStatus", "action", "recoverableProfiles", "wouldPreserveCorruptFile"]

base = tempfile.mkdtemp(prefix="dovevid-cli-modes.")
failures = []
cleanup = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(name + (": " + detail if detail else ""))


def home(name):
    """A fresh user home of its own: environment and data root."""
    top = os.path.join(base, name)
    for d in ("home", "data", "run", "tmp"):
        os.makedirs(os.path.join(top, d), mode=0o700)
    env = dict(os.environ)
    env.update(HOME=top + "/home", XDG_DATA_HOME=top + "/data", XDG_RUNTIME_DIR=top + "/run",
               XDG_CONFIG_HOME=top + "/home/.config", XDG_CACHE_HOME=top + "/home/.cache", TMPDIR=top + "/tmp")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env, os.path.join(top, "data", BUNDLE)


def run(env, *argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, shell_redirect=None, timeout=120):
    """Runs dovevid with ARGV; `shell_redirect` wraps it in sh with those redirections (to close descriptors)."""
    command = [dovevid, *argv]
    if shell_redirect is not None:
        command = ["/bin/sh", "-c", 'exec "$@" ' + shell_redirect, "sh", *command]
    done = subprocess.run(command, env=env, stdout=stdout, stderr=stderr, timeout=timeout)
    out = done.stdout.decode() if isinstance(done.stdout, bytes) else ""
    err = done.stderr.decode() if isinstance(done.stderr, bytes) else ""
    return done.returncode, out, err


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def lock_file(root):
    """The instance lock file of a data root, in the runtime folder chosen from the user id."""
    uid = os.geteuid()
    run_user = "/run/user/%d" % uid
    folder = "/tmp/dovevid-%d" % uid
    try:
        st = os.lstat(run_user)
        if os.path.isdir(run_user) and not os.path.islink(run_user) and st.st_uid == uid and st.st_mode & 0o7777 == 0o700:
            folder = run_user + "/dovevid"
    except OSError:
        pass
    return os.path.join(folder, "Dovevid-%016x.lock" % fnv1a64(os.path.realpath(root).encode()))


def folder_locked(root):
    """Whether another process holds the lock on the data-root folder itself."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def wait_for(condition, what, limit=60.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    failures.append("timed out waiting for " + what)
    return False


def secrets():
    out = subprocess.run(["secret-tool", "search", "--all", "service", POOL_SERVICE], capture_output=True,
                         text=True, timeout=30)
    # The item paths and times are stable as long as nothing was written.
    return out.stdout + out.stderr


def snapshot(folder):
    """Every entry below the folder: kind, mode, size, modification time and, when readable, bytes."""
    entries = {}
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            content = None
            if os.path.isfile(path) and os.access(path, os.R_OK):
                with open(path, "rb") as f:
                    content = f.read()
            entries[os.path.relpath(path, folder)] = (st.st_mode, st.st_size, st.st_mtime_ns, content)
    return entries


def proxy_record(i, port):
    return {"id": "proxy-%d" % i, "name": "代理 %02d" % i, "provider": "代理服务", "group": "", "tags": [],
            "notes": "", "expiresOn": None, "favorite": False, "enabled": True, "assignmentLimit": 1,
            "proxyMode": "http", "host": "127.0.0.1", "port": port, "hasAuthentication": False,
            "status": "unchecked", "exitIp": None, "confirmedExitIp": None, "country": "", "region": "", "city": "",
            "latencyMs": None, "lastCheckedAt": None, "lastCheckTransport": None, "errorMessage": None,
            "createdAt": "2025-02-01T00:00:00+00:00", "updatedAt": "2025-02-01T00:00:00+00:00",
            "recentChecks": [], "assignedProfiles": 0}


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def entry_rows():
    env, _ = home("entry")
    rows = [
        (["--profile-recovery-preview", "--bogus", "x"], 1, PREVIEW + "不支持的参数：--bogus"),
        (["--profile-recovery-preview", "--data-dir"], 1, PREVIEW + "参数 --data-dir 缺少路径值"),
        (["--profile-recovery-preview", "--output", ""], 1, PREVIEW + "参数 --output 的路径不能为空"),
        (["--profile-recovery-preview", "--data-dir", base, "--data-dir", base], 1, PREVIEW + "参数 --data-dir 不能重复"),
        (["--Profile-recovery-preview"], 2, "不支持的命令：--Profile-recovery-preview"),
        (["--proxy-assignment-replacement-smoke-test", "--bogus", "x"], 1, REPLACEMENT + "不支持的参数：--bogus"),
        (["--proxy-assignment-replacement-smoke-test", "--output"], 1, REPLACEMENT + "参数 --output 缺少路径值"),
        (["--window-layout-smoke-test", "--bogus", "x"], 1, "窗口编排冒烟验证失败：不支持的参数：--bogus"),
        (["--import-proxy-file"], 2, "命令参数数量无效"),
        (["--check-all-proxies", "x"], 2, "命令参数数量无效"),
    ]
    for argv, code, err in rows:
        got = run(env, *argv)
        check("entry " + " ".join(argv), got == (code, "", err + "\n"), repr(got))


def make_profile_stores():
    """Two real stores written by the program: one profile, then two."""
    env, root = home("fixtures")
    stores = {}
    for i, name in enumerate(("环境 A", "环境 B")):
        draft = {"name": name, "group": "", "color": "#3366CC", "browserEngine": "edge", "proxyMode": "none",
                 "proxyHost": "", "proxyPort": None, "proxyUsername": "", "proxyPassword": "", "locale": "zh-CN",
                 "startUrl": "https://example.com/", "notes": ""}
        done = subprocess.run([devcmd, "create_profile", json.dumps({"draft": draft})], env=env,
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise RuntimeError("create_profile: " + done.stdout + done.stderr)
        with open(os.path.join(root, "profiles.json"), "rb") as f:
            stores[i + 1] = f.read()
    return stores


def preview_rows(stores):
    env, root = home("preview")
    damaged = b'[{"id": '
    as_root = os.geteuid() == 0
    # main, last-good, expected report; 1 and 2 are stores of one and two profiles.
    rows = [
        (2, 1, ("valid", "valid", "none", 2, False)),
        (2, None, ("valid", "missing", "seed-backup", 2, False)),
        (2, "damaged", ("valid", "invalid", "seed-backup", 2, False)),
        (None, 1, ("missing", "valid", "restore-main", 1, False)),
        (None, None, ("missing", "missing", "none", 0, False)),
        (None, "damaged", ("missing", "invalid", "blocked", 0, False)),
        ("damaged", 1, ("invalid", "valid", "restore-main", 1, True)),
        ("damaged", None, ("invalid", "missing", "blocked", 0, False)),
        ("damaged", "damaged", ("invalid", "invalid", "blocked", 0, False)),
        ("folder", 1, ("invalid", "valid", "restore-main", 1, True)),
        (1, "folder", ("valid", "invalid", "seed-backup", 1, False)),
    ]
    if not as_root:
        # Unreadable is not missing: the start-up could not read it either.
        rows.append(("unreadable", 2, ("invalid", "valid", "restore-main", 2, True)))
    outputs = os.path.join(base, "preview-out")
    os.makedirs(outputs)

    def place(path, what):
        if what is None:
            return
        if what == "folder":
            os.makedirs(path)
            with open(os.path.join(path, "inner"), "w") as f:
                f.write("x")
            return
        with open(path, "wb") as f:
            f.write(damaged if what in ("damaged",) else stores[2] if what == "unreadable" else stores[what])
        if what == "unreadable":
            os.chmod(path, 0)

    for i, (main, backup, expected) in enumerate(rows):
        folder = os.path.join(base, "preview-rows", str(i))
        os.makedirs(folder)
        place(os.path.join(folder, "profiles.json"), main)
        place(os.path.join(folder, "profiles.last-good.json"), backup)
        before = snapshot(folder)
        out = os.path.join(outputs, "%d.json" % i)
        code, stdout, stderr = run(env, "--profile-recovery-preview", "--data-dir", folder, "--output", out)
        name = "preview row %s/%s" % (main, backup)
        check(name, code == 0 and stderr == "", repr((code, stderr)))
        if code == 0:
            with open(out) as f:
                written = f.read()
            check(name + ": stdout is the file plus a line feed", stdout == written + "\n", repr((stdout, written)))
            pairs = json.loads(stdout, object_pairs_hook=lambda p: p)
            check(name + ": keys in order", [k for k, _ in pairs] == KEYS, stdout)
            check(name + ": report", tuple(v for _, v in pairs) == expected, stdout)
            check(name + ": pretty form", stdout.startswith('{\n  "mainStatus": "'), stdout)
        check(name + ": folder unchanged", snapshot(folder) == before)
    if not as_root:
        os.chmod(os.path.join(base, "preview-rows", str(len(rows) - 1), "profiles.json"), 0o600)

    # A missing folder is made (0700) and left empty; no lock is taken, so no lock file appears.
    made = os.path.join(base, "preview-new", "deeper")
    code, stdout, stderr = run(env, "--profile-recovery-preview", "--data-dir", made)
    check("missing folder", code == 0 and json.loads(stdout)["action"] == "none", repr((code, stdout, stderr)))
    check("missing folder made 0700", os.path.isdir(made) and os.stat(made).st_mode & 0o777 == 0o700)
    check("missing folder left empty", os.listdir(made) == [])
    check("no lock for the preview", not os.path.exists(lock_file(made)))

    # Without --data-dir: the account workspace, which is the data root while no account is selected.
    os.makedirs(root, mode=0o700)
    with open(os.path.join(root, "profiles.json"), "wb") as f:
        f.write(damaged)
    with open(os.path.join(root, "profiles.last-good.json"), "wb") as f:
        f.write(stores[2])
    before = snapshot(root)
    code, stdout, stderr = run(env, "--profile-recovery-preview")
    check("workspace preview", code == 0 and json.loads(stdout) == dict(zip(KEYS, ("invalid", "valid", "restore-main", 2, True))),
          repr((code, stdout, stderr)))
    check("workspace unchanged", snapshot(root) == before)
    check("no lock for the workspace preview", not os.path.exists(lock_file(root)))

    # --output: an existing file is replaced in one step (a new file moved over it) with the printed bytes.
    target = os.path.join(outputs, "existing.json")
    with open(target, "w") as f:
        f.write("old content that is longer than the report " * 10)
    old_inode = os.stat(target).st_ino
    code, stdout, _ = run(env, "--profile-recovery-preview", "--output", target)
    with open(target) as f:
        check("output replaced", code == 0 and f.read() + "\n" == stdout and os.stat(target).st_ino != old_inode)
    leftovers = [n for n in os.listdir(outputs) if n.startswith(".") or n.endswith(".tmp")]
    check("no temporary file left", leftovers == [], repr(leftovers))

    # A directory at --output: refused after the operation, nothing printed, the directory untouched.
    os.makedirs(os.path.join(outputs, "adir"))
    got = run(env, "--profile-recovery-preview", "--output", os.path.join(outputs, "adir"))
    check("directory output", got == (1, "", PREVIEW + "CLI 输出目标必须是普通文件或尚不存在\n"), repr(got))
    check("directory output untouched", os.listdir(os.path.join(outputs, "adir")) == [])
    got = run(env, "--profile-recovery-preview", "--output", os.path.join(outputs, "none", "r.json"))
    check("output in a missing folder", got[0] == 1 and got[1] == "" and
          got[2].startswith(PREVIEW + "CLI 输出父目录不可用：No such file or directory"), repr(got))

    # A data folder that is a link is refused, and nothing is printed.
    os.symlink(os.path.join(base, "preview-rows", "0"), os.path.join(base, "preview-link"))
    got = run(env, "--profile-recovery-preview", "--data-dir", os.path.join(base, "preview-link"))
    check("linked data folder", got[0] == 1 and got[1] == "" and got[2].startswith(PREVIEW), repr(got))
    return stores


def guard_rows():
    env, root = home("guards")
    os.makedirs(root, mode=0o700)
    store = os.path.join(root, "proxies.json")
    records = [proxy_record(i, free_port()) for i in range(3)]
    with open(store, "w") as f:
        json.dump(records, f, ensure_ascii=False, indent=2)
    with open(os.path.join(base, "list.txt"), "w") as f:
        f.write("127.0.0.1:7001:alice:pw-one-secret\n127.0.0.1:7002\n")
    with open(store, "rb") as f:
        stored = f.read()
    keyring_before = secrets()
    lock = lock_file(root)
    check("no lock file before", not os.path.exists(lock), lock)

    # Guard 1, with access control on and with a policy that cannot be read: refused before the lock.
    policy = ('{\n  "formatVersion": 1,\n  "enabled": true,\n  "defaultRole": "operator",\n'
              '  "sessionTimeoutMinutes": 30,\n  "updatedAt": null\n}')
    for name, content, expected in (("access control on", policy, ACCESS_REFUSED),
                                    ("damaged policy", "{not json", "写入型 CLI 已拒绝：")):
        for f in ("access-policy.json", "access-policy.last-good.json"):
            with open(os.path.join(root, f), "w") as out:
                out.write(content)
        for argv in (["--import-proxy-file", os.path.join(base, "list.txt")], ["--check-all-proxies"]):
            code, stdout, stderr = run(env, *argv)
            check("%s %s" % (name, argv[0]), code == 1 and stdout == "" and stderr.startswith(expected) and
                  stderr.endswith("\n") and stderr.count("\n") == 1, repr((code, stdout, stderr)))
        check(name + ": lock untouched", not os.path.exists(lock))
    for f in ("access-policy.json", "access-policy.last-good.json"):
        os.remove(os.path.join(root, f))

    # Guard 2: dovevid-devcmd holds the folder (its reply is larger than the pipe, which nobody reads yet).
    many = [proxy_record(i, 7100 + i) for i in range(400)]
    with open(store, "w") as f:
        json.dump(many, f, ensure_ascii=False, indent=2)
    holder = subprocess.Popen([devcmd, "list_proxies"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    cleanup.append(holder)
    if wait_for(lambda: folder_locked(root) or holder.poll() is not None, "dovevid-devcmd to hold the folder"):
        check("devcmd holds the folder", holder.poll() is None and folder_locked(root))
        # Its own start-up may have repaired the store; from here on nobody may write it.
        with open(store, "rb") as f:
            stored = f.read()
        for argv in (["--import-proxy-file", os.path.join(base, "list.txt")], ["--check-all-proxies"]):
            got = run(env, *argv)
            check("devcmd running %s" % argv[0], got == (1, "", FOLDER_TAKEN + "\n"), repr(got))
        got = run(env, "--profile-recovery-preview")
        check("preview beside devcmd", got[0] == 0 and json.loads(got[1])["mainStatus"] == "missing", repr(got))
    reply = holder.stdout.read()
    holder.wait(60)
    check("devcmd reply", holder.returncode == 0 and len(reply) > 65536, "%s %d" % (holder.returncode, len(reply)))
    with open(store, "rb") as f:
        check("proxies.json unchanged by the refusals", f.read() == stored)
    check("keyring unchanged by the refusals", secrets() == keyring_before)

    # A data-changing mode keeps the folder until it ends: a start that comes meanwhile finds it taken.
    stall = socket.socket()
    stall.bind(("127.0.0.1", 0))
    stall.listen(8)
    accepted = []

    def accept():
        try:
            conn, _ = stall.accept()
            accepted.append(conn)
        except OSError:
            pass

    threading.Thread(target=accept, daemon=True).start()
    with open(store, "w") as f:
        json.dump([proxy_record(0, stall.getsockname()[1])], f, ensure_ascii=False, indent=2)
    checker = subprocess.Popen([dovevid, "--check-all-proxies"], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    cleanup.append(checker)
    if wait_for(lambda: accepted or checker.poll() is not None, "the check to reach the stalled proxy"):
        check("the check runs", checker.poll() is None)
        done = subprocess.run([devcmd, "app_startup_status"], env=env, capture_output=True, text=True, timeout=60)
        check("a start during the mode", done.returncode == 1 and "Dovevid已在运行，请切换到现有窗口" in done.stdout,
              repr((done.returncode, done.stdout)))
        got = run(env, "--import-proxy-file", os.path.join(base, "list.txt"))
        check("an import during the mode", got == (1, "", FOLDER_TAKEN + "\n"), repr(got))
    for conn in accepted:
        conn.close()
    out, err = checker.communicate(timeout=120)
    stall.close()
    check("the held check ends", checker.returncode == 0 and out.startswith(b'{"total":1,"online":0,"failed":1,'),
          repr((checker.returncode, out, err)))

    # Free again: the import runs, and the lock file the guards use is the one this test computes.
    got = run(env, "--import-proxy-file", os.path.join(base, "list.txt"))
    check("import once free", got == (0, "", ""), repr(got))
    check("lock file of the root", os.path.exists(lock), lock)
    check("keyring written by the import", secrets() != keyring_before)


def stream_rows():
    env, root = home("streams")
    os.makedirs(root, mode=0o700)
    with open(os.path.join(root, "proxies.json"), "w") as f:
        json.dump([proxy_record(0, free_port())], f, ensure_ascii=False, indent=2)
    out = os.path.join(base, "stream-report.json")

    # Standard output closed: the report goes nowhere it should not; the output file still gets it.
    code, _, stderr = run(env, "--profile-recovery-preview", "--output", out, stdout=None, shell_redirect=">&-")
    check("preview, stdout closed", code == 0 and stderr == "" and json.load(open(out))["action"] == "none",
          repr((code, stderr)))
    code, _, _ = run(env, "--check-all-proxies", stdout=None, stderr=None, shell_redirect="<&- >&- 2>&-")
    check("check-all, all three closed", code == 0, str(code))
    with open(os.path.join(base, "list.txt"), "w") as f:
        f.write("127.0.0.1:7003\n")
    code, _, _ = run(env, "--import-proxy-file", os.path.join(base, "list.txt"), stdout=None, stderr=None,
                     shell_redirect=">&- 2>&-")
    check("import, stdout and stderr closed", code == 0, str(code))
    with open(os.path.join(root, "proxies.json")) as f:
        stored = json.load(f)
    check("store intact", len(stored) == 2 and stored[0]["status"] == "failed", json.dumps(stored)[:400])
    # No store, lock or temporary file took the report's descriptor.
    leaked = []
    for folder in (root, os.path.dirname(lock_file(root)), env["TMPDIR"]):
        for top, _, files in os.walk(folder):
            for name in files:
                path = os.path.join(top, name)
                try:
                    with open(path, "rb") as f:
                        if b'{"total":' in f.read():
                            leaked.append(path)
                except OSError:
                    pass
    check("no file received the summary", leaked == [], repr(leaked))

    # A reader that has gone: exit 1 with the prefix and the system error, never a success.
    for argv, prefix in ((["--profile-recovery-preview"], PREVIEW), (["--check-all-proxies"], "代理检测失败：")):
        r, w = os.pipe()
        os.close(r)
        code, _, stderr = run(env, *argv, stdout=w)
        os.close(w)
        check("gone reader %s" % argv[0], code == 1 and stderr == prefix + "无法写入标准输出：Broken pipe (os error 32)\n",
              repr((code, stderr)))
        with open("/dev/full", "wb") as full:
            code, _, stderr = run(env, *argv, stdout=full)
        check("full device %s" % argv[0],
              code == 1 and stderr == prefix + "无法写入标准输出：No space left on device (os error 28)\n",
              repr((code, stderr)))

    # A failure that cannot even be told keeps its code; a success whose standard error is full is none.
    with open("/dev/full", "wb") as full:
        code, stdout, _ = run(env, "--profile-recovery-preview", "--bogus", "x", stderr=full)
        check("failure with stderr full", (code, stdout) == (1, ""), repr(code))
        code, _, _ = run(env, "--no-such-switch", stderr=full)
        check("unknown switch with stderr full", code == 2, repr(code))

    # No display: the window-layout smoke fails with the monitor message, and leaves no folder behind.
    made = os.path.join(base, "smoke-none")
    code, stdout, stderr = run(env, "--window-layout-smoke-test", "--data-dir", made)
    check("smoke without display", code == 1 and stdout == "" and stderr == "窗口编排冒烟验证失败：无法枚举 Windows 显示器："
          "未设置 DISPLAY，没有可用的 X11 显示服务（纯 Wayland 桌面不受支持）\n", repr((code, stderr)))
    check("smoke folder removed", not os.path.exists(made))


def replacement_smoke_rows():
    """The proxy-pool self-test: its own folder in TMPDIR, gone afterwards; the user's data never touched."""
    env, root = home("replacement")
    tmp = env["TMPDIR"]
    os.makedirs(root, mode=0o700)
    with open(os.path.join(root, "profiles.json"), "w") as f:
        f.write("[]")
    before = [snapshot(env["XDG_DATA_HOME"]), snapshot(env["HOME"])]

    made = os.path.join(base, "replacement-data")
    got = run(env, "--proxy-assignment-replacement-smoke-test", "--data-dir", made)
    check("replacement --data-dir refused", got == (1, "", REPLACEMENT + "代理替换冒烟验证不接受外部数据目录\n"), repr(got))
    check("replacement --data-dir made nothing", not os.path.exists(made) and os.listdir(tmp) == [])

    out = os.path.join(base, "replacement-report.json")
    code, stdout, stderr = run(env, "--proxy-assignment-replacement-smoke-test", "--output", out)
    check("replacement passes", code == 0 and stderr == "", repr((code, stdout, stderr)))
    if code == 0:
        report = json.loads(stdout)
        check("replacement keys in order", list(report) == REPLACEMENT_KEYS, repr(list(report)))
        check("replacement versions", report.get("formatVersion") == 7 and report.get("appVersion") == "11.0.28")
        check("replacement all true", all(report[k] is True for k in REPLACEMENT_KEYS[2:]), stdout)
        check("replacement pretty", stdout == json.dumps(report, ensure_ascii=False, indent=2) + "\n", stdout[:200])
        with open(out, encoding="utf-8") as f:
            check("replacement --output bytes", f.read() + "\n" == stdout)
    check("replacement folder gone", os.listdir(tmp) == [], repr(os.listdir(tmp)))
    check("replacement user data untouched", [snapshot(env["XDG_DATA_HOME"]), snapshot(env["HOME"])] == before)

    # Without a usable temporary folder the run cannot start, and says so.
    env["TMPDIR"] = os.path.join(base, "replacement-no-tmp")
    got = run(env, "--proxy-assignment-replacement-smoke-test")
    check("replacement without tmp", got == (1, "", REPLACEMENT + "无法创建代理替换冒烟隔离目录\n"), repr(got))


try:
    entry_rows()
    replacement_smoke_rows()
    preview_rows(make_profile_stores())
    guard_rows()
    stream_rows()
except (RuntimeError, subprocess.TimeoutExpired, OSError, ValueError) as error:
    failures.append("aborted: %r" % error)
finally:
    for p in cleanup:
        if p.poll() is None:
            p.kill()
            p.wait()
    for top, dirs, _ in os.walk(base):
        for d in dirs:
            try:
                os.chmod(os.path.join(top, d), 0o700)
            except OSError:
                pass
    shutil.rmtree(base, ignore_errors=True)

for f in failures:
    print("FAIL " + f, file=sys.stderr)
if failures:
    sys.exit(1)
print("command-line modes: all cases passed")
