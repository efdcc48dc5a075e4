#!/usr/bin/env bash
# The local API's transport switches through the real executable: the smoke report with its keys in order,
# the smoke refusing a data folder, the old switch name unknown, and the stress run leaving its folder as it was.
set -euo pipefail
dovevid=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/dovevid-local-api-switches.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$HOME"

"$dovevid" --local-api-smoke --output "$work/smoke.json" > "$work/stdout"
python3 - "$work/smoke.json" "$work/stdout" <<'PY'
import json, sys
pairs = json.load(open(sys.argv[1]), object_pairs_hook=lambda pairs: pairs)
assert [k for k, _ in pairs] == ["generatedAt", "appVersion", "endpoint", "statusCode", "responseStatus",
                                 "requestIdValid", "versionHeaderValid", "rateLimitHeaderValid", "cacheControlValid",
                                 "contentSecurityPolicyValid"], pairs
report = dict(pairs)
assert report["statusCode"] == 200 and report["responseStatus"] == "ok" and report["appVersion"] == "11.0.28"
assert report["endpoint"].startswith("http://127.0.0.1:") and report["endpoint"].endswith("/health")
assert all(report[k] is True for k in ["requestIdValid", "versionHeaderValid", "rateLimitHeaderValid",
                                      "cacheControlValid", "contentSecurityPolicyValid"])
assert open(sys.argv[2]).read().strip() == open(sys.argv[1]).read().strip()
PY

expect_failure() {  # status, expected standard error line, arguments...
  local want=$1 line=$2 status=0
  shift 2
  "$dovevid" "$@" > /dev/null 2> "$work/stderr" || status=$?
  [ "$status" -eq "$want" ] || { echo "exit status $status for $*"; cat "$work/stderr"; exit 1; }
  grep -qxF "$line" "$work/stderr" || { echo "for $*:"; cat "$work/stderr"; exit 1; }
}
expect_failure 1 "本地 API 冒烟验证失败：本地 API 冒烟不接受数据目录参数" --local-api-smoke --data-dir "$work/d"
[ ! -e "$work/d" ] || { echo "the refused smoke made its folder"; exit 1; }
expect_failure 2 "不支持的命令：--local-api-smoke-test" --local-api-smoke-test
expect_failure 1 "本地 API 传输压力测试失败：本地 API 传输压力测试必须显式指定隔离的 --data-dir" \
  --local-api-transport-stress-test

# The four fault tests: a report whose booleans are all true, and no data folder accepted.
for test in worker runtime startup token-rotation; do
  "$dovevid" --local-api-$test-resilience-smoke-test > "$work/$test.json"
  python3 - "$work/$test.json" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
keys = list(report)
assert keys[0] == "appVersion" and keys[-2:] == ["privateInputsOmitted", "durationMs"], keys
assert all(v is True for k, v in report.items() if k not in ("appVersion", "durationMs")), report
assert "fixture-" not in open(sys.argv[1]).read()
PY
done
expect_failure 1 "本地 API 启动韧性验证失败：本地 API 启动韧性验证不接受数据目录参数" \
  --local-api-startup-resilience-smoke-test --data-dir "$work/r"

mkdir "$work/stress"
echo kept > "$work/stress/note.txt"
"$dovevid" --local-api-transport-stress-test --data-dir "$work/stress" > "$work/stress.json"
python3 - "$work/stress.json" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
expected = {"globalWaveConnections": 64, "globalConnectionsAccepted": 32, "globalConnectionsRejected": 32,
            "clients": 4, "clientWaveConnections": 32, "clientConcurrencyAccepted": 16,
            "clientConcurrencyRejected": 16, "rateAcceptedBeforeLimit": 80, "rateRejected": 4,
            "unauthorizedRejected": 4, "originRejected": 4, "invalidHostRejected": 4,
            "truncatedRequestsRejected": 16, "abruptDisconnectsCompleted": 16}
for key, value in expected.items():
    assert report[key] == value, (key, report[key])
for key in ["retryAfterConsistent", "requestIdsUnique", "securityHeadersValid", "serverThreadsJoined",
            "temporaryDataCleaned"]:
    assert report[key] is True, key
assert list(report)[-1] == "durationMs" and isinstance(report["durationMs"], int)
PY
[ "$(ls -A "$work/stress")" = "note.txt" ] || { ls -A "$work/stress"; echo "the stress run changed its folder"; exit 1; }
# The soak, killed with SIGKILL in the middle of its first round and started again with the same values: it
# resumes, removes the cut-off round's folder and counts it, runs its round and cleans up.
expect_failure 1 "本地 API 传输 soak 测试失败：本地 API soak 必须显式指定 --duration-seconds" \
  --local-api-transport-soak-test --data-dir "$work/soak"
mkdir "$work/soak"
"$dovevid" --local-api-transport-soak-test --data-dir "$work/soak" --duration-seconds 600 --max-rounds 1 \
  --pause-millis 0 > /dev/null 2>&1 &
soak=$!
for _ in $(seq 1 400); do
  if [ -e "$work/soak/local-api-soak-checkpoint.last-good.json" ] && \
     compgen -G "$work/soak/local-api-transport-stress-*/clients" > /dev/null; then break; fi
  sleep 0.02
done
kill -9 "$soak"
wait "$soak" 2>/dev/null || true
compgen -G "$work/soak/local-api-transport-stress-*" > /dev/null || { echo "no round was cut off"; exit 1; }
"$dovevid" --local-api-transport-soak-test --data-dir "$work/soak" --duration-seconds 600 --max-rounds 1 \
  --pause-millis 0 > "$work/soak.json"
python3 - "$work/soak.json" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
assert report["resumed"] is True and report["interruptedRoundsRecovered"] == 1, report
assert report["completedRounds"] == 1 and report["terminationReason"] == "max-rounds-reached", report
assert report["totalGlobalConnections"] == 64 and report["checkpointCleaned"] is True, report
assert list(report)[:5] == ["appVersion", "requestedDurationSeconds", "maxRounds", "pauseMillis", "resumed"]
PY
[ -z "$(ls -A "$work/soak")" ] || { ls -A "$work/soak"; echo "the soak left files behind"; exit 1; }
echo "local API switches: ok"
