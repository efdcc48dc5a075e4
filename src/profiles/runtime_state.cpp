/*
 * Keeps the maps of launched and re-adopted browsers in step with the live processes and holds
 * profile work apart from exclusive maintenance. The auditor and the lease writer are process-wide
 * hooks, copied out under their mutex and called after it is released. Where both maps are needed,
 * running is locked before recovered; keep that order, or two threads can deadlock. Observations
 * are returned whole or not at all: one failed audit fails the call.
 */
#include "profiles/runtime_state.hpp"

#include <algorithm>
#include <exception>

#include "profiles/profile_store.hpp"
#include "profiles/recovered_audit.hpp"

namespace dovevid::profiles {

namespace {

// Guards both hooks below.
std::mutex g_hooks_mutex;
RecoveredBrowserAuditor g_auditor;
ProcessLeaseWriter g_lease_writer;

}  // namespace

void install_recovered_browser_auditor(RecoveredBrowserAuditor auditor) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_auditor = std::move(auditor);
}

Result<IsolationObservation> run_recovered_browser_audit(std::string_view profile_id, const RecoveredBrowser& browser) {
  RecoveredBrowserAuditor auditor;
  {
    // The copy lets the audit run without the mutex, which is not recursive: an auditor that
    // reached one of these functions again would otherwise block on itself.
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    auditor = g_auditor;
  }
  // Calling an empty std::function would throw, so a missing auditor is reported as a failed
  // audit.
  if (!auditor) return fail(std::string("恢复浏览器进程树无法完整复核"));
  return auditor(profile_id, browser);
}

void install_process_lease_writer(ProcessLeaseWriter writer) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_lease_writer = std::move(writer);
}

// ----- the profile-operation lock -----

ProfileOperationMutex::Held::Held(ProfileOperationMutex* owner)
    : owner_(owner), exceptions_(std::uncaught_exceptions()) {}

// The source loses its owner, so the mutex is unlocked once. The exception count of the time of
// locking moves along.
ProfileOperationMutex::Held::Held(Held&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}

ProfileOperationMutex::Held::~Held() {
  if (!owner_) return;
  // Compares with the count at locking instead of testing for zero. A lock taken and released
  // during unwinding sees 1 and 1 and does not poison; 0 then 1 means an exception is passing
  // through the holder. The flag is set before the unlock so that the next locker sees it.
  if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
  owner_->mutex_.unlock();
}

void ProfileOperationMutex::Held::poison() {
  if (owner_) owner_->poisoned_ = true;
}

Result<ProfileOperationMutex::Held> ProfileOperationMutex::lock(bool accept_poisoned) {
  mutex_.lock();
  // Read only once the mutex is held, so poison left by the previous holder is seen. No Held
  // exists yet, so the refusal must unlock by hand.
  if (poisoned_ && !accept_poisoned) {
    mutex_.unlock();
    return fail(std::string(kProfileOperationLockMessage));
  }
  return Held(this);
}

ExclusiveMaintenanceGuard::~ExclusiveMaintenanceGuard() {
  // The flag falls before the lock is released; the other way round, a waiting profile operation
  // could wake and still be refused. A moved-from guard has neither flag nor lock and does
  // nothing.
  if (armed_ && flag_) flag_->store(false);
  held_.reset();
}

// ----- RuntimeState -----

Result<bool> RuntimeState::is_profile_running(std::string_view profile_id) {
  const std::string id(profile_id);
  {
    auto map = TRY(running.lock(kRunningMapLockMessage));
    if (map->count(id)) return true;
  }
  auto map = TRY(recovered.lock(kRecoveredMapLockMessage));
  return map->count(id) > 0;
}

Result<ProfileOperationGuard> RuntimeState::acquire_profile_operation_lock() {
  // Refuses at once instead of waiting for the lock until maintenance ends.
  if (maintenance_flag_.load()) return fail(std::string(kMaintenanceRefusal));
  auto held = TRY(operation_lock_.lock(false));
  // Maintenance may have begun while this caller waited. Returning here releases the lock through
  // held.
  if (maintenance_flag_.load()) return fail(std::string(kMaintenanceRefusal));
  return ProfileOperationGuard(std::move(held));
}

