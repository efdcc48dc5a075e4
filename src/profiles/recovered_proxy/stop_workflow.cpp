/*
 * Stops a browser re-adopted after an application restart in two steps, a preview and a commit.
 * The preview runs the eligibility check under the profile-operation lock and returns two times
 * and a token; the commit takes them back, repeats the check and goes on only if the rebuilt token
 * is equal. It then writes an intent, terminates the tree, rewrites the leases, verifies the final
 * state, records the task and writes a receipt, in that order. Both steps share the runtime state,
 * whose recovered map loses the entry before termination, and a replaceable clock that judges the
 * time window.
 */
#include "profiles/recovered_proxy/stop_workflow.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "browser/browser_stop.hpp"
#include "browser/process_tree.hpp"
#include "cloud_account/account_workspace.hpp"
#include "config/app_config.hpp"
#include "operation_history/recovered_proxy.hpp"
#include "operation_history/tasks.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/process_leases.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/views.hpp"
#include "storage/data_root.hpp"

namespace dovevid::profiles::recovered_proxy {
namespace fs = std::filesystem;

namespace {

// Guards g_clock, which stays empty unless a test sets it.
std::mutex g_clock_mutex;
RecoveredProxyClock g_clock;

bool is_upper_hex_64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

}  // namespace

// The values follow the field order of AuthorizationTexts. max_count is left out, so it keeps its
// default of 65536.
const AuthorizationTexts kStopAuthorizationTexts{kStopConfirmation, kStopAuthorizationInvalid,
                                                 "恢复代理停止预检时间无效", "恢复代理停止预检到期时间无效",
                                                 kStopWindowInvalid};

void set_recovered_proxy_clock_for_tests(RecoveredProxyClock clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

// A test clock is called while the mutex is held, so it must not call this function or the setter:
// std::mutex is not recursive.
UtcTime recovered_proxy_now() {
  std::lock_guard lock(g_clock_mutex);
  return g_clock ? g_clock() : now_utc();
}

std::optional<UtcTime> parse_authorization_time(std::string_view text) {
  Rfc3339Options options;
  options.space_separator = true;
  options.long_fraction = true;
  return parse_rfc3339(text, options);
}

Result<fs::path> recovered_proxy_workspace_root() {
  const fs::path data = TRY(storage::resolve_app_data_dir());
  return cloud_account::resolve_account_workspace_root(data);
}

// --- Authorization ------------------------------------------------------------------------------------------

static record::TypeRef single_profile_authorization_type(std::string name) {
  // The field names here must match the keys that read_single_profile_authorization looks up. The
  // stop and the restart types differ only in the record name.
  auto spec = std::make_shared<record::RecordSpec>();
  spec->name = std::move(name);
  spec->fields = {record::required("formatVersion", record::u8()),
                  record::required("generatedAt", record::text()),
                  record::required("expiresAt", record::text()),
                  record::required("expectedProcessTreeCount", record::usize()),
                  record::required("expectedPreviewToken", record::text()),
                  record::required("confirmation", record::text())};
  return record::record(spec);
}

const record::TypeRef& recovered_proxy_stop_authorization_type() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const record::TypeRef type = single_profile_authorization_type("RecoveredProxyStopAuthorization");
  return type;
}

const record::TypeRef& recovered_proxy_restart_authorization_type() {
  static const record::TypeRef type = single_profile_authorization_type("RecoveredProxyRestartAuthorization");
  return type;
}

Result<RecoveredProxyStopAuthorization> read_recovered_proxy_stop_authorization(const Json& value) {
  return read_single_profile_authorization(recovered_proxy_stop_authorization_type(), value);
}

// Judges only the form of the record, with the type choosing the stop or the restart name. Whether
// the values are acceptable is left to check_recovered_proxy_authorization: a formatVersion of 2
// can be read here but is refused there.
Result<RecoveredProxyStopAuthorization> read_single_profile_authorization(const record::TypeRef& type, const Json& value) {
  // Has to come first: the typed get calls below rely on each field being present and of the
  // declared kind.
  Json v = TRY(record::read_record_from_value(type, value));
  RecoveredProxyStopAuthorization a;
  a.formatVersion = v["formatVersion"].get<std::uint8_t>();
  a.generatedAt = v["generatedAt"].get<std::string>();
  a.expiresAt = v["expiresAt"].get<std::string>();
  a.expectedProcessTreeCount = v["expectedProcessTreeCount"].get<std::uint64_t>();
  a.expectedPreviewToken = v["expectedPreviewToken"].get<std::string>();
  a.confirmation = v["confirmation"].get<std::string>();
  return a;
}

// Compares the form first, then parses the times, then judges the window, so each kind of refusal
// gets its own text. The clock value is passed in, which lets the stop and the restart share the
// rules.
Status check_recovered_proxy_authorization(const RecoveredProxyStopAuthorization& a, const AuthorizationTexts& texts,
                                           UtcTime now) {
  // The count must lie from 1 to max_count, both included, since an eligible tree holds at least
  // its root. A token in lower-case hex is refused here, before any comparison with a rebuilt one.
  if (a.formatVersion != 1 || a.confirmation != texts.confirmation || a.expectedProcessTreeCount < 1 ||
      a.expectedProcessTreeCount > texts.max_count || !is_upper_hex_64(a.expectedPreviewToken))
    return fail(std::string(texts.invalid));
  auto generated = parse_authorization_time(a.generatedAt);
  if (!generated) return fail(std::string(texts.time_invalid));
  auto expires = parse_authorization_time(a.expiresAt);
  if (!expires) return fail(std::string(texts.expiry_invalid));
  // Whole seconds, truncated toward zero: 120.9 s counts as 120, 119.9 s does not.
  const auto length = std::chrono::duration_cast<std::chrono::seconds>(*expires - *generated).count();
  // Both ends are inclusive. With generatedAt 12:00:00 and expiresAt 12:02:00, the authorization
  // is accepted from 11:59:30, thanks to the 30 s of allowed skew, through 12:02:00. The skew
  // applies only to the start; nothing is added after the expiry.
  if (length != static_cast<std::int64_t>(kAuthorizationSeconds) ||
      *generated > now + std::chrono::seconds(kAuthorizationSkewSeconds) || now > *expires)
    return fail(std::string(texts.window_invalid));
  return ok();
}

Status check_recovered_proxy_stop_authorization(const RecoveredProxyStopAuthorization& authorization) {
  return check_recovered_proxy_authorization(authorization, kStopAuthorizationTexts, recovered_proxy_now());
}

// --- Eligibility --------------------------------------------------------------------------------------------

Result<RecoveredProxyStopObservation> check_recovered_proxy_restart_eligibility(const fs::path& root,
                                                                               RuntimeState& state,
                                                                               std::string_view profile_id) {
  // Checked before anything else because the id later becomes part of a path under the workspace
  // root.
  if (!is_valid_profile_id(profile_id)) return fail("环境 ID 无效");
  const auto observations = TRY(reap_exited_browsers(state));
  // Observations of a shared environment are passed over, so a profile seen only that way is
  // reported as having no recovered browser.
  auto seen = std::find_if(observations.begin(), observations.end(),
                           [&](const RuntimeObservation& o) { return o.profileId == profile_id && !o.sharedEnvironment; });
  if (seen == observations.end()) return fail(std::string(kNoRecoveredBrowser));
  if (!seen->readopted) return fail("该环境不是应用重启后恢复的代理降级环境");
  // The binding is optional, so its presence is tested before authenticatedProxy is read. Without
  // one there is nothing to compare with the lease further down, and the stop is refused.
  if (!seen->binding) return fail("旧版进程租约缺少格式 2 启动绑定，已拒绝自动确认停止");
  if (!seen->binding->authenticatedProxy) return fail("该恢复环境不处于认证代理重启降级状态");
  // The tree as it is now, every member's identity read again.
  std::vector<browser::ProcessIdentity> tree = TRY(browser::observe_verified_process_tree(seen->root));
  if (tree.size() > kMaxRecoveredTreeIdentities) return fail("恢复浏览器进程树超过安全审计上限");

  std::vector<BrowserProfile> profiles = TRY(read_profile_store(root));
  // Runs before the leases are read below, so the comparison uses the file as it stands after this
  // reconciliation. The profile is also looked up only afterwards.
  TRY(state.reconcile_runtime_and_write_leases(root, profiles));
  auto profile = std::find_if(profiles.begin(), profiles.end(), [&](const BrowserProfile& p) { return p.id == profile_id; });
  if (profile == profiles.end()) return fail("恢复浏览器进程没有对应环境配置");
  if (!profile->running) return fail("环境持久化运行标记与恢复进程不一致");
  // Of the possible recovery states only RecoveredProxyRestartRequired passes; with any other the
  // caller is told to refresh the list.
  auto recovery = TRY(classify_runtime_recovery_state(*profile, root / "profiles" / std::string(profile_id), true,
                                                      seen->reaudit));
  if (recovery != ProfileRuntimeRecoveryState::RecoveredProxyRestartRequired)
    return fail("恢复代理权威状态已变化，请刷新环境列表后重试");

  const auto leases = TRY(read_process_leases(root));
  auto lease = std::find_if(leases.begin(), leases.end(), [&](const ProcessLease& l) { return l.profileId == profile_id; });
  if (lease == leases.end()) return fail("恢复进程缺少持久化租约，已拒绝停止");
  // Three things must hold: the lease names the same root process, it carries a binding, and the
  // facts of that binding equal those observed in memory. The || order keeps the empty optional
  // from being dereferenced.
  if (lease->identity != seen->root || !lease->runtimeBinding || lease_binding_facts(*lease->runtimeBinding) != *seen->binding)
    return fail("恢复进程身份或租约在停止预检期间发生变化");

  // Sorting brings equal identities together for unique and is what binary_search needs. A tree of
  // A, B, B shrinks from 3 to 2 and is refused, as is one that lacks the observed root.
  const std::size_t before = tree.size();
  std::sort(tree.begin(), tree.end());
  tree.erase(std::unique(tree.begin(), tree.end()), tree.end());
  if (tree.size() != before || !std::binary_search(tree.begin(), tree.end(), seen->root))
    return fail("恢复浏览器进程树包含重复或缺失身份");
  // The constant true is reached only after the classification above has returned the
  // restart-required state. The tree leaves here sorted and free of duplicates.
  return RecoveredProxyStopObservation{seen->root, std::move(tree), *lease->runtimeBinding, true};
}

// --- Preview ------------------------------------------------------------------------------------------------

Result<Json> preview_recovered_proxy_stop_body(command::AppContext& app, RuntimeState& state, std::string_view id) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProfileRun));
  const fs::path root = TRY(recovered_proxy_workspace_root());
  // Held until the function returns, as the eligibility check requires of its callers.
  auto guard = TRY(state.acquire_profile_operation_lock());
  const RecoveredProxyStopObservation observation = TRY(check_recovered_proxy_restart_eligibility(root, state, id));
  // One reading of the clock serves both times, so they lie exactly 120 s apart, the length the
  // commit insists on.
  const UtcTime now = recovered_proxy_now();
  // Subtracting from the maximum keeps the test itself from overflowing, which adding 120 s to a
  // very late now could do.
  if (now > UtcTime::max() - std::chrono::seconds(kAuthorizationSeconds)) return fail("恢复代理停止预检时间溢出");
  const std::string generated = format_rfc3339(now);
  const std::string expires = format_rfc3339(now + std::chrono::seconds(kAuthorizationSeconds));
  // The token is built from the very strings returned to the caller, so the commit can rebuild it
  // from what it gets back.
  const std::string token = TRY(build_recovered_proxy_stop_token(config::kAppVersion, id, generated, expires, observation));
  Json out = Json::object();
  out["formatVersion"] = 1;
  out["appVersion"] = config::kAppVersion;
  out["generatedAt"] = generated;
  out["expiresAt"] = expires;
  out["recoveryState"] = kRestartRequiredState;
  out["processTreeCount"] = observation.treeIdentities.size();
  out["previewToken"] = token;
  // The flags set to true are constants: an observation exists only if each check behind them
  // passed, and otherwise the function has already returned an error.
  out["processIdentityBound"] = true;
  out["wholeTreeVerified"] = true;
  out["leaseVerified"] = true;
  out["authenticatedGatewayAbsent"] = observation.authenticatedGatewayAbsent;
  out["explicitConfirmationRequired"] = true;
  out["privateInputsOmitted"] = true;
  return out;
}

