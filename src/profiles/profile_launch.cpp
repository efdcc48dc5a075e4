#include "profiles/profile_launch.hpp"

#include <algorithm>
#include <mutex>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "browser/browser_stop.hpp"
#include "browser/executable.hpp"
#include "browser/labeled_digests.hpp"
#include "browser/profile_launch.hpp"
#include "browser/running_browser.hpp"
#include "browser/window_discovery.hpp"
#include "cloud_account/account_workspace.hpp"
#include "operation_history/receipts.hpp"
#include "platform/files.hpp"
#include "operation_history/startup_repair.hpp"
#include "operation_history/tasks.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/process_leases.hpp"
#include "profiles/profile_credentials.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_commands.hpp"
#include "profiles/views.hpp"
#include "proxies/availability.hpp"
#include "proxies/proxy_check.hpp"
#include "proxies/proxy_credentials.hpp"
#include "proxies/proxy_store.hpp"

namespace dovevid::profiles {
namespace {

using access_control::AccessPermission;

bool cloud_account_selected() {
  return cloud_account::current_account_selection().state == cloud_account::SelectionState::Account;
}

// The Edge role is named by what it runs here (Edge itself, or the system Chromium by its version).
std::string engine_display_name(BrowserEngine engine) {
  if (engine == BrowserEngine::Chromium) return "Dovevid Chromium";
  auto program = browser::locate_edge_executable();
  return program ? browser::edge_role_display_name(*program) : std::string("Microsoft Edge");
}

// A browser started by a launch that then failed: stopped again; the stop's own failure is dropped by the
// steps that say so.
Status stop_new_browser(browser::ManagedBrowser& browser) { return browser::stop_browser_gracefully(browser); }

std::string with_cleanup(const std::string& error, const Status& stopped) {
  if (stopped) return error;
  return format_message("{}；异常浏览器进程清理未能确认：{}", error, stopped.error());
}

// The launch record as found, put back at its place.
Status restore_launch_record(command::AppContext& app, std::vector<BrowserProfile>& profiles, std::size_t index,
                             const BrowserProfile& original) {
  profiles[index] = original;
  return save_workspace_profiles(app, profiles);
}

std::mutex g_password_mutex;
ProfilePasswordReader g_password_reader;

// The desktop keyring, unless a test put another store in its place.
Result<std::optional<std::string>> read_launch_proxy_password(std::string_view profile_id) {
  ProfilePasswordReader reader;
  {
    std::lock_guard lock(g_password_mutex);
    reader = g_password_reader;
  }
  if (reader) return reader(profile_id);
  auto secret = TRY(read_profile_proxy_password(profile_id));
  if (!secret) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(secret->view()));
}

struct ResolvedRoute {
  // The profile as the browser runs it: a bound proxy's route replaces the stored copy of it.
  BrowserProfile launch;
  std::optional<std::string> username;
  std::optional<std::string> password;
  // Held from the bound record's checks until the browser's window is there, so that the record cannot change
  // while the launch uses it.
  std::optional<proxies::ProxyMetadataGuard> metadata;
  std::optional<std::string> boundProxyId;
  std::optional<browser::IpAddress> confirmedExit;
};

constexpr int kBoundCheckValidHours = 24;

// Steps 20 to 24 for a profile bound to a stored proxy.
Status resolve_bound_route(RuntimeState& state, const std::vector<BrowserProfile>& loaded, ResolvedRoute& route) {
  route.metadata.emplace(TRY(proxies::lock_proxy_metadata()));
  auto workspace = TRY(resolve_workspace_dir());
  const std::string& proxy_id = *route.launch.proxyId;
  proxies::ProxyRecord record = TRY(proxies::load_bound_proxy_record(workspace, proxy_id));
  if (!record.enabled) return fail(std::string("绑定代理已停用，请先在代理中心启用或更换代理"));
  if (proxies::proxy_is_expired(record)) return fail(std::string("绑定代理已到期，请先续期或更换代理"));
  if (proxies::is_proxy_check_running(record.id)) return fail(std::string("绑定代理正在检测，请等待检测完成后再启动"));
  if (proxies::proxy_exit_ip_changed(record)) return fail(std::string("代理出口 IP 已变化，须在代理中心确认后才能启动"));
  if (!proxies::proxy_check_is_fresh(record))
    return fail(format_message("绑定代理的检测结果已失效或不可用，请先到代理中心重新检测（有效期 {} 小时）",
                               kBoundCheckValidHours));
  std::optional<browser::IpAddress> exit;
  if (record.confirmed_exit_ip) exit = browser::parse_ip_address(*record.confirmed_exit_ip);
  if (!exit) return fail(std::string("绑定代理缺少已确认出口，请先到代理中心重新检测"));

  // 21-23. No two running browsers may leave through the same confirmed exit.
  const std::string exit_digest = browser::confirmed_proxy_exit_digest(*exit);
  auto again = TRY(resolve_workspace_dir());
  auto records = TRY(proxies::read_proxy_store(again));
  std::vector<ProxyRecordFacts> facts;
  facts.reserve(records.size());
  for (const auto& r : records) {
    ProxyRecordFacts f;
    f.id = r.id;
    f.confirmedExitIp = r.confirmed_exit_ip;
    facts.push_back(std::move(f));
  }
  const ConfirmedExitIndex index = index_confirmed_exits(loaded, facts);
  ExitIsolationProof proof;
  for (const auto& observed : TRY(state.collect_isolation_observations()))
    TRY(check_running_exit_isolation(observed.profileId, observed.binding, index, proof));
  TRY(check_confirmed_exit_isolation(exit_digest, proof));

  // 24.
  auto credential = TRY(proxies::load_proxy_credential_for_record(record));
  route.launch.proxyMode = record.proxy_mode;
  route.launch.proxyHost = record.host;
  route.launch.proxyPort = record.port;
  route.launch.proxyUsername.clear();
  route.launch.hasProxyPassword = record.has_authentication;
  if (credential) {
    route.username = std::string(credential->username.view());
    if (!credential->password.empty()) route.password = std::string(credential->password.view());
  }
  route.boundProxyId = record.id;
  route.confirmedExit = exit;
  return ok();
}

// Steps 19 to 27.
Result<ResolvedRoute> resolve_launch_route(RuntimeState& state, const std::vector<BrowserProfile>& loaded,
                                           const BrowserProfile& profile) {
  ResolvedRoute route;
  route.launch = profile;
  if (profile.proxyId) {
    TRY(resolve_bound_route(state, loaded, route));
  } else if (profile.hasProxyPassword) {
    route.password = TRY(read_launch_proxy_password(profile.id));
  }
  // 25.
  if (route.launch.hasProxyPassword && !route.password)
    return fail(std::string("代理密码已从系统凭据库丢失，请编辑环境后重新填写"));
  // 27. Only a manual route is checked here; a bound one stands on its stored check.
  TRY(check_manual_proxy_before_launch(route.launch, route.password));
  return route;
}

// Step 34: the browser's lease binding names the stored proxy and the exit it was confirmed for.
Status bind_confirmed_exit_to_lease(browser::ManagedBrowser& browser, std::string_view proxy_id,
                                    const browser::IpAddress& exit) {
  if (!browser.isolationBinding) return fail(std::string("受管浏览器缺少启动时隔离绑定"));
  auto& binding = *browser.isolationBinding;
  if (trim_unicode_whitespace(proxy_id).empty() || binding.proxyMode == "none" || binding.managedProxyPool)
    return fail(std::string("受管浏览器代理出口绑定状态无效"));
  binding.managedProxyPool = true;
  binding.managedProxyIdSha256 = browser::managed_proxy_id_digest(proxy_id);
  binding.confirmedProxyExitSha256 = browser::confirmed_proxy_exit_digest(exit);
  return ok();
}

// The shared frame of the desktop commands: task, core, receipt, cross-check, audit.
struct CommandFrame {
  std::string_view task_action;   // "launch" / "stop"
  std::string_view audit_action;  // "launch-profile" / "stop-profile"
  std::string_view success_text;
  std::string_view record_failed, finish_failed, mismatch;
  bool is_stop = false;
};
constexpr CommandFrame kLaunchFrame{"launch", "launch-profile", "环境已启动",
                                    "环境启动结果未能安全写入任务历史，请刷新任务中心核对",
                                    "环境启动任务终态未能安全持久化，请刷新任务中心核对",
                                    "环境启动任务终态与权威运行结果不一致，请运行系统诊断", false};
constexpr CommandFrame kStopFrame{"stop", "stop-profile", "环境已停止",
                                  "环境停止结果未能安全写入任务历史，请刷新任务中心核对",
                                  "环境停止任务终态未能安全持久化，请刷新任务中心核对",
                                  "环境停止任务终态与权威运行结果不一致，请运行系统诊断", true};

bool task_matches(const operation_history::ProfileOperationTask& task, std::string_view id, bool succeeded) {
  return task.total == 1 && task.succeeded == (succeeded ? 1u : 0u) && task.failed == (succeeded ? 0u : 1u) &&
         !task.items.empty() && task.items.front().profile_id == id &&
         task.items.front().status == (succeeded ? "succeeded" : "failed");
}

// Records the outcome in the task and closes it; the result is the outcome, or the history's own message.
template <class Outcome>
Result<Outcome> settle_task(command::AppContext& app, const CommandFrame& frame, const std::string& task_id,
                            std::string_view id, Result<Outcome> outcome) {
  using namespace operation_history;
  const std::optional<std::string> failure = outcome ? std::nullopt : std::optional<std::string>(outcome.error());
  auto recorded = frame.is_stop ? record_stop_target_result(app, task_id, id, failure)
                                : record_launch_target_result(app, task_id, id, failure);
  auto interrupt = [&] { (void)(frame.is_stop ? interrupt_stop_task(app, task_id) : interrupt_launch_task(app, task_id)); };
  if (!recorded) {
    interrupt();
    return fail(std::string(frame.record_failed));
  }
  auto finished = frame.is_stop ? finish_stop_task(app, task_id) : finish_launch_task(app, task_id);
  if (!finished) {
    interrupt();
    return fail(std::string(frame.finish_failed));
  }
  if (!task_matches(*finished, id, outcome.has_value())) return fail(std::string(frame.mismatch));
  return outcome;
}

Result<Json> run_desktop_command(command::AppContext& app, std::string_view id, const CommandFrame& frame) {
  RuntimeState& state = app.state<RuntimeState>();
  Result<Json> result = [&]() -> Result<Json> {
    std::string task_id = TRY(operation_history::start_operation_task(app, frame.task_action, "desktop", {std::string(id)}));
    Result<ProfileRuntimeReceipt> outcome = [&]() -> Result<ProfileRuntimeReceipt> {
      if (frame.is_stop)
        TRY(stop_profile_guarded(app, state, id, StopOptions{true, true}));
      else
        TRY(launch_profile_guarded(app, state, id));
      return build_runtime_receipt(state, id, frame.is_stop);
    }();
    auto settled = TRY(settle_task(app, frame, task_id, id, std::move(outcome)));
    return to_json(settled);
  }();
  (void)audit::append_audit_event("desktop", frame.audit_action, id, result.has_value(),
                                  result ? std::string(frame.success_text) : result.error());
  return result;
}

Status run_local_api_action(command::AppContext& app, RuntimeState& state, std::string_view id, const CommandFrame& frame) {
  TRY(access_control::require_access_permission(app, AccessPermission::ProfileRun));
  std::string task_id = TRY(operation_history::start_operation_task(app, frame.task_action, "local-api", {std::string(id)}));
  Result<ProfileRuntimeReceipt> outcome = [&]() -> Result<ProfileRuntimeReceipt> {
    if (frame.is_stop)
      TRY(stop_profile_core(app, state, id, StopOptions{true, true}));
    else
      TRY(launch_profile_core(app, state, id, LaunchOptions{}));
    return build_runtime_receipt(state, id, frame.is_stop);
  }();
  TRY(settle_task(app, frame, task_id, id, std::move(outcome)));
  return ok();
}

}  // namespace

