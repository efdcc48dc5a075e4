/*
 * Restarts a group of recovered proxy browsers one after another, and resumes a group whose
 * earlier task was interrupted. A preview observes each browser under the profile-operation lock
 * and hashes what it saw into one token per target and one token over the whole set. The commit
 * gets those tokens back, observes again with the same timestamps, and goes on only if each hash
 * comes out the same. Both commits then hand their targets to one executor, which takes the lock
 * itself for each target, stops at the first failure, and reads its operation-history entry back
 * before it reports.
 */
#include "profiles/recovered_proxy/batch_restart.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "browser/lease_binding.hpp"
#include "config/app_config.hpp"
#include "operation_history/recovered_proxy.hpp"
#include "operation_history/tasks.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/recovered_proxy/restart.hpp"
#include "profiles/recovered_proxy/stop_workflow.hpp"
#include "profiles/views.hpp"

namespace dovevid::profiles::recovered_proxy {
namespace fs = std::filesystem;

namespace {

// Accepts digits and upper-case A to F only, the form the digests of sha256_upper_hex are compared
// in. Tokens are compared as plain strings, so the same digest in lower case is refused here as
// malformed instead of failing later as a mismatch.
bool is_upper_hex_64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// Shared by the batch and the resume authorization. The field names carry an "expected" prefix
// that the previews do not use: a caller sends back processTreeCount as expectedProcessTreeCount
// and previewToken as expectedPreviewToken. The static is built on first use and then handed out
// by reference.
const record::TypeRef& batch_item_type() {
  static const record::TypeRef type = [] {
    auto spec = std::make_shared<record::RecordSpec>();
    spec->name = "RecoveredProxyRestartBatchAuthorizationItem";
    spec->fields = {record::required("id", record::text()),
                    record::required("expectedProcessTreeCount", record::usize()),
                    record::required("expectedPreviewToken", record::text())};
    return record::record(spec);
  }();
  return type;
}

// Serves two purposes: the item list a preview returns, and the item list hashed into the batch
// and resume tokens. A renamed key or another item order therefore changes the tokens too, and an
// authorization issued before such a change no longer matches.
Json items_json(const std::vector<RecoveredProxyRestartBatchItem>& items) {
  Json out = Json::array();
  for (const auto& item : items) {
    Json j = Json::object();
    j["id"] = item.id;
    j["processTreeCount"] = item.processTreeCount;
    j["previewToken"] = item.previewToken;
    out.push_back(std::move(j));
  }
  return out;
}

// A count of zero is refused because a target must have at least one process to restart;
// kMaxRecoveredTreeIdentities itself is still accepted.
bool is_valid_item(const RecoveredProxyRestartBatchItem& item) {
  return is_valid_profile_id(item.id) && item.processTreeCount >= 1 &&
         item.processTreeCount <= kMaxRecoveredTreeIdentities && is_upper_hex_64(item.previewToken);
}

// A running batch task after a progress update, as the executor left it.
bool progress_holds(const operation_history::ProfileOperationTask& t, const RecoveredProxyRestartBatchContext& context,
                    std::size_t targets, std::uint64_t succeeded) {
  // The task must still look unfinished: running, with no duration, no finish time and no failure.
  // A failure is not expected at this point because progress is recorded only after a success, and
  // the first failure ends the restarts.
  if (t.action != kBatchAction || t.source != context.source || t.status != "running" || t.total != targets ||
      t.duration_ms || t.finished_at || t.succeeded != succeeded || t.failed != 0 || t.retryable || t.items.size() != t.total)
    return false;
  // The counter and the item states must tell the same story. With 3 targets and one restarted,
  // succeeded is 1 and two items are pending, and 2 + 1 = 3 holds. If an item had left pending
  // without being counted, 1 + 1 would not reach 3 and the check would fail.
  std::uint64_t pending = 0;
  for (const auto& item : t.items) {
    if (item.error || (item.status != "pending" && item.status != "succeeded")) return false;
    if (item.status == "pending") ++pending;
  }
  return pending + t.succeeded == t.total;
}

}  // namespace

// Ids that differ only in case are equal here: neither "Shop" nor "shop" is less than the other.
// The authorization check relies on this to refuse such a pair as a duplicate when it asks for
// strictly rising ids.
bool batch_id_less(std::string_view a, std::string_view b) {
  return ascii_lower(a) < ascii_lower(b);
}

const record::TypeRef& recovered_proxy_restart_batch_authorization_type() {
  static const record::TypeRef type = [] {
    auto spec = std::make_shared<record::RecordSpec>();
    spec->name = "RecoveredProxyRestartBatchAuthorization";
    spec->fields = {record::required("formatVersion", record::u8()),
                    record::required("generatedAt", record::text()),
                    record::required("expiresAt", record::text()),
                    record::required("items", record::array_of(batch_item_type())),
                    record::required("expectedBatchToken", record::text()),
                    record::required("confirmation", record::text())};
    return record::record(spec);
  }();
  return type;
}

// Checks the shape before the values: the record reader runs first, so the typed reads below find
// the required fields. Ranges, order, token form and times are not judged here but in
// check_recovered_proxy_restart_batch_authorization, which the commit calls.
Result<RecoveredProxyRestartBatchAuthorization> read_recovered_proxy_restart_batch_authorization(const Json& value) {
  Json v = TRY(record::read_record_from_value(recovered_proxy_restart_batch_authorization_type(), value));
  RecoveredProxyRestartBatchAuthorization a;
  a.formatVersion = v["formatVersion"].get<std::uint8_t>();
  a.generatedAt = v["generatedAt"].get<std::string>();
  a.expiresAt = v["expiresAt"].get<std::string>();
  for (const auto& item : v["items"])
    a.items.push_back({item["id"].get<std::string>(), item["expectedProcessTreeCount"].get<std::uint64_t>(),
                       item["expectedPreviewToken"].get<std::string>()});
  a.expectedBatchToken = v["expectedBatchToken"].get<std::string>();
  a.confirmation = v["confirmation"].get<std::string>();
  return a;
}

// Ties one target to what was observed: its id, its identity, its runtime binding, the gateway
// state and the authorization window. The same browser hashed with another window gives another
// token, so whoever compares must pass the original two timestamps unchanged. The number of
// processes is not hashed here; it is covered by the batch or resume token, which takes the items
// with their counts.
Result<std::string> build_recovered_proxy_restart_item_token(std::string_view id, std::string_view generated_at,
                                                             std::string_view expires_at,
                                                             const RecoveredProxyStopObservation& o) {
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["appVersion"] = config::kAppVersion;
  j["domain"] = kBatchItemTokenDomain;
  j["generatedAt"] = std::string(generated_at);
  j["expiresAt"] = std::string(expires_at);
  j["profileId"] = std::string(id);
  j["recoveryState"] = kRestartRequiredState;
  j["identity"] = browser::to_json(o.identity);
  j["runtimeBinding"] = browser::to_json(o.runtimeBinding);
  j["authenticatedGatewayAbsent"] = o.authenticatedGatewayAbsent;
  auto compact = dump_json_compact(j);
  if (!compact) return fail("恢复代理批量重启单项令牌生成失败");
  return sha256_upper_hex(*compact);
}

// Hashes the item tokens together with ids, counts and order, so adding, dropping, swapping or
// recounting a target changes the result. Preview and commit both build it here, which keeps the
// hashed content the same on both sides. A change of the application version also makes earlier
// tokens mismatch.
Result<std::string> build_recovered_proxy_restart_batch_token(std::string_view generated_at, std::string_view expires_at,
                                                              const std::vector<RecoveredProxyRestartBatchItem>& items) {
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["appVersion"] = config::kAppVersion;
  j["domain"] = kBatchTokenDomain;
  j["generatedAt"] = std::string(generated_at);
  j["expiresAt"] = std::string(expires_at);
  j["action"] = "batch-restart-recovered-proxy";
  j["items"] = items_json(items);
  auto compact = dump_json_compact(j);
  if (!compact) return fail("恢复代理批量重启预检令牌生成失败");
  return sha256_upper_hex(*compact);
}

// Makes up to five attempts with 50 ms between them, so a browser that is ineligible for a moment
// gets about 200 ms of waiting before it is refused. The first success returns at once; otherwise
// the error of the last attempt is the one reported. The callers here hold the profile-operation
// lock throughout, including the waits.
Result<RecoveredProxyStopObservation> check_restart_eligibility_with_retry(const fs::path& root, RuntimeState& state,
                                                                          std::string_view id) {
  Result<RecoveredProxyStopObservation> last = fail(std::string(kNoRecoveredBrowser));
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    last = check_recovered_proxy_restart_eligibility(root, state, id);
    if (last) return last;
  }
  return last;
}

