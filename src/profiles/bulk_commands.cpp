#include "profiles/bulk_commands.hpp"

#include <mutex>
#include <set>

#include "access_control/access_control.hpp"
#include "base/digest.hpp"
#include "base/uuid.hpp"
#include "config/app_config.hpp"
#include "operation_history/receipts.hpp"
#include "profiles/profile_launch.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::profiles {
namespace {

std::mutex g_clock_mutex;
BulkClock g_clock;

constexpr std::string_view kCapacityReason = "超过同时运行 10 个环境的上限";
constexpr std::string_view kExitClaimed = "代理确认出口已被另一个运行中或本批环境占用，请停止冲突环境或更换代理后重试";

struct CommitTexts {
  bool is_stop;
  std::string_view target_key;
  std::uint8_t format_version;
  std::string_view invalid, targets_invalid, order_invalid, time_invalid, expiry_invalid, expired, consumed;
  std::string_view action;
};
constexpr CommitTexts kLaunchTexts{false,
                                   "launchableIds",
                                   3,
                                   "批量启动预检授权无效，请重新预览",
                                   "批量启动预检授权目标无效，请重新预览",
                                   "批量启动预检授权目标顺序无效，请重新预览",
                                   "批量启动预检时间无效，请重新预览",
                                   "批量启动预检到期时间无效，请重新预览",
                                   "批量启动预检已过期或运行状态发生变化，请重新预览并确认",
                                   "批量启动授权已经提交或消费，请重新预览并确认",
                                   "bulk-launch"};
constexpr CommitTexts kStopTexts{true,
                                 "stoppableIds",
                                 1,
                                 "批量停止预检授权无效，请重新预览",
                                 "批量停止预检授权目标无效，请重新预览",
                                 "批量停止预检授权目标顺序无效，请重新预览",
                                 "批量停止预检时间无效，请重新预览",
                                 "批量停止预检到期时间无效，请重新预览",
                                 "批量停止预检已过期或运行状态发生变化，请重新预览并确认",
                                 "批量停止授权已经提交或消费，请重新预览并确认",
                                 "bulk-stop"};

bool is_upper_hex_64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

bool is_canonical_v4(std::string_view text) { return is_lower_uuid_text(text) && text[14] == '4'; }

Result<std::string> token_of(const Json& material, std::string_view failure) {
  auto text = dump_json_compact(material);
  if (!text) return fail(std::string(failure));
  return sha256_upper_hex(*text);
}

Json identity_head(std::uint8_t format_version, const PreviewIdentity& identity, const std::vector<std::string>& ids) {
  Json o = Json::object();
  o["formatVersion"] = format_version;
  o["appVersion"] = std::string(config::kAppVersion);
  o["generatedAt"] = identity.generatedAt;
  o["expiresAt"] = identity.expiresAt;
  o["requestId"] = identity.requestId;
  o["requestedIds"] = ids;
  return o;
}

// The window of a preview: exactly 300 whole seconds long, not from the future beyond the skew, not over.
bool window_holds(UtcTime generated, UtcTime expires, UtcTime now) {
  const auto length = std::chrono::duration_cast<std::chrono::seconds>(expires - generated).count();
  return length == kBulkPreviewSeconds && generated <= now + std::chrono::seconds(kBulkClockSkewSeconds) &&
         now <= expires;
}

std::optional<UtcTime> parse_preview_time(std::string_view text) {
  Rfc3339Options options;
  options.space_separator = true;
  return parse_rfc3339(text, options);
}

record::TypeRef authorization_type(std::string name, std::string targets) {
  auto spec = std::make_shared<record::RecordSpec>();
  spec->name = std::move(name);
  spec->fields = {record::required("formatVersion", record::u8()),
                  record::required("generatedAt", record::text()),
                  record::required("expiresAt", record::text()),
                  record::required("requestId", record::text()),
                  record::required("requestedIds", record::array_of(record::text())),
                  record::required(std::move(targets), record::array_of(record::text())),
                  record::required("previewToken", record::text())};
  return record::record(spec);
}

Result<BulkCommitAuthorization> read_authorization(const command::Args& args, const CommitTexts& texts) {
  const record::TypeRef& type = texts.is_stop ? bulk_stop_authorization_type() : bulk_launch_authorization_type();
  Json value = TRY(args.read("authorization", *type));
  BulkCommitAuthorization a;
  a.formatVersion = value["formatVersion"].get<std::uint8_t>();
  a.generatedAt = value["generatedAt"].get<std::string>();
  a.expiresAt = value["expiresAt"].get<std::string>();
  a.requestId = value["requestId"].get<std::string>();
  a.requestedIds = value["requestedIds"].get<std::vector<std::string>>();
  a.targetIds = value[std::string(texts.target_key)].get<std::vector<std::string>>();
  a.previewToken = value["previewToken"].get<std::string>();
  return a;
}

Status check_authorization(const CommitTexts& texts, const BulkCommitAuthorization& a, std::string_view commit_id,
                           std::uint64_t expected, UtcTime now) {
  TRY(validate_bulk_request(commit_id, a.targetIds.size(), expected));
  if (a.formatVersion != texts.format_version || !is_upper_hex_64(a.previewToken) || !is_canonical_v4(a.requestId))
    return fail(std::string(texts.invalid));
  auto requested = TRY(validate_bulk_profile_ids(a.requestedIds));
  auto targets = TRY(validate_bulk_profile_ids(a.targetIds));
  if (requested != a.requestedIds || targets != a.targetIds || targets.empty())
    return fail(std::string(texts.targets_invalid));
  const std::set<std::string> wanted(targets.begin(), targets.end());
  std::vector<std::string> filtered;
  for (const auto& id : requested)
    if (wanted.contains(id)) filtered.push_back(id);
  if (filtered != targets) return fail(std::string(texts.order_invalid));
  auto generated = parse_preview_time(a.generatedAt);
  if (!generated) return fail(std::string(texts.time_invalid));
  auto expires = parse_preview_time(a.expiresAt);
  if (!expires) return fail(std::string(texts.expiry_invalid));
  if (!window_holds(*generated, *expires, now)) return fail(std::string(texts.expired));
  return ok();
}

Result<Json> commit_core(command::AppContext& app, const CommitTexts& texts, const BulkCommitAuthorization& a,
                         std::string_view request_id, std::uint64_t expected) {
  TRY(check_authorization(texts, a, request_id, expected, bulk_now()));
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProfileRun));
  RuntimeState& state = app.state<RuntimeState>();
  auto guard = TRY(state.acquire_profile_operation_lock());
  // The lock may have been held by another batch for minutes: the window is judged again now.
  if (!window_holds(*parse_preview_time(a.generatedAt), *parse_preview_time(a.expiresAt), bulk_now()))
    return fail(std::string(texts.expired));
  const PreviewIdentity identity{a.requestId, a.generatedAt, a.expiresAt};
  Json again = texts.is_stop ? TRY(build_bulk_stop_preview(app, state, a.requestedIds, identity))
                             : TRY(build_bulk_launch_preview(app, state, a.requestedIds, identity));
  if (again["previewToken"] != a.previewToken ||
      again[std::string(texts.target_key)].get<std::vector<std::string>>() != a.targetIds)
    return fail(std::string(texts.expired));
  operation_history::AuthorizedTaskRequest opening{a.targetIds,        std::string(texts.action), "desktop",
                                                   std::string(texts.action), a.previewToken,   a.expiresAt,
                                                   std::string(texts.consumed)};
  const std::string task_id = TRY(operation_history::commit_authorized_operation_task(app, opening));
  const BulkRunRequest run{a.targetIds, task_id, false, std::nullopt};
  BulkRunOutcome outcome = texts.is_stop ? TRY(run_bulk_stop(app, state, run)) : TRY(run_bulk_launch(app, state, run));
  return build_bulk_action_result(state, texts.is_stop, request_id, a.targetIds, outcome);
}

