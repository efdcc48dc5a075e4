#pragma once
// What the proxy library needs of the profile store: which profiles name which proxy. The profile store's own
// reader takes this over once it is built; until then profiles.json is read here directly.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "base/result.hpp"

namespace dovevid::proxies {

using ProxyUsage = std::unordered_map<std::string, std::uint64_t>;

// For deletes: a missing profiles.json is no profiles; one that cannot be read or parsed is the message
// "无法确认代理是否仍被环境使用：{}", so that no profile stays bound to a deleted proxy.
Result<ProxyUsage> read_profile_proxy_usage(const std::filesystem::path& workspace);
// For display: whatever cannot be read counts no profile.
ProxyUsage count_profiles_by_proxy(const std::filesystem::path& workspace);

}  // namespace dovevid::proxies
