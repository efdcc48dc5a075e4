#!/usr/bin/env bash
# Builds the web interface and the native program. Usage: build.sh release|test
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
# The Node.js the set-up chose: the system's when new enough, else the checkout's own.
. "$top/scripts/node.sh"
use_dovevid_node || true

if [ -f "$top/ui/package.json" ]; then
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
  *) echo "用法：build.sh release|test|bench" >&2; exit 2 ;;
esac
if [ ! -f "$dir/build.ninja" ]; then cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" >/dev/null; fi
# DOVEVID_JOBS limits the parallel compile jobs (several checkouts may build on one machine).
ninja -C "$dir" ${DOVEVID_JOBS:+-j "$DOVEVID_JOBS"}