void install_profile_password_reader(ProfilePasswordReader reader) {
  std::lock_guard lock(g_password_mutex);
  g_password_reader = std::move(reader);
}

Status check_launch_paused(const BrowserProfile& profile) {
  if (profile.launchPaused) return fail(std::string(kLaunchPaused));
  return ok();
}

Status check_direct_connection_guard(const BrowserProfile& profile) {
  if (profile.requireProxy && !profile.proxyId && profile.proxyMode == "none")
    return fail(std::string(kDirectConnectionGuard));
  return ok();
}

namespace {
std::mutex g_pre_launch_mutex;
PreLaunchSnapshot g_pre_launch_snapshot;
PreLaunchSnapshotChecker g_pre_launch_checker;
}  // namespace

void install_pre_launch_snapshot(PreLaunchSnapshot snapshot, PreLaunchSnapshotChecker checker) {
  std::lock_guard lock(g_pre_launch_mutex);
  g_pre_launch_snapshot = std::move(snapshot);
  g_pre_launch_checker = std::move(checker);
}

Result<std::optional<PreLaunchSnapshotCheck>> pre_launch_snapshot_check() {
  PreLaunchSnapshotChecker checker;
  {
    std::lock_guard lock(g_pre_launch_mutex);
    checker = g_pre_launch_checker;
  }
  if (!checker) return std::optional<PreLaunchSnapshotCheck>{};
  return std::optional<PreLaunchSnapshotCheck>(TRY(checker()));
}

