/*
 * Starts real Edge processes for short diagnostic runs and checks that they can be identified,
 * stopped and cleared away. The headless smoke run uses a throwaway data folder, waits for a
 * verified identity, stops the browser, deletes the folder and only then reports. The automation
 * helpers share one command builder for a given folder and debugging port. The fault injections
 * use that command to end a launch at a chosen point, then require the recorded process identities
 * to be gone.
 */
#include "browser/smoke.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "base/format.hpp"
#include "base/uuid.hpp"
#include "browser/command_line.hpp"
#include "browser/executable.hpp"
#include "browser/process_tree.hpp"
#include "cloud_account/account_workspace.hpp"
#include "platform/files.hpp"

namespace dovevid::browser {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void sleep_ms(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

// Removes a folder tree without following links; a folder already gone counts as removed.
std::error_code remove_tree(const std::filesystem::path& folder) {
  // The error code form keeps a failed removal from throwing, so that callers can retry or ignore
  // it.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  return ec;
}

// Polls every 25 ms until the identity is reported gone. The probe comes before the deadline test,
// so it runs at least once even with a limit of 0; an indeterminate result counts as not yet
// released.
bool identity_released_within(const ProcessIdentity& identity, int ms) {
  const auto deadline = clock::now() + milliseconds(ms);
  for (;;) {
    if (probe_process_identity(identity) == IdentityProbe::Gone) return true;
    if (clock::now() >= deadline) return false;
    sleep_ms(25);
  }
}

// Keeps the first failure in front and appends a failed termination to it: message "A" with
// termination error "B" becomes "A；B", while a successful termination leaves "A".
std::string join_termination(std::string message, const Status& terminated, std::string_view joined_template = "{}；{}") {
  if (terminated) return message;
  return format_message(joined_template, message, terminated.error());
}

}  // namespace

Json to_json(const BrowserSmokeReport& r) {
  Json o = Json::object();
  // An unknown version is written as null, so the key is present either way.
  o["browserVersion"] = r.browserVersion ? Json(*r.browserVersion) : Json(nullptr);
  o["processIdentityVerified"] = r.processIdentityVerified;
  o["stopped"] = r.stopped;
  o["dataDirectoryCleaned"] = r.dataDirectoryCleaned;
  o["durationMs"] = r.durationMs;
  return o;
}

Result<std::string> serialize_browser_smoke_report(const BrowserSmokeReport& report) {
  return dump_json_pretty(to_json(report));
}

// Polls every 100 ms for up to 8 seconds until the process can be read and its executable carries
// a browser's file name. An unreadable or not yet matching identity is retried; an ended process
// or a failed wait gives up at once.
Result<ProcessIdentity> wait_for_smoke_identity(ManagedBrowser& browser, std::uint32_t pid) {
  const auto deadline = clock::now() + milliseconds(8000);
  for (;;) {
    auto state = browser_try_wait(browser);
    if (!state) return fail(format_message("无法读取 Edge 冒烟进程：{}", state.error()));
    if (state->ended) return fail("Edge 冒烟进程在身份校验前退出");
    auto identity = read_process_identity(pid);
    if (identity && identity->pid == pid && identity->creationTime != 0) {
      std::string_view exe = identity->executable;
      std::size_t slash = exe.rfind('/');
      // Only the part after the last slash is compared, so "/opt/x/edge" is tested as "edge"; a
      // name without a slash is used whole.
      if (is_browser_image_name(slash == std::string_view::npos ? exe : exe.substr(slash + 1))) return *identity;
    }
    if (clock::now() >= deadline) return fail("等待 Edge 进程身份校验超时");
    sleep_ms(100);
  }
}

// Returns the first failure in a fixed order: identity, stop, surviving process, folder removal.
// Stop and removal are both attempted before any of these is reported.
Result<BrowserSmokeReport> run_edge_headless_smoke(const std::filesystem::path& root, const StopLimits& limits) {
  const auto started = clock::now();
  BrowserExecutable edge = TRY(locate_edge_executable());
  const auto diagnostics = root / "diagnostics";
  // The random name gives each run its own folder, so the recursive removal below touches nothing
  // but this run's data.
  const auto folder = diagnostics / ("browser-smoke-" + new_uuid_v4());
  if (auto made = platform::create_directories_private(folder); !made)
    return fail(with_os_error("无法创建浏览器冒烟测试目录：{}", made.error()));
  // The resolved path goes to the browser and is the one deleted and checked later, so all three
  // steps mean the same folder.
  auto canonical = platform::final_path(folder);
  if (!canonical) {
    (void)remove_tree(folder);
    return fail(with_os_error("无法规范化浏览器冒烟测试目录：{}", canonical.error()));
  }
  platform::SpawnRequest request;
  request.program = edge.executable.string();
  request.arguments = {request.program, "--edge-skip-compat-layer-relaunch"};
  auto data_dir = user_data_dir_argument(*canonical);
  if (!data_dir) {
    (void)remove_tree(folder);
    return fail(data_dir.error());
  }
  request.arguments.push_back(*data_dir);
  if (running_as_root()) request.arguments.push_back("--no-sandbox");
  for (const char* a : {"--headless=new", "--disable-gpu", "--disable-background-networking",
                        "--disable-component-update", "--disable-default-apps", "--disable-extensions",
                        "--disable-sync", "--metrics-recording-only", "--no-first-run", "--no-default-browser-check",
                        "--no-pings", "about:blank"})
    request.arguments.emplace_back(a);
  auto spawned = platform::spawn_started(request, platform::SpawnKind::Ordinary);
  if (!spawned) {
    (void)remove_tree(folder);
    return fail(format_message("无法启动 Edge 冒烟测试：{}", os_error_text(spawned.error().error_number)));
  }
  // Read now because the child is moved into the record on the next line.
  const std::uint32_t pid = spawned->child.process.pid();
  auto recorded = record_launcher_identity(std::move(spawned->child), request.arguments);
  if (!recorded) {
    (void)remove_tree(folder);
    return fail(recorded.error());
  }
  ManagedBrowser browser = std::move(*recorded);
  // The result is kept and not tested yet: returning here on a failed check would skip the stop
  // and leave the folder behind.
  auto identity = wait_for_smoke_identity(browser, pid);
  // A headless browser has no window to close: the stop asks it to end by the signal.
  auto stopped = stop_browser_gracefully(browser, limits);
  std::error_code removal;
  // Up to five removals with growing pauses, 1300 ms in total, give files still in use or written
  // late by ending processes time to settle.
  constexpr int kWaits[] = {0, 50, 150, 350, 750};
  for (int wait : kWaits) {
    sleep_ms(wait);
    removal = remove_tree(*canonical);
    if (!removal) break;
  }
  if (!identity) return fail(identity.error());
  if (!stopped) return fail(stopped.error());
  // A stop that reported success is not taken as proof: the identity seen at the start must no
  // longer match a process.
  if (process_identity_matches(*identity)) return fail("Edge 冒烟进程在停止后仍然存在");
  if (removal) return fail(format_message("Edge 已停止，但冒烟测试目录清理失败：{}", removal.message()));
  ::rmdir(diagnostics.c_str());
  // The rmdir above succeeds only on an empty diagnostics folder, so other contents keep it; its
  // result does not affect the report.
  BrowserSmokeReport report;
  report.browserVersion = edge.version;
  report.dataDirectoryCleaned = !platform::stat_no_follow(*canonical).has_value();
  // Measured from before Edge was located until after the cleanup, so it includes the stop and the
  // removal pauses.
  report.durationMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(clock::now() - started).count());
  return report;
}

