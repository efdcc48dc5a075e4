#!/usr/bin/env bash
# Sets up what is missing, builds everything with the sanitizers and runs every test: the native tests
# (CTest, including the keyring and window tests) and the web interface's tests.
# With arguments (e.g. `-R trash`), only the native tests that CTest selects with them run, after the test build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# As root the run takes a /dev/shm of its own (a private mount namespace with a fresh tmpfs there): what the
# end check finds in it was left by this run and by nothing else on the machine.
if [ "$(id -u)" -eq 0 ] && [ -z "${DOVEVID_TEST_PRIVATE_SHM:-}" ] &&
   unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private env DOVEVID_TEST_PRIVATE_SHM=1 "$0" "$@"
fi
if [ -n "${DOVEVID_TEST_PRIVATE_SHM:-}" ] && [ "$(id -u)" -eq 0 ]; then mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm; fi
"$top/scripts/setup.sh" --test
"$top/scripts/build.sh" test
selection=("$@")
if [ ${#selection[@]} -eq 0 ]; then "$top/scripts/build.sh" fuzz; fi
. "$top/scripts/node.sh"
use_dovevid_node || true
dir="$top/build-test"
jobs=${DOVEVID_JOBS:-$(nproc)}

# The tests get a throwaway home: services that a test's private session bus starts (accessibility, settings)
# write below HOME, and no test may touch the real one.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/dovevid-test-home.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/run"
test_env=(PATH="$PATH" LANG=C.UTF-8 HOME="$scratch" XDG_RUNTIME_DIR="$scratch/run"
          XDG_CACHE_HOME="$scratch/.cache" XDG_CONFIG_HOME="$scratch/.config" XDG_DATA_HOME="$scratch/.local/share"
          LSAN_OPTIONS="suppressions=$top/tests/support/lsan.supp:print_suppressions=0")

# What was in /dev/shm before the tests; without a private /dev/shm only what the run added counts.
shm_before=$(mktemp "${TMPDIR:-/tmp}/dovevid-test-shm.XXXXXX")
trap 'rm -rf "$scratch" "$shm_before"' EXIT
find /dev/shm -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | sort > "$shm_before" || true

# CTest runs in a session of its own; whatever still runs in that session (or in the run's cgroup) when it has
# ended was left behind by a test.
run_ctest() {
  setsid --wait "$@" &
  ctest_sid=$!
  echo "$ctest_sid" > "$scratch/.ctest-sid"
  wait "$ctest_sid"
}
ctest_sid=""

# Names and ends the processes that the tests left running: those of the run's session, and with a cgroup
# every process in it (browsers of a job have cgroups of their own below it).
leftover_processes() {
  local cg=$1 pids="" pid
  # The session id is CTest's pid, which the subshell cannot see: read it from the marker the subshell left.
  if [ -z "$ctest_sid" ] && [ -f "$scratch/.ctest-sid" ]; then ctest_sid=$(cat "$scratch/.ctest-sid"); fi
  # A test's helpers may still be on their way out when CTest returns: each gets a few seconds to end
  # (polled, not slept through). A zombie has ended; only its parent has not collected it yet.
  for _ in $(seq 50); do
    pids=""
    if [ -n "$ctest_sid" ]; then pids=$(ps -e -o pid=,sid=,stat= | awk -v s="$ctest_sid" '$2 == s && $3 !~ /^Z/ {print $1}'); fi
    if [ -n "$cg" ]; then
      for pid in $(find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null); do
        case "$(ps -o stat= -p "$pid" 2>/dev/null)" in Z* | '') ;; *) pids="$pids $pid" ;; esac
      done
    fi
    pids=$(echo $pids | tr ' ' '\n' | sort -un)
    [ -z "$pids" ] && return 0
    sleep 0.1
  done
  echo "test.sh: the tests left these processes running:" >&2
  for pid in $pids; do ps -o pid=,user=,args= -p "$pid" >&2 || true; done
  for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
  return 1
}

