# Sourced by the gateway scripts: a private folder with its clean-up, the page they fetch and the upstream
# proxies with credentials (alice, right-password) they run the gateways against, each on a port of its own.
gateway_tests=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Sets `work` (a fresh folder named after $1) and `pids`; on exit every process in `pids` is ended and the
# folder removed. Every process started below is added to `pids`.
pids=()
make_work_folder() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
}

# The first listening TCP port held by a process (peers are started on port 0).
listening_port() {
  PYTHONPATH="$gateway_tests/../support" /usr/bin/python3 -c \
    'import sys, listening_port; print(listening_port.listening_port(int(sys.argv[1])))' "$1"
}
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Python's http.server on 127.0.0.1 serving "$work/site" (the caller fills it): sets target_port.
start_page_target() {
  /usr/bin/python3 -m http.server 0 --bind 127.0.0.1 --directory "$work/site" >/dev/null 2>&1 &
  pids+=($!); target_port=$(listening_port $!)
}

# microsocks with a user: sets socks_port.
start_microsocks() {
  /usr/bin/microsocks -i 127.0.0.1 -p 0 -u alice -P right-password >/dev/null 2>&1 &
  pids+=($!); socks_port=$(listening_port $!)
}

# tinyproxy with Basic credentials: sets http_port. It refuses port 0, so a free port is taken just before it
# starts; its pid file stays in the private folder.
start_tinyproxy() {
  printf 'Port %s\nListen 127.0.0.1\nTimeout 30\nLogLevel Critical\nPidFile "%s"\nBasicAuth alice right-password\n' \
    "$(free_port)" "$work/tinyproxy.pid" > "$work/tinyproxy.conf"
  /usr/bin/tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 &
  pids+=($!); http_port=$(listening_port $!)
}