// Judges the authorization by its own content and the given time, without looking at a browser.
// The commit calls it twice, before and after it waits for the lock.
Status check_recovered_proxy_restart_batch_authorization(const RecoveredProxyRestartBatchAuthorization& a, UtcTime now) {
  if (a.formatVersion != 1 || a.confirmation != kBatchConfirmation || a.items.size() < 2 || a.items.size() > kMaxBatchSize ||
      !is_upper_hex_64(a.expectedBatchToken))
    return fail("恢复代理批量重启确认内容无效");
  auto generated = parse_authorization_time(a.generatedAt);
  if (!generated) return fail("恢复代理批量重启预检时间无效");
  auto expires = parse_authorization_time(a.expiresAt);
  if (!expires) return fail("恢复代理批量重启预检到期时间无效");
  // The window must be exactly kAuthorizationSeconds long, so a caller cannot stretch it by
  // sending a later expiry. The start may lie ahead of the current time by at most the allowed
  // skew, and the moment of expiry itself still counts as valid.
  const auto length = std::chrono::duration_cast<std::chrono::seconds>(*expires - *generated).count();
  if (length != static_cast<std::int64_t>(kAuthorizationSeconds) ||
      *generated > now + std::chrono::seconds(kAuthorizationSkewSeconds) || now > *expires)
    return fail("恢复代理批量重启预检已过期或时间边界无效，请重新预览");
  // Each id must be strictly greater than the one before it, ignoring case. "a", "B", "c" passes;
  // "B", "a" fails on order, and "a", "A" fails as a duplicate. One pass over neighbours thus
  // proves both order and uniqueness.
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (!is_valid_item(a.items[i]) || (i > 0 && !batch_id_less(a.items[i - 1].id, a.items[i].id)))
      return fail("恢复代理批量重启目标顺序、身份或进程证明无效");
  return ok();
}

