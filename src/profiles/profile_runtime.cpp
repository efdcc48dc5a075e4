#include "profiles/profile_runtime.hpp"

#include "base/time.hpp"
#include "browser/browser_stop.hpp"
#include "browser/executable.hpp"
#include "operation_history/tasks.hpp"
#include "profiles/process_leases.hpp"
#include "profiles/views.hpp"
#include "config/app_config.hpp"
#include "profiles/field_rules.hpp"

namespace dovevid::profiles {
namespace {

bool is_degraded(const RecoveredBrowser& entry) { return !entry.binding || entry.binding->authenticatedProxy; }

// A phase that ends the hand-off ("ready" after a stop, "pending" after a failed one) takes the profile out of
// the hand-off map; the pages hear of it.
Status emit_cloud_window_phase(command::AppContext& app, RuntimeState& state, std::string_view profile_id,
                               CloudWindowPhase phase) {
  {
    auto map = TRY(state.handoff.lock(kHandoffLockMessage));
    if (phase == CloudWindowPhase::Saving || phase == CloudWindowPhase::Retrying)
      (*map)[std::string(profile_id)] = phase;
    else
      map->erase(std::string(profile_id));
  }
  static constexpr std::string_view kWords[] = {"saving", "retrying", "running", "ready", "pending"};
  Json payload = Json::object();
  payload["profileId"] = std::string(profile_id);
  payload["phase"] = std::string(kWords[static_cast<int>(phase)]);
  app.emit("vodu-cloud-window-phase", payload);
  return ok();
}

}  // namespace

Status stop_profile_runtime(command::AppContext& app, RuntimeState& state, std::string_view profile_id,
                            StopOptions options) {
  const std::string id(profile_id);
  std::shared_ptr<RunningBrowserEntry> entry;
  {
    auto run = TRY(state.running.lock(kRunningMapLockMessage));
    if (auto it = run->find(id); it != run->end()) {
      entry = std::move(it->second);
      run->erase(it);
    }
  }
  if (entry) {
    // No cloud account can be selected for a running profile of this build (launches refuse it), so the
    // cookie checkpoint, the close over the debugging channel and the session check-in have nothing to do.
    if (auto stopped = entry->stop_gracefully(); !stopped) {
      auto run = TRY(state.running.lock(kRunningMapLockMessage));
      run->insert_or_assign(id, std::move(entry));
      return stopped;
    }
    TRY(persist_process_leases_for_app(app));
    // Automation session leases do not exist yet; nothing to release.
    (void)options.release_automation_leases;
    return ok();
  }
  RecoveredBrowser recovered;
  {
    auto rec = TRY(state.recovered.lock(kRecoveredMapLockMessage));
    auto it = rec->find(id);
    if (it == rec->end()) return fail(std::string(kNotRunning));
    if (options.refuse_degraded && is_degraded(it->second)) return fail(std::string(kDegradedStopRefused));
    recovered = std::move(it->second);
    rec->erase(it);
  }
  if (auto terminated = browser::terminate_process_tree(recovered.identity); !terminated) {
    auto rec = TRY(state.recovered.lock(kRecoveredMapLockMessage));
    rec->insert_or_assign(id, std::move(recovered));
    return terminated;
  }
  TRY(persist_process_leases_for_app(app));
  return ok();
}

Status stop_profile_core(command::AppContext& app, RuntimeState& state, std::string_view profile_id,
                         StopOptions options) {
  Status outcome = stop_profile_runtime(app, state, profile_id, options);
  {
    auto run = state.running.lock(kRunningMapLockMessage);
    if (!run) return outcome;
    if ((*run)->count(std::string(profile_id))) return outcome;
  }
  auto handoff = state.cloud_window_handoff_snapshot();
  if (!handoff) return fail(handoff.error());
  if (handoff->count(std::string(profile_id)))
    (void)emit_cloud_window_phase(app, state, profile_id, outcome ? CloudWindowPhase::Ready : CloudWindowPhase::Pending);
  return outcome;
}

Result<std::vector<std::string>> clear_runtime_state(command::AppContext& app, RuntimeState& state) {
  std::vector<std::string> gone;
  {
    auto run = TRY(state.running.lock(kRunningMapLockMessage));
    for (auto it = run->begin(); it != run->end();) {
      auto exited = it->second->has_exited();
      if (exited && *exited) {
        gone.push_back(it->first);
        it = run->erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!gone.empty()) TRY(persist_process_leases_for_app(app));
  std::sort(gone.begin(), gone.end());
  return gone;
}

Json to_json(const ProfileRuntimeReceipt& r) {
  Json o = Json::object();
  o["formatVersion"] = 1;
  o["appVersion"] = std::string(config::kAppVersion);
  o["generatedAt"] = r.generatedAt;
  o["action"] = r.action;
  o["profileId"] = r.profileId;
  o["running"] = r.running;
  o["runningProfileCount"] = r.runningProfileCount;
  o["maxRunningProfiles"] = kMaxRunningBrowsers;
  o["runtimeStateVerified"] = true;
  return o;
}

Result<ProfileRuntimeReceipt> build_runtime_receipt(RuntimeState& state, std::string_view profile_id, bool is_stop) {
  if (!is_valid_profile_id(profile_id)) return fail(std::string("环境 ID 无效"));
  auto snapshot = TRY(state.snapshot_running_profile_ids());
  if (snapshot.size() > kMaxRunningBrowsers) return fail(std::string("环境运行数量超过安全上限，请运行系统诊断"));
  for (const auto& [id, identity] : snapshot)
    if (!browser::process_identity_matches(identity))
      return fail(std::string("环境运行状态在操作完成后发生变化，请刷新列表后核对"));
  const bool running = snapshot.count(std::string(profile_id)) > 0;
  if (!is_stop && !running) return fail(std::string("环境启动后未保持受控运行状态"));
  if (is_stop && running) return fail(std::string("环境停止后仍存在受控运行进程"));
  return ProfileRuntimeReceipt{format_rfc3339(now_utc()), is_stop ? "stop" : "launch", std::string(profile_id), running,
                               snapshot.size()};
}

Status stop_profiles_for_app_exit(command::AppContext& app, const ExpectedRunningProfiles& expected) {
  RuntimeState& state = app.state<RuntimeState>();
  auto maintenance = TRY(state.begin_exclusive_maintenance(false));
  // Every failure below lifts the maintenance again when `maintenance` goes out of scope.
  auto snapshot = TRY(state.snapshot_running_profile_ids());
  if (snapshot.size() != expected.size()) return fail(std::string(kExitSetChanged));
  for (const auto& [id, identity] : snapshot) {
    auto it = expected.find(id);
    if (it == expected.end() || it->second != identity) return fail(std::string(kExitSetChanged));
  }
  for (const auto& [id, identity] : snapshot) {
    std::optional<RecoveredBrowser> recovered;
    {
      auto rec = TRY(state.recovered.lock(kRecoveredMapLockMessage));
      if (auto found = rec->find(id); found != rec->end()) recovered = found->second;
    }
    if (!recovered) {
      TRY(stop_profile_core(app, state, id, StopOptions{false, true}));
      continue;
    }
    // A browser of an earlier run is only asked to close its windows; it is never terminated at exit.
    TRY(browser::close_recovered_browser_for_exit(recovered->identity));
    {
      auto rec = TRY(state.recovered.lock(kRecoveredMapLockMessage));
      rec->erase(id);
    }
    TRY(persist_process_leases_for_app(app));
  }
  auto after = TRY(state.snapshot_running_profile_ids());
  if (!after.empty()) return fail(std::string(kExitNotClosed));
  // The maps alone could miss a browser that was let go while it still ran: the confirmed identities
  // themselves must be gone too, and one the system cannot tell about counts as still running.
  for (const auto& [id, identity] : expected)
    if (browser::probe_process_identity(identity) != browser::IdentityProbe::Gone) return fail(std::string(kExitNotClosed));
  TRY(persist_process_leases_for_app(app));
  state.release_runtime_lock(maintenance);
  return ok();
}

void install_profile_runtime_services() {
  install_process_lease_services();
  ProfileViewSources sources;
  sources.edge_available = [] { return browser::locate_edge_executable().has_value(); };
  install_profile_view_sources(sources);
  operation_history::set_browser_stop_failure_matcher(
      +[](std::string_view text) { return browser::known_stop_message(text).has_value(); });
}

}  // namespace dovevid::profiles
