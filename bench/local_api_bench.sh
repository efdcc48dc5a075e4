#!/usr/bin/env bash
# The local API under wrk (-t4 -c32 -d5s --latency) in one run beside nginx-light serving a 26-byte JSON file
# on 127.0.0.1: GET /v2/capabilities with the token (targets: at least 0.05x nginx's requests per second, p99
# at most 5 ms), then GET /v2/profiles?limit=50 over 1,000 stored profiles. Answers other than 200 (the
# overload responders' 429s) are reported apart.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
for p in nginx-light wrk; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
    (
      flock 9
      DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
        --no-install-recommends "$p"
    ) 9>"${TMPDIR:-/tmp}/dovevid-setup.lock"
  fi
done
dir="$top/build-bench"
[ -f "$dir/build.ninja" ] || cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVEVID_TESTS=OFF \
  -DDOVEVID_BENCH=ON -DDOVEVID_SHELL=OFF >/dev/null
ninja -C "$dir" ${DOVEVID_JOBS:+-j "$DOVEVID_JOBS"} local_api_bench_host

work=$(mktemp -d "${TMPDIR:-/tmp}/dovevid-local-api-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/www" "$work/nginx"
printf '{"status":"ok","bench":1}\n' > "$work/www/x.json"
[ "$(wc -c < "$work/www/x.json")" -eq 26 ]
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    location / { root $work/www; default_type application/json; }
  }
}
CONF
/usr/sbin/nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$port/x.json" >/dev/null && break; sleep 0.05; done

# rps, p99 in ms, non-200 answers of one wrk run.
measure() {
  wrk -t4 -c32 -d5s --latency "$@" > "$work/wrk.txt"
  python3 - "$work/wrk.txt" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", text)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
other = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
errors = re.search(r"Socket errors:.*", text)
print(f"{rps:.0f} {p99:.3f} {other.group(1) if other else 0} {'; ' + errors.group(0) if errors else ''}")
PY
}

stop_host() {  # closes the host's standard input and waits for it to end
  local pid=$HOST_PID
  eval "exec ${HOST[1]}>&-"
  wait "$pid" 2>/dev/null || true
}

start_host() {  # number of profiles; sets endpoint and token
  local home="$work/home-$1"
  mkdir -p "$home"
  coproc HOST { HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    "$dir/bench/local_api_bench_host" "$1"; }
  pids+=("$HOST_PID")
  read -r line <&"${HOST[0]}"
  endpoint=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["endpoint"])' "$line")
  token=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["token"])' "$line")
}

read -r nginx_rps nginx_p99 _ <<< "$(measure "http://127.0.0.1:$port/x.json")"
start_host 0
read -r api_rps api_p99 api_other api_errors <<< "$(measure -H "Authorization: Bearer $token" "$endpoint/v2/capabilities")"
stop_host
start_host 1000
read -r list_rps list_p99 list_other list_errors <<< "$(measure -H "Authorization: Bearer $token" "$endpoint/v2/profiles?limit=50")"
stop_host

python3 - "$nginx_rps" "$nginx_p99" "$api_rps" "$api_p99" "$api_other" "$list_rps" "$list_p99" "$list_other" <<'PY'
import sys
n_rps, n_p99, a_rps, a_p99, a_other, l_rps, l_p99, l_other = map(float, sys.argv[1:])
ratio = a_rps / n_rps
print(f"nginx 26-byte file:        {n_rps:10.0f} req/s  p99 {n_p99:7.3f} ms")
print(f"GET /v2/capabilities:      {a_rps:10.0f} req/s  p99 {a_p99:7.3f} ms  non-200 {a_other:.0f}  "
      f"ratio {ratio:.3f} (target >= 0.05: {'met' if ratio >= 0.05 else 'MISSED'}; p99 <= 5 ms: {'met' if a_p99 <= 5 else 'MISSED'})")
print(f"GET /v2/profiles?limit=50 over 1000 profiles: {l_rps:10.0f} req/s  p99 {l_p99:7.3f} ms  non-200 {l_other:.0f}")
PY