Result<ExclusiveMaintenanceGuard> RuntimeState::begin_exclusive_maintenance(bool repair_mode) {
  // Repair is accepted only for a poisoned lock; without repair mode a poisoned lock makes the
  // call fail further down.
  if (repair_mode && !operation_lock_.is_poisoned()) return fail(std::string(kRepairNotNeeded));
  bool expected = false;
  // Raised before waiting for the lock, so new profile operations are turned away while the
  // current one finishes. The exchange lets one of several callers through.
  if (!maintenance_flag_.compare_exchange_strong(expected, true)) return fail(std::string(kMaintenanceBusy));
  maintenance_generation_.fetch_add(1);
  auto held = operation_lock_.lock(repair_mode);
  if (!held) {
    // No guard exists yet to lower the flag, so a failed lock must do it here.
    maintenance_flag_.store(false);
    return fail(held.error());
  }
  return ExclusiveMaintenanceGuard(maintenance_flag_, std::move(*held));
}

void RuntimeState::release_runtime_lock(ExclusiveMaintenanceGuard& guard) {
  // Disarmed first, so the guard's destructor leaves the flag up and profile operations stay
  // refused although the lock is free.
  guard.armed_ = false;
  guard.held_.reset();
}

MaintenanceSnapshot RuntimeState::maintenance_snapshot() const {
  while (true) {
    std::uint64_t before = maintenance_generation_.load();
    bool active = maintenance_flag_.load();
    std::uint64_t after = maintenance_generation_.load();
    // Tries again when another maintenance was counted while the flag was being read.
    if (before == after) return MaintenanceSnapshot{active, after};
  }
}

Result<std::map<std::string, browser::ProcessIdentity>> RuntimeState::snapshot_running_profile_ids() {
  auto run = TRY(running.lock(kRunningMapLockMessage));
  auto rec = TRY(recovered.lock(kRecoveredMapLockMessage));
  std::map<std::string, browser::ProcessIdentity> out;
  for (const auto& [id, entry] : *run) out[id] = TRY(browser::read_process_identity(entry->recorded_identity().pid));
  for (const auto& [id, entry] : *rec) {
    // emplace does not overwrite, so an id present in both maps is caught here.
    if (!out.emplace(id, entry.identity).second) return fail(std::string(kDuplicateIdentity));
  }
  return out;
}

Result<std::vector<IsolationObservation>> RuntimeState::collect_isolation_observations() {
  RecoveredBrowserAuditor auditor;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    auditor = g_auditor;
  }
  auto run = TRY(running.lock(kRunningMapLockMessage));
  auto rec = TRY(recovered.lock(kRecoveredMapLockMessage));
  std::vector<IsolationObservation> out;
  for (const auto& [id, entry] : *run) out.push_back(TRY(entry->observe(id)));
  for (const auto& [id, entry] : *rec) {
    // Checked before the audit, so a process that no longer matches the stored identity is not
    // audited as this browser.
    if (!browser::process_identity_matches(entry.identity)) return fail(std::string("恢复浏览器进程身份在隔离审计期间失配"));
    if (!auditor) return fail(std::string("恢复浏览器进程树无法完整复核"));
    IsolationObservation observed = TRY(auditor(id, entry));
    bool has_root = std::any_of(observed.tree.begin(), observed.tree.end(),
                                [&](const browser::ProcessIdentity& p) { return p == entry.identity; });
    bool all_live = std::all_of(observed.tree.begin(), observed.tree.end(),
                                [](const browser::ProcessIdentity& p) { return browser::process_identity_matches(p); });
    // The tree must contain the stored root, and each process in it must still match its identity;
    // one that ended since the audit fails the whole collection.
    if (observed.tree.empty() || !has_root || !all_live) return fail(std::string("恢复浏览器进程树无法完整复核"));
    // The map decides the id and the origin, whatever the auditor filled in.
    observed.profileId = id;
    observed.recovered = true;
    out.push_back(std::move(observed));
  }
  // The maps are unordered; the recovery summary compares two of these lists directly and needs a
  // stable order.
  std::sort(out.begin(), out.end(),
            [](const IsolationObservation& a, const IsolationObservation& b) { return a.profileId < b.profileId; });
  return out;
}

