#!/usr/bin/env bash
# Real Chromium through each gateway kind to a local page, with real upstreams (microsocks, tinyproxy, and
# tinyproxy behind stunnel4 with a test CA for https), all through dovevid-gateway-run; then a second Chromium
# outside the served tree, which must be refused. Usage: chromium_through_gateways.sh PATH-TO-dovevid-gateway-run
set -euo pipefail
tool=$1
. "$(cd "$(dirname "$0")" && pwd)/upstreams.sh"
make_work_folder dv-gw-chromium
mkdir -p "$work/site"
marker="gateway-page-$RANDOM$RANDOM"
printf '<!doctype html><title>t</title><p>%s</p>\n' "$marker" > "$work/site/index.html"
start_page_target
start_microsocks
start_tinyproxy

(
  cd "$work"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=gateway-test-ca
  openssl req -newkey rsa:2048 -nodes -keyout proxy.key -out proxy.csr -subj /CN=proxy.test
  printf 'subjectAltName=DNS:proxy.test\n' > ext
  openssl x509 -req -in proxy.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext -out proxy.pem
) >/dev/null 2>&1
tls_port=$(free_port)
printf 'foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:%s\nconnect = 127.0.0.1:%s\ncert = %s\nkey = %s\n' \
  "$tls_port" "$http_port" "$work/proxy.pem" "$work/proxy.key" > "$work/stunnel.conf"
/usr/bin/stunnel4 "$work/stunnel.conf" >/dev/null 2>&1 &
pids+=($!); tls_port=$(listening_port $!)

sandbox=()
if [ "$(id -u)" -eq 0 ]; then sandbox=(--no-sandbox); fi
export CHROMIUM_FLAGS="--headless=new ${sandbox[*]} --no-first-run --disable-background-networking \
--disable-component-update --disable-sync --proxy-bypass-list=<-loopback>"
export PAGE="http://127.0.0.1:$target_port/index.html"
export WORK="$work"

fail() { echo "FAIL: $*" >&2; exit 1; }

# Chromium under the tool, through the gateway: the page must arrive and the connections be served.
run_kind() {
  local kind=$1 upstream=$2 scheme=$3; shift 3
  local out="$work/$kind.json" err="$work/$kind.err"
  printf 'alice\nright-password\n' | "$tool" "$kind" "$upstream" "$@" -- /bin/sh -c \
    'exec /usr/lib/chromium/chromium $CHROMIUM_FLAGS --user-data-dir="$WORK/profile-'"$kind"'" \
       --proxy-server='"$scheme"'://$DOVEVID_GATEWAY_ADDRESS --dump-dom "$PAGE"' > "$out" 2> "$err" \
    || fail "$kind: the tool failed: $(tail -5 "$err")"
  grep -q "$marker" "$err" || fail "$kind: the page did not arrive through the gateway: $(tail -5 "$err")"
  /usr/bin/python3 - "$out" "$kind" <<'EOF' || fail "$kind: unexpected report $(cat "$out")"
import json, sys
r = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
c = r["counters"]
assert r["kind"] == sys.argv[2] and r["commandExit"] == 0 and r["serving"] is True, r
assert r["address"].startswith("127.0.0.1:"), r
# Chromium may still open a connection while it exits; one whose process is gone by then is refused, so
# only "at least one" is certain.
assert 1 <= c["authorisedConnections"] <= c["identifiedPeers"] <= c["acceptedConnections"], r
assert c["liveConnections"] == 0, r
EOF
  echo "ok: chromium through the $kind gateway"
}

run_kind socks5 "127.0.0.1:$socks_port" socks5
run_kind http "127.0.0.1:$http_port" http
SSL_CERT_FILE="$work/ca.pem" run_kind https "127.0.0.1:$tls_port" http --host proxy.test

# A second Chromium, outside the tool's tree, uses the gateway of a command that only waits: it is refused.
out="$work/outside.json"
printf 'alice\nright-password\n' | "$tool" socks5 "127.0.0.1:$socks_port" -- /bin/sh -c \
  'echo "$DOVEVID_GATEWAY_ADDRESS" > "$WORK/address"; while [ ! -e "$WORK/done" ]; do sleep 0.05; done' \
  > "$out" 2> "$work/outside.err" &
tool_pid=$!
for _ in $(seq 200); do [ -s "$work/address" ] && break; sleep 0.05; done
[ -s "$work/address" ] || fail "the waiting command did not start"
address=$(cat "$work/address")
/usr/lib/chromium/chromium $CHROMIUM_FLAGS --user-data-dir="$work/profile-outside" \
  --proxy-server="socks5://$address" --dump-dom "$PAGE" > "$work/outside.dom" 2>/dev/null || true
touch "$work/done"
wait "$tool_pid" || fail "the tool failed for the waiting command"
if grep -q "$marker" "$work/outside.dom"; then fail "a Chromium outside the tree was served"; fi
/usr/bin/python3 - "$out" <<'EOF' || fail "unexpected report for the outside Chromium: $(cat "$out")"
import json, sys
r = json.loads(open(sys.argv[1]).read().strip())
c = r["counters"]
assert c["acceptedConnections"] >= 1 and c["identifiedPeers"] >= 1 and c["authorisedConnections"] == 0, r
EOF
echo "ok: a Chromium outside the tree is refused"
