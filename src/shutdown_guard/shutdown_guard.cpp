#include "shutdown_guard/shutdown_guard.hpp"

#include <algorithm>
#include <mutex>

#include "audit/audit_log.hpp"
#include "base/digest.hpp"
#include "base/record_reader.hpp"
#include "base/format.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cloud_account/account_workspace.hpp"
#include "command/command.hpp"
#include "config/app_config.hpp"
#include "local_api/state.hpp"
#include "proxies/proxy_check_task.hpp"
#include "operation_history/exit_source.hpp"
#include "profiles/profile_runtime.hpp"
#include "profiles/runtime_state.hpp"
#include "storage/data_root.hpp"

namespace dovevid::shutdown_guard {

namespace {

constexpr std::string_view kAuthorizationLockMessage = "退出授权状态锁定失败";
constexpr std::string_view kInvalidRequestIdMessage = "退出安全检查请求身份无效";
constexpr std::string_view kInvalidAuthorizationMessage = "退出确认授权无效，请重新关闭窗口";
constexpr std::string_view kMissingAuthorizationMessage = "退出授权已过期、已使用或不存在，请重新关闭窗口";
constexpr std::string_view kTokenMismatchMessage = "退出授权令牌不匹配，请重新关闭窗口";
constexpr std::string_view kShownStateMismatchMessage = "退出确认与已显示的风险状态不一致，请重新关闭窗口";
constexpr std::string_view kStateChangedMessage = "后台任务或浏览环境状态已变化，请重新关闭窗口并再次确认";
constexpr std::string_view kNotSafeMessage = "后台任务或浏览环境状态已变化，请返回应用处理后重新退出";
constexpr std::string_view kDigestMessage = "无法生成退出状态摘要";

void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

bool is_upper_hex_token(std::string_view token) {
  return token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

std::string preview_token_for(std::string_view request_id, std::string_view generated_at,
                              std::string_view expires_at, std::string_view state_digest) {
  std::string bytes;
  for (std::string_view part : {std::string_view("dovevid/shutdown-preview/v1"), config::kAppVersion, request_id,
                                generated_at, expires_at, state_digest}) {
    bytes.append(part);
    bytes.push_back('\0');
  }
  return sha256_upper_hex(bytes);
}

Json labels_json(const std::vector<std::string>& labels) {
  Json list = Json::array();
  for (const auto& label : labels) list.push_back(label);
  return list;
}

// Drops the authorizations whose 90 seconds are over.
void prune_expired(std::map<std::string, ShutdownAuthorization>& entries, std::chrono::steady_clock::time_point now) {
  std::erase_if(entries, [now](const auto& item) { return item.second.expires <= now; });
}

struct ExitRequester {
  std::mutex mutex;
  std::function<void(int)> request;
  std::optional<int> requested;
};

// Every browser of the summary the user confirmed is stopped before the process ends; a set that changed since
// refuses the exit and the application stays open.
Status stop_profiles_for_app_exit(command::AppContext& app, const std::vector<RunningProfile>& confirmed) {
  profiles::ExpectedRunningProfiles expected;
  for (const RunningProfile& p : confirmed)
    expected[p.profile_id] = browser::ProcessIdentity{p.process_id, p.creation_time, p.executable_path};
  return profiles::stop_profiles_for_app_exit(app, expected);
}

struct CommitAuthorization {
  std::string request_id;
  std::string preview_token;
  std::uint64_t expected_active_tasks = 0;
  std::uint64_t expected_running_profiles = 0;
  std::vector<std::string> expected_active_task_labels;
  std::string confirmation;
};

const record::TypeRef& commit_authorization_type() {
  static const record::TypeRef type = [] {
    auto spec = std::make_shared<record::RecordSpec>();
    spec->name = "ShutdownCommitAuthorization";
    spec->fields = {record::required("requestId", record::text()),
                    record::required("previewToken", record::text()),
                    record::required("expectedActiveTasks", record::u64()),
                    record::required("expectedRunningProfiles", record::u64()),
                    record::required("expectedActiveTaskLabels", record::array_of(record::text())),
                    record::required("confirmation", record::text())};
    return record::record(spec);
  }();
  return type;
}

Result<CommitAuthorization> read_commit_authorization(const Json& value) {
  auto read = record::read_from_value(*commit_authorization_type(), value);
  if (!read)
    return fail(command::invalid_argument_message("confirm_unsafe_shutdown", "authorization", read.error()));
  CommitAuthorization out;
  out.request_id = read->at("requestId").get<std::string>();
  out.preview_token = read->at("previewToken").get<std::string>();
  out.expected_active_tasks = read->at("expectedActiveTasks").get<std::uint64_t>();
  out.expected_running_profiles = read->at("expectedRunningProfiles").get<std::uint64_t>();
  for (const auto& label : read->at("expectedActiveTaskLabels")) out.expected_active_task_labels.push_back(label.get<std::string>());
  out.confirmation = read->at("confirmation").get<std::string>();
  return out;
}

}  // namespace

void StateDigest::text(std::string_view value) {
  bytes_.append(value);
  bytes_.push_back('\0');
}
void StateDigest::u64(std::uint64_t value) { append_le(bytes_, value, 8); }
void StateDigest::u32(std::uint32_t value) { append_le(bytes_, value, 4); }
void StateDigest::flag(bool value) { bytes_.push_back(value ? '\1' : '\0'); }
Status StateDigest::record(const Json& array) {
  auto compact = dump_json_compact(array);
  if (!compact) return fail(std::string(kDigestMessage));
  record_text(*compact);
  return ok();
}
void StateDigest::record_text(std::string_view compact_json) {
  u64(compact_json.size());
  bytes_.append(compact_json);
}
std::string StateDigest::finish_upper_hex() { return sha256_upper_hex(bytes_); }

bool is_task_status_active(std::string_view status) { return status == "running" || status == "cancelling"; }

Result<ExitReadinessSummary> summarize_exit_readiness(command::AppContext& app, bool include_update_and_maintenance) {
  auto data_root = TRY(storage::resolve_app_data_dir());
  auto workspace_root = TRY(cloud_account::resolve_account_workspace_root(data_root));

  ExitReadinessSummary summary;
  StateDigest digest;
  digest.text("dovevid/shutdown-state/v1");
  digest.text(config::kAppVersion);

  // Each source of background work adds, in this order, its count and label to the summary and its state
  // to the digest. Only sources whose module exists are read:
  //   1. the environment operation tasks whose status is exactly "running", sorted by id
  //      (operation history; label "环境操作（{}）")
  //   2. the proxy check task ("代理批量检测")
  //   3. the bulk archive export task ("批量环境归档")
  //   4. the proxy sources' tests and previews in flight ("代理来源联网任务（{}）")
  //   5. the automation workflow run ("自动化动作编排")
  //   6. only with include_update_and_maintenance: the trusted-update preparation ("受信更新准备") and the
  //      exclusive maintenance ("独占维护")
  //   7. the local API requests in progress ("本地 API 请求（{}）")
  //   8. the managed browsers running or re-adopted (runningProfiles, sorted by profile id; each adds its
  //      profile id, process id, creation time and executable path to the digest)

  // A history that cannot be read counts as running work of its own, so exit is never called safe on a
  // guess while the typed unsafe exit still works.
  auto history = operation_history::operation_history_exit_source(
      workspace_root, app.state<operation_history::OperationHistoryState>());
  if (history.active > 0) {
    summary.active_tasks += history.active;
    summary.active_task_labels.push_back(history.label);
  }
  for (const auto& record : history.digest_records) digest.record_text(record);

  // The proxy check: a running or cancelling task, or a single check of a stored proxy. A state whose lock is
  // poisoned counts as such work, for the same reason as the history above.
  auto proxy_check = proxies::proxy_check_exit_source(app.state<proxies::ProxyCheckTaskState>());
  if (proxy_check.active) {
    summary.active_tasks += 1;
    summary.active_task_labels.emplace_back(proxies::kExitLabel);
  }
  digest.flag(proxy_check.single_check_flag);
  digest.u64(proxy_check.single_check_counter);
  if (proxy_check.current_record) digest.record_text(*proxy_check.current_record);

  // The exclusive maintenance (with its counter of maintenances begun, read as one pair) and the managed
  // browsers, running or re-adopted, from the runtime state.
  auto& runtime = app.state<profiles::RuntimeState>();
  const profiles::MaintenanceSnapshot maintenance = runtime.maintenance_snapshot();
  if (include_update_and_maintenance && maintenance.active) {
    summary.active_tasks += 1;
    summary.active_task_labels.push_back("独占维护");
  }
  for (const auto& [id, identity] : TRY(runtime.snapshot_running_profile_ids()))
    summary.running_profile_snapshot.push_back(RunningProfile{id, identity.pid, identity.creationTime, identity.executable});
  if (include_update_and_maintenance) {
    digest.flag(maintenance.active);
    digest.u64(maintenance.generation);
  }

  // The local API requests in progress, with the count of requests ever admitted beside it, so that a request
  // that came and went between preview and commit changes the digest too.
  const auto& api_server = *app.state<local_api::LocalApiState>().shared;
  const std::uint64_t requests = api_server.active_workers.load();
  if (requests > 0) {
    summary.active_tasks += requests;
    summary.active_task_labels.push_back(format_message("本地 API 请求（{}）", requests));
  }
  digest.u64(requests);
  digest.u64(api_server.worker_permits_granted.load());

  std::sort(summary.running_profile_snapshot.begin(), summary.running_profile_snapshot.end(),
            [](const RunningProfile& a, const RunningProfile& b) { return a.profile_id < b.profile_id; });
  for (const auto& profile : summary.running_profile_snapshot) {
    digest.text(profile.profile_id);
    digest.u32(profile.process_id);
    digest.u64(profile.creation_time);
    digest.text(profile.executable_path);
  }
  summary.running_profiles = summary.running_profile_snapshot.size();
  summary.safe = summary.active_tasks == 0 && summary.running_profiles == 0;
  summary.generated_at = format_rfc3339(now_utc());
  summary.state_digest = digest.finish_upper_hex();
  return summary;
}

Result<ExitReadinessSummary> exit_readiness_for_update(command::AppContext& app) {
  auto summary = TRY(summarize_exit_readiness(app, true));
  summary.state_digest.clear();
  summary.running_profile_snapshot.clear();
  return summary;
}

void register_shared_states(command::AppContext& app) {
  app.register_states<ShutdownAuthorizationState, ExitRequester>();
}

void install_exit_requester(command::AppContext& app, std::function<void(int)> requester) {
  auto& state = app.state<ExitRequester>();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.request = std::move(requester);
}

void request_application_exit(command::AppContext& app, int code) {
  auto& state = app.state<ExitRequester>();
  std::function<void(int)> request;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.requested) state.requested = code;
    request = state.request;
  }
  if (request) request(code);
}