// Builds the authorization material without restarting a browser. Each target must be eligible and
// have a route that can be bound; the first one that is not fails the whole preview, so a caller
// never gets tokens for part of the selection.
Result<Json> preview_recovered_proxy_restart_batch_body(command::AppContext& app, RuntimeState& state,
                                                        const std::vector<std::string>& raw_ids) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProfileRun));
  if (raw_ids.size() < 2 || raw_ids.size() > kMaxBatchSize)
    return fail("恢复代理批量重启需选择 2—" + std::to_string(kMaxBatchSize) + " 个环境");
  for (const auto& id : raw_ids)
    if (!is_valid_profile_id(id)) return fail("恢复代理批量重启包含无效环境身份");
  std::vector<std::string> ids = raw_ids;
  // Sorts without regard to case and falls back to the exact bytes, so the result does not depend
  // on the order of the selection. The commit requires this same order, and it puts ids that
  // differ only in case next to each other for the duplicate check below.
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    const std::string la = ascii_lower(a), lb = ascii_lower(b);
    return la != lb ? la < lb : a < b;
  });
  for (std::size_t i = 1; i < ids.size(); ++i)
    if (ascii_lower(ids[i - 1]) == ascii_lower(ids[i])) return fail("恢复代理批量重启包含重复环境");
  const fs::path root = TRY(recovered_proxy_workspace_root());
  auto guard = TRY(state.acquire_profile_operation_lock());
  // The time is read after the lock is held, so waiting for another profile operation does not use
  // up the window offered to the user.
  const UtcTime now = recovered_proxy_now();
  // The limit is subtracted from the maximum instead of being added to the current time, because
  // the addition is the step that could overflow.
  if (now > UtcTime::max() - std::chrono::seconds(kAuthorizationSeconds)) return fail("恢复代理批量重启预检时间溢出");
  // These two strings, not the time values, go into the tokens and into the reply. The caller must
  // send them back character for character: another spelling of the same instant hashes
  // differently.
  const std::string generated = format_rfc3339(now);
  const std::string expires = format_rfc3339(now + std::chrono::seconds(kAuthorizationSeconds));
  std::vector<RecoveredProxyRestartBatchItem> items;
  std::uint64_t total = 0;
  for (const auto& id : ids) {
    const auto observation = TRY(check_restart_eligibility_with_retry(root, state, id));
    (void)TRY(check_recovered_proxy_restart_route(observation));
    const std::string token = TRY(build_recovered_proxy_restart_item_token(id, generated, expires, observation));
    items.push_back({id, observation.treeIdentities.size(), token});
    total += observation.treeIdentities.size();
  }
  const std::string batch = TRY(build_recovered_proxy_restart_batch_token(generated, expires, items));
  Json out = Json::object();
  out["formatVersion"] = 1;
  out["appVersion"] = config::kAppVersion;
  out["generatedAt"] = generated;
  out["expiresAt"] = expires;
  out["action"] = "batch-restart-recovered-proxy";
  out["targetCount"] = items.size();
  out["totalProcessTreeCount"] = total;
  out["items"] = items_json(items);
  out["batchToken"] = batch;
  out["maxBatchSize"] = kMaxBatchSize;
  for (const char* key : {"sequential", "stopOnFirstFailure", "processIdentityBound", "proxyRoutesBound",
                          "fallbackToDirectForbidden", "explicitConfirmationRequired", "privateInputsOmitted"})
    out[key] = true;
  return out;
}

