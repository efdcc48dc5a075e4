/*
 * Turns a finished launch or stop task into a new run over the targets that still need the action,
 * in two steps. The preview picks the failed and interrupted targets, asks the bulk preview how
 * each stands now, and hashes the task, the rows and the times into a token. The commit first
 * checks the returned authorization by itself, then takes the profile-operation lock and builds
 * the same preview again from the authorization's own id and times. An equal token shows that
 * nothing bound into it has changed; only then is a new task recorded and run. The lock is held
 * until the commands return.
 */
#include "profiles/operation_retry.hpp"

#include <chrono>
#include <set>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/digest.hpp"
#include "base/uuid.hpp"
#include "config/app_config.hpp"
#include "operation_history/receipts.hpp"
#include "operation_history/tasks.hpp"
#include "profiles/bulk_commands.hpp"
#include "profiles/bulk_runs.hpp"

namespace dovevid::profiles {
namespace {

// Given both for a passed time window and for a rebuilt preview that differs, so the two cases
// read the same to the user.
constexpr std::string_view kExpired = "环境任务重试预检已过期或任务、运行状态发生变化，请重新预览并确认";
constexpr std::string_view kInvalid = "环境任务重试预检授权无效，请重新预览";

// Upper case only, because tokens come from sha256_upper_hex; the same digest in lower case is
// refused.
bool is_upper_hex_64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// In the 8-4-4-4-12 text form, index 14 is the version digit. The form is checked first, so the
// index is within the text.
bool is_canonical_v4(std::string_view text) { return is_lower_uuid_text(text) && text[14] == '4'; }

bool is_runtime_action(std::string_view action) {
  return action == "launch" || action == "stop" || action == "bulk-launch" || action == "bulk-stop";
}

// Gives no value for unreadable text; the caller picks the message, since the two times have
// separate ones.
std::optional<UtcTime> parse_preview_time(std::string_view text) {
  Rfc3339Options options;
  options.space_separator = true;
  return parse_rfc3339(text, options);
}

// The length must equal the preview period exactly, so an expiry moved even one second later is
// refused although now still lies inside the window. The start may lie ahead of now by the clock
// skew, the end gets no such allowance, and now equal to the expiry still passes.
bool window_holds(UtcTime generated, UtcTime expires, UtcTime now) {
  const auto length = std::chrono::duration_cast<std::chrono::seconds>(expires - generated).count();
  return length == kBulkPreviewSeconds && generated <= now + std::chrono::seconds(kBulkClockSkewSeconds) &&
         now <= expires;
}

Result<operation_history::ProfileOperationTask> find_operation_task(command::AppContext& app, std::string_view id) {
  auto list = TRY(operation_history::list_profile_operation_tasks(app));
  for (auto& task : list.tasks)
    if (task.id == id) return std::move(task);
  return fail(std::string("环境操作任务不存在"));
}

// The record type is applied before any field is taken out, so the typed reads below rely on it
// for presence and type. The values themselves are judged later, in check_retry_authorization.
Result<RetryCommitAuthorization> read_authorization(const command::Args& args) {
  Json v = TRY(args.read("authorization", *retry_authorization_type()));
  RetryCommitAuthorization a;
  a.formatVersion = v["formatVersion"].get<std::uint8_t>();
  a.generatedAt = v["generatedAt"].get<std::string>();
  a.expiresAt = v["expiresAt"].get<std::string>();
  a.requestId = v["requestId"].get<std::string>();
  a.originalTaskId = v["originalTaskId"].get<std::string>();
  a.originalTaskAction = v["originalTaskAction"].get<std::string>();
  a.requestedIds = v["requestedIds"].get<std::vector<std::string>>();
  a.actionRequiredIds = v["actionRequiredIds"].get<std::vector<std::string>>();
  a.previewToken = v["previewToken"].get<std::string>();
  return a;
}

}  // namespace

// Order matters because later checks compare these lists element by element. Items A (another
// status), B (failed) and C (interrupted) give B, C.
std::vector<std::string> select_retry_targets(const std::vector<operation_history::ProfileOperationTaskItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    if (item.status == "failed" || item.status == "interrupted") out.push_back(item.profile_id);
  return out;
}

Result<RetryPlan> plan_operation_retry(const operation_history::ProfileOperationTask& task) {
  if (!task.retryable || (task.status != "failed" && task.status != "interrupted" && task.status != "partial"))
    return fail(std::string("该任务没有可重试的环境目标"));
  if (!is_runtime_action(task.action)) return fail(std::string("该任务类型不支持环境运行重试"));
  RetryPlan plan;
  plan.is_stop = task.action == "stop" || task.action == "bulk-stop";
  plan.targets = select_retry_targets(task.items);
  // The task's failed counter has to include interrupted items: two failed and one interrupted
  // need a counter of 3. A counter of zero is refused, so a plan never has an empty target list.
  if (task.failed < 1 || task.failed > kMaxBulkTargets || task.failed != plan.targets.size())
    return fail(std::string("环境操作任务重试目标数量无效"));
  auto distinct = TRY(validate_bulk_profile_ids(plan.targets));
  // If validation returns anything but the same list in the same order, the task is refused rather
  // than retried with an altered list.
  if (distinct != plan.targets) return fail(std::string("环境操作任务重试目标顺序无效"));
  return plan;
}

// Serves both the preview and the commit, so the id and times are parameters and no clock is read
// here. A fresh time or random value put into the hashed material would make every commit fail.
Result<Json> build_operation_retry_preview(command::AppContext& app, RuntimeState& state,
                                           std::string_view original_task_id, std::string_view request_id,
                                           std::string_view generated_at, std::string_view expires_at) {
  const auto task = TRY(find_operation_task(app, original_task_id));
  const RetryPlan plan = TRY(plan_operation_retry(task));
  const std::size_t n = plan.targets.size();
  TRY(validate_bulk_request(request_id, n, n));
  const PreviewIdentity identity{std::string(request_id), std::string(generated_at), std::string(expires_at)};
  const Json runtime = plan.is_stop ? TRY(build_bulk_stop_preview(app, state, plan.targets, identity))
                                    : TRY(build_bulk_launch_preview(app, state, plan.targets, identity));
  // The finish time is dereferenced further down, so a task without one has to stop here.
  if (!task.finished_at) return fail(std::string("环境操作任务尚未完成，不能重试"));
  const std::string targets_key = plan.is_stop ? "stoppableIds" : "launchableIds";
  // Stop previews carry format 1 and launch previews format 3. The requested ids must match in
  // order as well as content, since the rows are counted against this plan.
  const bool covers = runtime.value("formatVersion", 0) == (plan.is_stop ? 1 : 3) && runtime.contains(targets_key) &&
                      runtime["requestedIds"].get<std::vector<std::string>>() == plan.targets &&
                      runtime["total"].get<std::uint64_t>() == n;
  if (!covers)
    return fail(std::string(plan.is_stop ? "环境停止重试预检与原任务目标不一致" : "环境启动重试预检与原任务目标不一致"));

  // Compared with the reason text of the runtime rows. If the wording there changes without this
  // one, satisfied targets are counted as blocked.
  const std::string satisfied_reason = plan.is_stop ? "已停止" : "已在运行";
  const std::string acting_key = plan.is_stop ? "stoppable" : "launchable";
  Json rows = Json::array();
  std::uint64_t acting = 0, satisfied = 0, blocked = 0;
  for (const auto& row : runtime["rows"]) {
    Json out = Json::object();
    out["id"] = row["id"];
    out["name"] = row["name"];
    // The flag is looked at before the reason, so each row falls into exactly one group.
    if (row.value(acting_key, false)) {
      out["disposition"] = "action-required";
      ++acting;
    } else if (row["reason"].is_string() && row["reason"].get<std::string>() == satisfied_reason) {
      // For example, a profile whose launch failed but which has been started since: it needs
      // nothing and is left out of the run.
      out["disposition"] = "already-satisfied";
      ++satisfied;
    } else {
      // A blocked row does not refuse the preview; it is shown with its reason, and the other
      // targets can still be run.
      out["disposition"] = "blocked";
      ++blocked;
    }
    out["reason"] = row["reason"];
    rows.push_back(std::move(out));
  }
  const Json acting_ids = runtime[targets_key];
  // With 5 targets, 3 acting, 1 satisfied and 1 blocked add up to 5, and the runtime's own id list
  // must then hold 3. A missing or extra row, or a list that disagrees with the flags, ends the
  // preview.
  if (acting + satisfied + blocked != n || rows.size() != n || acting_ids.size() != acting)
    return fail(std::string("环境任务重试预检计数关系无效"));
  // The summary is hashed into the token, so a change to the original task's summary after the
  // preview is noticed at commit.
  auto summary = dump_json_compact(operation_history::serialize_operation_task_summary(task));
  if (!summary) return fail(std::string("环境任务重试原任务摘要生成失败"));

  // Shared by the hashed material and the returned preview. The application version is part of it,
  // so a preview made by one version does not match in another.
  Json head = Json::object();
  head["formatVersion"] = 2;
  head["appVersion"] = std::string(config::kAppVersion);
  head["generatedAt"] = identity.generatedAt;
  head["expiresAt"] = identity.expiresAt;
  head["requestId"] = identity.requestId;
  head["originalTaskId"] = task.id;
  head["originalTaskAction"] = task.action;
  head["originalTaskStartedAt"] = task.started_at;
  head["originalTaskFinishedAt"] = *task.finished_at;
  Json counts = Json::object();
  counts["runtimeAction"] = plan.is_stop ? "stop" : "launch";
  counts["requestedIds"] = plan.targets;
  counts["total"] = n;
  counts["actionRequired"] = acting;
  counts["alreadySatisfied"] = satisfied;
  counts["blocked"] = blocked;
  counts["actionRequiredIds"] = acting_ids;
  counts["rows"] = rows;

  // The material holds two values the preview does not return, the task hash and the runtime
  // token. A change in either shows only as a different preview token.
  Json material = head;
  material["originalTaskSha256"] = sha256_upper_hex(*summary);
  for (const auto& [key, value] : counts.items()) material[key] = value;
  material["runtimePreviewToken"] = runtime["previewToken"];
  material["processIdentityBound"] = plan.is_stop;
  auto material_text = dump_json_compact(material);
  if (!material_text) return fail(std::string("环境任务重试预检摘要生成失败"));

  Json preview = head;
  preview["runtimeAction"] = counts["runtimeAction"];
  preview["requestedIds"] = counts["requestedIds"];
  preview["previewToken"] = sha256_upper_hex(*material_text);
  // Skips the two keys already set above and adds the remaining ones.
  for (const auto& [key, value] : counts.items())
    if (!preview.contains(key)) preview[key] = value;
  preview["processIdentityBound"] = plan.is_stop;
  preview["runtimeStateVerified"] = true;
  return preview;
}

// Built once on first use and kept for the life of the program, so the returned reference stays
// valid. The names must match the keys that read_authorization takes.
const record::TypeRef& retry_authorization_type() {
  static const record::TypeRef type = [] {
    auto spec = std::make_shared<record::RecordSpec>();
    spec->name = "ProfileOperationRetryCommitAuthorization";
    spec->fields = {record::required("formatVersion", record::u8()),
                    record::required("generatedAt", record::text()),
                    record::required("expiresAt", record::text()),
                    record::required("requestId", record::text()),
                    record::required("originalTaskId", record::text()),
                    record::required("originalTaskAction", record::text()),
                    record::required("requestedIds", record::array_of(record::text())),
                    record::required("actionRequiredIds", record::array_of(record::text())),
                    record::required("previewToken", record::text())};
    return record::record(spec);
  }();
  return type;
}

// Works from its arguments alone, so it can run before the permission check and the lock. Passing
// shows the authorization is consistent in itself, not that it still matches the current state.
Status check_retry_authorization(const RetryCommitAuthorization& a, std::string_view commit_request_id,
                                 std::uint64_t expected_count, UtcTime now) {
  TRY(validate_bulk_request(commit_request_id, a.requestedIds.size(), expected_count));
  if (a.formatVersion != 2 || !is_upper_hex_64(a.previewToken) || !is_canonical_v4(a.requestId) ||
      !is_canonical_v4(a.originalTaskId) || !is_runtime_action(a.originalTaskAction))
    return fail(std::string(kInvalid));
  // The preview's request id is checked by the same rule as the commit's own; the two are not
  // compared with each other.
  TRY(validate_bulk_request(a.requestId, a.requestedIds.size(), a.requestedIds.size()));
  auto requested = TRY(validate_bulk_profile_ids(a.requestedIds));
  bool unchanged = requested == a.requestedIds;
  if (!a.actionRequiredIds.empty()) unchanged = unchanged && TRY(validate_bulk_profile_ids(a.actionRequiredIds)) == a.actionRequiredIds;
  if (!unchanged) return fail(std::string("环境任务重试预检授权目标无效，请重新预览"));
  // The acting ids must be a subset of the requested ones in the same order. With A, B, C
  // requested, A, C passes; C, A filters to A, C and fails, and A, D filters to A and fails.
  const std::set<std::string> acting(a.actionRequiredIds.begin(), a.actionRequiredIds.end());
  std::vector<std::string> filtered;
  for (const auto& id : requested)
    if (acting.contains(id)) filtered.push_back(id);
  if (filtered != a.actionRequiredIds) return fail(std::string("环境任务重试预检授权执行目标顺序无效，请重新预览"));
  auto generated = parse_preview_time(a.generatedAt);
  if (!generated) return fail(std::string("环境任务重试预检时间无效，请重新预览"));
  auto expires = parse_preview_time(a.expiresAt);
  if (!expires) return fail(std::string("环境任务重试预检到期时间无效，请重新预览"));
  if (!window_holds(*generated, *expires, now)) return fail(std::string(kExpired));
  return ok();
}

Result<Json> cmd_preview_profile_operation_retry(const command::Args& args, command::AppContext& app) {
  const std::string task_id = TRY(args.string("originalTaskId"));
  const std::string request_id = TRY(args.string("requestId"));
  // Refused early, because the commit accepts only this form and the preview could never be used.
  if (!is_canonical_v4(request_id)) return fail(std::string("环境任务重试预检请求身份无效"));
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProfileRun));
  RuntimeState& state = app.state<RuntimeState>();
  auto guard = TRY(state.acquire_profile_operation_lock());
  // One clock reading feeds both times, which gives the exact length window_holds demands.
  const UtcTime now = bulk_now();
  return build_operation_retry_preview(app, state, task_id, request_id, format_rfc3339(now),
                                       format_rfc3339(now + std::chrono::seconds(kBulkPreviewSeconds)));
}

