#!/usr/bin/env bash
# Packs Debian's Chromium as the kernel Dovevid ships with: OUT/{bootstrap.json, kernel.zip, kernel.zip.sig.json}.
#
#   scripts/pack-bootstrap-kernel.sh [--key FILE] OUT
#
# The package holds the regular files that the chromium and chromium-common packages install under
# /usr/lib/chromium, the browser executable named chrome; its version is the first four numbers of Debian's
# version. It is signed with an ECDSA P-256 key: FILE, or the packager's own key, made on first use in
# $XDG_CONFIG_HOME/dovevid/kernel-signing/ (never inside the checkout, never beside the program). When OUT
# already holds the same files signed with the same key, nothing is written.
set -euo pipefail

key=""
while [ $# -gt 0 ]; do
  case "$1" in
    --key) [ $# -ge 2 ] || { echo "用法：$0 [--key 私钥文件] 输出目录" >&2; exit 2; }; key=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "未知选项：$1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || { echo "用法：$0 [--key 私钥文件] 输出目录" >&2; exit 2; }
out=$1

if [ -z "$key" ]; then
  folder="${XDG_CONFIG_HOME:-$HOME/.config}/dovevid/kernel-signing"
  mkdir -p "$folder"
  chmod 0700 "$folder"
  key="$folder/kernel-signing-key.pem"
  if [ ! -e "$key" ]; then
    (umask 077 && openssl ecparam -name prime256v1 -genkey -noout -out "$key.new" && mv -n "$key.new" "$key")
  fi
  chmod 0600 "$key"
fi
[ -f "$key" ] || { echo "签名私钥不存在：$key" >&2; exit 1; }

debian_version=$(dpkg-query -W -f='${Version}' chromium)
version=$(printf '%s' "$debian_version" | grep -oE '^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+' || true)
[ -n "$version" ] || { echo "无法从 Debian 版本得出内核版本：$debian_version" >&2; exit 1; }

list=$(mktemp)
trap 'rm -f "$list"' EXIT
dpkg -L chromium chromium-common | grep '^/usr/lib/chromium/' | sort -u >"$list"

exec python3 - "$out" "$key" "$version" "$list" <<'PY'
import base64, hashlib, json, os, stat, subprocess, sys, tempfile, zipfile

out, key, version, listing = sys.argv[1:5]
PREFIX = b"Dovevid Chromium Kernel Package ECDSA-P256-SHA256 v1"
SOURCE = "/usr/lib/chromium/"


def openssl(*args):
    return subprocess.run(["openssl", *args], check=True, capture_output=True).stdout


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


# Regular files only: folders are implied by the paths, and links are not part of a kernel package.
files = {}
for line in open(listing):
    path = line.rstrip("\n")
    st = os.lstat(path)
    if not stat.S_ISREG(st.st_mode):
        continue
    rel = path[len(SOURCE):]
    if rel == "chromium":
        rel = "chrome"
    files[rel] = (path, st.st_mode)
if "chrome" not in files:
    sys.exit("Debian 的 Chromium 未安装：/usr/lib/chromium/chromium 不存在")

entries = [{"path": rel, "bytes": os.path.getsize(files[rel][0]), "sha256": file_sha256(files[rel][0])}
           for rel in sorted(files, key=lambda s: s.encode())]
manifest = json.dumps({"schemaVersion": 1, "version": version, "files": entries}, indent=2).encode()
spki = openssl("pkey", "-in", key, "-pubout", "-outform", "DER")
spki_sha = hashlib.sha256(spki).hexdigest().upper()

archive = os.path.join(out, "kernel.zip")
sig_path = archive + ".sig.json"
boot_path = os.path.join(out, "bootstrap.json")


def unchanged():
    try:
        with zipfile.ZipFile(archive) as z:
            if z.read("kernel.json") != manifest:
                return False
        document = json.load(open(sig_path))
        boot = json.load(open(boot_path))
    except Exception:
        return False
    archive_sha = file_sha256(archive).upper()
    return (boot.get("version") == version and boot.get("archiveSha256") == archive_sha
            and document.get("archiveSha256") == archive_sha and document.get("publicKeySpkiSha256") == spki_sha
            and boot.get("signingPublicKeySpkiSha256") == spki_sha
            and boot.get("signatureSha256") == hashlib.sha256(open(sig_path, "rb").read()).hexdigest().upper())


if unchanged():
    print("内置内核已是最新：%s %s" % (out, version))
    sys.exit(0)

os.makedirs(out, exist_ok=True)
os.chmod(out, 0o755)
work = tempfile.mkdtemp(prefix=".pack-", dir=out)
try:
    staged = os.path.join(work, "kernel.zip")
    with zipfile.ZipFile(staged, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("kernel.json", manifest)
        for rel in sorted(files):
            path, mode = files[rel]
            info = zipfile.ZipInfo(rel)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = (stat.S_IMODE(mode) | stat.S_IFREG) << 16
            with open(path, "rb") as src, z.open(info, "w", force_zip64=False) as dst:
                for block in iter(lambda: src.read(1 << 20), b""):
                    dst.write(block)
    archive_sha = file_sha256(staged).upper()
    message = PREFIX + b"\0" + version.encode() + b"\0" + bytes.fromhex(archive_sha)
    m = os.path.join(work, "message")
    open(m, "wb").write(message)
    signature = openssl("dgst", "-sha256", "-sign", key, m)
    members = [
        ("formatVersion", 1),
        ("packageFormat", "dovevid-chromium-kernel-v1"),
        ("version", version),
        ("algorithm", "ECDSA-P256-SHA256"),
        ("archiveSha256", archive_sha),
        ("publicKeySpkiSha256", spki_sha),
        ("publicKeySpkiBase64", base64.b64encode(spki).decode()),
        ("signatureBase64", base64.b64encode(signature).decode()),
    ]
    document = ("{\n" + ",\n".join("  %s: %s" % (json.dumps(k), json.dumps(v)) for k, v in members) + "\n}\n").encode()
    boot = json.dumps({
        "formatVersion": 1,
        "version": version,
        "archiveSha256": archive_sha,
        "signatureSha256": hashlib.sha256(document).hexdigest().upper(),
        "signingPublicKeySpkiSha256": spki_sha,
    }, indent=2).encode() + b"\n"
    open(os.path.join(work, "kernel.zip.sig.json"), "wb").write(document)
    open(os.path.join(work, "bootstrap.json"), "wb").write(boot)
    # The manifest goes last, so a reader never sees it name an archive that is not there yet.
    for name in ("kernel.zip", "kernel.zip.sig.json", "bootstrap.json"):
        os.chmod(os.path.join(work, name), 0o644)
        os.replace(os.path.join(work, name), os.path.join(out, name))
finally:
    for name in os.listdir(work):
        os.unlink(os.path.join(work, name))
    os.rmdir(work)
print("内置内核已打包：%s %s" % (out, version))
PY
