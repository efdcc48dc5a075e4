#!/usr/bin/env bash
# Installs whatever the build and the tests need that is not installed yet. Idempotent: with everything in
# place it only checks and returns within seconds.
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build ccache pkg-config
  nlohmann-json3-dev libfmt-dev libssl-dev libsodium-dev libsecret-1-dev libbrotli-dev libicu-dev libzip-dev
  libgtest-dev libgmock-dev libbenchmark-dev libboost1.81-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
)
run_packages=(gnome-keyring dbus dbus-x11)
test_packages=(
  xvfb openbox x11-utils xdotool imagemagick libglib2.0-bin python3-gi gir1.2-glib-2.0
  chromium acl util-linux passwd zip openssl libsecret-tools
)

want=("${build_packages[@]}" "${run_packages[@]}")
if [ "${1:-}" = "--test" ]; then want+=("${test_packages[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then missing+=("$p"); fi
done
# Node.js with npm builds the web interface.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "安装缺少的软件包：${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  # Several checkouts may set up at once: one installer at a time, each waiting for the package lock.
  (
    flock 9
    "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
      --no-install-recommends "${missing[@]}"
  ) 9>"${TMPDIR:-/tmp}/dovevid-setup.lock"
fi

# The interface's build tools (Vite) need Node.js 20.19 or newer.
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "需要 Node.js 20.19 或更新版本（当前 $(node --version)）" >&2
  exit 1
fi