// Proves that the confirmed set is still the one previewed, then runs it. Nothing is restarted
// until all targets have passed, so a change in the last target also keeps the first one running
// as it was.
Result<Json> commit_recovered_proxy_restart_batch_body(command::AppContext& app, RuntimeState& state,
                                                       const RecoveredProxyRestartBatchAuthorization& a) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProfileRun));
  // An early check, so a malformed or expired request fails before it waits for the lock. It does
  // not replace the second check below.
  TRY(check_recovered_proxy_restart_batch_authorization(a, recovered_proxy_now()));
  const fs::path root = TRY(recovered_proxy_workspace_root());
  std::vector<RecoveredProxyRestartBatchItem> targets;
  {
    auto guard = TRY(state.acquire_profile_operation_lock());
    // Checked again because the wait for the lock can outlast the window.
    TRY(check_recovered_proxy_restart_batch_authorization(a, recovered_proxy_now()));
    for (const auto& item : a.items) {
      const auto observation = TRY(check_restart_eligibility_with_retry(root, state, item.id));
      (void)TRY(check_recovered_proxy_restart_route(observation));
      // Built with the timestamps of the authorization, not the current time; with fresh ones even
      // an unchanged browser would give another token.
      const std::string token = TRY(build_recovered_proxy_restart_item_token(item.id, a.generatedAt, a.expiresAt, observation));
      if (token != item.previewToken) return fail("恢复代理批量重启的进程、租约或路由在确认前发生变化，请重新预览");
      // The count is taken from the authorization. The batch token computed below includes it, so
      // a count altered since the preview shows up there as a mismatch.
      targets.push_back({item.id, item.processTreeCount, token});
    }
    const std::string batch = TRY(build_recovered_proxy_restart_batch_token(a.generatedAt, a.expiresAt, targets));
    if (batch != a.expectedBatchToken) return fail("恢复代理批量重启目标集合在确认前发生变化，请重新预览");
  }
  // The lock has been released at the end of the block above, because the executor acquires it
  // again for each target. Browsers may therefore change between this proof and their turn, which
  // is why the executor compares each item token once more.
  const RecoveredProxyRestartBatchContext context{a.generatedAt, a.expiresAt, "desktop", a.expectedBatchToken,
                                                  "batch-restart-recovered-proxy-profiles", std::nullopt};
  return run_recovered_proxy_restart_batch(app, state, targets, context);
}