// --- Commit -------------------------------------------------------------------------------------------------

Result<Json> commit_recovered_proxy_stop_body(command::AppContext& app, RuntimeState& state, std::string_view id,
                                              const RecoveredProxyStopAuthorization& authorization) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProfileRun));
  TRY(check_recovered_proxy_stop_authorization(authorization));
  const fs::path root = TRY(recovered_proxy_workspace_root());
  // Resolving the root takes time, so the window is judged again before the stop begins.
  TRY(check_recovered_proxy_stop_authorization(authorization));
  // A failed stop returns here and adds no audit event. After a successful one the result of the
  // append is discarded, so a failed append does not turn a finished stop into an error.
  Json result = TRY(stop_recovered_profile_for_restart(root, state, id, authorization, app));
  (void)audit::append_audit_event("desktop", "stop-recovered-proxy-profile", id, true,
                                  "已确认并复核恢复代理环境的安全停止结果");
  return result;
}

Result<Json> stop_recovered_profile_for_restart(const fs::path& root, RuntimeState& state, std::string_view id,
                                                const RecoveredProxyStopAuthorization& authorization,
                                                command::AppContext& app) {
  TRY(check_recovered_proxy_stop_authorization(authorization));
  auto guard = TRY(state.acquire_profile_operation_lock());
  // The lock may have been waited for: the window is judged again.
  TRY(check_recovered_proxy_stop_authorization(authorization));
  // Lives until the function returns, so it also covers the receipt written during settlement.
  auto writer = TRY(acquire_recovered_proxy_stop_evidence_writer(root));
  const RecoveredProxyStopObservation observation = TRY(check_recovered_proxy_restart_eligibility(root, state, id));
  // Tested ahead of the token so that a tree of a different size gets its own message. A tree of
  // equal size with other members is left to the token comparison.
  if (observation.treeIdentities.size() != authorization.expectedProcessTreeCount)
    return fail("恢复浏览器进程树在确认前发生变化，请重新预览");
  // Uses the times of the authorization, not the current clock; with new times the token could not
  // be expected to match the preview.
  const std::string token = TRY(build_recovered_proxy_stop_token(config::kAppVersion, id, authorization.generatedAt,
                                                                 authorization.expiresAt, observation));
  if (token != authorization.expectedPreviewToken) return fail("恢复进程、租约或代理路由在确认前发生变化，请重新预览");
  const fs::path dir = TRY(ensure_recovered_proxy_stop_evidence_dir(root));
  // Asks for room for two records, the intent and the receipt, before a process is touched, so a
  // full directory refuses the stop early.
  TRY(check_recovered_proxy_stop_evidence_capacity(dir, 2));
  // Started only after the refusals above, so a rejected authorization or a changed tree leaves no
  // task behind.
  const std::string task_id = TRY(operation_history::start_operation_task(app, "stop", "desktop", {std::string(id)}));

  // Kept as a Result instead of being unwrapped with TRY: settlement must see a failure too, to
  // record it against the task just started.
  Result<StopExecution> execution =
      execute_recovered_proxy_stop(task_id, id, authorization, observation, root, state, app);
  return settle_recovered_proxy_stop(root, state, id, task_id, authorization.expectedPreviewToken, execution, app);
}

