#!/usr/bin/env bash
# Sets up what is missing, builds Dovevid, packs its built-in kernel and starts it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" release
# The kernel the program ships with, packed from Debian's Chromium beside the executable (skipped when it is
# already up to date).
"$top/scripts/pack-bootstrap-kernel.sh" "$top/build-release/src/main/browser-kernel-bootstrap"
exec "$top/build-release/src/main/dovevid" "$@"
