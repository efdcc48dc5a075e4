#!/usr/bin/env bash
# The --browser-smoke-test switch of the real executable: a report with its five keys in order and exit 0,
# the data folder made for the run gone again, also in the account workspace; without a usable browser the
# failure prefix and exit 1.
set -euo pipefail
dovevid=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/dovevid-smoke-switch.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$HOME"

"$dovevid" --browser-smoke-test --data-dir "$work/made" --output "$work/report.json" > "$work/stdout"
python3 - "$work/report.json" "$work/stdout" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]), object_pairs_hook=lambda pairs: pairs)
keys = [k for k, _ in report]
assert keys == ["browserVersion", "processIdentityVerified", "stopped", "dataDirectoryCleaned", "durationMs"], keys
values = dict(report)
assert values["processIdentityVerified"] is True and values["stopped"] is True and values["dataDirectoryCleaned"] is True
assert open(sys.argv[2]).read().strip() == open(sys.argv[1]).read().strip()
PY
[ ! -e "$work/made" ] || { echo "the run left its data folder behind:"; find "$work/made" -ls; exit 1; }

mkdir "$work/kept"
"$dovevid" --browser-smoke-test --data-dir "$work/kept" > /dev/null
[ -d "$work/kept" ] || { echo "an existing data folder was removed"; exit 1; }

# Without --data-dir the run uses the account workspace and leaves nothing of itself there.
"$dovevid" --browser-smoke-test > /dev/null
if find "$HOME" -name 'browser-smoke-*' | grep -q .; then echo "the workspace kept a smoke folder"; exit 1; fi

status=0
DOVEVID_EDGE_EXECUTABLE=/nonexistent/msedge "$dovevid" --browser-smoke-test --data-dir "$work/none" \
  > /dev/null 2> "$work/stderr" || status=$?
[ "$status" -eq 1 ] || { echo "exit status $status without a browser"; exit 1; }
grep -qx "Edge 冒烟验证失败：未找到通过路径和 Microsoft Authenticode 发布者验证的 Edge，请安装或修复 Edge" "$work/stderr" \
  || { cat "$work/stderr"; exit 1; }
echo "browser smoke switch: ok"
