/*
 * Connects the access policy and the start-up to the profile store and the runtime state. The two
 * functions in the unnamed namespace are handed over as pointers in a ProfileStoreLink, and both
 * find the RuntimeState through the app context, so callers share its one lock and its maps.
 */
#include "profiles/services.hpp"

#include <unordered_set>

#include "access_control/profile_store_link.hpp"
#include "audit/audit_log.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::profiles {

namespace {

Result<std::shared_ptr<void>> acquire_lock(command::AppContext& app) {
  auto guard = TRY(app.state<RuntimeState>().acquire_profile_operation_lock());
  // The shared pointer hides the guard's type but still destroys it properly, so the lock is held
  // until the last copy is gone.
  return std::shared_ptr<void>(std::make_shared<ProfileOperationGuard>(std::move(guard)));
}

// The stored profiles whose browser runs now, by the runtime state: the stored `running` member means
// nothing (the reader clears it). An unreadable store still fails.
Result<std::uint64_t> count_running(command::AppContext& app, const std::filesystem::path& workspace) {
  auto profiles = TRY(read_profile_store(workspace));
  auto& state = app.state<RuntimeState>();
  std::unordered_set<std::string> ids;
  {
    auto run = TRY(state.running.lock(kRunningMapLockMessage));
    for (const auto& [id, entry] : *run) ids.insert(id);
    auto rec = TRY(state.recovered.lock(kRecoveredMapLockMessage));
    for (const auto& [id, entry] : *rec) ids.insert(id);
  }
  std::uint64_t count = 0;
  // The set yields 0 or 1 per profile, and ids without a stored profile add nothing.
  for (const auto& p : profiles) count += ids.count(p.id);
  return count;
}

}  // namespace

void install_profile_store_services() {
  access_control::ProfileStoreLink link;
  link.acquire_profile_operation_lock = &acquire_lock;
  link.count_running_profiles = &count_running;
  access_control::install_profile_store_link(link);
}

Status recover_profile_config_at_startup(const std::filesystem::path& workspace) {
  auto outcome = TRY(load_profile_store_at_startup(workspace));
  // A failed load has already returned above, and a failed audit write does not stop the start-up.
  if (startup_outcome_needs_audit(outcome))
    (void)audit::append_audit_event("startup", kStartupAuditAction, std::nullopt, startup_outcome_success(outcome),
                                    startup_outcome_message(outcome));
  return ok();
}

}  // namespace dovevid::profiles
