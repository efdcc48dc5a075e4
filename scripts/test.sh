#!/usr/bin/env bash
# Sets up what is missing, builds everything with the sanitizers and runs every test: the native tests
# (CTest, including the keyring and window tests) and the web interface's tests.
# With arguments (e.g. `-R trash`), only the native tests that CTest selects with them run, after the test build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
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
    runuser -u "$user" -- env -i "${test_env[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${selection[@]}"
  ) || status=$?
  if [ -n "$cg" ]; then
    for job in "$cg"/*/; do
      [ -d "$job" ] || continue
      echo 1 > "$job/cgroup.kill" 2>/dev/null || true
      rmdir "$job" 2>/dev/null || true
    done
    rmdir "$cg" 2>/dev/null || true
  fi
else
  env -i "${test_env[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${selection[@]}" || status=$?
fi

if [ ${#selection[@]} -eq 0 ] && [ -f "$top/ui/package.json" ]; then
  (cd "$top/ui" && npm test --silent && npm run --silent e2e) || status=1
fi
exit "$status"
