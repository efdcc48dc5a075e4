/*
 * Reads the profile store on behalf of the proxy library: a type-erased operation lock, the number
 * of profiles naming each proxy in a strict and a lenient form, and the counts of unfinished
 * credential work.
 */
#include "proxies/profile_link.hpp"

#include "base/format.hpp"
#include "profiles/profile_credentials.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/trash.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::proxies {

Result<std::shared_ptr<void>> acquire_profile_operation_lock(command::AppContext& app) {
  auto guard = TRY(app.state<profiles::RuntimeState>().acquire_profile_operation_lock());
  // The guard moves to the heap behind a void pointer, so callers need not know its type. The
  // shared pointer remembers the real destructor, which runs when the last copy goes.
  return std::shared_ptr<void>(std::make_shared<profiles::ProfileOperationGuard>(std::move(guard)));
}

Result<ProxyUsage> read_profile_proxy_usage(const std::filesystem::path& workspace) {
  auto profiles = profiles::read_profile_store(workspace);
  if (!profiles) return fail(format_message("无法确认代理是否仍被环境使用：{}", profiles.error()));
  ProxyUsage usage;
  for (const auto& profile : *profiles)
    if (profile.proxyId) ++usage[*profile.proxyId];
  return usage;
}

ProxyUsage count_profiles_by_proxy(const std::filesystem::path& workspace) {
  auto usage = read_profile_proxy_usage(workspace);
  return usage ? std::move(*usage) : ProxyUsage{};
}

Result<ProfileCredentialOutstanding> read_profile_credential_outstanding(const std::filesystem::path& workspace) {
  auto health = TRY(profiles::profile_proxy_credential_health(workspace));
  ProfileCredentialOutstanding out;
  out.missing = health.missing;
  out.unreadable = health.unreadable;
  out.queued = TRY(profiles::count_pending_credential_cleanup(workspace));
  return out;
}

}  // namespace dovevid::proxies