Result<Json> preview_command(const command::Args& args, command::AppContext& app, bool is_stop) {
  auto ids = TRY(args.read("ids", *record::array_of(record::text()))).get<std::vector<std::string>>();
  const std::string request_id = TRY(args.string("requestId"));
  const std::uint64_t expected = TRY(args.u64("expectedTargetCount"));
  TRY(validate_bulk_request(request_id, ids.size(), expected));
  const UtcTime now = bulk_now();
  const PreviewIdentity identity{request_id, format_rfc3339(now),
                                 format_rfc3339(now + std::chrono::seconds(kBulkPreviewSeconds))};
  RuntimeState& state = app.state<RuntimeState>();
  return is_stop ? build_bulk_stop_preview(app, state, ids, identity)
                 : build_bulk_launch_preview(app, state, ids, identity);
}

Result<Json> commit_command(const command::Args& args, command::AppContext& app, const CommitTexts& texts) {
  BulkCommitAuthorization a = TRY(read_authorization(args, texts));
  const std::string request_id = TRY(args.string("requestId"));
  const std::uint64_t expected = TRY(args.u64("expectedTargetCount"));
  return commit_core(app, texts, a, request_id, expected);
}

}  // namespace

void set_bulk_clock_for_tests(BulkClock clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

UtcTime bulk_now() {
  std::lock_guard lock(g_clock_mutex);
  return g_clock ? g_clock() : now_utc();
}

Result<Json> build_bulk_launch_preview_core(const std::vector<ProfileView>& views, const std::vector<std::string>& ids,
                                            std::uint64_t running_count,
                                            const std::map<std::string, std::string>& exit_keys,
                                            const PreviewIdentity& identity,
                                            const std::function<Result<bool>(const ProfileView&)>& backup_due) {
  TRY(validate_bulk_request(identity.requestId, ids.size(), ids.size()));
  auto distinct = TRY(validate_bulk_profile_ids(ids));
  if (distinct.size() != ids.size()) return fail(std::string("批量启动预检目标包含重复项"));
  if (running_count > kMaxRunningBrowsers) return fail(std::string("批量启动预检运行数量超过上限"));
  std::map<std::string, const ProfileView*> by_id;
  for (const auto& view : views) by_id.emplace(view.profile.id, &view);

  std::uint64_t capacity = kMaxRunningBrowsers - running_count;
  std::set<std::string> claimed;
  Json rows = Json::array();
  std::vector<std::string> launchable_ids;
  std::uint64_t already_running = 0, backups = 0;
  for (const std::string& id : ids) {
    Json row = Json::object();
    row["id"] = id;
    auto found = by_id.find(id);
    std::optional<std::string> reason;
    bool backup = false;
    if (found == by_id.end()) {
      row["name"] = "未知环境";
      reason = "环境不存在";
    } else {
      const ProfileView& view = *found->second;
      row["name"] = view.profile.name;
      auto key = exit_keys.find(id);
      if (view.profile.running) {
        reason = "已在运行";
        ++already_running;
      } else if (view.launchBlocker) {
        reason = *view.launchBlocker;
      } else if (capacity == 0) {
        reason = std::string(kCapacityReason);
      } else if (key != exit_keys.end() && claimed.contains(key->second)) {
        reason = std::string(kExitClaimed);
      } else {
        if (key != exit_keys.end()) claimed.insert(key->second);
        backup = backup_due ? TRY(backup_due(view)) : false;
      }
    }
    row["launchable"] = !reason.has_value();
    row["reason"] = reason ? Json(*reason) : Json(nullptr);
    row["automaticBackup"] = backup;
    if (!reason) {
      launchable_ids.push_back(id);
      --capacity;
      if (backup) ++backups;
    }
    rows.push_back(std::move(row));
  }

  Json material = identity_head(3, identity, ids);
  material["total"] = ids.size();
  material["launchable"] = launchable_ids.size();
  material["blocked"] = ids.size() - launchable_ids.size() - already_running;
  material["alreadyRunning"] = already_running;
  material["capacityAvailable"] = kMaxRunningBrowsers - running_count;
  material["automaticBackups"] = backups;
  material["launchableIds"] = launchable_ids;
  material["rows"] = rows;
  material["runningProfileCount"] = running_count;
  material["maxRunningProfiles"] = kMaxRunningBrowsers;
  material["proxyExitIsolationVerified"] = true;
  const std::string token = TRY(token_of(material, "批量启动预检令牌生成失败"));

  Json preview = identity_head(3, identity, ids);
  preview["previewToken"] = token;
  for (const auto& [key, value] : material.items())
    if (!preview.contains(key)) preview[key] = value;
  preview["runtimeStateVerified"] = true;
  return preview;
}

Result<Json> build_bulk_launch_preview(command::AppContext&, RuntimeState& state,
                                       const std::vector<std::string>& ids, const PreviewIdentity& identity) {
  TRY(validate_bulk_request(identity.requestId, ids.size(), ids.size()));
  auto distinct = TRY(validate_bulk_profile_ids(ids));
  if (distinct.size() != ids.size()) return fail(std::string("批量启动预检目标包含重复项"));
  // The views read and reconcile the store once; the running count and the targets' exits come from the same
  // read (only the targets' exits are compared).
  const auto workspace = TRY(resolve_workspace_dir());
  auto views = TRY(list_profile_views(workspace, state));
  const std::set<std::string> wanted(ids.begin(), ids.end());
  std::vector<BrowserProfile> profiles;
  std::size_t stored_running = 0;
  for (const auto& view : views) {
    if (view.profile.running) ++stored_running;
    if (wanted.contains(view.profile.id)) profiles.push_back(view.profile);
  }
  auto snapshot = TRY(state.snapshot_running_profile_ids());
  const bool identities_hold = std::all_of(snapshot.begin(), snapshot.end(), [](const auto& entry) {
    return browser::process_identity_matches(entry.second);
  });
  if (stored_running != snapshot.size() || snapshot.size() > kMaxRunningBrowsers || !identities_hold)
    return fail(std::string("批量启动预检运行状态已变化，请刷新列表后重试"));
  auto proxies = TRY(profile_view_sources().proxies(workspace));
  std::map<std::string, std::string> exit_keys;
  for (const auto& [id, exit] : index_confirmed_exits(profiles, proxies)) exit_keys[id] = exit.confirmedProxyExitSha256;
  // The policy and the snapshot catalogue are read once for all targets.
  auto check = TRY(pre_launch_snapshot_check());
  std::function<Result<bool>(const ProfileView&)> backup_due;
  if (check)
    backup_due = [&](const ProfileView& view) { return (*check)(view.profile.id, view.profile.lastOpenedAt.has_value()); };
  return build_bulk_launch_preview_core(views, ids, snapshot.size(), exit_keys, identity, backup_due);
}

Result<Json> build_bulk_stop_preview_from(const std::vector<ProfileView>& views,
                                          const std::map<std::string, browser::ProcessIdentity>& snapshot,
                                          const std::vector<std::string>& ids, const PreviewIdentity& identity) {
  TRY(validate_bulk_request(identity.requestId, ids.size(), ids.size()));
  auto distinct = TRY(validate_bulk_profile_ids(ids));
  if (distinct.size() != ids.size()) return fail(std::string("批量停止预检目标包含重复项"));
  std::map<std::string, const ProfileView*> by_id;
  std::size_t running_views = 0;
  for (const auto& view : views) {
    if (!by_id.emplace(view.profile.id, &view).second) return fail(std::string("批量停止预检发现重复环境身份"));
    if (view.profile.running) ++running_views;
  }
  const bool snapshot_belongs = std::all_of(snapshot.begin(), snapshot.end(), [&](const auto& entry) {
    auto view = by_id.find(entry.first);
    return view != by_id.end() && view->second->profile.running;
  });
  if (running_views != snapshot.size() || snapshot.size() > kMaxRunningBrowsers || !snapshot_belongs)
    return fail(std::string("批量停止预检进程身份无法确认，请刷新环境列表并运行系统诊断"));

  Json rows = Json::array(), identities = Json::array();
  std::vector<std::string> stoppable_ids;
  std::uint64_t blocked = 0, already_stopped = 0;
  for (const std::string& id : ids) {
    Json row = Json::object();
    row["id"] = id;
    auto found = by_id.find(id);
    auto identity_of = snapshot.find(id);
    std::optional<std::string> reason;
    bool recovered = false;
    if (found == by_id.end()) {
      row["name"] = "环境";
      reason = "环境不存在";
      ++blocked;
    } else {
      const ProfileView& view = *found->second;
      row["name"] = view.profile.name;
      if (view.profile.running) {
        if (identity_of == snapshot.end()) return fail(std::string("批量停止预检运行环境缺少进程身份"));
        Json digest = Json::object();
        digest["id"] = id;
        digest["pid"] = identity_of->second.pid;
        digest["creationTime"] = identity_of->second.creationTime;
        digest["executableSha256"] = sha256_upper_hex(identity_of->second.executable);
        identities.push_back(std::move(digest));
        switch (view.runtimeRecoveryState) {
          case ProfileRuntimeRecoveryState::Stopped:
            return fail(std::string("批量停止预检运行环境被错误标记为已停止"));
          case ProfileRuntimeRecoveryState::RecoveredProxyRestartRequired:
            reason = "代理需重启环境必须逐个安全停止";
            recovered = true;
            ++blocked;
            break;
          case ProfileRuntimeRecoveryState::RecoveredUnverifiable:
            reason = "状态待确认环境必须逐个复核停止";
            recovered = true;
            ++blocked;
            break;
          case ProfileRuntimeRecoveryState::Live: break;
          case ProfileRuntimeRecoveryState::RecoveredVerified: recovered = true; break;
        }
      } else if (view.runtimeRecoveryState != ProfileRuntimeRecoveryState::Stopped || identity_of != snapshot.end()) {
        return fail(std::string("批量停止预检环境状态与进程身份不一致"));
      } else {
        reason = "已停止";
        ++already_stopped;
      }
    }
    row["stoppable"] = !reason.has_value();
    row["reason"] = reason ? Json(*reason) : Json(nullptr);
    row["recovered"] = recovered;
    if (!reason) stoppable_ids.push_back(id);
    rows.push_back(std::move(row));
  }

  Json material = identity_head(1, identity, ids);
  material["total"] = ids.size();
  material["stoppable"] = stoppable_ids.size();
  material["blocked"] = blocked;
  material["alreadyStopped"] = already_stopped;
  material["stoppableIds"] = stoppable_ids;
  material["rows"] = rows;
  material["identities"] = identities;
  material["runningProfileCount"] = snapshot.size();
  material["maxRunningProfiles"] = kMaxRunningBrowsers;
  const std::string token = TRY(token_of(material, "批量停止预检摘要生成失败"));

  // The identities are bound into the token but never handed to the page.
  Json preview = identity_head(1, identity, ids);
  preview["previewToken"] = token;
  for (const auto& [key, value] : material.items())
    if (!preview.contains(key) && key != "identities") preview[key] = value;
  preview["processIdentityBound"] = true;
  preview["runtimeStateVerified"] = true;
  return preview;
}

Result<Json> build_bulk_stop_preview(command::AppContext& app, RuntimeState& state, const std::vector<std::string>& ids,
                                     const PreviewIdentity& identity) {
  TRY(validate_bulk_request(identity.requestId, ids.size(), ids.size()));
  auto views = TRY(list_profile_views_for_app(app));
  auto snapshot = TRY(state.snapshot_running_profile_ids());
  for (const auto& [id, process] : snapshot)
    if (!browser::process_identity_matches(process))
      return fail(std::string("批量停止预检进程身份在观察期间失配，请刷新环境列表并运行系统诊断"));
  return build_bulk_stop_preview_from(views, snapshot, ids, identity);
}

const record::TypeRef& bulk_launch_authorization_type() {
  static const record::TypeRef type = authorization_type("BulkLaunchCommitAuthorization", "launchableIds");
  return type;
}

const record::TypeRef& bulk_stop_authorization_type() {
  static const record::TypeRef type = authorization_type("BulkStopCommitAuthorization", "stoppableIds");
  return type;
}

Status check_bulk_commit_authorization(bool is_stop, const BulkCommitAuthorization& authorization,
                                       std::string_view commit_request_id, std::uint64_t expected_count, UtcTime now) {
  return check_authorization(is_stop ? kStopTexts : kLaunchTexts, authorization, commit_request_id, expected_count,
                             now);
}

Result<Json> commit_bulk_launch_core(command::AppContext& app, const BulkCommitAuthorization& authorization,
                                     std::string_view request_id, std::uint64_t expected_count) {
  return commit_core(app, kLaunchTexts, authorization, request_id, expected_count);
}

Result<Json> commit_bulk_stop_core(command::AppContext& app, const BulkCommitAuthorization& authorization,
                                   std::string_view request_id, std::uint64_t expected_count) {
  return commit_core(app, kStopTexts, authorization, request_id, expected_count);
}

Result<Json> build_bulk_action_result(RuntimeState& state, bool is_stop, std::string_view request_id,
                                      const std::vector<std::string>& targets, const BulkRunOutcome& outcome) {
  TRY(validate_bulk_request(request_id, targets.size(), targets.size()));
  if (targets.size() != outcome.succeeded + outcome.failed || outcome.failed != outcome.failedIds.size() ||
      outcome.failed != outcome.errors.size())
    return fail(std::string("批量环境操作结果计数无效，请刷新列表后核对"));
  const std::set<std::string> target_set(targets.begin(), targets.end());
  const std::set<std::string> failed_set(outcome.failedIds.begin(), outcome.failedIds.end());
  const bool identities_sound =
      target_set.size() == targets.size() && failed_set.size() == outcome.failedIds.size() &&
      std::all_of(failed_set.begin(), failed_set.end(), [&](const std::string& id) { return target_set.contains(id); });
  if (!identities_sound) return fail(std::string("批量环境操作结果身份无效，请刷新列表后核对"));
  std::vector<std::string> succeeded_ids;
  for (const auto& id : targets)
    if (!failed_set.contains(id)) succeeded_ids.push_back(id);
  if (succeeded_ids.size() != outcome.succeeded) return fail(std::string("批量环境操作结果分区无效，请刷新列表后核对"));
  auto snapshot = TRY(state.snapshot_running_profile_ids());
  bool settled = snapshot.size() <= kMaxRunningBrowsers;
  for (const auto& [id, process] : snapshot) settled = settled && browser::process_identity_matches(process);
  for (const auto& id : succeeded_ids) settled = settled && (snapshot.contains(id) != is_stop);
  if (!settled) return fail(std::string("批量环境操作后的运行状态已变化，请刷新列表后核对"));

  Json o = Json::object();
  o["formatVersion"] = 2;
  o["appVersion"] = std::string(config::kAppVersion);
  o["generatedAt"] = format_rfc3339(bulk_now());
  o["requestId"] = std::string(request_id);
  o["action"] = is_stop ? "stop" : "launch";
  o["requestedIds"] = targets;
  o["succeeded"] = outcome.succeeded;
  o["failed"] = outcome.failed;
  o["succeededIds"] = succeeded_ids;
  o["failedIds"] = outcome.failedIds;
  o["errors"] = outcome.errors;
  o["runningProfileCount"] = snapshot.size();
  o["maxRunningProfiles"] = kMaxRunningBrowsers;
  o["authorizationConsumed"] = true;
  o["runtimeStateVerified"] = true;
  return o;
}

Result<Json> cmd_preview_bulk_launch_profiles(const command::Args& args, command::AppContext& app) {
  return preview_command(args, app, false);
}

Result<Json> cmd_preview_bulk_stop_profiles(const command::Args& args, command::AppContext& app) {
  return preview_command(args, app, true);
}

Result<Json> cmd_bulk_launch_profiles(const command::Args& args, command::AppContext& app) {
  return commit_command(args, app, kLaunchTexts);
}

Result<Json> cmd_bulk_stop_profiles(const command::Args& args, command::AppContext& app) {
  return commit_command(args, app, kStopTexts);
}

}  // namespace dovevid::profiles
