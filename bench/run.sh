#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them; each report pairs an operation with the bare system
# sequence of the same size measured in the same run, and prints the ratio.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
# The gateway benchmark compares with microsocks and socat.
for p in microsocks socat; do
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
ninja -C "$dir" $(cd "$dir" && ninja -t targets all | grep -o '^bench_[a-z_]*' | sort -u)
for b in "$dir"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=json \
    --benchmark_out="$dir/$(basename "$b").json" --benchmark_out_format=json >/dev/null
  python3 "$top/bench/ratios.py" "$dir/$(basename "$b").json"
done
