#!/usr/bin/env bash
# Runs a command on a virtual X display of its own (Xvfb, 1920x1080, no TCP) and stops the display afterwards;
# the command's exit status is returned. Xvfb picks a free display number itself, so any number of these can
# start at the same time without taking each other's display.
# Usage: with_display.sh COMMAND [ARG...]
set -u
if [ $# -lt 1 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/dovevid-display.XXXXXX") || exit 1
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
server=$!
stop_server() {
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -rf "$dir"
}
trap stop_server EXIT
trap 'exit 130' INT TERM

number=
for _ in $(seq 1 300); do
  # The number is written with a closing newline once the server accepts connections.
  if grep -q . "$dir/display" 2>/dev/null && [ "$(tail -c1 "$dir/display" | od -An -c | tr -d ' ')" = '\n' ]; then
    number=$(tr -d '\n' <"$dir/display")
    break
  fi
  if ! kill -0 "$server" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$number" ]; then
  echo "$0: Xvfb did not start" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"
unset XAUTHORITY
"$@"