Status launch_profile_core(command::AppContext& app, RuntimeState& state, std::string_view profile_id,
                           const LaunchOptions& options) {
  const std::string id(profile_id);
  // 1-2. The cloud steps (launch lease, hand-off port) belong to a cloud account, which this build cannot serve:
  // a launch for one is refused rather than run without them.
  if (cloud_account_selected()) return fail(std::string(kCloudLaunchNotReady));
  // 3-6.
  {
    auto run = TRY(state.running.lock(kRunningMapLockMessage));
    auto rec = TRY(state.recovered.lock(kRecoveredMapLockMessage));
    if (run->count(id) || rec->count(id)) return fail(std::string(kAlreadyRunning));
    if (run->size() + rec->size() >= kMaxRunningBrowsers)
      return fail(format_message("同时最多运行 {} 个环境", kMaxRunningBrowsers));
  }
  // 7-9.
  std::vector<BrowserProfile> profiles = TRY(load_workspace_profiles(app));
  auto found = std::find_if(profiles.begin(), profiles.end(), [&](const BrowserProfile& p) { return p.id == id; });
  if (found == profiles.end()) return fail(std::string(kProfileMissing));
  const std::size_t index = static_cast<std::size_t>(found - profiles.begin());
  const BrowserProfile original = *found;
  // 10-11.
  TRY(check_launch_paused(original));
  TRY(check_direct_connection_guard(original));
  // 12-15.
  auto workspace = TRY(resolve_workspace_dir());
  const ProfileViewSources sources = profile_view_sources();
  auto evidence = TRY(sources.stop_evidence(workspace));
  if (auto blocker = evidence(id)) return fail(*blocker);
  TRY(sources.extension_gate(workspace, original));
  // 16-18. The automatic snapshot, for a profile that ran before, while its browser is still stopped.
  if (original.lastOpenedAt) {
    PreLaunchSnapshot snapshot;
    {
      std::lock_guard lock(g_pre_launch_mutex);
      snapshot = g_pre_launch_snapshot;
    }
    if (snapshot) TRY(snapshot(app, id));
  }
  auto data_dir = TRY(profile_data_dir(workspace, id, true));
  if (options.restart) {
    auto canonical = platform::final_path(data_dir);
    if (!canonical || browser::data_directory_digest(*canonical) != options.restart->dataDirectorySha256)
      return fail(std::string("恢复代理重启前环境数据目录身份发生变化，已拒绝启动"));
  }
  // 19-27.
  ResolvedRoute route = TRY(resolve_launch_route(state, profiles, original));
  const BrowserProfile& launch = route.launch;
  // 28.
  if (options.restart) {
    const std::string& user = route.username ? *route.username : launch.proxyUsername;
    const bool authenticated = launch.proxyMode != "none" && (!user.empty() || (route.password && !route.password->empty()));
    if (launch.proxyMode == "none" || !authenticated || launch.proxyMode != options.restart->proxyMode ||
        browser::proxy_route_digest(launch.proxyMode, launch.proxyHost, launch.proxyPort, true) !=
            options.restart->proxyRouteSha256)
      return fail(std::string("恢复代理配置或认证状态在停止后发生变化，已拒绝回退直连或改道启动"));
  }
  // 32-33. No library extensions are staged in this build, so the port rules always apply.
  if (options.debuggingPort && *options.debuggingPort < 1024) return fail(std::string("自动化调试端口必须是非特权端口"));
  browser::ProfileLaunchRequest request;
  request.profile = launch;
  request.dataDirectory = data_dir;
  request.proxyUsername = route.username;
  request.proxyPassword = route.password;
  request.debuggingPort = options.debuggingPort;
  request.headless = options.headless;
  browser::ManagedBrowser started = TRY(browser::launch_profile_browser(request));
  // 34.
  if (route.boundProxyId) {
    if (auto bound = bind_confirmed_exit_to_lease(started, *route.boundProxyId, *route.confirmedExit); !bound) {
      auto stopped = stop_new_browser(started);
      return fail(with_cleanup(bound.error(), stopped));
    }
  }
  // 35-36.
  if (options.restart) {
    const RestartExpectation& expected = *options.restart;
    const auto& b = *started.isolationBinding;
    const bool same = browser::data_directory_digest(b.dataDirectory) == expected.dataDirectorySha256 &&
                      b.proxyRouteSha256 == expected.proxyRouteSha256 && b.proxyMode == expected.proxyMode &&
                      b.authenticatedProxy && !b.debuggingPort;
    if (!same) {
      auto stopped = stop_new_browser(started);
      return fail(with_cleanup("恢复代理重启后的浏览器启动绑定与授权路由不一致", stopped));
    }
  }
  // 37.
  if (options.debuggingPort) {
    bool bound = false;
    if (started.job && started.launcherIdentity) {
      auto in = started.job->contains(started.launcherIdentity->pid);
      bound = in && *in;
    }
    if (!bound) {
      (void)stop_new_browser(started);
      return fail(std::string("自动化 Edge 缺少已验证的宿主崩溃进程树约束，已拒绝开放调试端口"));
    }
  }
  // 39.
  if (!options.headless) {
    auto window = browser::discover_visible_browser_window(started, browser::kBrowserWindowDiscoveryLimit);
    if (!window) {
      (void)stop_new_browser(started);
      return fail(format_message("{} 主窗口未能稳定启动：{}", engine_display_name(original.browserEngine), window.error()));
    }
  }
  // 42.
  route.metadata.reset();
  // 43-44. A bound profile keeps the route it was launched with.
  found->proxyMode = launch.proxyMode;
  found->proxyHost = launch.proxyHost;
  found->proxyPort = launch.proxyPort;
  found->lastOpenedAt = format_rfc3339(now_utc());
  found->updatedAt = format_rfc3339(now_utc());
  if (auto saved = save_workspace_profiles(app, profiles); !saved) {
    (void)stop_new_browser(started);
    return saved;
  }
  // 45. A poisoned map must not leave a browser running untracked after profiles.json recorded its launch.
  auto entry = std::make_shared<browser::RunningBrowser>(std::move(started));
  {
    auto run = state.running.lock(kRunningMapLockMessage);
    if (!run) {
      (void)entry->stop_gracefully();
      (void)restore_launch_record(app, profiles, index, original);
      return fail(std::string(kRunningMapLockMessage));
    }
    (*run)->insert_or_assign(id, entry);
  }
  // 46-47.
  if (auto leased = persist_process_leases_for_app(app); !leased) {
    {
      auto run = TRY(state.running.lock(kRunningMapLockMessage));
      run->erase(id);
    }
    (void)entry->stop_gracefully();
    if (auto restored = restore_launch_record(app, profiles, index, original); !restored)
      return fail(format_message("{}；启动记录回滚失败：{}", leased.error(), restored.error()));
    return leased;
  }
  return ok();
}

