#!/bin/sh
# Runs a command against a real Secret Service: a private session bus with a freshly created, unlocked
# gnome-keyring in a throwaway home. Both are stopped when the command ends; its exit status is returned.
set -u
if [ $# -lt 1 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi
for tool in dbus-run-session gnome-keyring-daemon gdbus; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$0: $tool is not installed" >&2
    exit 1
  fi
done

base=$(mktemp -d "${TMPDIR:-/tmp}/dovevid-keyring-XXXXXX") || exit 1
trap 'rm -rf "$base"' EXIT
trap 'exit 130' INT TERM
mkdir -m 700 "$base/home" "$base/data" "$base/run" || exit 1
export HOME="$base/home" XDG_DATA_HOME="$base/data" XDG_RUNTIME_DIR="$base/run"
# The keyring's password only has to unlock this throwaway keyring; it is made up fresh each run.
KEYRING_PASSWORD=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export KEYRING_PASSWORD

dbus-run-session -- sh -c '
  printf "%s" "$KEYRING_PASSWORD" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$HOME/keyring.log" 2>&1 &
  keyring=$!
  unset KEYRING_PASSWORD
  ready=0
  i=0
  while [ $i -lt 100 ]; do
    if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
         --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
      ready=1
      break
    fi
    sleep 0.05
    i=$((i + 1))
  done
  if [ $ready -ne 1 ]; then
    echo "gnome-keyring did not appear on the session bus within 5 s" >&2
    cat "$HOME/keyring.log" >&2
    kill $keyring 2>/dev/null
    wait $keyring 2>/dev/null
    exit 1
  fi
  "$@"
  status=$?
  kill $keyring 2>/dev/null
  wait $keyring 2>/dev/null
  exit $status
' with-keyring "$@"