// Restarts the targets in the given order and accounts for each of them exactly once: succeeded,
// failed or left untouched. An ordinary failure of a target does not make the call fail; it is
// reported in the returned outcome. An error is returned when the context is invalid or when the
// history cannot be written or does not read back as expected.
Result<Json> run_recovered_proxy_restart_batch(command::AppContext& app, RuntimeState& state,
                                               const std::vector<RecoveredProxyRestartBatchItem>& targets,
                                               const RecoveredProxyRestartBatchContext& context,
                                               std::string* task_id_out) {
  const bool resumed = context.source == "retry";
  // A "desktop" run must come without an original task and a "retry" run must bring one. Any other
  // source, or a mix of the two, is refused before a task is created.
  if ((context.source != "desktop" && !resumed) || resumed != context.originalTask.has_value() ||
      !is_upper_hex_64(context.batchToken))
    return fail("恢复代理批量重启执行上下文无效");
  const fs::path root = TRY(recovered_proxy_workspace_root());
  std::vector<std::string> ids;
  for (const auto& t : targets) ids.push_back(t.id);
  // The history entry is created before the first browser is touched, so an interruption leaves a
  // record of the targets. A resumed run gets a new task linked to the original one.
  const std::string task_id =
      resumed ? TRY(operation_history::start_recovered_proxy_batch_resume_task(app, *context.originalTask, ids))
              : TRY(operation_history::start_operation_task(app, kBatchAction, context.source, ids));
  // Handed out as soon as the task exists, before the loop, so it is set even if a later step
  // returns an error.
  if (task_id_out) *task_id_out = task_id;

  std::vector<operation_history::TargetResult> results;
  std::uint64_t succeeded = 0, failed = 0, untouched = 0, stopped_processes = 0;
  bool halted = false;
  for (const auto& target : targets) {
    // After the first failure the remaining targets are only recorded, not observed or stopped.
    // Each still needs a result, since the final record covers the whole list.
    if (halted) {
      ++untouched;
      results.push_back({target.id, std::string(kBatchUntouched)});
      continue;
    }
    // Counts the failure, records its message and sets the flag that turns the remaining rounds
    // into untouched entries. It does not leave the loop, so each caller follows it with continue.
    auto halt = [&](std::string message) {
      ++failed;
      halted = true;
      results.push_back({target.id, std::move(message)});
    };
    // Declared outside the locked block because it is used after the lock is released; the failure
    // it starts with is replaced by the check's result.
    Result<RecoveredProxyStopObservation> observation = fail(std::string(kNoRecoveredBrowser));
    {
      // The check reconciles and rewrites the leases: it runs under the profile-operation lock.
      auto guard = state.acquire_profile_operation_lock();
      if (!guard) {
        halt(guard.error());
        continue;
      }
      observation = check_restart_eligibility_with_retry(root, state, target.id);
    }
    if (!observation) {
      halt(observation.error());
      continue;
    }
    // The commit's proof may be old by now, since earlier targets had to be restarted first. The
    // context's timestamps are used again so that an unchanged browser gives the token that was
    // confirmed, and any difference stops the batch before this browser is touched.
    auto token = build_recovered_proxy_restart_item_token(target.id, context.generatedAt, context.expiresAt, *observation);
    if (!token || *token != target.previewToken) {
      halt("批量授权后的进程、租约或代理路由发生变化");
      continue;
    }
    // The single restart expects an authorization of its own, so one is made here from the
    // observation just taken. Its window starts now, and time spent on earlier targets does not
    // shorten it.
    const UtcTime now = recovered_proxy_now();
    if (now > UtcTime::max() - std::chrono::seconds(kAuthorizationSeconds)) return fail("恢复代理批量重启单项授权时间溢出");
    RecoveredProxyStopAuthorization single;
    single.formatVersion = 1;
    single.generatedAt = format_rfc3339(now);
    single.expiresAt = format_rfc3339(now + std::chrono::seconds(kAuthorizationSeconds));
    single.expectedProcessTreeCount = observation->treeIdentities.size();
    single.expectedPreviewToken =
        TRY(build_recovered_proxy_restart_token(target.id, single.generatedAt, single.expiresAt, *observation));
    single.confirmation = std::string(kRestartConfirmation);
    auto restarted = restart_recovered_proxy_profile(app, state, target.id, single);
    if (!restarted) {
      halt(restarted.error());
      continue;
    }
    // Counted before the progress is recorded, because progress_holds compares the stored counter
    // with this value. The progress is written before the next target starts, so an interruption
    // there still shows which targets were done. If the stored task does not match, the run ends
    // here with an error.
    ++succeeded;
    const auto progress = TRY(operation_history::record_recovered_proxy_batch_progress(app, task_id, target.id));
    if (!progress_holds(progress, context, targets.size(), succeeded)) return fail("恢复代理批量重启逐项进度写后复核不一致");
    stopped_processes += (*restarted)["processesStopped"].get<std::uint64_t>();
    results.push_back({target.id, std::nullopt});
  }

  // Writes the final result for the whole list. An empty message marks a success; the failed
  // target carries its error and the later ones the untouched text.
  const auto recorded = TRY(operation_history::record_bulk_task_results(app, task_id, results));
  const auto list = TRY(operation_history::list_profile_operation_tasks(app));
  auto stored = std::find_if(list.tasks.begin(), list.tasks.end(),
                             [&](const operation_history::ProfileOperationTask& t) { return t.id == task_id; });
  if (stored == list.tasks.end()) return fail("恢复代理批量重启操作历史写后不存在");
  // A resumed run must point at the task it continues, and a desktop run must point at none.
  const std::optional<std::string> continuation =
      resumed ? std::optional<std::string>(context.originalTask->id) : std::nullopt;
  // The history knows no untouched state, so those targets are expected among its failures. With 5
  // targets and the third failing, succeeded is 2, failed is 1 and untouched is 2, and the stored
  // task must show 2 succeeded and 3 failed.
  if (*stored != recorded || stored->action != kBatchAction || stored->source != context.source ||
      stored->continuation_of != continuation || stored->total != targets.size() || stored->succeeded != succeeded ||
      stored->failed != failed + untouched)
    return fail("恢复代理批量重启操作历史写后复核不一致");
  const auto views = TRY(list_profile_views(root, state));
  // Counts the running profiles of the whole workspace, not just those of this batch, and compares
  // them with the limit for all browsers.
  const auto running = static_cast<std::uint64_t>(
      std::count_if(views.begin(), views.end(), [](const ProfileView& v) { return v.profile.running; }));
  if (running > kMaxRunningBrowsers) return fail("恢复代理批量重启后的运行环境计数超过安全上限");

  (void)audit::append_audit_event("desktop", context.auditAction, std::nullopt, failed == 0,
                                  "恢复代理批量安全重启完成：成功 " + std::to_string(succeeded) + "，失败 " +
                                      std::to_string(failed) + "，保持原状 " + std::to_string(untouched));
  Json out = Json::object();
  out["formatVersion"] = 2;
  out["appVersion"] = config::kAppVersion;
  out["generatedAt"] = format_rfc3339(recovered_proxy_now());
  out["action"] = "batch-restart-recovered-proxy";
  // Untouched targets also keep a run from being "completed". In the example of 5 targets with the
  // third failing, the outcome is "partial" with 3 attempted; if the first one fails, it is
  // "failed" with 1 attempted and 4 untouched.
  out["outcome"] = failed + untouched == 0 ? "completed" : succeeded > 0 ? "partial" : "failed";
  out["targetCount"] = stored->total;
  out["attempted"] = succeeded + failed;
  out["succeeded"] = succeeded;
  out["failed"] = failed;
  out["remainingUntouched"] = untouched;
  out["successfulProcessesStopped"] = stopped_processes;
  out["runningProfileCount"] = running;
  out["maxRunningProfiles"] = kMaxRunningBrowsers;
  out["operationHistoryPersisted"] = true;
  out["progressUpdatesPersisted"] = succeeded;
  out["progressHistoryReadbackVerified"] = true;
  out["interruptedProgressRecoverable"] = true;
  out["successfulRoutesRebuilt"] = succeeded >= 1;
  out["fallbackToDirectUsed"] = false;
  out["batchToken"] = context.batchToken;
  out["privateInputsOmitted"] = true;
  return out;
}

// --- Resumption ----------------------------------------------------------------------------------------------

