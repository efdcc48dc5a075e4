#!/usr/bin/env bash
# A real window run of dovevid killed with SIGKILL never marks its session clean; the next start in the same
# data folder must record the unclean exit and raise the recovery alert.
# Usage: gui_unclean_exit_test.sh /path/to/dovevid
set -euo pipefail
app=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/dovevid-gui-lifecycle-XXXXXX")
pids=()
cleanup() {
  # End the dovevid processes this script started; each display wrapper then stops its own display.
  for f in "$work"/*.pid; do [ -s "$f" ] && kill -9 "$(cat "$f")" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The web engine's helper processes outlive the window by a moment and may still write their caches.
  for _ in $(seq 75); do rm -rf "$work" 2>/dev/null && return; sleep 0.2; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/tmp" "$work/run"
chmod 0700 "$work/run"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp"
unset DOVEVID_DATA_DIR
root="$XDG_DATA_HOME/com.dovevid.desktop.cloud-candidate"
session="$root/app-session.json"

# One member of a JSON document, or nothing while the document is missing or half there.
member() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2" 2>/dev/null; }

# Starts the window application on its own virtual display; the pid file names dovevid itself.
start_app() {
  local pidfile=$1
  "$here/../../tests/support/with_display.sh" sh -c 'echo $$ > "$1"; exec "$2"' sh "$pidfile" "$app" >"$work/$(basename "$pidfile").log" 2>&1 &
  pids+=("$!")
}

# Waits (at most 60 s) until the session record of a run other than $1 says "running".
wait_for_new_session() {
  local previous=$1
  for _ in $(seq 1 600); do
    if [ "$(member "$session" state)" = running ] && [ "$(member "$session" sessionId)" != "$previous" ]; then
      member "$session" sessionId
      return 0
    fi
    sleep 0.1
  done
  echo "no running session appeared" >&2
  cat "$work"/*.log >&2 || true
  return 1
}

wait_for_pidfile() {
  for _ in $(seq 1 100); do [ -s "$1" ] && return 0; sleep 0.1; done
  echo "dovevid did not start" >&2
  return 1
}

start_app "$work/first.pid"
first=$(wait_for_new_session none)
wait_for_pidfile "$work/first.pid"
pid=$(cat "$work/first.pid")
kill -9 "$pid"
# The killed run's record stays "running".
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
[ "$(member "$session" state)" = running ]
wait "${pids[0]}" 2>/dev/null || true

start_app "$work/second.pid"
second=$(wait_for_new_session "$first")
[ "$second" != "$first" ]
# The alert is written just after the new session record: wait for it rather than race it.
for _ in $(seq 1 100); do [ -s "$root/app-lifecycle.recovery.json" ] && break; sleep 0.1; done
/usr/bin/python3 - "$root" <<'CHECK'
import json, sys
root = sys.argv[1]
incidents = json.load(open(root + "/app-incidents.json"))["incidents"]
assert [(i["kind"], i["previousAppVersion"]) for i in incidents] == [("unclean-exit", "11.0.28")], incidents
alert = json.load(open(root + "/app-lifecycle.recovery.json"))
assert alert["uncleanExitDetected"] is True and alert["invalidSessionPreserved"] is False, alert
assert alert["preservedEvidence"] == 0, alert
CHECK
cmp -s "$root/app-incidents.json" "$root/app-incidents.last-good.json"
echo "unclean exit of a killed window run detected"