Result<StopExecution> execute_recovered_proxy_stop(std::string_view task_id, std::string_view profile_id,
                                                   const RecoveredProxyStopAuthorization& authorization,
                                                   const RecoveredProxyStopObservation& observation,
                                                   const fs::path& root, RuntimeState& state, command::AppContext& app) {
  RecoveredProxyStopIntent intent =
      build_recovered_proxy_stop_intent(task_id, profile_id, authorization.generatedAt, authorization.expiresAt,
                                        authorization.expectedPreviewToken, observation);
  // The intent is validated and its targets are found absent before it is written, and it is
  // written before any process is ended. A failure up to the write leaves the recovered map and
  // the processes as they were.
  TRY(validate_recovered_proxy_stop_intent(intent));
  const auto targets = TRY(ensure_recovered_proxy_stop_targets_absent(root, task_id));
  const std::string intent_sha = TRY(write_recovered_proxy_stop_evidence(targets.first, intent));
  // From here on every failure leaves an intent without a receipt, which keeps the profile blocked until the
  // start-up settlement decides.

  RecoveredBrowser entry;
  {
    // The inner block releases the map lock before termination and before put_back, which takes
    // the same lock again. Taking the entry out first means the map no longer lists the browser
    // while its tree is being ended.
    auto map = TRY(state.recovered.lock(kRecoveredMapLockMessage));
    auto found = map->find(std::string(profile_id));
    if (found == map->end()) return fail("恢复进程在停止提交前已变化");
    entry = std::move(found->second);
    map->erase(found);
  }
  // Restores the entry and passes the message on as the failure. If the map cannot be locked, that
  // error is returned instead and the entry stays out.
  auto put_back = [&](std::string message) -> Result<StopExecution> {
    auto map = TRY(state.recovered.lock(kRecoveredMapLockMessage));
    map->insert_or_assign(std::string(profile_id), entry);
    return fail(std::move(message));
  };
  // The map was not locked between the observation and the removal, so the entry taken out is
  // compared with what was confirmed.
  if (entry.identity != observation.identity || !entry.binding ||
      *entry.binding != lease_binding_facts(observation.runtimeBinding))
    return put_back("恢复进程身份在停止提交前发生变化");
  // The identities come from the intent, so the tree that was recorded is the one handed over for
  // ending. A failure puts the entry back, since the browser may still be running.
  if (auto ended = browser::terminate_tree_against_preview(entry.identity, intent.treeIdentities); !ended)
    return put_back(ended.error());

  // Comes after the entry has left the map and the tree has ended. From here on failures no longer
  // put the entry back, because its processes are gone.
  TRY(write_process_leases(root, state));
  TRY(release_recovered_profile_automation_leases(app, profile_id));
  TRY(verify_recovered_proxy_stop_final_state(root, state, profile_id, intent));
  return StopExecution{std::move(intent), intent_sha};
}