// Builds the request without starting anything. The folder must already exist, since its path is
// resolved and the error log is created inside it.
Result<SmokeCommand> build_cdp_smoke_edge_command(const std::filesystem::path& folder, std::uint16_t port,
                                                  bool headless) {
  // Ports 0 to 1023 are refused, and with them 0 as a request for any free port; 1024 is the first
  // accepted.
  if (port < 1024) return fail("自动化调试端口必须是非特权端口");
  BrowserExecutable edge = TRY(locate_edge_executable());
  auto canonical = platform::final_path(folder);
  if (!canonical) return fail(with_os_error("无法规范化自动化冒烟目录：{}", canonical.error()));
  auto log = platform::create_new_file(*canonical / "edge-stderr.txt");
  if (!log) return fail(with_os_error("无法创建自动化冒烟 Edge 错误日志：{}", log.error()));
  SmokeCommand command;
  command.stderr_file = std::move(*log);
  auto& r = command.request;
  r.program = edge.executable.string();
  r.arguments = {r.program, "--edge-skip-compat-layer-relaunch", TRY(user_data_dir_argument(*canonical))};
  if (running_as_root()) r.arguments.push_back("--no-sandbox");
  if (!headless) r.arguments.push_back("--no-startup-window");
  for (const char* a : {"--disable-background-networking", "--disable-component-update", "--disable-default-apps",
                        "--disable-extensions", "--disable-sync", "--metrics-recording-only", "--no-first-run",
                        "--no-default-browser-check", "--no-pings"})
    r.arguments.emplace_back(a);
  // The request holds only the descriptor's number while the command owns the file, so the command
  // must stay alive until the process has been spawned.
  r.stderr_stream.fd = command.stderr_file.get();
  if (headless) push_headless_flags(r.arguments, true);
  push_debugging_flags(r.arguments, port, false);
  return command;
}