const record::TypeRef& recovered_proxy_restart_batch_resume_authorization_type() {
  // Differs from the batch authorization by the original task's id and token, which tie the
  // confirmation to one interrupted task as well as to the browsers.
  static const record::TypeRef type = [] {
    auto spec = std::make_shared<record::RecordSpec>();
    spec->name = "RecoveredProxyRestartBatchResumeAuthorization";
    spec->fields = {record::required("formatVersion", record::u8()),
                    record::required("originalTaskId", record::text()),
                    record::required("expectedOriginalTaskToken", record::text()),
                    record::required("generatedAt", record::text()),
                    record::required("expiresAt", record::text()),
                    record::required("items", record::array_of(batch_item_type())),
                    record::required("expectedResumeToken", record::text()),
                    record::required("confirmation", record::text())};
    return record::record(spec);
  }();
  return type;
}

Result<RecoveredProxyRestartBatchResumeAuthorization> read_recovered_proxy_restart_batch_resume_authorization(
    const Json& value) {
  Json v = TRY(record::read_record_from_value(recovered_proxy_restart_batch_resume_authorization_type(), value));
  RecoveredProxyRestartBatchResumeAuthorization a;
  a.formatVersion = v["formatVersion"].get<std::uint8_t>();
  a.originalTaskId = v["originalTaskId"].get<std::string>();
  a.expectedOriginalTaskToken = v["expectedOriginalTaskToken"].get<std::string>();
  a.generatedAt = v["generatedAt"].get<std::string>();
  a.expiresAt = v["expiresAt"].get<std::string>();
  for (const auto& item : v["items"])
    a.items.push_back({item["id"].get<std::string>(), item["expectedProcessTreeCount"].get<std::uint64_t>(),
                       item["expectedPreviewToken"].get<std::string>()});
  a.expectedResumeToken = v["expectedResumeToken"].get<std::string>();
  a.confirmation = v["confirmation"].get<std::string>();
  return a;
}

// Picks the targets that were still open when the task was interrupted. Items that succeeded or
// failed are left out, so a resumption does not restart a browser that was already done.
std::vector<std::string> interrupted_batch_target_ids(const std::vector<operation_history::ProfileOperationTaskItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    if (item.status == "interrupted") out.push_back(item.profile_id);
  return out;
}

// Returns a sorted copy, or an error for an invalid id or two ids that differ only in case. One
// target is enough here, unlike the minimum of two for a new batch, because an interruption may
// leave just one open.
Result<std::vector<std::string>> normalize_batch_resume_targets(const std::vector<std::string>& raw) {
  if (raw.empty() || raw.size() > kMaxBatchSize)
    return fail("恢复代理批量续跑需包含 1—" + std::to_string(kMaxBatchSize) + " 个中断目标");
  std::vector<std::string> ids = raw;
  for (const auto& id : ids)
    if (!is_valid_profile_id(id)) return fail("恢复代理批量续跑包含无效或重复目标");
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    const std::string la = ascii_lower(a), lb = ascii_lower(b);
    return la != lb ? la < lb : a < b;
  });
  for (std::size_t i = 1; i < ids.size(); ++i)
    if (ascii_lower(ids[i - 1]) == ascii_lower(ids[i])) return fail("恢复代理批量续跑包含无效或重复目标");
  return ids;
}

// Hashes the whole stored task, so a change to any field in its JSON form makes the token differ.
// The commit thereby notices a task that was altered after the preview.
Result<std::string> build_interrupted_batch_task_token(const operation_history::ProfileOperationTask& task) {
  Json j = Json::object();
  j["formatVersion"] = 2;
  j["appVersion"] = config::kAppVersion;
  j["domain"] = kInterruptedTaskTokenDomain;
  j["task"] = operation_history::task_to_json(task);
  auto compact = dump_json_compact(j);
  if (!compact) return fail("恢复代理批量续跑原任务令牌生成失败");
  return sha256_upper_hex(*compact);
}

// Covers the original task through its id and token, and the browsers through their items. The
// confirmation cannot be moved to another task even if the same targets are open there.
Result<std::string> build_restart_batch_resume_token(std::string_view generated_at, std::string_view expires_at,
                                                     std::string_view original_task_id,
                                                     std::string_view original_task_token,
                                                     const std::vector<RecoveredProxyRestartBatchItem>& items) {
  Json j = Json::object();
  j["formatVersion"] = 2;
  j["appVersion"] = config::kAppVersion;
  j["domain"] = kResumeTokenDomain;
  j["generatedAt"] = std::string(generated_at);
  j["expiresAt"] = std::string(expires_at);
  j["action"] = kResumeAction;
  j["originalTaskId"] = std::string(original_task_id);
  j["originalTaskToken"] = std::string(original_task_token);
  j["items"] = items_json(items);
  auto compact = dump_json_compact(j);
  if (!compact) return fail("恢复代理批量续跑令牌生成失败");
  return sha256_upper_hex(*compact);
}