// Reads each source afresh instead of relying on the steps that changed it: lease file, process
// identities, runtime observations and profile views. It runs once at the end of execution and
// again after the task is recorded.
Status verify_recovered_proxy_stop_final_state(const fs::path& root, RuntimeState& state, std::string_view profile_id,
                                               const RecoveredProxyStopIntent& intent) {
  if (intent.profileId != profile_id || !intent.authenticatedGatewayAbsent)
    return fail("恢复代理停止最终状态与原始意图不一致");
  // Any lease for the profile fails the check, whichever process it names.
  const auto leases = TRY(read_process_leases(root));
  if (std::any_of(leases.begin(), leases.end(), [&](const ProcessLease& l) { return l.profileId == profile_id; }))
    return fail("恢复代理停止最终复核发现持久化进程租约仍存在");
  // A process the system cannot judge counts as alive.
  for (const auto& identity : intent.treeIdentities)
    if (browser::probe_process_identity(identity) != browser::IdentityProbe::Gone)
      return fail("恢复代理停止最终复核发现原进程树身份仍存活");
  const auto observations = TRY(reap_exited_browsers(state));
  // Unlike the eligibility check, this does not skip shared environments: any remaining
  // observation of the profile counts.
  if (std::any_of(observations.begin(), observations.end(),
                  [&](const RuntimeObservation& o) { return o.profileId == profile_id; }))
    return fail("恢复代理停止最终复核发现权威运行态仍存在");
  const auto views = TRY(list_profile_views(root, state));
  auto view = std::find_if(views.begin(), views.end(), [&](const ProfileView& v) { return v.profile.id == profile_id; });
  if (view == views.end()) return fail("恢复代理停止最终复核找不到对应环境");
  // The stored running flag and the derived recovery state must both say stopped; one alone is not
  // enough.
  if (view->profile.running || view->runtimeRecoveryState != ProfileRuntimeRecoveryState::Stopped)
    return fail("恢复代理停止最终复核发现权威环境列表尚未收敛");
  return ok();
}

