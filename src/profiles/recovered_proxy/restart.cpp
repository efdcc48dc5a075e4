/*
 * Stops a re-adopted browser and launches it again over the data directory and proxy route it was
 * bound to. The preview observes the browser and hashes that observation into a token. The commit
 * observes again, rebuilds the token with the caller's two time strings and goes on only if both
 * match. Then come the stop, the launch, the verification and the operation-history record, in
 * that order. Once the stop has succeeded, later failures are returned through one helper that
 * says the old browser is already gone.
 */
#include "profiles/recovered_proxy/restart.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/digest.hpp"
#include "browser/lease_binding.hpp"
#include "browser/process_identity.hpp"
#include "config/app_config.hpp"
#include "operation_history/tasks.hpp"
#include "profiles/process_leases.hpp"
#include "profiles/profile_launch.hpp"
#include "profiles/views.hpp"

namespace dovevid::profiles::recovered_proxy {
namespace fs = std::filesystem;

namespace {

// Guards `g_limits`, which the test setter writes and the relaunch check reads.
std::mutex g_limits_mutex;
RelaunchLimits g_limits;

// Returns a copy, so one relaunch check keeps the same limits from start to end even if the setter
// runs meanwhile.
RelaunchLimits relaunch_limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

// Lower-case digits and an empty string are refused, so a binding whose hash was never filled in
// cannot pass as a route.
bool is_upper_hex_64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

constexpr std::string_view kAuditAction = "restart-recovered-proxy-profile";

// The array keeps the order of the tree. Since it goes into the restart token, the same processes
// in another order would give another token.
Json tree_json(const std::vector<browser::ProcessIdentity>& tree) {
  Json out = Json::array();
  for (const auto& id : tree) out.push_back(browser::to_json(id));
  return out;
}

// The failure after the old browser was stopped: audited, and said so.
std::string report_restart_failure_after_stop(std::string_view id, std::string_view reason) {
  (void)audit::append_audit_event("desktop", kAuditAction, id, false, "原恢复进程已停止，但新的认证代理运行态未完成严格复核");
  // The caller gets the reason only after `classify_target_error`, while the audit entry above
  // carries a fixed text without it. A failed audit append does not change this message.
  return "原恢复进程已安全停止并保留完成证据，但认证代理重新启动未完成：" +
         operation_history::classify_target_error(reason) + "；请刷新环境列表并运行系统诊断后重试启动";
}

// A missing profile is an error here, not an empty result, so the settle loop ends at once when
// the new browser disappears.
Result<IsolationObservation> find_observation(RuntimeState& state, std::string_view id) {
  const auto all = TRY(state.collect_isolation_observations());
  auto it = std::find_if(all.begin(), all.end(), [&](const IsolationObservation& o) { return o.profileId == id; });
  if (it == all.end()) return fail("恢复代理重启后缺少受管浏览器进程");
  return *it;
}

// Goes from the volatile to the durable: first the process tree has to settle, then its binding,
// gateway, lease and list entry are compared with the route. The later steps all rely on `seen`,
// the settled observation, so the settling has to come first.
Result<ProfileRuntimeReceipt> check_relaunch(const fs::path& root, RuntimeState& state, std::string_view id,
                                             const RecoveredProxyRouteBinding& route) {
  const RelaunchLimits limits = relaunch_limits();
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.settle_ms);
  std::optional<IsolationObservation> previous;
  IsolationObservation seen;
  for (;;) {
    (void)TRY(reap_exited_browsers(state));
    seen = TRY(find_observation(state, id));
    // Settled means two consecutive observations are equal, so the first pass can never succeed.
    // The deadline is tested after this comparison: with 5000 ms and 100 ms there are at most
    // about 50 polls, and a pair that matches on the last one still counts.
    if (previous && *previous == seen) break;
    previous = seen;
    if (std::chrono::steady_clock::now() >= deadline) return fail("恢复代理重启后的进程树未能在有界等待内稳定");
    std::this_thread::sleep_for(std::chrono::milliseconds(limits.poll_ms));
  }
  if (!seen.binding) return fail("恢复代理重启后缺少运行态证明");
  // The binding is parsed from the stored record as well, because the facts beside it and the
  // record itself are each compared with the route below.
  auto binding = browser::runtime_lease_binding_from_json(seen.binding->record, "恢复代理重启后缺少持久运行绑定");
  if (!binding) return fail("恢复代理重启后缺少持久运行绑定");
  const LeaseBindingFacts& facts = *seen.binding;
  // The observation must not be marked recovered, and its root process must still match its
  // identity. Both copies of the binding must name the confirmed directory, route and mode with an
  // authenticated proxy, and a debugging port in the record is refused.
  if (seen.recovered || !browser::process_identity_matches(seen.root) || facts.dataDirectorySha256 != route.dataDirectorySha256 ||
      facts.proxyRouteSha256 != route.proxyRouteSha256 || facts.proxyMode != route.proxyMode || !facts.authenticatedProxy ||
      binding->dataDirectorySha256 != route.dataDirectorySha256 || binding->proxyRouteSha256 != route.proxyRouteSha256 ||
      binding->proxyMode != route.proxyMode || !binding->authenticatedProxy || binding->debuggingPort)
    return fail("恢复代理重启后的进程、数据目录或代理路由证明不一致");
  TRY(browser::verify_lease_binding_proof(seen.root, *binding));
  if (!gateway_matches_route(binding->proxyMode, seen.httpGatewayActive, seen.socks5GatewayActive))
    return fail("恢复代理重启后未能确认唯一认证代理网关");

