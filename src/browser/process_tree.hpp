#pragma once
// The processes that belong to one browser: its root and every descendant, through an unbroken chain of
// parents, that runs the root's executable and was created no earlier than the root. Built from /proc/*/stat
// and the exe links (never the process names, which any program may set).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "browser/process_identity.hpp"

namespace dovevid::browser {

inline constexpr std::size_t kMaxTreeIdentities = 64;

// Sorted by creation time, then pid; the root's entry is the given root identity.
Result<std::vector<ProcessIdentity>> snapshot_process_tree(const ProcessIdentity& root);
// The same set re-verified member by member, in the full identity order.
Result<std::vector<ProcessIdentity>> observe_verified_process_tree(const ProcessIdentity& root);

// The launcher's identity, filled once when the browser process exists; read by a gateway's accept thread.
class IdentityCell {
 public:
  void fill(const ProcessIdentity& identity);
  std::optional<ProcessIdentity> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ProcessIdentity> identity_;
};

struct PeerCheckLimits {
  int identity_wait_ms = 1000;
  int tree_wait_ms = 1000;
};
// True when the peer is the launcher or one of its browser descendants.
bool browser_tree_contains_peer(const IdentityCell& cell, std::uint32_t peer_pid, PeerCheckLimits limits = {});
// The callable a gateway is given.
std::function<bool(std::uint32_t)> make_browser_peer_check(std::shared_ptr<const IdentityCell> cell);

}  // namespace dovevid::browser
