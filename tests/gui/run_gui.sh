#!/usr/bin/env bash
# Runs one window test on its own virtual X display and its own session bus, in a fresh home that is removed
# afterwards. Usage: run_gui.sh SCENARIO ARGS... (passed on to gui_check.py)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d "${TMPDIR:-/tmp}/dovevid-gui.XXXXXX")
# The web engine's helper processes outlive the window by a moment and may still write their caches.
remove_home() { for _ in $(seq 75); do rm -rf "$home" 2>/dev/null && return; sleep 0.2; done; rm -rf "$home"; }
trap remove_home EXIT
mkdir -p "$home/home" "$home/data" "$home/config" "$home/cache" "$home/state" "$home/run" "$home/tmp"
chmod 700 "$home/run"
export HOME="$home/home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/run" TMPDIR="$home/tmp"
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
# The window tests' own list comes last: a sanitizer takes the last "suppressions=" it is given, and the
# test run's general list (GLib, libsecret) is part of this one.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
"$here/../support/with_display.sh" dbus-run-session -- /usr/bin/python3 "$here/gui_check.py" "$@"
