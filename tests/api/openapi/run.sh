#!/usr/bin/env bash
# Runs the description-document check with the validators that setup.sh installed from the lock file.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
. "$top/scripts/node.sh"
use_dovevid_node || { echo "no Node.js 20.19 or newer"; exit 1; }
[ -d "$here/node_modules/@seriousme/openapi-schema-validator" ] || { echo "validators missing: run scripts/setup.sh --test"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/dovevid-openapi.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
cd "$here"
node check.mjs "$1"
