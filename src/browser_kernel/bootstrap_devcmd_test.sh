#!/usr/bin/env bash
# The built-in kernel as the program's start-up installs it, seen from outside: a copy of dovevid-devcmd with
# browser-kernel-bootstrap beside it. First without the folder, then a small signed package (imported once,
# then verified with the store left byte for byte), then a refused one, then Debian's Chromium packed by the
# packaging script, whose installed chrome must run.
#   bootstrap_devcmd_test.sh DEVCMD SOURCE_DIR
set -euo pipefail
devcmd=$1
src=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/dovevid-bootstrap.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/run"
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/cfg" \
       XDG_CACHE_HOME="$scratch/cache" TMPDIR="$scratch"
fail() { echo "FAILED: $*" >&2; exit 1; }
mkdir -m 755 "$scratch/app"
cp "$devcmd" "$scratch/app/dovevid-devcmd"
tool="$scratch/app/dovevid-devcmd"
boot="$scratch/app/browser-kernel-bootstrap"
audit() { "$tool" list_audit_events '{"limit": 1000}'; }
# The audit messages of the start-up's kernel step, oldest first.
boot_messages() { audit | python3 -c '
import json, sys
events = json.load(sys.stdin)
events = events.get("events", events) if isinstance(events, dict) else events
rows = [e for e in events if e.get("action") == "bootstrap-bundled-chromium-kernel"]
rows.sort(key=lambda e: e.get("timestamp", ""))
print("\n".join("%s %s" % (json.dumps(e.get("success")), e.get("message")) for e in rows))'; }
store_digest() { (cd "$w/browser-kernels" && find . -printf '%p %y %s %m\n' | sort && find . -type f -print0 | sort -z | xargs -0 sha256sum); }

audit >/dev/null
w=$(dirname "$(find "$scratch/data" -name profile-operation-history.json | head -1)")
[ -d "$w" ] || fail "no workspace"
boot_messages | tail -1 | grep -qx 'true 当前构建未携带内置受控 Chromium 资源' || fail "no folder: $(boot_messages)"

# A small signed package.
json=$(python3 "$src/tests/support/make_kernel_package.py" --out "$scratch/pkg" --version 1.2.3.4 --key "$scratch/key.pem" \
        --file chrome=kernel --file lib/a.so=library)
mkdir -m 755 "$boot"
python3 - "$json" "$boot" <<'PY'
import json, shutil, sys
j = json.loads(sys.argv[1]); out = sys.argv[2]
shutil.copy(j["archivePath"], out + "/kernel.zip")
shutil.copy(j["signaturePath"], out + "/kernel.zip.sig.json")
open(out + "/bootstrap.json", "w").write(json.dumps({
    "formatVersion": 1, "version": j["expectedPackageVersion"], "archiveSha256": j["expectedArchiveSha256"],
    "signatureSha256": j["expectedSignatureSha256"],
    "signingPublicKeySpkiSha256": j["expectedSigningPublicKeySpkiSha256"]}))
PY
chmod 644 "$boot"/*
# Every listing is a start of its own: its last row is that start's outcome.
boot_messages | tail -1 | grep -qx 'true 内置受控 Chromium 已通过签名校验并完成首次导入' || fail "first import: $(boot_messages)"
[ -d "$w/browser-kernels/chromium/versions/1.2.3.4" ] || fail "not installed"
grep -q '"publisherCertificateSha256": ""' "$w/browser-kernels/chromium/publisher-policy.json" || fail "policy not self-produced"
before=$(store_digest)
boot_messages | tail -1 | grep -qx 'true 现有受控 Chromium 已通过校验，无需重复导入' || fail "second start: $(boot_messages)"
[ "$(store_digest)" = "$before" ] || fail "second start changed the store"

# A refusal is audited, replaces nothing, and the program is ready all the same.
rm -rf "$w/browser-kernels"
chmod 775 "$boot"
out=$("$tool" app_startup_status '{}') || fail "not ready after a refusal: $out"
echo "$out" | grep -q '"ready":true' || fail "status: $out"
boot_messages | tail -1 | grep -qx 'false 内置受控 Chromium 引导失败，已保持失败关闭' || fail "refusal: $(boot_messages)"
[ ! -e "$w/browser-kernels/chromium/active.json" ] || fail "refusal installed a kernel"
chmod 755 "$boot"

# Debian's Chromium, packed by the packaging script with a key of its own, into a fresh store.
rm -rf "$w/browser-kernels" "$boot"
"$src/scripts/pack-bootstrap-kernel.sh" "$boot" >/dev/null
[ "$(stat -c %a "$XDG_CONFIG_HOME/dovevid/kernel-signing")" = 700 ] || fail "key folder mode"
[ "$(stat -c %a "$XDG_CONFIG_HOME/dovevid/kernel-signing/kernel-signing-key.pem")" = 600 ] || fail "key mode"
[ "$(ls "$boot" | tr '\n' ' ')" = "bootstrap.json kernel.zip kernel.zip.sig.json " ] || fail "folder: $(ls -a "$boot")"
stamp=$(stat -c %Y.%i "$boot/kernel.zip")
"$src/scripts/pack-bootstrap-kernel.sh" "$boot" | grep -q '已是最新' || fail "unchanged source packed again"
[ "$(stat -c %Y.%i "$boot/kernel.zip")" = "$stamp" ] || fail "kernel.zip rewritten"
debian=$(dpkg-query -W -f='${Version}' chromium)
version=$(echo "$debian" | grep -oE '^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+')
boot_messages | tail -1 | grep -qx 'true 内置受控 Chromium 已通过签名校验并完成首次导入' || fail "Chromium import: $(boot_messages)"
chrome="$w/browser-kernels/chromium/versions/$version/chrome"
[ -x "$chrome" ] || fail "no chrome at $chrome"
"$chrome" --version | grep -qF "$version" || fail "version: $("$chrome" --version)"
extra=()
[ "$(id -u)" = 0 ] && extra=(--no-sandbox)
dom=$("$chrome" --headless=new "${extra[@]}" --user-data-dir="$scratch/profile" --disable-gpu --no-first-run \
        --dump-dom 'data:text/html,<p id=x>built-in kernel</p>' 2>/dev/null)
echo "$dom" | grep -q '<p id="x">built-in kernel</p>' || fail "dump-dom: $dom"
echo ok