Status launch_profile_guarded(command::AppContext& app, RuntimeState& state, std::string_view profile_id,
                              const std::optional<RestartExpectation>& restart) {
  TRY(access_control::require_access_permission(app, AccessPermission::ProfileRun));
  auto guard = TRY(state.acquire_profile_operation_lock());
  return launch_profile_core(app, state, profile_id, LaunchOptions{std::nullopt, false, restart});
}

Status stop_profile_guarded(command::AppContext& app, RuntimeState& state, std::string_view profile_id,
                            StopOptions options) {
  if (options.refuse_degraded) TRY(access_control::require_access_permission(app, AccessPermission::ProfileRun));
  auto guard = TRY(state.acquire_profile_operation_lock());
  return stop_profile_core(app, state, profile_id, options);
}

Result<browser::ProcessIdentity> launch_profile_for_app(command::AppContext& app, std::string_view profile_id,
                                                        std::uint16_t debugging_port, bool) {
  RuntimeState& state = app.state<RuntimeState>();
  TRY(access_control::require_access_permission(app, AccessPermission::ProfileRun));
  auto guard = TRY(state.acquire_profile_operation_lock());
  auto history = TRY(operation_history::ensure_operation_history_ready(app));
  TRY(launch_profile_core(app, state, profile_id, LaunchOptions{debugging_port, false, std::nullopt}));
  auto snapshot = TRY(state.snapshot_running_profile_ids());
  auto it = snapshot.find(std::string(profile_id));
  if (it == snapshot.end()) return fail(std::string("自动化环境启动后缺少受控进程身份"));
  return it->second;
}

