/*
 * Counts profile views by recovery state, derives one operator action from three of those counts
 * and converts the result to and from JSON. The build takes two observations, counts the second
 * and passes the result through the consistency check before returning it. Counting and checking
 * share the rule in action_for, so a summary whose action or status does not follow from its own
 * counts is refused. The unverifiable form is the one exception and has fixed values of its own.
 */
#include "profiles/recovery_summary.hpp"

#include "base/time.hpp"
#include "config/app_config.hpp"
#include "profiles/profile_store.hpp"
#include "storage/plain_directory.hpp"

namespace dovevid::profiles {
namespace {

// Inclusive limit for each count: 5000 passes and 5001 is refused.
constexpr std::uint64_t kMaxSummaryCount = 5000;

std::string_view action_for(std::uint64_t blocked, std::uint64_t proxy_restart, std::uint64_t unverifiable) {
  // Each comparison adds 0 or 1, so this counts kinds of trouble, not profiles: seven blocked
  // profiles alone give 1, one blocked and one needing a proxy restart give 2.
  const int signals = (blocked > 0) + (proxy_restart > 0) + (unverifiable > 0);
  if (signals == 0) return "none";
  // Must come before the single answers below. With blocked 1 and proxy_restart 1 the next line
  // would otherwise answer only for the proxy and hide the blocker.
  if (signals > 1) return "review-recovery-and-launch-blockers";
  if (proxy_restart > 0) return "stop-then-restart-proxy";
  if (blocked > 0) return "resolve-other-launch-blockers";
  // Exactly one signal is left here and it is neither of the two above, so unverifiable is above
  // zero.
  return "review-runtime-before-restart";
}

// One reading of everything that must hold still. The views are kept twice: as JSON for comparing
// two readings, and typed for the counting.
struct Observation {
  std::vector<BrowserProfile> profiles;
  std::vector<IsolationObservation> browsers;
  Json views;
  std::vector<ProfileView> list;
};

Result<Observation> observe(const std::filesystem::path& workspace, RuntimeState& state) {
  Observation o;
  // These come back sorted by profile id, so two readings can be compared element by element
  // although the maps behind them have no order.
  o.browsers = TRY(state.collect_isolation_observations());
  o.profiles = TRY(read_profile_store(workspace));
  o.list = TRY(list_profile_views(workspace, state));
  o.views = Json::array();
  for (const ProfileView& v : o.list) o.views.push_back(to_json(v));
  return o;
}

}  // namespace

// A member added here must also be added to the exact list in runtime_recovery_summary_from_json,
// or that reader refuses what this writes.
Json to_json(const ProfileRuntimeRecoverySummary& s) {
  Json o = Json::object();
  o["formatVersion"] = s.formatVersion;
  o["appVersion"] = s.appVersion;
  o["generatedAt"] = s.generatedAt;
  o["status"] = s.status;
  o["operatorAction"] = s.operatorAction;
  o["totalProfiles"] = s.totalProfiles;
  o["runningProfiles"] = s.runningProfiles;
  o["liveProfiles"] = s.liveProfiles;
  o["recoveredVerified"] = s.recoveredVerified;
  o["recoveredProxyRestartRequired"] = s.recoveredProxyRestartRequired;
  o["recoveredUnverifiable"] = s.recoveredUnverifiable;
  o["otherLaunchBlocked"] = s.otherLaunchBlocked;
  o["observationStable"] = s.observationStable;
  o["processIdentityBound"] = s.processIdentityBound;
  o["readOnly"] = s.readOnly;
  o["privateInputsOmitted"] = s.privateInputsOmitted;
  return o;
}

// Checks the form only. A total of 1 with 2 running reads without error here;
// runtime_recovery_operator_actions is what refuses it.
Result<ProfileRuntimeRecoverySummary> runtime_recovery_summary_from_json(const Json& v) {
  constexpr std::string_view kBad = "恢复代理聚合摘要格式无效";
  TRY(require_exact_members(v, {"formatVersion", "appVersion", "generatedAt", "status", "operatorAction",
                                "totalProfiles", "runningProfiles", "liveProfiles", "recoveredVerified",
                                "recoveredProxyRestartRequired", "recoveredUnverifiable", "otherLaunchBlocked",
                                "observationStable", "processIdentityBound", "readOnly", "privateInputsOmitted"},
                            kBad));
  ProfileRuntimeRecoverySummary s;
  s.formatVersion = TRY(json_u64(v, "formatVersion", kBad));
  s.appVersion = TRY(json_string(v, "appVersion", kBad));
  s.generatedAt = TRY(json_string(v, "generatedAt", kBad));
  s.status = TRY(json_string(v, "status", kBad));
  s.operatorAction = TRY(json_string(v, "operatorAction", kBad));
  s.totalProfiles = TRY(json_u64(v, "totalProfiles", kBad));
  s.runningProfiles = TRY(json_u64(v, "runningProfiles", kBad));
  s.liveProfiles = TRY(json_u64(v, "liveProfiles", kBad));
  s.recoveredVerified = TRY(json_u64(v, "recoveredVerified", kBad));
  s.recoveredProxyRestartRequired = TRY(json_u64(v, "recoveredProxyRestartRequired", kBad));
  s.recoveredUnverifiable = TRY(json_u64(v, "recoveredUnverifiable", kBad));
  s.otherLaunchBlocked = TRY(json_u64(v, "otherLaunchBlocked", kBad));
  s.observationStable = TRY(json_bool(v, "observationStable", kBad));
  s.processIdentityBound = TRY(json_bool(v, "processIdentityBound", kBad));
  s.readOnly = TRY(json_bool(v, "readOnly", kBad));
  s.privateInputsOmitted = TRY(json_bool(v, "privateInputsOmitted", kBad));
  return s;
}

// observationStable and processIdentityBound keep their default of true, so the views should come
// from a settled observation, which the build ensures by comparing two.
ProfileRuntimeRecoverySummary count_runtime_recovery(const std::vector<ProfileView>& views) {
  ProfileRuntimeRecoverySummary s;
  s.appVersion = std::string(config::kAppVersion);
  s.generatedAt = format_rfc3339(now_utc());
  s.totalProfiles = views.size();
  for (const ProfileView& v : views) {
    if (v.profile.running) ++s.runningProfiles;
    // A view adds to at most one of the four state counts. They sum to runningProfiles, as the
    // check demands, when running is set on just the views that are not Stopped.
    switch (v.runtimeRecoveryState) {
      case ProfileRuntimeRecoveryState::Stopped: break;
      case ProfileRuntimeRecoveryState::Live: ++s.liveProfiles; break;
      case ProfileRuntimeRecoveryState::RecoveredVerified: ++s.recoveredVerified; break;
      case ProfileRuntimeRecoveryState::RecoveredProxyRestartRequired: ++s.recoveredProxyRestartRequired; break;
      case ProfileRuntimeRecoveryState::RecoveredUnverifiable: ++s.recoveredUnverifiable; break;
    }
    // The two remaining states already have a count of their own. Adding their unready profiles
    // here as well would raise a second signal and turn "stop-then-restart-proxy" into the mixed
    // answer.
    const bool other_state = v.runtimeRecoveryState == ProfileRuntimeRecoveryState::Stopped ||
                             v.runtimeRecoveryState == ProfileRuntimeRecoveryState::Live ||
                             v.runtimeRecoveryState == ProfileRuntimeRecoveryState::RecoveredVerified;
    if (!v.launchReady && other_state) ++s.otherLaunchBlocked;
  }
  s.operatorAction = std::string(action_for(s.otherLaunchBlocked, s.recoveredProxyRestartRequired, s.recoveredUnverifiable));
  s.status = s.operatorAction == "none" ? "healthy" : "action-required";
  return s;
}

// Returns ok or the message of the first group of rules that fails: counts and fixed fields, then
// the unverifiable form, then action and status.
Status runtime_recovery_operator_actions(const ProfileRuntimeRecoverySummary& s) {
  const std::uint64_t counts[] = {s.totalProfiles,     s.runningProfiles,
                                  s.liveProfiles,      s.recoveredVerified,
                                  s.recoveredProxyRestartRequired, s.recoveredUnverifiable,
                                  s.otherLaunchBlocked};
  // A summary made under another app version is refused even when its counts agree.
  bool sound = s.formatVersion == 1 && s.appVersion == config::kAppVersion && s.readOnly && s.privateInputsOmitted;
  for (std::uint64_t c : counts) sound = sound && c <= kMaxSummaryCount;
  // Within the bound of 5000 each, the sum below cannot overflow.
  sound = sound && s.totalProfiles >= s.otherLaunchBlocked && s.totalProfiles >= s.runningProfiles &&
          s.runningProfiles >= s.liveProfiles && s.runningProfiles >= s.recoveredVerified &&
          s.runningProfiles >= s.recoveredProxyRestartRequired && s.runningProfiles >= s.recoveredUnverifiable &&
          s.liveProfiles + s.recoveredVerified + s.recoveredProxyRestartRequired + s.recoveredUnverifiable ==
              s.runningProfiles;
  // Blocked profiles are held against the total only, because a stopped profile can be blocked
  // too. Two running with one live and no recovered ones fails, since 1 is not 2.
  if (!sound) return fail(std::string("恢复代理聚合摘要关系无效"));
  // A total of 0 is enough to test here: the relations above then force the other counts to 0 as
  // well.
  if (s.status == "unverifiable") {
    if (s.operatorAction != "desktop-diagnostic-required" || s.totalProfiles != 0 || s.observationStable ||
        s.processIdentityBound)
      return fail(std::string("恢复代理聚合摘要不可确认状态无效"));
    return ok();
  }
  // Worked out again from the counts, so an edited action or status does not pass.
  const std::string_view action = action_for(s.otherLaunchBlocked, s.recoveredProxyRestartRequired, s.recoveredUnverifiable);
  if (!s.observationStable || !s.processIdentityBound || s.operatorAction != action ||
      s.status != (action == "none" ? "healthy" : "action-required"))
    return fail(std::string("恢复代理聚合摘要状态与处置关系无效"));
  return ok();
}

// The counts stay at zero and the version is filled in, which the consistency check requires of
// this form too.
ProfileRuntimeRecoverySummary unverifiable_runtime_recovery_summary() {
  ProfileRuntimeRecoverySummary s;
  s.appVersion = std::string(config::kAppVersion);
  s.generatedAt = format_rfc3339(now_utc());
  s.status = "unverifiable";
  s.operatorAction = "desktop-diagnostic-required";
  s.observationStable = false;
  s.processIdentityBound = false;
  return s;
}

Result<ProfileRuntimeRecoverySummary> build_runtime_recovery_summary(command::AppContext&, RuntimeState& state) {
  auto workspace = TRY(resolve_workspace_dir());
  TRY(storage::ensure_plain_directory(workspace, "应用数据目录"));
  Observation first = TRY(observe(workspace, state));
  Observation second = TRY(observe(workspace, state));
  // One difference in a process tree, a stored profile or a view is enough to refuse; there is no
  // retry here.
  if (first.browsers != second.browsers || !(first.profiles == second.profiles) || first.views != second.views)
    return fail(std::string("恢复代理状态在诊断前后发生变化，已拒绝生成聚合摘要"));
  ProfileRuntimeRecoverySummary summary = count_runtime_recovery(second.list);
  // Still needed after two equal readings: it refuses more than 5000 profiles, or a running flag
  // that disagrees with the recovery state.
  TRY(runtime_recovery_operator_actions(summary));
  return summary;
}

// Builds the views of all profiles and picks one by id; an id that is not among them is an error.
Result<ProfileView> profile_runtime_view(command::AppContext& app, const BrowserProfile& profile) {
  auto views = TRY(list_profile_views_for_app(app));
  for (ProfileView& v : views)
    if (v.profile.id == profile.id) return std::move(v);
  return fail(std::string("无法生成环境运行恢复状态"));
}

}  // namespace dovevid::profiles
