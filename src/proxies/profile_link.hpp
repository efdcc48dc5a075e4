#pragma once
// What the proxy library needs of the profile store: which profiles name which proxy, read through the profile
// store's own reader.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/result.hpp"
#include "command/app_context.hpp"

namespace dovevid::proxies {

using ProxyUsage = std::unordered_map<std::string, std::uint64_t>;

// The profile-operation lock of the runtime state (refused during exclusive maintenance); held while the guard
// lives. Taken before lock_proxy_metadata wherever both are held.
Result<std::shared_ptr<void>> acquire_profile_operation_lock(command::AppContext& app);

// For deletes: a missing profiles.json is no profiles; one that cannot be read or parsed is the message
// "无法确认代理是否仍被环境使用：{}", so that no profile stays bound to a deleted proxy.
Result<ProxyUsage> read_profile_proxy_usage(const std::filesystem::path& workspace);
// For display: whatever cannot be read counts no profile.
ProxyUsage count_profiles_by_proxy(const std::filesystem::path& workspace);

// What the profiles' own proxy passwords leave outstanding before a credential recovery may be acknowledged:
// passwords missing or unreadable (active and trashed profiles), and entries waiting in the profiles' clean-up
// queue.
struct ProfileCredentialOutstanding {
  std::uint64_t missing = 0;
  std::uint64_t unreadable = 0;
  std::uint64_t queued = 0;
};
Result<ProfileCredentialOutstanding> read_profile_credential_outstanding(const std::filesystem::path& workspace);

}  // namespace dovevid::proxies