Result<Json> cmd_commit_profile_operation_retry(const command::Args& args, command::AppContext& app) {
  const RetryCommitAuthorization a = TRY(read_authorization(args));
  const std::string request_id = TRY(args.string("requestId"));
  const std::uint64_t expected = TRY(args.u64("expectedTargetCount"));
  TRY(check_retry_authorization(a, request_id, expected, bulk_now()));
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProfileRun));
  RuntimeState& state = app.state<RuntimeState>();
  auto guard = TRY(state.acquire_profile_operation_lock());
  // Another batch may have held the lock for minutes: the window is judged again now.
  if (!window_holds(*parse_preview_time(a.generatedAt), *parse_preview_time(a.expiresAt), bulk_now()))
    return fail(std::string(kExpired));
  // The authorization's own id and times go in, not fresh ones; otherwise the token could not come
  // out equal.
  const Json again = TRY(build_operation_retry_preview(app, state, a.originalTaskId, a.requestId, a.generatedAt,
                                                       a.expiresAt));
  // The lists are compared besides the token because the caller sends them separately, and it is
  // the caller's acting list that is run below.
  if (again["previewToken"] != a.previewToken || again["originalTaskAction"] != a.originalTaskAction ||
      again["requestedIds"].get<std::vector<std::string>>() != a.requestedIds ||
      again["actionRequiredIds"].get<std::vector<std::string>>() != a.actionRequiredIds)
    return fail(std::string(kExpired));
  const bool is_stop = again["runtimeAction"] == "stop";
  const bool single = a.actionRequiredIds.size() == 1;
  // Named after the targets left to act on, not after the original task: a bulk launch with one
  // remaining target is recorded as a plain launch.
  const std::string task_action = is_stop ? (single ? "stop" : "bulk-stop") : (single ? "launch" : "bulk-launch");
  const auto started = std::chrono::steady_clock::now();
  operation_history::AuthorizedTaskRequest opening{a.actionRequiredIds,
                                                   task_action,
                                                   "retry",
                                                   is_stop ? "retry-stop" : "retry-launch",
                                                   a.previewToken,
                                                   a.expiresAt,
                                                   "环境任务重试授权已经提交或消费，请重新预览并确认"};
  // Recorded before the run starts, so a failure here returns with no browser launched or stopped
  // by this commit.
  const std::string task_id = TRY(operation_history::commit_authorized_operation_task(app, opening));
  const BulkRunRequest run{a.actionRequiredIds, task_id, true, std::nullopt};
  const BulkRunOutcome outcome = is_stop ? TRY(run_bulk_stop(app, state, run)) : TRY(run_bulk_launch(app, state, run));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  (void)audit::append_audit_event("desktop", "retry-profile-operation", std::nullopt, outcome.task.failed == 0,
                                  "重试完成：成功 " + std::to_string(outcome.task.succeeded) + "，失败 " +
                                      std::to_string(outcome.task.failed) + "，耗时 " + std::to_string(elapsed) +
                                      " ms");
  Json o = Json::object();
  o["formatVersion"] = 2;
  o["appVersion"] = std::string(config::kAppVersion);
  o["generatedAt"] = format_rfc3339(bulk_now());
  // The commit's own request id, which may differ from the one the preview was made with.
  o["requestId"] = request_id;
  o["originalTaskId"] = a.originalTaskId;
  o["previewToken"] = a.previewToken;
  o["task"] = operation_history::serialize_operation_task_summary(outcome.task);
  o["authorizationConsumed"] = true;
  o["runtimeStateVerified"] = true;
  return o;
}

}  // namespace dovevid::profiles
