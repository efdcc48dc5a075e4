#!/usr/bin/env bash
# The --window-layout-smoke-test switch of the real executable on a desktop (run under with_desktop.sh): the
# report's thirteen keys in order with two browsers placed and verified, the monitor of Xvfb's one screen, the
# data folder made for the run gone again; without a usable browser the failure prefix and exit 1.
set -euo pipefail
dovevid=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/dovevid-window-smoke.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$HOME"

"$dovevid" --window-layout-smoke-test --data-dir "$work/made" --output "$work/report.json" > "$work/stdout"
python3 - "$work/report.json" "$work/stdout" <<'PY'
import hashlib, json, sys
report = json.load(open(sys.argv[1]), object_pairs_hook=lambda pairs: pairs)
keys = [k for k, _ in report]
assert keys == ["browserVersion", "monitorId", "monitorLabel", "workAreaWidth", "workAreaHeight", "launched",
                "processIdentitiesVerified", "windowsDiscovered", "arranged", "positionsVerified", "stopped",
                "dataDirectoryCleaned", "durationMs"], keys
v = dict(report)
screen = "display-" + hashlib.sha256(b"dovevid/display/v1\0SCREEN").hexdigest().upper()[:16]
assert v["monitorId"] == screen, v
assert v["monitorLabel"] == "主显示器 · 1920×1080", v
assert (v["workAreaWidth"], v["workAreaHeight"]) == (1920, 1080), v
assert v["launched"] == 2 and v["processIdentitiesVerified"] == 2 and v["windowsDiscovered"] == 2, v
assert v["arranged"] == 2 and v["positionsVerified"] is True and v["stopped"] is True, v
assert v["dataDirectoryCleaned"] is True, v
assert open(sys.argv[2]).read().strip() == open(sys.argv[1]).read().strip()
PY
[ ! -e "$work/made" ] || { echo "the run left its data folder behind"; exit 1; }

mkdir -p "$work/kept/diagnostics/other"
"$dovevid" --window-layout-smoke-test --data-dir "$work/kept" > /dev/null
[ -d "$work/kept/diagnostics/other" ] || { echo "an existing folder was removed"; exit 1; }
if ls "$work/kept/diagnostics" | grep -q window-layout-smoke-; then echo "the run kept its folder"; exit 1; fi

status=0
DOVEVID_EDGE_EXECUTABLE=/nonexistent/msedge "$dovevid" --window-layout-smoke-test --data-dir "$work/none" \
  > "$work/stdout2" 2> "$work/stderr" || status=$?
[ "$status" -eq 1 ] || { echo "exit status $status without a browser"; exit 1; }
[ ! -s "$work/stdout2" ] || { echo "a failed run printed a report"; exit 1; }
grep -qx "窗口编排冒烟验证失败：未找到通过路径和 Microsoft Authenticode 发布者验证的 Edge，请安装或修复 Edge" "$work/stderr" \
  || { cat "$work/stderr"; exit 1; }
echo "window layout smoke switch: ok"