// Applies the same window rules as the batch check, with format version 2 and at least one target.
Status check_restart_batch_resume_authorization(const RecoveredProxyRestartBatchResumeAuthorization& a, UtcTime now) {
  if (a.formatVersion != 2 || a.confirmation != kResumeConfirmation || !operation_history::parse_uuid(a.originalTaskId) ||
      !is_upper_hex_64(a.expectedOriginalTaskToken) || !is_upper_hex_64(a.expectedResumeToken) || a.items.empty() ||
      a.items.size() > kMaxBatchSize)
    return fail("恢复代理批量续跑确认内容无效");
  auto generated = parse_authorization_time(a.generatedAt);
  if (!generated) return fail("恢复代理批量续跑预检时间无效");
  auto expires = parse_authorization_time(a.expiresAt);
  if (!expires) return fail("恢复代理批量续跑过期时间无效");
  const auto length = std::chrono::duration_cast<std::chrono::seconds>(*expires - *generated).count();
  if (length != static_cast<std::int64_t>(kAuthorizationSeconds) ||
      *generated > now + std::chrono::seconds(kAuthorizationSkewSeconds) || now > *expires)
    return fail("恢复代理批量续跑预检已过期或时间边界无效，请重新预览");
  std::vector<std::string> ids;
  for (const auto& item : a.items) ids.push_back(item.id);
  // The ids must already be in normalized order; they are not sorted on the caller's behalf. "b",
  // "a" normalizes to "a", "b", differs from what was sent and is refused, because the resume
  // token depends on the order.
  const auto normalized = TRY(normalize_batch_resume_targets(ids));
  if (normalized != ids || !std::all_of(a.items.begin(), a.items.end(), is_valid_item))
    return fail("恢复代理批量续跑目标确认内容无效");
  return ok();
}

// Takes its targets from the stored task and not from the caller, who names only the task. As in
// the batch preview, one unsuitable target fails the whole preview.
Result<Json> preview_interrupted_recovered_proxy_restart_batch_body(command::AppContext& app, RuntimeState& state,
                                                                    std::string_view task_id) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProfileRun));
  const fs::path root = TRY(recovered_proxy_workspace_root());
  auto& history = app.state<operation_history::OperationHistoryState>();
  const auto task = TRY(operation_history::load_recovered_proxy_batch_task(root, history, task_id));
  auto guard = TRY(state.acquire_profile_operation_lock());
  // The task was first read without the lock and could have changed while waiting for it. Reading
  // it again and comparing makes sure the targets and the task token below describe the state
  // under the lock.
  const auto again = TRY(operation_history::load_recovered_proxy_batch_task(root, history, task_id));
  if (again != task) return fail("恢复代理批量续跑原任务在预检期间发生变化");
  const auto targets = TRY(normalize_batch_resume_targets(interrupted_batch_target_ids(task.items)));
  const UtcTime now = recovered_proxy_now();
  if (now > UtcTime::max() - std::chrono::seconds(kAuthorizationSeconds)) return fail("恢复代理批量续跑预检时间溢出");
  const std::string generated = format_rfc3339(now);
  const std::string expires = format_rfc3339(now + std::chrono::seconds(kAuthorizationSeconds));
  std::vector<RecoveredProxyRestartBatchItem> items;
  std::uint64_t total = 0;
  for (const auto& id : targets) {
    auto observation = check_restart_eligibility_with_retry(root, state, id);
    // The specific reason is replaced by a general text that asks for a manual look, since the
    // target comes from an older task and not from a fresh selection.
    if (!observation) return fail("中断目标当前状态不再满足安全续跑要求，请刷新环境列表后人工复核");
    if (!check_recovered_proxy_restart_route(*observation)) return fail("中断目标当前代理路线无法严格绑定，请刷新环境列表后人工复核");
    total += observation->treeIdentities.size();
    const std::string token = TRY(build_recovered_proxy_restart_item_token(id, generated, expires, *observation));
    items.push_back({id, observation->treeIdentities.size(), token});
  }
  const std::string task_token = TRY(build_interrupted_batch_task_token(task));
  const std::string resume = TRY(build_restart_batch_resume_token(generated, expires, task.id, task_token, items));
  Json out = Json::object();
  out["formatVersion"] = 2;
  out["appVersion"] = config::kAppVersion;
  out["generatedAt"] = generated;
  out["expiresAt"] = expires;
  out["action"] = kResumeAction;
  out["originalTaskId"] = task.id;
  out["originalTaskToken"] = task_token;
  out["previousSucceeded"] = task.succeeded;
  out["resumeTargetCount"] = items.size();
  out["totalProcessTreeCount"] = total;
  out["items"] = items_json(items);
  out["resumeToken"] = resume;
  out["maxBatchSize"] = kMaxBatchSize;
  for (const char* key : {"sequential", "stopOnFirstFailure", "originalTaskBound", "continuationLeafVerified",
                          "processIdentityBound", "proxyRoutesBound", "fallbackToDirectForbidden",
                          "explicitConfirmationRequired", "privateInputsOmitted"})
    out[key] = true;
  return out;
}