Status reverify_recovered_proxy_stop_final_state(command::AppContext&, RuntimeState& state, std::string_view profile_id,
                                                 const RecoveredProxyStopIntent& intent) {
  // Resolves the root itself, for callers that hold only the runtime state and an intent.
  const fs::path root = TRY(recovered_proxy_workspace_root());
  return verify_recovered_proxy_stop_final_state(root, state, profile_id, intent);
}

Status release_recovered_profile_automation_leases(command::AppContext&, std::string_view) { return ok(); }

Result<Json> settle_recovered_proxy_stop(const fs::path& root, RuntimeState& state, std::string_view profile_id,
                                         std::string_view task_id, std::string_view preview_token,
                                         const Result<StopExecution>& execution, command::AppContext& app) {
  // An empty failure marks the target as successful in the task record.
  std::optional<std::string> failure;
  if (!execution) failure = execution.error();
  // Runs for failed executions as well, so the history shows the outcome before the error is
  // returned. If the recording itself fails, that error is returned in place of the one from the
  // execution.
  const auto task = TRY(operation_history::record_bulk_task_results(
      app, task_id, {operation_history::TargetResult{std::string(profile_id), failure}}));
  if (!execution) return fail(execution.error());
  if (!operation_history::is_completed_single_stop_task(task, profile_id))
    return fail("恢复代理停止结果未能写入权威操作历史");
  // The task is read back and compared with the one just returned, so the receipt is written only
  // when the stored history agrees with it.
  const auto persisted = TRY(operation_history::check_recovered_proxy_stop_task_identity(root, task_id, profile_id));
  if (persisted != task) return fail("恢复代理停止返回历史与持久化历史不一致");
  const RecoveredProxyStopIntent& intent = execution->intent;
  // Repeated because time has passed since the check inside the execution, and the receipt must
  // describe the state after the history was written.
  TRY(verify_recovered_proxy_stop_final_state(root, state, profile_id, intent));

  const fs::path receipt_path = TRY(recovered_proxy_stop_evidence_path(root, task_id, "receipt"));
  const RecoveredProxyStopReceipt receipt =
      build_recovered_proxy_stop_receipt(intent, execution->intentSha256, recovered_proxy_now());
  // The receipt is written, read back, checked against the intent and its hash, and then compared
  // by its own hash. An error in any of these ends the settlement without a success reply.
  const std::string receipt_sha = TRY(write_recovered_proxy_stop_evidence(receipt_path, receipt));
  const auto back = TRY(read_recovered_proxy_stop_receipt(receipt_path));
  TRY(check_recovered_proxy_stop_receipt(back.record, intent, execution->intentSha256));
  if (back.sha256 != receipt_sha) return fail("恢复代理停止完成收据写后复核不一致");

  Json out = Json::object();
  out["formatVersion"] = 3;
  out["appVersion"] = config::kAppVersion;
  out["generatedAt"] = format_rfc3339(recovered_proxy_now());
  out["action"] = "stop-recovered-proxy";
  out["previousRecoveryState"] = kRestartRequiredState;
  out["processTreeCount"] = intent.treeIdentities.size();
  // Equal to processTreeCount by construction: the verification above found each identity of the
  // intent gone, so no separate count is kept.
  out["processesStopped"] = intent.treeIdentities.size();
  // As in the preview, the constant flags rest on the checks already passed; a failed one would
  // have returned before this reply was built.
  out["processTreeAbsent"] = true;
  out["processLeaseAbsent"] = true;
  out["authenticatedGatewayAbsent"] = intent.authenticatedGatewayAbsent;
  out["runtimeStateVerified"] = true;
  out["authoritativeProfileStopped"] = true;
  out["finalStateReverified"] = true;
  out["operationHistoryPersisted"] = true;
  out["durableRecoveryReceiptPersisted"] = true;
  out["previewToken"] = preview_token;
  out["receiptSha256"] = receipt_sha;
  out["privateInputsOmitted"] = true;
  return out;
}

}  // namespace dovevid::profiles::recovered_proxy
