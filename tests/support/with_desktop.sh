#!/usr/bin/env bash
# Runs a command on a virtual X display of its own with openbox as the window manager (an EWMH desktop), and
# stops both afterwards; the command's exit status is returned.
# Usage: with_desktop.sh COMMAND [ARG...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "${DOVEVID_DESKTOP_INNER:-}" != 1 ]; then
  DOVEVID_DESKTOP_INNER=1 exec "$here/with_display.sh" "$0" "$@"
fi
unset DOVEVID_DESKTOP_INNER
config=$(mktemp -d "${TMPDIR:-/tmp}/dovevid-openbox.XXXXXX") || exit 1
# openbox reads its settings below XDG_CONFIG_HOME and keeps a session cache; both stay in this folder. A
# window manager that ends before it is ready (it has been seen to lose its first connection to a display that
# had just come up) is started again, at most three times.
wm=
stop_wm() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null
  [ -n "$wm" ] && wait "$wm" 2>/dev/null
  rm -rf "$config"
}
trap stop_wm EXIT
trap 'exit 130' INT TERM
ready=
for attempt in 1 2 3; do
  XDG_CONFIG_HOME="$config" XDG_CACHE_HOME="$config" openbox --sm-disable >"$config/openbox.log" 2>&1 &
  wm=$!
  # A loaded machine may take a long while to bring it up: wait on its readiness, not on a count of looks.
  until_ready=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$until_ready" ]; do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then ready=1; break; fi
    if ! kill -0 "$wm" 2>/dev/null; then break; fi
    sleep 0.05
  done
  [ -n "$ready" ] && break
  kill "$wm" 2>/dev/null
  wait "$wm" 2>/dev/null
  wm=
  sleep 0.2
done
if [ -z "$ready" ]; then
  echo "$0: openbox did not start" >&2
  cat "$config/openbox.log" >&2
  exit 1
fi
"$@"
