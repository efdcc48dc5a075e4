#!/usr/bin/env bash
# Start-up time (process start to the page's first-paint report) and idle memory of the window application,
# against a bare WebKitGTK window showing the same embedded page, in the same run; prints both ratios.
# Usage: startup_bench.sh [RUNS]   (release build in build-startup-bench; results also in its startup_bench.json)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build-startup-bench"
runs=${1:-5}
[ -f "$dir/build.ninja" ] || cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVEVID_TESTS=OFF \
  -DDOVEVID_BENCH=ON >/dev/null
ninja -C "$dir" dovevid bare_webview
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
"$top/tests/support/with_display.sh" dbus-run-session -- \
  /usr/bin/python3 "$top/bench/startup_bench.py" --app "$dir/src/main/dovevid" --bare "$dir/bench/bare_webview" \
  --runs "$runs" --out "$dir/startup_bench.json"