# Names (and removes) what the test user left in /dev/shm.
leftover_shm() {
  local left
  left=$(find /dev/shm -mindepth 1 -maxdepth 1 -user "$user" -printf '%f\n' 2>/dev/null | sort | comm -13 "$shm_before" - || true)
  [ -z "$left" ] && return 0
  echo "test.sh: the tests left these entries in /dev/shm:" >&2
  echo "$left" | sed 's/^/  /' >&2
  echo "$left" | while IFS= read -r name; do rm -rf "/dev/shm/$name"; done
  return 1
}

status=0
if [ "$(id -u)" -eq 0 ]; then
  # Root ignores file permissions and Chromium will not run sandboxed as root, so the native tests run as a
  # dedicated unprivileged user, as on a user's desktop.
  user=dovevid-test
  id "$user" >/dev/null 2>&1 || useradd --create-home --shell /usr/sbin/nologin "$user"
  # The user must be able to reach the tree (a clone may sit below a private folder such as /root).
  d="$top"
  while [ "$d" != "/" ]; do
    if ! runuser -u "$user" -- test -x "$d" 2>/dev/null; then setfacl -m "u:$user:x" "$d"; fi
    d=$(dirname "$d")
  done
  if ! runuser -u "$user" -- test -r "$top/CMakeLists.txt"; then setfacl -R -m "u:$user:rX" "$top"; fi
  mkdir -p "$top/artifacts"
  chown -R "$user:" "$dir" "$top/artifacts" "$scratch"
  # As a desktop's systemd user slice would, hand the user a cgroup v2 folder of its own and run the tests in
  # it, so that job-bound browsers get kill-on-close cgroups (found from mountinfo; without one the tests use
  # process groups).
  cg=""
  cgmount=$(awk '$0 ~ / - cgroup2 / {print $5; exit}' /proc/self/mountinfo)
  cgself=$(sed -n 's/^0:://p' /proc/self/cgroup)
  if [ -n "$cgmount" ] && [ -n "$cgself" ]; then
    # A run that was killed leaves its folder behind: remove those whose run is gone (other checkouts' live
    # runs keep theirs), ending what is still inside.
    for stale in "${cgmount%/}${cgself%/}"/dovevid-test-*/; do
      [ -d "$stale" ] || continue
      owner=${stale%/}
      owner=${owner##*/dovevid-test-}
      case "$owner" in '' | *[!0-9]*) continue ;; esac
      [ -e "/proc/$owner" ] && continue
      # cgroup.kill ends every process below; the folders go once they are empty, deepest first.
      echo 1 > "$stale/cgroup.kill" 2>/dev/null || true
      for _ in $(seq 40); do
        grep -q '^populated 0' "$stale/cgroup.events" 2>/dev/null && break
        sleep 0.05
      done
      find "$stale" -depth -type d -exec rmdir {} \; 2>/dev/null || true
    done
    cg="${cgmount%/}${cgself%/}/dovevid-test-$$"
    if mkdir "$cg" 2>/dev/null; then
      chown "$user:" "$cg" "$cg/cgroup.procs" "$cg/cgroup.threads" "$cg/cgroup.subtree_control" 2>/dev/null || true
    else
      cg=""
    fi
  fi
  (
    if [ -n "$cg" ]; then echo "$BASHPID" > "$cg/cgroup.procs" 2>/dev/null || true; fi
    run_ctest runuser -u "$user" -- env -i "${test_env[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${selection[@]}"
  ) || status=$?
  leftover_processes "$cg" || status=1
  if [ -n "$cg" ]; then
    for job in "$cg"/*/; do
      [ -d "$job" ] || continue
      echo 1 > "$job/cgroup.kill" 2>/dev/null || true
      rmdir "$job" 2>/dev/null || true
    done
    rmdir "$cg" 2>/dev/null || true
  fi
else
  user=$(id -un)
  run_ctest env -i "${test_env[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${selection[@]}" || status=$?
  leftover_processes "" || status=1
fi

if [ ${#selection[@]} -eq 0 ] && [ -f "$top/ui/package.json" ]; then
  (cd "$top/ui" && npm test --silent && npm run --silent e2e) || status=1
fi
leftover_shm || status=1
exit "$status"
