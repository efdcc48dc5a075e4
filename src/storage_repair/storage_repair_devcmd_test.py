#!/usr/bin/env python3
"""The storage repair preview as the program runs it (dovevid-devcmd preview_storage_repair '{}'), with hashlib as
the oracle of every orphan's tree digest and of the preview token: a profile whose folder is gone, an orphan
folder with files and folders at several depths (and the links Chromium leaves at the top, which are no part of
its tree), an entry that cannot be a profile folder; then one file's modification time changed deep inside the
orphan, which must change the token. The preview writes nothing."""
import hashlib
import json
import os
import shutil
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from devcmd_session import DevcmdSession  # noqa: E402

session = DevcmdSession(sys.argv[1], "dovevid-repair.")
check, devcmd = session.check, session.devcmd
SINGLETONS = {"SingletonLock", "SingletonSocket", "SingletonCookie"}


def tree_digest(top):
    h = hashlib.sha256(b"dovevid/storage-repair-tree/v1\0")
    stack = [(top, "")]
    while stack:
        folder, rel = stack.pop()
        for name in sorted(os.listdir(folder), key=lambda n: n.lower().encode()):
            path = os.path.join(folder, name)
            st = os.lstat(path)
            child = name if not rel else rel + "/" + name
            if not rel and name in SINGLETONS and stat.S_ISLNK(st.st_mode):
                continue
            assert not stat.S_ISLNK(st.st_mode)
            is_dir = stat.S_ISDIR(st.st_mode)
            h.update(child.encode() + b"\0" + st.st_size.to_bytes(8, "little") +
                     max(st.st_mtime_ns, 0).to_bytes(16, "little") + (b"d\0" if is_dir else b"f\0"))
            if is_dir:
                stack.append((path, child))
    return h.hexdigest().upper()


def token(profiles, rows):
    h = hashlib.sha256(b"dovevid/storage-repair-preview/v1\0")
    for p in profiles:
        h.update(p["id"].encode() + b"\0" + p["name"].encode() + b"\0" + p["updatedAt"].encode() + b"\0")
    for kind, row_id, fingerprint, repairable in rows:
        h.update(kind.encode() + b"\0" + row_id.encode() + b"\0" + fingerprint.encode() + b"\0" +
                 (b"\1" if repairable else b"\0"))
    return h.hexdigest().upper()


def snapshot(top):
    out = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            st = os.lstat(os.path.join(folder, name))
            out[os.path.relpath(os.path.join(folder, name), top)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return out


try:
    ok, empty = devcmd("preview_storage_repair")
    check(ok and empty["rows"] == [] and empty["configured"] == 0, f"empty workspace: {empty}")
    check(ok and empty["token"] == hashlib.sha256(b"dovevid/storage-repair-preview/v1\0").hexdigest().upper(),
          f"empty token: {empty}")

    def draft(name):
        return {"name": name, "group": "", "color": "#3366CC", "browserEngine": "edge", "proxyMode": "none",
                "proxyHost": "", "proxyPort": None, "proxyUsername": "", "proxyPassword": "", "locale": "zh-CN",
                "startUrl": "https://example.com/", "notes": ""}

    ids = []
    for name in ("保留", "丢失"):
        ok, receipt = devcmd("create_profile", {"draft": draft(name)})
        check(ok, f"create {name}: {receipt}")
        ids.append(receipt["profile"]["id"] if ok else None)
    workspace = session.workspace()
    root = os.path.join(workspace, "profiles")
    os.makedirs(os.path.join(root, ids[0]), exist_ok=True)
    shutil.rmtree(os.path.join(root, ids[1]), ignore_errors=True)

    orphan = os.path.join(root, "Orphan_dir-1")
    os.makedirs(os.path.join(orphan, "Default", "Cache"))
    os.makedirs(os.path.join(orphan, "b-dir"))
    for rel, body in (("Default/Preferences", b"{}"), ("Default/Cache/data_0", b"x" * 300), ("a.txt", b"hello"),
                      ("B.txt", b""), ("b-dir/deep", b"1234")):
        with open(os.path.join(orphan, rel), "wb") as f:
            f.write(body)
    os.symlink("host-1", os.path.join(orphan, "SingletonLock"))
    os.utime(os.path.join(orphan, "a.txt"), ns=(0, 1_700_000_000_123_456_789))
    with open(os.path.join(root, "stray.file"), "wb") as f:
        f.write(b"abc")

    with open(os.path.join(workspace, "profiles.json"), encoding="utf-8") as f:
        stored = json.load(f)
    before = snapshot(root)
    ok, preview = devcmd("preview_storage_repair")
    check(ok, f"preview: {preview}")
    check(snapshot(root) == before, "the preview changed the profiles root")
    if ok:
        check(list(preview) == ["generatedAt", "token", "configured", "missingDirectories", "orphanDirectories",
                                "unsafeEntries", "repairable", "rows"], f"keys: {list(preview)}")
        check((preview["configured"], preview["missingDirectories"], preview["orphanDirectories"],
               preview["unsafeEntries"], preview["repairable"]) == (2, 1, 1, 1, 2), f"counts: {preview}")
        st = os.lstat(os.path.join(root, "stray.file"))
        stray_id = "unsafe-" + hashlib.sha256(b"stray.file").hexdigest()[:16]
        expected_rows = [
            {"id": ids[1], "kind": "missing-directory", "label": "丢失", "action": "recreate-empty",
             "repairable": True, "blocker": None},
            {"id": "Orphan_dir-1", "kind": "orphan-directory", "label": "孤儿目录 Orphan_d",
             "action": "adopt-or-quarantine", "repairable": True, "blocker": None},
            {"id": stray_id, "kind": "unsafe-entry", "label": "异常目录项 " + stray_id[7:15],
             "action": "manual-review", "repairable": False, "blocker": "名称、类型或链接属性不符合自动修复条件"}]
        check(preview["rows"] == expected_rows, f"rows: {preview['rows']}")
        fingerprints = [("missing-directory", ids[1], "missing", True),
                        ("orphan-directory", "Orphan_dir-1", tree_digest(orphan), True),
                        ("unsafe-entry", stray_id, "false:false:3:%d" % st.st_mtime_ns, False)]
        check(preview["token"] == token(stored, fingerprints), f"token {preview['token']}")

        # One modification time deep inside the orphan changes the token.
        os.utime(os.path.join(orphan, "b-dir", "deep"), ns=(0, 1_600_000_000_000_000_001))
        ok2, again = devcmd("preview_storage_repair")
        fingerprints[1] = ("orphan-directory", "Orphan_dir-1", tree_digest(orphan), True)
        check(ok2 and again["token"] != preview["token"] and again["token"] == token(stored, fingerprints),
              f"token after a touch: {again}")

        # A link below the orphan blocks it: the row stays, the commit may not act on it.
        os.symlink("/etc", os.path.join(orphan, "b-dir", "link"))
        ok3, blocked = devcmd("preview_storage_repair")
        row = next((r for r in (blocked or {}).get("rows", []) if r["id"] == "Orphan_dir-1"), None)
        check(ok3 and row == {"id": "Orphan_dir-1", "kind": "orphan-directory", "label": "孤儿目录（自动处理已阻止）",
                              "action": "manual-review", "repairable": False,
                              "blocker": "目录树包含链接或重解析点，已拒绝自动处理"}, f"blocked: {row}")
finally:
    shutil.rmtree(session.scratch, ignore_errors=True)

if session.failures:
    sys.exit(1)
print("ok")
