#!/usr/bin/env bash
# Whole runs of the transfer envelope switches on a transfer of about 2 GiB, timed (no target; see
# envelope_runs.py). Usage: envelope_runs.sh [SCRATCH-FOLDER]   (release build in build-envelope-bench; results
# also in its envelope_runs.json). The scratch folder needs about 9 GiB free.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
dir="$top/build-envelope-bench"
[ -f "$dir/build.ninja" ] || cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVEVID_TESTS=OFF \
  -DDOVEVID_BENCH=ON -DDOVEVID_SHELL=OFF >/dev/null
ninja -C "$dir" dovevid
args=(--dovevid "$dir/src/main/dovevid" --support "$top/tests/support" --out "$dir/envelope_runs.json")
if [ $# -gt 0 ]; then args+=(--dir "$1"); fi
exec /usr/bin/python3 "$top/bench/envelope_runs.py" "${args[@]}"