  // Two reads with a pause between them, 50 ms by default, show whether something is still writing
  // the leases. The comparison covers the leases of all profiles, not just this one.
  const auto first = TRY(read_process_leases(root));
  std::this_thread::sleep_for(std::chrono::milliseconds(limits.lease_reread_ms));
  const auto second = TRY(read_process_leases(root));
  if (first != second) return fail("恢复代理重启后的持久进程租约在复核期间发生变化");
  // The search below finds only the first lease, so the count is what reveals a duplicate. It is
  // also tested first in the condition, which keeps `lease` from being dereferenced when there is
  // none.
  const auto count = std::count_if(first.begin(), first.end(), [&](const ProcessLease& l) { return l.profileId == id; });
  auto lease = std::find_if(first.begin(), first.end(), [&](const ProcessLease& l) { return l.profileId == id; });
  if (count != 1 || lease->identity != seen.root || !lease->runtimeBinding || *lease->runtimeBinding != *binding)
    return fail("恢复代理重启后的权威进程租约未精确持久化");

  // The profile list is what callers see, so it too has to show the profile as running and live
  // before the receipt is built.
  const auto views = TRY(list_profile_views(root, state));
  auto view = std::find_if(views.begin(), views.end(), [&](const ProfileView& v) { return v.profile.id == id; });
  if (view == views.end()) return fail("恢复代理重启后找不到对应环境");
  if (!view->profile.running || view->runtimeRecoveryState != ProfileRuntimeRecoveryState::Live)
    return fail("恢复代理重启后的权威环境列表尚未收敛为实时运行");
  return build_runtime_receipt(state, id, false);
}

// A new browser that ended during the check was already taken out of the running map there, but its lease still
// names it, and the ordinary stop has nothing left to end. Once no process of the profile runs and the leased
// identity is gone, the leases are written again without it; anything else is not confirmed.
Status release_lease_of_ended_browser(const fs::path& root, RuntimeState& state, std::string_view id,
                                      command::AppContext& app) {
  // Held until return, so the check of the running map, the probe and the rewrite of the leases
  // form one profile operation.
  auto guard = TRY(state.acquire_profile_operation_lock());
  {
    // The inner block drops the map lock before the leases are read and rewritten.
    auto run = TRY(state.running.lock(kRunningMapLockMessage));
    if (run->count(std::string(id))) return fail("新浏览器进程仍在受管运行表中");
  }
  // Reads the leases afresh on each call, so the second call sees what the rewrite left. An empty
  // optional means no lease, while a failed read stays an error.
  auto leased = [&]() -> Result<std::optional<browser::ProcessIdentity>> {
    const auto leases = TRY(read_process_leases(root));
    auto it = std::find_if(leases.begin(), leases.end(), [&](const ProcessLease& l) { return l.profileId == id; });
    if (it == leases.end()) return std::optional<browser::ProcessIdentity>();
    return std::optional<browser::ProcessIdentity>(it->identity);
  };
  auto identity = TRY(leased());
  // Without a lease there is nothing to release. This is also the result when the ordinary stop
  // has already removed it.
  if (!identity) return ok();
  // Only `Gone` lets the lease go. With any other probe result it stays, because dropping it would
  // lose the record of a process that may still run.
  if (browser::probe_process_identity(*identity) != browser::IdentityProbe::Gone)
    return fail("新浏览器进程的持久租约仍指向未确认结束的进程");
  TRY(persist_process_leases_for_app(app));
  if (TRY(leased())) return fail("新浏览器进程的持久租约未能移除");
  return ok();
}

}  // namespace