// Starts the browser bound to a job, so that dropping the returned record also ends the browser.
Result<ManagedBrowser> launch_cdp_smoke_edge(const std::filesystem::path& folder, std::uint16_t port, bool headless) {
  SmokeCommand command = TRY(build_cdp_smoke_edge_command(folder, port, headless));
  auto browser = resume_job_bound_main_thread(command.request);
  if (!browser) return fail(format_message("无法启动自动化 CDP 冒烟 Edge：{}", browser.error()));
  return browser;
}

// Uses an ordinary spawn and not a job, so the browser can outlive the returned record, as a
// fixture for a surviving lease needs.
Result<ManagedBrowser> launch_lease_fixture_edge(const std::filesystem::path& folder, std::uint16_t port) {
  SmokeCommand command = TRY(build_cdp_smoke_edge_command(folder, port, true));
  auto spawned = platform::spawn_started(command.request, platform::SpawnKind::Ordinary);
  if (!spawned)
    return fail(format_message("无法启动存活租约恢复夹具 Edge：{}", os_error_text(spawned.error().error_number)));
  return record_launcher_identity(std::move(spawned->child), command.request.arguments);
}

// Checks that closing the job is enough to end a launcher that is still held before exec. Success
// requires the process to end within 5 seconds and its identity to be released within one more.
Status inject_job_close_fault(const std::filesystem::path& folder, std::uint16_t port) {
  SmokeCommand command = TRY(build_cdp_smoke_edge_command(folder, port, true));
  auto held = create_held_launcher(command.request, true);
  if (!held) return fail(format_message("无法创建作业关闭故障注入启动器：{}", held.error()));
  // Held before exec, the child still shows our own image: the checks below use the probe, not the name.
  auto identity = fill_process_identity(held->child.process);
  if (!identity) {
    auto t = terminate_unstarted_launcher(held->child);
    return fail(join_termination(format_message("无法记录作业关闭故障注入启动器身份：{}", identity.error()), t));
  }
  // Without a confirmed binding, closing the job would prove nothing about the launcher, so the
  // test ends here and terminates the launcher directly.
  if (!bind_check(*held)) {
    (void)held->job->close();
    auto t = terminate_unstarted_launcher(held->child);
    return fail(join_termination("作业关闭故障注入绑定复核失败", t));
  }
  // The fault: the job goes while the launcher is still held.
  (void)held->job->close();
  held->job.reset();
  // An error and a timeout are handled apart, but both terminate the launcher so that it does not
  // stay held.
  auto ended = platform::wait_process_end(held->child.process, 5000);
  if (!ended) {
    auto t = terminate_unstarted_launcher(held->child);
    return fail(join_termination("等待作业关闭故障注入启动器退出失败", t));
  }
  if (!*ended) {
    auto t = terminate_unstarted_launcher(held->child);
    if (!t) return fail(format_message("关闭自动化进程作业后挂起启动器等待超时；{}", t.error()));
    return fail("关闭自动化进程作业后挂起启动器未在安全期限内退出");
  }
  (void)platform::try_reap_child(held->child);
  // The child was reaped just before: an ended child keeps its pid until then, and the identity
  // might not count as released.
  if (!identity_released_within(*identity, 1000)) return fail("作业关闭故障注入启动器未释放进程身份");
  return ok();
}

