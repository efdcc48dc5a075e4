#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them; each report pairs an operation with the bare system
# sequence of the same size measured in the same run, and prints the ratio.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
dir="$top/build-bench"
[ -f "$dir/build.ninja" ] || cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVEVID_TESTS=OFF \
  -DDOVEVID_BENCH=ON -DDOVEVID_SHELL=OFF >/dev/null
ninja -C "$dir" $(cd "$dir" && ninja -t targets all | grep -o '^bench_[a-z_]*' | sort -u)
for b in "$dir"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=json \
    --benchmark_out="$dir/$(basename "$b").json" --benchmark_out_format=json >/dev/null
  python3 "$top/bench/ratios.py" "$dir/$(basename "$b").json"
done