Status stop_profile_for_app(command::AppContext& app, std::string_view profile_id) {
  RuntimeState& state = app.state<RuntimeState>();
  TRY(access_control::require_access_permission(app, AccessPermission::ProfileRun));
  auto guard = TRY(state.acquire_profile_operation_lock());
  auto history = TRY(operation_history::ensure_operation_history_ready(app));
  return stop_profile_core(app, state, profile_id, StopOptions{false, true});
}

Status stop_profile_for_app_unchecked(command::AppContext& app, std::string_view profile_id) {
  return stop_profile_guarded(app, app.state<RuntimeState>(), profile_id, StopOptions{false, false});
}

Status launch_profile_via_local_api(command::AppContext& app, RuntimeState& state, std::string_view profile_id) {
  return run_local_api_action(app, state, profile_id, kLaunchFrame);
}

Status stop_profile_via_local_api(command::AppContext& app, RuntimeState& state, std::string_view profile_id) {
  return run_local_api_action(app, state, profile_id, kStopFrame);
}

Status launch_profile_via_local_api_idempotent(command::AppContext& app, RuntimeState& state,
                                               std::string_view profile_id) {
  TRY(access_control::require_access_permission(app, AccessPermission::ProfileRun));
  TRY(launch_profile_core(app, state, profile_id, LaunchOptions{}));
  TRY(build_runtime_receipt(state, profile_id, false));
  return ok();
}