// Ends a held launcher directly, without going through its job, and expects its identity to be
// released within a second.
Status inject_suspended_launcher_fault(const std::filesystem::path& folder, std::uint16_t port) {
  SmokeCommand command = TRY(build_cdp_smoke_edge_command(folder, port, true));
  auto held = create_held_launcher(command.request, true);
  if (!held) return fail(format_message("无法创建挂起的自动化 Edge 故障注入启动器：{}", held.error()));
  auto identity = fill_process_identity(held->child.process);
  if (!identity) {
    auto t = terminate_unstarted_launcher(held->child);
    return fail(join_termination(format_message("无法记录挂起的自动化 Edge 故障注入身份：{}", identity.error()), t));
  }
  // The fault: the held launcher is ended before anything else happens to it.
  TRY(terminate_unstarted_launcher(held->child));
  held->child.start_pipe = platform::UniqueFd();
  if (!identity_released_within(*identity, 1000)) return fail("挂起的自动化 Edge 故障注入启动器未释放进程身份");
  return ok();
}

// Launches a job-bound browser, waits for it to have child processes, then drops it and checks
// that the processes seen are gone. Returns the size of that snapshot, which is at least 2.
Result<std::uint64_t> inject_post_recovery_pre_cdp_fault(const std::filesystem::path& folder, std::uint16_t port) {
  // Kept in an optional so that reset can destroy the record, and close its job, at a chosen
  // moment.
  std::optional<ManagedBrowser> browser = TRY(launch_cdp_smoke_edge(folder, port, true));
  if (!browser->launcherIdentity) {
    browser.reset();
    return fail("无法记录恢复后 CDP 前故障注入启动器身份");
  }
  const ProcessIdentity launcher = *browser->launcherIdentity;
  {
    bool bound = false;
    // A missing job, a failed query and a launcher outside the job all leave bound false; the
    // later check relies on the job reaching this process.
    if (browser->job) {
      auto in = browser->job->contains(launcher.pid);
      bound = in && *in;
    }
    if (!bound) {
      browser.reset();
      return fail("恢复后 CDP 前故障注入未验证会话 Job 绑定");
    }
  }
  const auto deadline = clock::now() + milliseconds(5000);
  for (;;) {
    auto tree = snapshot_process_tree(launcher);
    if (!tree) {
      browser.reset();
      return fail(tree.error());
    }
    // A size of 1 is the launcher alone. Waiting for a second process makes the fault hit a real
    // browser tree.
    if (tree->size() > 1) {
      // The fault: the browser is let go (its job closes) before any debugging connection.
      browser.reset();
      const auto vanish = clock::now() + milliseconds(5000);
      auto any_alive = [&] {
        return std::any_of(tree->begin(), tree->end(), [](const ProcessIdentity& p) { return process_identity_matches(p); });
      };
      while (any_alive() && clock::now() < vanish) sleep_ms(25);
      // Checked again after the wait, which may have ended by timeout and not because the
      // processes vanished.
      std::vector<ProcessIdentity> live;
      for (const auto& p : *tree)
        if (process_identity_matches(p)) live.push_back(p);
      if (!live.empty()) {
        // Survivors are terminated in reverse snapshot order so that none is left running, yet the
        // test still fails: the job should have ended them.
        for (auto it = live.rbegin(); it != live.rend(); ++it) (void)terminate_identified_process(*it);
        return fail("恢复后 CDP 前故障注入关闭 Job 后仍有 Edge 进程存活");
      }
      if (process_identity_matches(launcher)) return fail("恢复后 CDP 前故障注入启动器身份未释放");
      return static_cast<std::uint64_t>(tree->size());
    }
    if (clock::now() >= deadline) {
      browser.reset();
      return fail("恢复后 CDP 前故障注入未观察到真实 Edge 进程树");
    }
    sleep_ms(25);
  }
}

// Creates the data folder if needed, runs the smoke test in it and returns that result unchanged,
// whether it succeeded or failed.
Result<BrowserSmokeReport> run_browser_smoke_in_directory(const std::filesystem::path& data_dir) {
  // Has to be read before the folder is created, otherwise it would be true each time and a folder
  // made here would stay behind.
  const bool existed = platform::stat_no_follow(data_dir).has_value();
  if (auto made = platform::create_directories_private(data_dir); !made)
    return fail(with_os_error("无法创建诊断数据目录：{}", made.error()));
  auto report = run_edge_headless_smoke(data_dir);
  // Only what this run made goes again, and only when it is empty.
  if (!existed) ::rmdir(data_dir.c_str());
  return report;
}

// Runs the test in the resolved account workspace; if that cannot be resolved, the error is
// returned and no browser starts.
Result<BrowserSmokeReport> run_browser_smoke_test_for_cli() {
  auto workspace = TRY(cloud_account::resolve_workspace_dir());
  return run_browser_smoke_in_directory(workspace);
}

}  // namespace dovevid::browser
