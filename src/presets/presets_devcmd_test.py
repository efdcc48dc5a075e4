#!/usr/bin/env python3
"""The six preset commands as the program runs them (dovevid-devcmd NAME 'JSON'): a fresh workspace lists
nothing and creates no file, a create and an update answer receipts whose snapshot is the next expected list,
the stored documents have their written form, a stale list is refused with the document's bytes unchanged, and
every change leaves one audit line."""
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from devcmd_session import DevcmdSession  # noqa: E402

session = DevcmdSession(sys.argv[1], "dovevid-presets.")
check, devcmd = session.check, session.devcmd


def find_file(name):
    for top, _, files in os.walk(os.path.join(session.scratch, "data")):
        if name in files:
            return os.path.join(top, name)
    return None


def audit_actions():
    out = []
    for top, _, files in os.walk(os.path.join(session.scratch, "data")):
        for name in files:
            if name.startswith("operations") and name.endswith(".jsonl"):
                with open(os.path.join(top, name), encoding="utf-8") as f:
                    for line in f:
                        event = json.loads(line)
                        out.append((event.get("actor"), event.get("action"), event.get("success")))
    return out


VIEW_MEMBERS = ["id", "name", "query", "group", "tag", "favoriteOnly", "sort", "runtimeFilter", "isDefault",
                "isPinned", "quickAccessOrder", "selectFixedOnApply", "profileIds", "createdAt", "updatedAt"]
RECEIPT_MEMBERS = ["formatVersion", "appVersion", "generatedAt", "action", "requestedViewId", "view",
                   "previousViewTotal", "snapshot", "persistedStateVerified"]


def view_input(name, **over):
    d = {"name": name, "query": "", "group": None, "tag": None, "favoriteOnly": False, "sort": "name",
         "runtimeFilter": "running", "isDefault": False, "isPinned": True, "quickAccessOrder": 0,
         "selectFixedOnApply": False, "profileIds": ["b", "a"]}
    d.update(over)
    return d


try:
    ok, listed = devcmd("list_saved_views", {})
    check(ok and listed["formatVersion"] == 6 and listed["total"] == 0 and listed["views"] == [], "empty list")
    check(list(listed) == ["formatVersion", "generatedAt", "total", "views"], "list members in order")
    check(find_file("saved-views.json") is None, "listing creates no file")

    ok, receipt = devcmd("upsert_saved_view", {"input": view_input("  工作台 "), "expectedViews": []})
    check(ok, "create answers: %r" % (receipt,))
    if ok:
        check(list(receipt) == RECEIPT_MEMBERS, "receipt members in order")
        check(list(receipt["view"]) == VIEW_MEMBERS, "view members in order")
        check(receipt["action"] == "create-saved-view" and receipt["requestedViewId"] is None, "create action")
        check(receipt["view"]["name"] == "工作台" and receipt["view"]["profileIds"] == ["a", "b"], "normalised")
        check(receipt["appVersion"] == "11.0.28" and receipt["persistedStateVerified"] is True, "receipt fixed values")
        path = find_file("saved-views.json")
        text = open(path, encoding="utf-8").read()
        check(text.startswith('{\n  "formatVersion": 6,\n  "items": [\n') and not text.endswith("\n"), "written form")
        snapshot = receipt["snapshot"]["views"]
        view_id = receipt["view"]["id"]
        ok, updated = devcmd("upsert_saved_view", {"id": view_id, "input": view_input("改名", isPinned=False,
                                                   quickAccessOrder=None), "expectedViews": snapshot})
        check(ok and updated["action"] == "update-saved-view" and updated["requestedViewId"] == view_id, "update")
        before = open(path, "rb").read()
        ok, stale = devcmd("upsert_saved_view", {"input": view_input("另一个"), "expectedViews": snapshot})
        check(not ok and stale == "保存视图清单已变化，请刷新后重试", "stale list refused: %r" % (stale,))
        check(open(path, "rb").read() == before, "refused change leaves the bytes")
        ok, bad = devcmd("upsert_saved_view", {"input": dict(view_input("x"), id="y"), "expectedViews": []})
        check(not ok and isinstance(bad, str) and "input" in bad, "argument with an unknown member refused: %r" % (bad,))
        if updated:
            ok, deleted = devcmd("delete_saved_view", {"id": view_id, "expectedViews": updated["snapshot"]["views"]})
            check(ok and deleted["snapshot"]["total"] == 0 and deleted["previousViewTotal"] == 1, "delete")

    template = {"name": "模板", "group": "", "tags": ["x"], "color": "#216e5c", "locale": "zh-CN",
                "startUrl": "https://example.test", "notes": "", "proxyPolicy": "direct"}
    ok, listed = devcmd("list_profile_templates", {})
    check(ok and listed["formatVersion"] == 1 and listed["templates"] == [], "empty template list")
    ok, created = devcmd("upsert_profile_template", {"id": None, "input": template, "expectedTemplates": []})
    check(ok and created["template"]["group"] == "默认分组", "template created: %r" % (created,))
    if ok:
        tid = created["template"]["id"]
        ok, deleted = devcmd("delete_profile_template", {"id": tid, "expectedTemplates": created["snapshot"]["templates"]})
        check(ok and deleted["action"] == "delete-profile-template" and deleted["snapshot"]["total"] == 0, "template deleted")
        text = open(find_file("profile-templates.json"), encoding="utf-8").read()
        check(text == '{\n  "formatVersion": 1,\n  "items": []\n}', "empty template document: %r" % text)

    actions = audit_actions()
    for action, success in [("create-saved-view", True), ("update-saved-view", True), ("create-saved-view", False),
                            ("delete-saved-view", True), ("create-profile-template", True),
                            ("delete-profile-template", True)]:
        check(("desktop", action, success) in actions, "audit %s %s in %r" % (action, success, actions))
finally:
    shutil.rmtree(session.scratch, ignore_errors=True)

sys.exit(1 if session.failures else 0)
