#!/usr/bin/env bash
# A slot flood against real gateways with authenticated upstreams (microsocks with a user for SOCKS5, tinyproxy
# with Basic credentials for HTTP): a process outside the served tree keeps hundreds of connections to the
# gateway open and opens a new one for each that the gateway closes, while the served command fetches a page
# through the same gateway with curl, again and again. Every fetch must arrive, and the flood must be refused.
# Usage: slot_flood.sh PATH-TO-dovevid-gateway-run
set -euo pipefail
tool=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
. "$(cd "$(dirname "$0")" && pwd)/upstreams.sh"
make_work_folder dv-gw-flood
mkdir -p "$work/site"
marker="flood-page-$RANDOM$RANDOM"
printf '%s\n' "$marker" > "$work/site/index.html"
start_page_target
start_microsocks
start_tinyproxy

# The flood: 400 connections held open at all times; one closed by the gateway is replaced at once. It writes
# "ready" once all are open and, when told to stop, how many the gateway closed.
cat > "$work/flood.py" <<'EOF'
import os, selectors, socket, sys
host, port = sys.argv[1].rsplit(":", 1)
work = sys.argv[2]
selector = selectors.DefaultSelector()
closed = 0
def open_one():
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect((host, int(port)))
    except BlockingIOError:
        pass
    selector.register(s, selectors.EVENT_READ)
for _ in range(400):
    open_one()
with open(os.path.join(work, "ready"), "w") as f:
    f.write("1")
while not os.path.exists(os.path.join(work, "stop")):
    for key, _ in selector.select(timeout=0.05):
        s = key.fileobj
        try:
            data = s.recv(64)
        except BlockingIOError:
            continue
        except OSError:
            data = b""
        if not data:
            selector.unregister(s)
            s.close()
            closed += 1
            open_one()
with open(os.path.join(work, "closed"), "w") as f:
    f.write(str(closed))
EOF

run_kind() {
  local kind=$1 upstream=$2 curl_proxy=$3
  rm -f "$work/address" "$work/ready" "$work/stop" "$work/closed" "$work"/page.*
  # The served command: waits for the flood, fetches the page ten times through the gateway, then ends it.
  printf 'alice\nright-password\n' | WORK="$work" PAGE="http://127.0.0.1:$target_port/index.html" \
    CURL_PROXY="$curl_proxy" "$tool" "$kind" "$upstream" -- /bin/sh -c '
      echo "$DOVEVID_GATEWAY_ADDRESS" > "$WORK/address"
      while [ ! -e "$WORK/ready" ]; do sleep 0.05; done
      for i in 1 2 3 4 5 6 7 8 9 10; do
        curl -sS --max-time 60 --proxy "$CURL_PROXY://$DOVEVID_GATEWAY_ADDRESS" -o "$WORK/page.$i" "$PAGE" || exit 1
      done
      touch "$WORK/stop"' > "$work/$kind.json" 2> "$work/$kind.err" &
  local tool_pid=$!
  for _ in $(seq 400); do [ -s "$work/address" ] && break; sleep 0.05; done
  [ -s "$work/address" ] || fail "$kind: the served command did not start"
  /usr/bin/python3 "$work/flood.py" "$(cat "$work/address")" "$work" &
  local flood_pid=$!
  pids+=("$flood_pid")
  local status=0
  wait "$tool_pid" || status=$?
  touch "$work/stop"
  wait "$flood_pid" || fail "$kind: the flood failed"
  [ "$status" -eq 0 ] || fail "$kind: the tool failed: $(tail -5 "$work/$kind.err")"
  for i in 1 2 3 4 5 6 7 8 9 10; do
    grep -q "$marker" "$work/page.$i" 2>/dev/null ||
      fail "$kind: fetch $i did not arrive during the flood: $(tail -5 "$work/$kind.err")"
  done
  /usr/bin/python3 - "$work/$kind.json" <<'EOF' || fail "$kind: unexpected report $(cat "$work/$kind.json")"
import json, sys
r = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
c = r["counters"]
assert r["commandExit"] == 0 and r["serving"] is True, r
# Each fetch is one connection of the served tree; the flood's connections were accepted, identified and
# refused.
assert c["authorisedConnections"] == 10, r
assert c["acceptedConnections"] >= 410 and c["identifiedPeers"] > 10, r
assert c["liveConnections"] == 0, r
EOF
  echo "ok: curl through the $kind gateway during a slot flood ($(cat "$work/closed") flood connections closed)"
}

run_kind socks5 "127.0.0.1:$socks_port" socks5
run_kind http "127.0.0.1:$http_port" http
