#!/usr/bin/env bash
# Sets up what is missing, builds Dovevid and starts it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" release
exec "$top/build-release/src/main/dovevid" "$@"