Result<std::unordered_map<std::string, CloudWindowPhase>> RuntimeState::cloud_window_handoff_snapshot() {
  auto map = TRY(handoff.lock(kHandoffLockMessage));
  // Hands out a copy made under the lock, so the caller can read it without holding one.
  return *map;
}

Status RuntimeState::reconcile_runtime_and_write_leases(const std::filesystem::path& workspace,
                                                       std::vector<BrowserProfile>& profiles) {
  std::size_t before = 0, after = 0;
  {
    auto run = TRY(running.lock(kRunningMapLockMessage));
    before += run->size();
    // Only a browser known to have exited goes: an entry whose exit check cannot tell stays supervised.
    std::erase_if(*run, [](const auto& item) {
      auto exited = item.second->has_exited();
      return exited && *exited;
    });
    auto rec = TRY(recovered.lock(kRecoveredMapLockMessage));
    before += rec->size();
    std::erase_if(*rec, [](const auto& item) {
      // Only Gone removes an entry; with another probe result it stays.
      return browser::probe_process_identity(item.second.identity) == browser::IdentityProbe::Gone;
    });
    // Written for each record, so a stale true is also reset to false.
    for (auto& p : profiles) p.running = run->count(p.id) > 0 || rec->count(p.id) > 0;
    after = run->size() + rec->size();
  }
  // Entries are only removed above, so equal sizes mean nothing went, while 3 before and 2 after
  // rewrites the leases. Both map locks are released by now, since the writer receives the whole
  // state and may need them.
  if (before != after) TRY(write_process_leases(workspace, *this));
  return ok();
}

// Drops entries by the same tests as the reconcile above, but does not write leases.
Result<std::vector<RuntimeObservation>> reap_exited_browsers(RuntimeState& state) {
  RecoveredBrowserAuditor auditor;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    auditor = g_auditor;
  }
  auto run = TRY(state.running.lock(kRunningMapLockMessage));
  std::erase_if(*run, [](const auto& item) {
    auto exited = item.second->has_exited();
    return exited && *exited;
  });
  auto rec = TRY(state.recovered.lock(kRecoveredMapLockMessage));
  std::erase_if(*rec, [](const auto& item) {
    return browser::probe_process_identity(item.second.identity) == browser::IdentityProbe::Gone;
  });
  std::vector<RuntimeObservation> out;
  for (const auto& [id, entry] : *run)
    out.push_back(RuntimeObservation{id, false, entry->recorded_identity(), entry->lease_binding(), std::nullopt,
                                     entry->is_shared_environment()});
  for (const auto& [id, entry] : *rec) {
    RuntimeObservation o{id, true, entry.identity, entry.binding, std::nullopt, false};
    // Without a stored binding there is nothing to compare, so the browser is listed without an
    // audit and needs no auditor.
    if (entry.binding) {
      if (!auditor) return fail(std::string("恢复浏览器进程树无法完整复核"));
      IsolationObservation audit = TRY(auditor(id, entry));
      // An audit that returns no binding falls back to the stored one, so reaudit is set whenever
      // binding is.
      o.reaudit = audit.binding ? audit.binding : entry.binding;
    }
    out.push_back(std::move(o));
  }
  std::sort(out.begin(), out.end(),
            [](const RuntimeObservation& a, const RuntimeObservation& b) { return a.profileId < b.profileId; });
  return out;
}

Status write_process_leases(const std::filesystem::path& workspace, RuntimeState& state) {
  ProcessLeaseWriter writer;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    writer = g_lease_writer;
  }
  // Without a launcher there are no leases to write: the maps only fill once browsers can be launched.
  if (!writer) return ok();
  return writer(workspace, state);
}

Status reconcile_runtime_for_workspace(command::AppContext& app, std::vector<BrowserProfile>& profiles) {
  auto workspace = TRY(resolve_workspace_dir());
  return app.state<RuntimeState>().reconcile_runtime_and_write_leases(workspace, profiles);
}

// Calls the writer whether or not a browser has gone, unlike the reconcile, which does so only
// after a removal.
Status persist_process_leases_for_app(command::AppContext& app) {
  auto workspace = TRY(resolve_workspace_dir());
  return write_process_leases(workspace, app.state<RuntimeState>());
}

}  // namespace dovevid::profiles
