#!/usr/bin/env bash
# Launch and stop through the program's own commands, each run a start of its own (dovevid-devcmd) on a
# desktop: the launched browser outlives the run that started it, the next start re-adopts it from
# process-leases.json, the isolation audit finds it verified, and stop_profile ends its tree.
set -euo pipefail
devcmd=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/dovevid-launch.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -m 700 "$scratch/run"
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/cfg" \
       XDG_CACHE_HOME="$scratch/cache" TMPDIR="$scratch"
fail() { echo "FAILED: $*" >&2; exit 1; }

"$devcmd" list_audit_events '{}' >/dev/null
w=$(dirname "$(find "$scratch/data" -name profile-operation-history.json | head -1)")
[ -d "$w" ] || fail "no workspace"
record() {
  printf '  {\n    "id": "%s",\n    "name": "n",\n    "group": "g",\n    "tags": [],\n    "color": "#000000",\n    "favorite": false,\n    "launchPaused": %s,\n    "browserEngine": "edge",\n    "proxyId": null,\n    "proxyMode": "none",\n    "requireProxy": %s,\n    "proxyHost": "",\n    "proxyPort": null,\n    "proxyUsername": "",\n    "hasProxyPassword": false,\n    "fingerprintTimezone": null,\n    "locale": "en-US",\n    "startUrl": "https://a.test/",\n    "notes": "",\n    "importSourceSha256": null,\n    "createdAt": "2025-01-01T00:00:00+00:00",\n    "updatedAt": "2025-01-01T00:00:00+00:00",\n    "lastOpenedAt": null,\n    "running": false\n  }' "$1" "${2:-false}" "${3:-false}"
}
{ printf '[\n'; record A1; printf ',\n'; record P2 true true; printf '\n]'; } > "$w/profiles.json"
cp "$w/profiles.json" "$w/profiles.last-good.json"
before=$(cat "$w/profiles.json")

# Paused and guarded at once: the earlier check speaks; nothing runs and profiles.json stays as it was.
out=$("$devcmd" launch_profile '{"id":"P2"}' || true)
[ "$out" = '"环境已暂停，请先恢复后再启动"' ] || fail "paused: $out"
out=$("$devcmd" launch_profile '{"id":"Z9"}' || true)
[ "$out" = '"环境不存在"' ] || fail "missing: $out"
[ "$(cat "$w/profiles.json")" = "$before" ] || fail "a refused launch changed profiles.json"
[ ! -e "$w/process-leases.json" ] || fail "a refused launch left leases"

out=$("$devcmd" launch_profile '{"id":"A1"}') || fail "launch: $out"
for part in '"formatVersion":1' '"action":"launch"' '"profileId":"A1"' '"running":true' '"runningProfileCount":1' \
            '"maxRunningProfiles":10' '"runtimeStateVerified":true'; do
  echo "$out" | grep -qF "$part" || fail "receipt lacks $part: $out"
done
# The browser outlived the run that started it; its lease names it.
[ -f "$w/process-leases.json" ] || fail "no lease file"
[ "$(tail -c1 "$w/process-leases.json" | od -An -c | tr -d ' ')" = ']' ] || fail "lease file ends in a line feed"
pid=$(python3 -c 'import json,sys; l=json.load(open(sys.argv[1])); assert len(l)==1 and l[0]["formatVersion"]==2 and l[0]["runtimeBinding"]["formatVersion"]==3; print(l[0]["identity"]["pid"])' "$w/process-leases.json") || fail "lease form"
kill -0 "$pid" || fail "browser ended with its starter"
data=$(readlink -f "$w/profiles/A1")
tr '\0' '\n' < "/proc/$pid/cmdline" | grep -q -- "--user-data-dir=" || fail "no data folder argument"
# The temporary-folder environment and the Edge role's untouched Preferences are checked on the launch request
# itself (profile_runtime_test): a running Chromium rewrites its own environ block and writes Preferences of its own,
# so neither can be judged from outside once it runs.
grep -q '"lastOpenedAt": "20' "$w/profiles.json" || fail "lastOpenedAt not stamped"
out=$("$devcmd" list_audit_events '{}')
echo "$out" | grep -q '环境已启动' || fail "launch audit"
echo "$out" | grep -q '已接管 1 个浏览器进程；已清理 0 个失效租约' || fail "re-adoption audit: $out"

# Re-adopted by the next start: running, verified by the audit, and stopped by its tree.
out=$("$devcmd" launch_profile '{"id":"A1"}' || true)
[ "$out" = '"该环境已经在运行"' ] || fail "second launch: $out"
out=$("$devcmd" audit_runtime_isolation '{}') || fail "audit: $out"
echo "$out" | grep -q '"status":"healthy"' || fail "audit status: $out"
echo "$out" | grep -q '"activeProfiles":1,"verifiedProfiles":1' || fail "audit counts: $out"
out=$("$devcmd" stop_profile '{"id":"A1"}') || fail "stop: $out"
echo "$out" | grep -q '"action":"stop"' || fail "stop receipt: $out"
echo "$out" | grep -q '"running":false' || fail "stop receipt: $out"
for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$pid" 2>/dev/null || fail "browser still runs"
pid=
[ ! -e "$w/process-leases.json" ] || fail "lease file left"
out=$("$devcmd" stop_profile '{"id":"A1"}' || true)
[ "$out" = '"该环境没有运行"' ] || fail "second stop: $out"
"$devcmd" list_audit_events '{}' | grep -q '环境已停止' || fail "stop audit"
echo ok