std::optional<int> requested_exit_code(command::AppContext& app) {
  auto& state = app.state<ExitRequester>();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.requested;
}

Result<Json> get_shutdown_readiness(command::AppContext& app, std::string_view request_id,
                                    const GuardEnvironment& environment) {
  if (!is_uuid_v4_text(request_id)) return fail(std::string(kInvalidRequestIdMessage));
  auto summary = TRY(environment.summarize(app, true));
  UtcTime generated = now_utc();
  std::string generated_at = format_rfc3339(generated);

  Json token = nullptr;
  Json expires = nullptr;
  if (!summary.safe) {
    std::string expires_at = format_rfc3339(generated + kAuthorizationLifetime);
    std::string preview_token = preview_token_for(request_id, generated_at, expires_at, summary.state_digest);
    auto now = environment.steady_now();
    ShutdownAuthorization authorization{preview_token,         summary.state_digest, summary.active_task_labels,
                                        summary.active_tasks,  summary.running_profiles, summary.safe,
                                        now + kAuthorizationLifetime};
    {
      auto entries = TRY(app.state<ShutdownAuthorizationState>().entries.lock(kAuthorizationLockMessage));
      prune_expired(*entries, now);
      std::string id(request_id);
      if (entries->size() >= kMaxAuthorizations && !entries->contains(id)) {
        auto oldest = std::min_element(entries->begin(), entries->end(), [](const auto& a, const auto& b) {
          return a.second.expires < b.second.expires;
        });
        entries->erase(oldest);
      }
      (*entries)[id] = std::move(authorization);
    }
    token = preview_token;
    expires = expires_at;
  }

  Json reply = Json::object();
  reply["formatVersion"] = 1;
  reply["appVersion"] = std::string(config::kAppVersion);
  reply["generatedAt"] = generated_at;
  reply["requestId"] = std::string(request_id);
  reply["previewToken"] = token;
  reply["expiresAt"] = expires;
  reply["safe"] = summary.safe;
  reply["activeTasks"] = summary.active_tasks;
  reply["runningProfiles"] = summary.running_profiles;
  reply["activeTaskLabels"] = labels_json(summary.active_task_labels);
  reply["runtimeStateVerified"] = true;
  return reply;
}

