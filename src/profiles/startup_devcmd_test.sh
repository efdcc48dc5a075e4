#!/usr/bin/env bash
# The start-up load as the program runs it, seen from outside: a damaged profiles.json beside a valid copy is
# moved aside and rebuilt, the alert is written and the audit log tells it; a damaged one without a copy stops
# the start-up with the reason.
set -euo pipefail
devcmd=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/dovevid-profiles.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/run"
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/cfg" \
       XDG_CACHE_HOME="$scratch/cache" TMPDIR="$scratch"
fail() { echo "FAILED: $*" >&2; exit 1; }

# A first start creates the workspace; find it by the history file it leaves.
"$devcmd" list_audit_events '{}' >/dev/null
w=$(dirname "$(find "$scratch/data" -name profile-operation-history.json | head -1)")
[ -d "$w" ] || fail "no workspace"

record() {
  printf '  {\n    "id": "%s",\n    "name": "n",\n    "group": "g",\n    "tags": [],\n    "color": "#000000",\n    "favorite": false,\n    "launchPaused": false,\n    "browserEngine": "%s",\n    "proxyId": null,\n    "proxyMode": "none",\n    "requireProxy": false,\n    "proxyHost": "",\n    "proxyPort": null,\n    "proxyUsername": "",\n    "hasProxyPassword": false,\n    "fingerprintTimezone": null,\n    "locale": "en",\n    "startUrl": "https://a.test/",\n    "notes": "",\n    "importSourceSha256": null,\n    "createdAt": "2025-01-01T00:00:00+00:00",\n    "updatedAt": "2025-01-01T00:00:00+00:00",\n    "lastOpenedAt": null,\n    "running": false\n  }' "$1" "${2:-edge}"
}
{ printf '[\n'; record A1; printf ',\n'; record B2; printf '\n]'; } > "$w/profiles.last-good.json"
printf '[{"id":"x","password":"p"}]' > "$w/profiles.json"
out=$("$devcmd" list_audit_events '{}')
echo "$out" | grep -q '自动恢复 2 个环境；初始化恢复副本 false；保留损坏原件 true；恢复告警已记录 true' || fail "audit: $out"
cmp -s "$w/profiles.json" "$w/profiles.last-good.json" || fail "not rebuilt"
ls "$w"/profiles.invalid-*.json >/dev/null || fail "damaged file not kept"
sha=$(sha256sum "$w/profiles.last-good.json" | cut -d' ' -f1 | tr a-f A-F)
grep -q "\"backupSha256\": \"$sha\"" "$w/profile-config-recovery-required.json" || fail "marker digest"
grep -q '"recoveredProfiles": 2' "$w/profile-config-recovery-required.json" || fail "marker count"
grep -q '"corruptFilePreserved": true' "$w/profile-config-recovery-required.json" || fail "marker flag"

# The acknowledgement: the wrong text, then true, then false.
out=$("$devcmd" acknowledge_profile_config_recovery '{"confirmation":"rotdlou_bxbjsj_wwwvxkgt_dutfcspj"}' || true)
[ "$out" = '"环境配置恢复确认内容无效"' ] || fail "confirmation: $out"
[ "$("$devcmd" acknowledge_profile_config_recovery '{"confirmation":"ROTDLOU_BXBJSJ_WWWVXKGT_DUTFCSPJ"}')" = true ] || fail "first ack"
[ ! -e "$w/profile-config-recovery-required.json" ] || fail "alert left"
[ "$("$devcmd" acknowledge_profile_config_recovery '{"confirmation":"ROTDLOU_BXBJSJ_WWWVXKGT_DUTFCSPJ"}')" = false ] || fail "second ack"
out=$("$devcmd" list_audit_events '{}')
echo "$out" | grep -q '用户已复核自动恢复的环境配置，告警已清除' || fail "ack audit"
echo "$out" | grep -q '当前没有待确认的环境配置恢复告警' || fail "second ack audit"

# The fingerprint summary.
{ printf '[\n'; record A1; printf ',\n'; record C3 chromium; printf '\n]'; } > "$w/profiles.json"
cp "$w/profiles.json" "$w/profiles.last-good.json"
summary() { "$devcmd" get_profile_fingerprint_summary "$1" || true; }
[ "$(summary '{}')" = '"invalid args `id` for command `get_profile_fingerprint_summary`: command get_profile_fingerprint_summary missing required key id"' ] || fail "summary args: $(summary '{}')"
[ "$(summary '{"id":"Z9"}')" = '"环境不存在"' ] || fail "summary unknown"
[ "$(summary '{"id":"A1"}')" = '"当前环境未使用受控 Chromium 指纹内核"' ] || fail "summary edge"
[ "$(summary '{"id":"C3"}')" = '"环境数据目录缺失"' ] || fail "summary no folder: $(summary '{"id":"C3"}')"
mkdir -p "$w/profiles/C3"
[ "$(summary '{"id":"C3"}')" = '"无法读取环境指纹配置属性：No such file or directory (os error 2)"' ] || fail "summary no file"
[ ! -e "$w/profiles/C3/fingerprint.json" ] || fail "summary created the file"

# A damaged store without a copy stops the start-up.
rm -f "$w/profiles.last-good.json"
printf '[{"id":"A1","name":"n","group":"g","color":"#000000","proxyMode":"none","proxyHost":"","proxyUsername":"","locale":"en","startUrl":"https://a.test/","notes":"","createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z"},{"id":"a1","name":"n","group":"g","color":"#000000","proxyMode":"none","proxyHost":"","proxyUsername":"","locale":"en","startUrl":"https://a.test/","notes":"","createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z"}]' > "$w/profiles.json"
set +e
out=$("$devcmd" list_audit_events '{}')
rc=$?
set -e
[ "$rc" = 1 ] || fail "exit status $rc"
[ "$out" = '"环境配置包含重复的环境 ID；未找到可用的最后已知良好副本"' ] || fail "refusal: $out"
echo ok
