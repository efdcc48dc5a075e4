#!/bin/sh
# dovevid --import-proxy-file, end to end on the real executable: a silent success, the file checks, the
# access-control refusal and a data folder held by another instance.
set -u
dovevid=$1
devcmd=${2:-}
base=$(mktemp -d "${TMPDIR:-/tmp}/dovevid-import-cli-XXXXXX") || exit 1
trap 'rm -rf "$base"' EXIT
mkdir -m 700 "$base/home" "$base/data" "$base/run"
export HOME="$base/home" XDG_DATA_HOME="$base/data" XDG_RUNTIME_DIR="$base/run" XDG_CONFIG_HOME="$base/home/.config" XDG_CACHE_HOME="$base/home/.cache" TMPDIR="$base"
root="$base/data/com.dovevid.desktop.cloud-candidate"
failures=0

# expect NAME STATUS STDERR FILE: runs the switch and compares the exit status, standard error and output.
expect() {
  name=$1 status=$2 err=$3 file=$4
  timeout 20 "$dovevid" --import-proxy-file "$file" >"$base/out" 2>"$base/err"
  got=$?
  got_err=$(cat "$base/err")
  if [ "$got" != "$status" ] || [ "$got_err" != "$err" ] || [ -s "$base/out" ]; then
    echo "FAIL $name: status $got, stderr [$got_err], stdout [$(cat "$base/out")]; expected $status [$err]" >&2
    failures=$((failures + 1))
  fi
}

printf 'a.example:8080\n[2001:db8::1]:1080\n\nbad line\n' >"$base/list.txt"
expect "silent success" 0 "" "$base/list.txt"
if ! grep -q '"name": "代理服务 01"' "$root/proxies.json" || ! grep -q '"proxyMode": "http"' "$root/proxies.json" ||
   ! grep -q '"host": "\[2001:db8::1\]"' "$root/proxies.json"; then
  echo "FAIL silent success: proxies.json lacks the imported records" >&2
  failures=$((failures + 1))
fi

# The start-up repair of the window application (here through dovevid-devcmd): a broken proxies.json beside
# its last-good copy is kept aside and rebuilt, and the list answers the rebuilt library.
if [ -n "$devcmd" ]; then
  printf '[{' >"$root/proxies.json"
  listed=$(timeout 60 "$devcmd" list_proxies '{}')
  kept=$(ls "$root" | grep -c '^proxies\.invalid-.*\.json$')
  if ! printf '%s' "$listed" | grep -q '"total":2,' || [ "$kept" != 1 ] || [ ! -f "$root/proxy-config-recovery.json" ] ||
     [ "$(cat "$root/$(ls "$root" | grep '^proxies\.invalid-')")" != "[{" ]; then
    echo "FAIL start-up repair: [$listed], kept $kept" >&2
    failures=$((failures + 1))
  fi
fi

printf 'a.example:80\377\n' >"$base/latin.txt"
expect "not UTF-8" 1 "代理文件导入失败：无法读取代理文件：内容不是有效的 UTF-8 文本" "$base/latin.txt"

mkfifo "$base/fifo"
expect "fifo" 1 "代理文件导入失败：无法读取代理文件：Invalid argument (os error 22)" "$base/fifo"

head -c 1048577 /dev/zero | tr '\0' 'a' >"$base/big.txt"
expect "too large" 1 "代理文件导入失败：代理文件不能超过 1 MiB" "$base/big.txt"

expect "missing" 1 "代理文件导入失败：无法读取代理文件：No such file or directory (os error 2)" "$base/none.txt"

# Another instance holds the data folder.
python3 -c '
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(fd, fcntl.LOCK_EX)
open(sys.argv[2], "w").close()
time.sleep(30)
' "$root" "$base/locked" &
holder=$!
i=0
while [ ! -e "$base/locked" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
expect "window running" 1 "应用数据目录正在被另一个Dovevid进程使用：Dovevid已在运行，请切换到现有窗口" "$base/list.txt"
kill $holder 2>/dev/null
wait $holder 2>/dev/null

# Access control on: the refusal comes first.
printf '{\n  "formatVersion": 1,\n  "enabled": true,\n  "defaultRole": "operator",\n  "sessionTimeoutMinutes": 30,\n  "updatedAt": null\n}' >"$root/access-policy.json"
cp "$root/access-policy.json" "$root/access-policy.last-good.json"
expect "access control" 1 "写入型 CLI 已拒绝：访问控制已启用；写入型 CLI 已停用，请在桌面应用中按角色权限操作" "$base/list.txt"

[ $failures -eq 0 ] || exit 1
echo "import-proxy-file: all cases passed"
