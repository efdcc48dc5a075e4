#!/usr/bin/env bash
# Installs what the web interface needs to build and test: Debian's Chromium for the
# end-to-end checks and the npm packages of ui/ from the committed lock file. Safe to run
# again; it does nothing when everything is in place.
set -euo pipefail
cd "$(dirname "$0")/../ui"

if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "ui-setup: Node.js 20.19 or newer is needed (found $(node --version))" >&2
  exit 1
fi

if ! command -v chromium >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "ui-setup: chromium is missing; install it with: sudo apt-get install -y chromium" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends chromium || { apt-get update && apt-get install -y --no-install-recommends chromium; }
fi

# npm ci starts from scratch every time; skip it while the installed tree matches the lock.
stamp=node_modules/.dovevid-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  npm ci --no-audit --no-fund
  echo "$want" >"$stamp"
fi
