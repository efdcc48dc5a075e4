#pragma once
// The pages' proxy-pool commands over profiles.json: the assignment preview and commit, the write that binds
// the planned profiles and proves the bindings on disk, and the read-only exit-conflict audit.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "proxy_assignment/engine.hpp"

namespace dovevid::proxy_assignment {

struct ProxyAssignmentReceipt {
  std::string profileId;
  std::string proxyId;
};
struct AppliedProxyAssignments {
  std::vector<profiles::BrowserProfile> profiles;  // as read back
  std::vector<ProxyAssignmentReceipt> receipts;
};

// Binds each pair's profile to its proxy, writes and re-reads profiles.json and checks every binding on disk;
// only then removes the manual proxy passwords the paired profiles no longer use. The caller holds the
// profile-operation lock and the proxy metadata lock.
Result<AppliedProxyAssignments> apply_proxy_assignments(const std::filesystem::path& dir,
                                                        std::vector<profiles::BrowserProfile> profiles,
                                                        const std::vector<proxies::ProxyRecord>& proxies,
                                                        const ProxyAssignmentPreview& plan);

Result<Json> preview_proxy_assignments(command::AppContext& app, const std::vector<std::string>& ids,
                                       std::string_view request_id, std::uint64_t expected_target_count,
                                       ProxyAssignmentStrategy strategy);
Result<Json> commit_proxy_assignments(command::AppContext& app, const std::vector<std::string>& ids,
                                      std::string_view request_id, std::uint64_t expected_target_count,
                                      std::string_view expected_preview_token, ProxyAssignmentStrategy strategy);
Result<Json> audit_proxy_exit_conflicts(command::AppContext& app, std::string_view request_id);

}  // namespace dovevid::proxy_assignment