Result<Json> confirm_unsafe_shutdown(command::AppContext& app, const Json& authorization,
                                     const GuardEnvironment& environment) {
  auto commit = TRY(read_commit_authorization(authorization));
  if (!is_uuid_v4_text(commit.request_id) || !is_upper_hex_token(commit.preview_token) ||
      commit.confirmation != kConfirmationText)
    return fail(std::string(kInvalidAuthorizationMessage));

  ShutdownAuthorization stored;
  {
    auto entries = TRY(app.state<ShutdownAuthorizationState>().entries.lock(kAuthorizationLockMessage));
    prune_expired(*entries, environment.steady_now());
    // Taken out before anything is compared, so each authorization serves at most one confirmation, whatever
    // the checks below decide and however many confirmations race.
    auto node = entries->extract(commit.request_id);
    if (node.empty()) return fail(std::string(kMissingAuthorizationMessage));
    stored = std::move(node.mapped());
  }
  if (stored.preview_token != commit.preview_token) return fail(std::string(kTokenMismatchMessage));
  if (stored.safe || commit.expected_active_tasks != stored.active_tasks ||
      commit.expected_running_profiles != stored.running_profiles ||
      commit.expected_active_task_labels != stored.active_task_labels)
    return fail(std::string(kShownStateMismatchMessage));

  auto fresh = TRY(environment.summarize(app, true));
  if (fresh.state_digest != stored.state_digest || fresh.safe != stored.safe ||
      fresh.active_tasks != stored.active_tasks || fresh.running_profiles != stored.running_profiles ||
      fresh.active_task_labels != stored.active_task_labels)
    return fail(std::string(kStateChangedMessage));

  TRY(audit::append_audit_event(
      "desktop", "confirm-unsafe-shutdown", std::nullopt, true,
      format_message("用户确认退出：{} 个后台任务未结束；{} 个受控浏览环境仍在运行；授权状态已复核", fresh.active_tasks,
                     fresh.running_profiles)));

  Json receipt = Json::object();
  receipt["formatVersion"] = 1;
  receipt["appVersion"] = std::string(config::kAppVersion);
  receipt["generatedAt"] = format_rfc3339(now_utc());
  receipt["requestId"] = commit.request_id;
  receipt["previewToken"] = commit.preview_token;
  receipt["activeTasks"] = fresh.active_tasks;
  receipt["runningProfiles"] = fresh.running_profiles;
  receipt["activeTaskLabels"] = labels_json(fresh.active_task_labels);
  receipt["runtimeStateVerified"] = true;
  receipt["authorizationConsumed"] = true;
  receipt["shutdownRequested"] = true;

  TRY(stop_profiles_for_app_exit(app, fresh.running_profile_snapshot));
  request_application_exit(app, 0);
  return receipt;
}

Status exit_application_if_safe(command::AppContext& app, const GuardEnvironment& environment) {
  auto summary = TRY(environment.summarize(app, true));
  if (!summary.safe) return fail(std::string(kNotSafeMessage));
  TRY(audit::append_audit_event("desktop", "confirm-safe-tray-shutdown", std::nullopt, true,
                                "系统托盘退出已复核：无后台任务或受控浏览环境运行"));
  TRY(stop_profiles_for_app_exit(app, summary.running_profile_snapshot));
  request_application_exit(app, 0);
  return ok();
}

void handle_tray_exit(command::AppContext& app, const std::function<void()>& show_main_window,
                      const GuardEnvironment& environment) {
  if (exit_application_if_safe(app, environment)) return;
  // The reason is not shown here: the pages ask for the readiness themselves and show what still runs.
  if (show_main_window) show_main_window();
  app.emit(kTrayExitRequestedEvent, Json(nullptr));
}

}  // namespace dovevid::shutdown_guard