const AuthorizationTexts kRestartAuthorizationTexts{kRestartConfirmation, "恢复代理重启确认内容无效",
                                                    "恢复代理重启预检时间无效", "恢复代理重启预检到期时间无效",
                                                    "恢复代理重启预检已过期或时间边界无效，请重新预览"};

// A check already running keeps the copy it took; the new limits apply from the next one.
void set_relaunch_limits_for_tests(RelaunchLimits limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

// Hashes the compact JSON of the whole observation, so a changed process, binding, gateway state
// or app version gives another token. The two times are taken as text and not formatted here: the
// commit must pass the preview's strings unchanged to get the same digest. The domain keeps this
// digest apart from tokens built for other actions.
Result<std::string> build_recovered_proxy_restart_token(std::string_view profile_id, std::string_view generated_at,
                                                        std::string_view expires_at, const RecoveredProxyStopObservation& o) {
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["appVersion"] = config::kAppVersion;
  j["domain"] = kRestartTokenDomain;
  j["generatedAt"] = std::string(generated_at);
  j["expiresAt"] = std::string(expires_at);
  j["profileId"] = std::string(profile_id);
  j["recoveryState"] = kRestartRequiredState;
  j["identity"] = browser::to_json(o.identity);
  j["treeIdentities"] = tree_json(o.treeIdentities);
  j["runtimeBinding"] = browser::to_json(o.runtimeBinding);
  j["authenticatedGatewayAbsent"] = o.authenticatedGatewayAbsent;
  auto compact = dump_json_compact(j);
  if (!compact) return fail("恢复代理重启预检令牌生成失败");
  return sha256_upper_hex(*compact);
}

// Reduces the observation to the three values the relaunch has to reproduce. A binding without an
// authenticated proxy, with another mode or with a malformed hash is refused, so it never reaches
// the stop.
Result<RecoveredProxyRouteBinding> check_recovered_proxy_restart_route(const RecoveredProxyStopObservation& o) {
  const auto& b = o.runtimeBinding;
  const bool mode = b.proxyMode == "socks5" || b.proxyMode == "https" || b.proxyMode == "http";
  if (!b.authenticatedProxy || !mode || !is_upper_hex_64(b.dataDirectorySha256) || !is_upper_hex_64(b.proxyRouteSha256))
    return fail(std::string(kRouteRefused));
  return RecoveredProxyRouteBinding{b.dataDirectorySha256, b.proxyRouteSha256, b.proxyMode};
}

// Exactly one gateway may be active, and it must be the kind the mode needs. For example, "https"
// with only the HTTP gateway gives true, "socks5" with both active gives false, and an unknown
// mode gives false whatever is active.
bool gateway_matches_route(std::string_view mode, bool http_gateway, bool socks5_gateway) {
  if (mode == "socks5") return socks5_gateway && !http_gateway;
  if (mode == "http" || mode == "https") return http_gateway && !socks5_gateway;
  return false;
}

// Once the check has failed this returns an error in every case; the cleanup only decides the
// wording.
Result<ProfileRuntimeReceipt> verify_recovered_proxy_relaunch(const fs::path& root, RuntimeState& state, std::string_view id,
                                                              const RecoveredProxyRouteBinding& route,
                                                              command::AppContext& app) {
  auto checked = check_relaunch(root, state, id, route);
  if (checked) return checked;
  // The new browser is not reported as restarted: it is stopped again before the reason goes back.
  auto stopped = stop_profile_guarded(app, state, id, StopOptions{});
  // Runs even if the stop failed, because a browser that ended by itself leaves the stop nothing
  // to do. A successful release therefore settles the question alone. If both fail, the stop's
  // error is the one reported.
  auto released = release_lease_of_ended_browser(root, state, id, app);
  if (released) return fail(checked.error() + "；未通过复核的新浏览器进程已安全停止");
  return fail(checked.error() + "；未通过复核的新浏览器进程清理未能确认：" + (stopped ? released.error() : stopped.error()));
}

Result<Json> preview_recovered_proxy_restart_body(command::AppContext& app, RuntimeState& state, std::string_view id) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProfileRun));
  const fs::path root = TRY(recovered_proxy_workspace_root());
  // Needed for a preview too, since the eligibility check rewrites the leases.
  auto guard = TRY(state.acquire_profile_operation_lock());
  const RecoveredProxyStopObservation observation = TRY(check_recovered_proxy_restart_eligibility(root, state, id));
  (void)TRY(check_recovered_proxy_restart_route(observation));
  const UtcTime now = recovered_proxy_now();
  // Compares against the maximum less the validity period, because adding first could already
  // overflow.
  if (now > UtcTime::max() - std::chrono::seconds(kAuthorizationSeconds)) return fail("恢复代理重启预检时间溢出");
  // The same two strings go into the token and into the reply, so the caller can hand them back
  // for the commit to rebuild the digest.
  const std::string generated = format_rfc3339(now);
  const std::string expires = format_rfc3339(now + std::chrono::seconds(kAuthorizationSeconds));
  const std::string token = TRY(build_recovered_proxy_restart_token(id, generated, expires, observation));
  Json out = Json::object();
  out["formatVersion"] = 1;
  out["appVersion"] = config::kAppVersion;
  out["generatedAt"] = generated;
  out["expiresAt"] = expires;
  out["action"] = "restart-recovered-proxy";
  out["recoveryState"] = kRestartRequiredState;
  // Comes back as `expectedProcessTreeCount` in the authorization and is compared before the
  // token.
  out["processTreeCount"] = observation.treeIdentities.size();
  out["previewToken"] = token;
  out["processIdentityBound"] = true;
  out["wholeTreeVerified"] = true;
  out["leaseVerified"] = true;
  out["authenticatedGatewayAbsent"] = observation.authenticatedGatewayAbsent;
  out["proxyRouteBound"] = true;
  out["fallbackToDirectForbidden"] = true;
  out["explicitConfirmationRequired"] = true;
  out["privateInputsOmitted"] = true;
  return out;
}

