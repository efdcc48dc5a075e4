/*
 * Finds the processes of one browser by walking the system's parent table down from a known root,
 * and uses that to decide whether a connecting process belongs to the browser. Stopping code gets
 * a stricter form in which each member is verified again. For peer checks, the launching side
 * fills an IdentityCell once the browser exists, while the checking thread waits for it and then
 * takes snapshots until the peer appears or time runs out.
 */
#include "browser/process_tree.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/format.hpp"

namespace dovevid::browser {

Result<std::vector<ProcessIdentity>> snapshot_process_tree(const ProcessIdentity& root) {
  {
    // A process the system will not describe for a moment (starting, or busy in the kernel) is asked again a
    // few times; one that is gone or another program fails at once.
    std::string_view exe = root.executable;
    std::size_t slash = exe.rfind('/');
    if (!is_browser_image_name(slash == std::string_view::npos ? exe : exe.substr(slash + 1)))
      return fail("自动化 Edge 根进程身份已变化");
    // Attempts run from 0 to 8, so an indeterminate root is probed nine times with eight pauses,
    // about 200 ms in all, before the snapshot fails.
    for (int attempt = 0;; ++attempt) {
      auto probe = probe_process_identity(root);
      if (probe == IdentityProbe::Alive) break;
      if (probe == IdentityProbe::Gone || attempt >= 8) return fail("自动化 Edge 根进程身份已变化");
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  auto records = platform::list_process_parents();
  if (!records) return fail(with_os_error("无法枚举自动化 Edge 进程树：{}", records.error()));
  std::unordered_set<std::uint32_t> members{root.pid};
  std::vector<ProcessIdentity> tree{root};
  // Children by parent, so that each pass looks only below the members found so far.
  std::unordered_multimap<std::uint32_t, std::uint32_t> children;
  children.reserve(records->size());
  for (const auto& r : *records)
    if (r.pid != r.parent_pid) children.emplace(r.parent_pid, r.pid);
  std::vector<std::uint32_t> frontier{root.pid};
  while (!frontier.empty()) {
    std::vector<std::uint32_t> next;
    for (std::uint32_t parent : frontier) {
      auto [begin, end] = children.equal_range(parent);
      for (auto it = begin; it != end; ++it) {
        const std::uint32_t pid = it->second;
        if (members.contains(pid)) continue;
        // The table holds bare pids that may have been reused since it was read, so each identity
        // is read live. A process that is unreadable or does not match is left out, and its own
        // children are not searched through it.
        auto live = read_process_identity(pid);
        if (!live || !is_same_or_later_browser_process(*live, root)) continue;
        members.insert(pid);
        tree.push_back(std::move(*live));
        next.push_back(pid);
      }
    }
    // The root counts as well, so 64 identities pass and 65 fail. The check runs after each level,
    // which bounds the walk.
    if (tree.size() > kMaxTreeIdentities) return fail("自动化 Edge 后代进程数量异常");
    frontier = std::move(next);
  }
  std::stable_sort(tree.begin(), tree.end(), [](const ProcessIdentity& a, const ProcessIdentity& b) {
    return a.creationTime != b.creationTime ? a.creationTime < b.creationTime : a.pid < b.pid;
  });
  tree.erase(std::unique(tree.begin(), tree.end(),
                         [](const ProcessIdentity& a, const ProcessIdentity& b) { return a.pid == b.pid; }),
             tree.end());
  return tree;
}

// All or nothing: a member that ends or changes between the snapshot and the second look fails the
// whole call, so no caller acts on part of a tree.
Result<std::vector<ProcessIdentity>> observe_verified_process_tree(const ProcessIdentity& root) {
  auto tree = TRY(snapshot_process_tree(root));
  std::sort(tree.begin(), tree.end());
  const std::size_t before = tree.size();
  tree.erase(std::unique(tree.begin(), tree.end()), tree.end());
  constexpr std::string_view kRefused = "恢复的浏览器进程树无法完整复核，已拒绝部分终止";
  if (tree.empty() || tree.size() != before || std::find(tree.begin(), tree.end(), root) == tree.end())
    return fail(std::string(kRefused));
  for (const auto& member : tree)
    if (!process_identity_matches(member)) return fail(std::string(kRefused));
  return tree;
}

void IdentityCell::fill(const ProcessIdentity& identity) {
  std::lock_guard lock(mutex_);
  // The first identity stays; a later fill is ignored, so a reader cannot see the launcher change.
  if (!identity_) identity_ = identity;
}

std::optional<ProcessIdentity> IdentityCell::get() const {
  std::lock_guard lock(mutex_);
  return identity_;
}

bool browser_tree_contains_peer(const IdentityCell& cell, std::uint32_t peer_pid, PeerCheckLimits limits) {
  using clock = std::chrono::steady_clock;
  const auto first_deadline = clock::now() + std::chrono::milliseconds(limits.identity_wait_ms);
  std::optional<ProcessIdentity> launcher;
  while (!(launcher = cell.get())) {
    if (clock::now() >= first_deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A peer that does not descend from the launcher never will: it is refused at once. Only a descendant that
  // does not look like a member yet (still starting its program) is given the wait.
  if (!platform::process_descends_from(peer_pid, launcher->pid, launcher->creationTime)) return false;
  // This wait starts after the first one, so with the default limits a peer can be held for about
  // two seconds. A failed snapshot counts as not found yet, and one snapshot is taken even with a
  // limit of zero.
  const auto deadline = clock::now() + std::chrono::milliseconds(limits.tree_wait_ms);
  for (;;) {
    auto tree = snapshot_process_tree(*launcher);
    if (tree && std::any_of(tree->begin(), tree->end(), [&](const ProcessIdentity& p) { return p.pid == peer_pid; }))
      return true;
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

std::function<bool(std::uint32_t)> make_browser_peer_check(std::shared_ptr<const IdentityCell> cell) {
  // The callable shares ownership of the cell, so it may outlive the code that made it. A null
  // cell refuses every peer.
  return [cell = std::move(cell)](std::uint32_t pid) { return cell && browser_tree_contains_peer(*cell, pid); };
}

}  // namespace dovevid::browser