Status stop_profile_via_local_api_idempotent(command::AppContext& app, RuntimeState& state,
                                             std::string_view profile_id) {
  TRY(access_control::require_access_permission(app, AccessPermission::ProfileRun));
  TRY(stop_profile_core(app, state, profile_id, StopOptions{true, true}));
  TRY(build_runtime_receipt(state, profile_id, true));
  return ok();
}

Result<IdempotentProfileActionOutcome> run_idempotent_local_api_profile_action(
    command::AppContext& app, RuntimeState& state, const operation_history::IdempotentActionRequest& request) {
  if (request.targets.size() != 1 || (request.action != "launch" && request.action != "stop"))
    return fail(std::string("环境启停幂等提交参数无效"));
  auto begun = TRY(operation_history::begin_idempotent_profile_action(app, request));
  IdempotentProfileActionOutcome out{begun.outcome, begun.task_id, std::nullopt};
  if (begun.outcome != operation_history::IdempotentOutcome::Started) return out;
  const std::string& id = request.targets.front();
  Status ran = request.action == "launch" ? launch_profile_via_local_api_idempotent(app, state, id)
                                          : stop_profile_via_local_api_idempotent(app, state, id);
  if (!ran) out.failure = ran.error();
  TRY(operation_history::record_local_api_profile_action(app, begun.task_id, request.key_sha256, request.request_sha256,
                                                         out.failure));
  return out;
}

Status stop_revoked_shared_profile(command::AppContext&, RuntimeState&, std::string_view) {
  // Without environment sharing no profile is a shared environment.
  return fail(std::string("撤销回执不属于共享环境"));
}

Result<Json> launch_profile(command::AppContext& app, std::string_view profile_id) {
  return run_desktop_command(app, profile_id, kLaunchFrame);
}

Result<Json> stop_profile(command::AppContext& app, std::string_view profile_id) {
  return run_desktop_command(app, profile_id, kStopFrame);
}


Result<Json> cmd_launch_profile(const command::Args& args, command::AppContext& app) {
  std::string id = TRY(args.string("id"));
  return launch_profile(app, id);
}

Result<Json> cmd_stop_profile(const command::Args& args, command::AppContext& app) {
  std::string id = TRY(args.string("id"));
  return stop_profile(app, id);
}

}  // namespace dovevid::profiles
