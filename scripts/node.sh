# Sourced by the scripts: picks the Node.js that builds and tests the web interface. The system's node is used
# when it is 20.19 or newer (with npm beside it); otherwise the one that setup.sh placed in .tools/node of
# this checkout. Sets PATH accordingly; returns 1 when neither is there.

# The Node.js that setup.sh installs from the npm registry when the system's is missing or too old, and the
# npm that goes with it; exact versions and the SHA-512 of each package, so nothing unchecked is run.
dovevid_node_version=22.24.0
dovevid_node_sha512=bd960f941dc8bede095da8f8fc9c90cb714e80bf01ac4c04a0d3218c3039360cdf92eba862adda948e358ea7403233976d3a7551ce262ed914e1824579590a23
dovevid_npm_version=10.9.11
dovevid_npm_sha512=3da90f8750d59cdb9ac567a167d74341cbc1026a49abb9271e20d62864b14f9f15d757035426732e1d8dfa98cc51a4f668a6e3cdfa5b82d73c31731e80dec88c
dovevid_node_dir="$top/.tools/node"

dovevid_node_new_enough() {
  "$1" -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' \
    >/dev/null 2>&1
}

use_dovevid_node() {
  if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 && dovevid_node_new_enough node; then
    return 0
  fi
  if [ -x "$dovevid_node_dir/bin/node" ] && [ -x "$dovevid_node_dir/bin/npm" ] &&
    [ "$("$dovevid_node_dir/bin/node" --version 2>/dev/null)" = "v$dovevid_node_version" ]; then
    PATH="$dovevid_node_dir/bin:$PATH"
    export PATH
    return 0
  fi
  return 1
}