Result<Json> commit_recovered_proxy_restart_body(command::AppContext& app, RuntimeState& state, std::string_view id,
                                                 const RecoveredProxyStopAuthorization& authorization) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProfileRun));
  return restart_recovered_proxy_profile(app, state, id, authorization);
}

// Everything that can refuse the request without side effects on the browser comes before the
// stop: the authorization, the eligibility, the tree count, the token and the route.
Result<Json> restart_recovered_proxy_profile(command::AppContext& app, RuntimeState& state, std::string_view id,
                                             const RecoveredProxyStopAuthorization& authorization) {
  TRY(check_recovered_proxy_authorization(authorization, kRestartAuthorizationTexts, recovered_proxy_now()));
  const fs::path root = TRY(recovered_proxy_workspace_root());
  // Declared outside the block because the token, the route and the stop's authorization are built
  // from it after the lock is released.
  RecoveredProxyStopObservation observation;
  {
    // The check reconciles and rewrites the leases: it runs under the profile-operation lock.
    auto guard = TRY(state.acquire_profile_operation_lock());
    observation = TRY(check_recovered_proxy_restart_eligibility(root, state, id));
  }
  // The token covers the tree as well, but this comparison gives the more exact message, for
  // instance when four processes were previewed and three remain.
  if (observation.treeIdentities.size() != authorization.expectedProcessTreeCount)
    return fail("恢复浏览器进程树在重启确认前发生变化，请重新预览");
  const std::string token =
      TRY(build_recovered_proxy_restart_token(id, authorization.generatedAt, authorization.expiresAt, observation));
  if (token != authorization.expectedPreviewToken) return fail("恢复进程、租约或代理路由在重启确认前发生变化，请重新预览");
  const RecoveredProxyRouteBinding route = TRY(check_recovered_proxy_restart_route(observation));

  // The stop has its own confirmation text and token. The copy keeps the confirmed times and
  // count, and replaces only those two with values derived from the observation just matched.
  RecoveredProxyStopAuthorization stop = authorization;
  stop.expectedPreviewToken = TRY(build_recovered_proxy_stop_token(config::kAppVersion, id, authorization.generatedAt,
                                                                   authorization.expiresAt, observation));
  stop.confirmation = std::string(kStopConfirmation);
  // The point of no return. An error from the stop itself goes back as it is, while each failure
  // after this line has to say that the old browser was stopped.
  const Json stopped = TRY(stop_recovered_profile_for_restart(root, state, id, stop, app));

  auto task = operation_history::start_operation_task(app, "launch", "desktop", {std::string(id)});
  if (!task) return fail(report_restart_failure_after_stop(id, task.error()));
  // Exactly one of the two is set below. A failure is kept and not returned at once, so that it is
  // first written to the task's history.
  std::optional<std::string> failure;
  std::optional<ProfileRuntimeReceipt> receipt;
  // Passes the confirmed hashes and mode along, so the launch is told which directory and route
  // are expected.
  if (auto launched = launch_profile_guarded(app, state, id,
                                             RestartExpectation{route.dataDirectorySha256, route.proxyRouteSha256,
                                                                route.proxyMode});
      !launched) {
    failure = launched.error();
  } else if (auto verified = verify_recovered_proxy_relaunch(root, state, id, route, app); !verified) {
    failure = verified.error();
  } else {
    receipt = *verified;
  }
  // An empty `failure` records success for this profile, and a text records the failed launch or
  // verification.
  auto recorded = operation_history::record_bulk_task_results(app, *task, {{std::string(id), failure}});
  if (!recorded) return fail(report_restart_failure_after_stop(id, recorded.error()));
  // Reads the task back, expecting success exactly when there is no failure. History errors are
  // returned ahead of the launch's own failure.
  auto persisted = operation_history::verify_operation_task_terminal_state(root, *task, "launch", "desktop", id, !failure);
  if (!persisted) return fail(report_restart_failure_after_stop(id, persisted.error()));
  if (*persisted != *recorded) return fail(report_restart_failure_after_stop(id, "代理重启操作历史写后复核不一致"));
  if (failure) return fail(report_restart_failure_after_stop(id, *failure));

  (void)audit::append_audit_event("desktop", kAuditAction, id, true, "已停止原恢复进程并重建、复核认证代理运行态");
  Json out = Json::object();
  out["formatVersion"] = 1;
  out["appVersion"] = config::kAppVersion;
  out["generatedAt"] = format_rfc3339(recovered_proxy_now());
  out["action"] = "restart-recovered-proxy";
  out["outcome"] = "restarted";
  // The fields describing the stop are copied from its result and not worked out again, since the
  // old processes no longer exist.
  out["previousRecoveryState"] = stopped["previousRecoveryState"];
  out["processTreeCount"] = stopped["processTreeCount"];
  out["processesStopped"] = stopped["processesStopped"];
  out["stopReceiptSha256"] = stopped["receiptSha256"];
  out["durableStopReceiptPersisted"] = stopped["durableRecoveryReceiptPersisted"];
  out["stopOperationHistoryPersisted"] = stopped["operationHistoryPersisted"];
  out["launchOperationHistoryPersisted"] = true;
  // `receipt` is certain to be set here, because every path with a failure has returned above.
  out["running"] = receipt->running;
  out["runningProfileCount"] = receipt->runningProfileCount;
  out["maxRunningProfiles"] = kMaxRunningBrowsers;
  out["runtimeStateVerified"] = true;
  out["proxyRouteRebuilt"] = true;
  out["fallbackToDirectUsed"] = false;
  out["previewToken"] = authorization.expectedPreviewToken;
  out["privateInputsOmitted"] = true;
  return out;
}

}  // namespace dovevid::profiles::recovered_proxy
