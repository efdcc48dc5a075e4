#!/usr/bin/env bash
# Builds the web interface and the native program. Usage: build.sh release|test|bench|fuzz
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
# The Node.js the set-up chose: the system's when new enough, else the checkout's own.
. "$top/scripts/node.sh"
use_dovevid_node || true

if [ "$kind" != fuzz ] && [ -f "$top/ui/package.json" ]; then
  (
    cd "$top/ui"
    # npm ci only when the lock file changed since the last install.
    stamp=node_modules/.dovevid-lock-stamp
    if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
      npm ci --no-audit --no-fund --loglevel=error
      cp package-lock.json "$stamp"
    fi
    npm run --silent build
  )
fi

case "$kind" in
  release) dir="$top/build-release"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVEVID_TESTS=OFF) ;;
  test) dir="$top/build-test"; flags=(-DCMAKE_BUILD_TYPE=Debug -DDOVEVID_SANITIZE=ON -DDOVEVID_TESTS=ON) ;;
  bench) dir="$top/build-bench"; flags=(-DCMAKE_BUILD_TYPE=Release -DDOVEVID_TESTS=OFF -DDOVEVID_BENCH=ON) ;;
  # The fuzz targets alone, with clang, the sanitizers and libFuzzer's coverage; the rest stays on g++.
  fuzz) dir="$top/build-fuzz"
        flags=(-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo
               -DDOVEVID_TESTS=OFF -DDOVEVID_SANITIZE=ON -DDOVEVID_FUZZ=ON) ;;
  *) echo "用法：build.sh release|test|bench|fuzz" >&2; exit 2 ;;
esac
if [ ! -f "$dir/build.ninja" ]; then cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" >/dev/null; fi
if [ "$kind" = fuzz ]; then
  ninja -C "$dir" ${DOVEVID_JOBS:+-j "$DOVEVID_JOBS"} fuzz_all
  exit 0
fi
# DOVEVID_JOBS limits the parallel compile jobs (several checkouts may build on one machine).
ninja -C "$dir" ${DOVEVID_JOBS:+-j "$DOVEVID_JOBS"}
# A test build runs with the same default engine as the release run: the built-in kernel packed beside its
# program (nothing is written when the package is already up to date).
if [ "$kind" = test ]; then "$top/scripts/pack-bootstrap-kernel.sh" "$dir/src/main/browser-kernel-bootstrap" >/dev/null; fi
