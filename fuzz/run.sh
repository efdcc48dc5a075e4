#!/usr/bin/env bash
# Runs the fuzz targets, each for SECONDS on its seed corpus in fuzz/corpus/NAME (so an input that crashed
# once is tried on every run) plus what earlier runs found. Usage: run.sh [--prebuilt] SECONDS [NAME...]
# Without names every target runs. New inputs go to $DOVEVID_FUZZ_WORK/NAME (build-fuzz/work by default),
# crashes to its artifacts/ folder; a crash ends the run with a failure. Copy a fixed crash's input into the
# seed corpus so that it stays found.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
prebuilt=0
if [ "${1:-}" = "--prebuilt" ]; then prebuilt=1; shift; fi
seconds=${1:?用法：fuzz/run.sh [--prebuilt] 秒数 [目标...]}
shift
dir="$top/build-fuzz"
if [ "$prebuilt" -eq 0 ]; then "$top/scripts/setup.sh" --test; "$top/scripts/build.sh" fuzz; fi
work=${DOVEVID_FUZZ_WORK:-$dir/work}
names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  for source in "$top"/fuzz/*_fuzz.cpp; do n=$(basename "$source" _fuzz.cpp); names+=("$n"); done
fi
status=0
for name in "${names[@]}"; do
  binary="$dir/fuzz/fuzz_$name"
  if [ ! -x "$binary" ]; then echo "缺少模糊测试目标：$binary（先运行 scripts/build.sh fuzz）" >&2; status=1; continue; fi
  mkdir -p "$work/$name" "$work/artifacts"
  echo "== fuzz_$name (${seconds}s)"
  # The corpus folders: new inputs go to the first one, the seeds are only read.
  if ! ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} "$binary" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -artifact_prefix="$work/artifacts/$name-" \
      "$work/$name" "$top/fuzz/corpus/$name" 2>"$work/$name.log"; then
    tail -n 60 "$work/$name.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$work/$name.log" | tr '\n' ' '; echo
  fi
done
exit "$status"