// Proves two things before running: the original task is still the one previewed, and its open
// targets are still the browsers previewed. The executor then does the restarts just as for a new
// batch, and its reply is extended with the link to the original task.
Result<Json> commit_interrupted_recovered_proxy_restart_batch_body(
    command::AppContext& app, RuntimeState& state, const RecoveredProxyRestartBatchResumeAuthorization& a) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProfileRun));
  TRY(check_restart_batch_resume_authorization(a, recovered_proxy_now()));
  const fs::path root = TRY(recovered_proxy_workspace_root());
  auto& history = app.state<operation_history::OperationHistoryState>();
  const auto task = TRY(operation_history::load_recovered_proxy_batch_task(root, history, a.originalTaskId));
  if (TRY(build_interrupted_batch_task_token(task)) != a.expectedOriginalTaskToken)
    return fail("恢复代理批量续跑原任务在确认前发生变化，请重新预览");
  std::vector<std::string> ids;
  for (const auto& item : a.items) ids.push_back(item.id);
  // The authorization must name all open targets in normalized order. If "a", "b" and "c" were
  // interrupted, a confirmation for "a" and "c" alone is refused, so part of a task cannot be
  // resumed.
  if (TRY(normalize_batch_resume_targets(interrupted_batch_target_ids(task.items))) != ids)
    return fail("恢复代理批量续跑目标与原中断任务不一致");
  std::vector<RecoveredProxyRestartBatchItem> targets;
  {
    auto guard = TRY(state.acquire_profile_operation_lock());
    TRY(check_restart_batch_resume_authorization(a, recovered_proxy_now()));
    // Loaded again under the lock and compared both as a record and by token, because the first
    // comparison was made before the wait.
    auto again = operation_history::load_recovered_proxy_batch_task(root, history, a.originalTaskId);
    if (!again || *again != task || build_interrupted_batch_task_token(*again).value_or("") != a.expectedOriginalTaskToken)
      return fail("恢复代理批量续跑原任务在提交期间发生变化，请重新预览");
    for (const auto& item : a.items) {
      auto observation = check_restart_eligibility_with_retry(root, state, item.id);
      if (!observation) return fail("中断目标当前状态不再满足安全续跑要求，请刷新环境列表后人工复核");
      if (!check_recovered_proxy_restart_route(*observation))
        return fail("中断目标当前代理路线无法严格绑定，请刷新环境列表后人工复核");
      const std::string token = TRY(build_recovered_proxy_restart_item_token(item.id, a.generatedAt, a.expiresAt, *observation));
      if (token != item.previewToken) return fail("恢复代理批量续跑的进程、租约或路由在确认前发生变化，请重新预览");
      targets.push_back({item.id, item.processTreeCount, token});
    }
    // Rebuilt from the targets just verified, so it also confirms their counts and their order,
    // which the single item tokens do not cover.
    const std::string resume = TRY(build_restart_batch_resume_token(a.generatedAt, a.expiresAt, a.originalTaskId,
                                                                    a.expectedOriginalTaskToken, targets));
    if (resume != a.expectedResumeToken) return fail("恢复代理批量续跑授权集合在确认前发生变化，请重新预览");
  }
  // The source "retry" together with the original task makes the executor start a linked
  // continuation instead of an independent task. The resume token takes the place of the batch
  // token in the context.
  const RecoveredProxyRestartBatchContext context{a.generatedAt, a.expiresAt, "retry", a.expectedResumeToken,
                                                  std::string(kResumeAction), task};
  std::string continuation;
  Json batch = TRY(run_recovered_proxy_restart_batch(app, state, targets, context, &continuation));
  Json out = Json::object();
  out["formatVersion"] = 2;
  out["appVersion"] = batch["appVersion"];
  out["generatedAt"] = batch["generatedAt"];
  out["action"] = kResumeAction;
  out["outcome"] = batch["outcome"];
  out["originalTaskId"] = task.id;
  out["originalTaskToken"] = a.expectedOriginalTaskToken;
  out["continuationTaskId"] = continuation;
  out["continuationOfOriginalVerified"] = true;
  out["previousSucceeded"] = task.succeeded;
  // Copied from the executor's reply, so these figures describe the continuation alone; what the
  // original task had achieved is given separately as previousSucceeded.
  for (const char* key : {"targetCount", "attempted", "succeeded", "failed", "remainingUntouched",
                          "successfulProcessesStopped", "runningProfileCount", "maxRunningProfiles",
                          "operationHistoryPersisted", "progressUpdatesPersisted", "progressHistoryReadbackVerified",
                          "interruptedProgressRecoverable", "successfulRoutesRebuilt", "fallbackToDirectUsed"})
    out[key] = batch[key];
  out["resumeToken"] = a.expectedResumeToken;
  out["explicitUserConfirmationVerified"] = true;
  out["privateInputsOmitted"] = true;
  return out;
}

}  // namespace dovevid::profiles::recovered_proxy
