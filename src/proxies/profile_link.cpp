#include "proxies/profile_link.hpp"

#include <cerrno>

#include "base/format.hpp"
#include "base/json.hpp"
#include "platform/files.hpp"

namespace dovevid::proxies {
namespace pf = dovevid::platform;

namespace {

constexpr std::uint64_t kProfileStoreLimit = 16 * 1024 * 1024;
constexpr std::string_view kUnsure = "无法确认代理是否仍被环境使用：{}";

// Reads profiles.json as an array and counts the string `proxyId` members; none when the file is absent.
Result<std::optional<ProxyUsage>> read_usage(const std::filesystem::path& workspace) {
  auto read = pf::read_regular_file_bounded(workspace / "profiles.json", kProfileStoreLimit);
  if (!read) {
    switch (read.error().kind) {
      case pf::ReadFailureKind::NotFound: return std::optional<ProxyUsage>{};
      case pf::ReadFailureKind::TooLarge: return fail(format_message(kUnsure, "环境配置超过 16 MiB 安全上限"));
      case pf::ReadFailureKind::NotRegular:
      case pf::ReadFailureKind::Link: return fail(format_message(kUnsure, "环境配置不是普通文件"));
      case pf::ReadFailureKind::Changed: return fail(with_os_error(kUnsure, EAGAIN));
      case pf::ReadFailureKind::Io: break;
    }
    return fail(with_os_error(kUnsure, read.error().error_number));
  }
  constexpr std::string_view kDamaged = "环境配置已损坏：不是环境记录数组";
  auto list = parse_json_strict(read->bytes, kDamaged, StrictJsonLimits{kProfileStoreLimit, 64});
  if (!list || !list->is_array()) return fail(format_message(kUnsure, kDamaged));
  ProxyUsage usage;
  for (const Json& profile : *list) {
    if (!profile.is_object()) continue;
    auto it = profile.find("proxyId");
    if (it != profile.end() && it->is_string()) ++usage[it->get<std::string>()];
  }
  return std::optional<ProxyUsage>(std::move(usage));
}

}  // namespace

Result<ProxyUsage> read_profile_proxy_usage(const std::filesystem::path& workspace) {
  auto usage = TRY(read_usage(workspace));
  return usage ? std::move(*usage) : ProxyUsage{};
}

ProxyUsage count_profiles_by_proxy(const std::filesystem::path& workspace) {
  auto usage = read_usage(workspace);
  return usage && *usage ? std::move(**usage) : ProxyUsage{};
}

}  // namespace dovevid::proxies
