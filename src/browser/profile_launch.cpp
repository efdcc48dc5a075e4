#include "browser/profile_launch.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.hpp"
#include "browser/command_line.hpp"
#include "browser/executable.hpp"
#include "browser/labeled_digests.hpp"
#include "browser_paths/browser_paths.hpp"
#include "cloud_account/account_workspace.hpp"
#include "platform/files.hpp"
#include "storage/plain_directory.hpp"

extern char** environ;

namespace dovevid::browser {
namespace {

namespace fs = std::filesystem;

bool same_components(const fs::path& a, const fs::path& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The folders a running browser is given, kept open for as long as it runs.
struct HeldBrowserPaths {
  browser_paths::ShortBrowserPath data;
  browser_paths::ShortBrowserPath temp;
};

bool cloud_account_selected() {
  return cloud_account::current_account_selection().state == cloud_account::SelectionState::Account;
}

}  // namespace

std::vector<std::string> environment_with_temp(const fs::path& folder) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    if (entry.starts_with("TEMP=") || entry.starts_with("TMP=") || entry.starts_with("TMPDIR=")) continue;
    out.emplace_back(entry);
  }
  for (const char* name : {"TEMP=", "TMP=", "TMPDIR="}) out.push_back(name + folder.string());
  return out;
}

Status ensure_session_preferences(const fs::path& data_directory) {
  const fs::path folder = data_directory / "Default";
  auto info = platform::stat_no_follow(folder);
  if (!info) {
    if (info.error() != ENOENT) return fail(std::string("无法读取浏览器默认环境目录属性"));
    if (::mkdir(folder.c_str(), 0700) != 0) return fail(std::string("无法创建浏览器默认环境目录"));
  } else if (info->kind != platform::FileKind::Directory || info->is_reparse_point) {
    return fail(std::string("浏览器默认环境目录不是普通本地目录，已拒绝初始化"));
  }
  const fs::path preferences = folder / "Preferences";
  auto existing = platform::stat_no_follow(preferences);
  if (existing) {
    if (existing->kind == platform::FileKind::Directory || existing->kind == platform::FileKind::Symlink ||
        existing->is_reparse_point)
      return fail(std::string("浏览器首选项不是普通文件，已拒绝初始化"));
    return ok();
  }
  if (existing.error() != ENOENT) return fail(std::string("无法读取浏览器首选项属性"));
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail(std::string("无法检查浏览器默认环境目录"));
  bool has_entries = false;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      has_entries = true;
      break;
    }
  }
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return fail(std::string("无法检查浏览器默认环境目录"));
  if (has_entries) return fail(std::string("环境已有浏览器数据但缺少首选项，已拒绝覆盖初始化"));
  auto file = platform::create_new_file(preferences);
  if (!file) return fail(std::string("无法安全创建新环境会话首选项"));
  if (!platform::write_all(file->get(), kNewSessionPreferences) || !platform::sync_fd(file->get())) {
    (void)file->close();
    (void)platform::remove_file(preferences);
    return fail(std::string("无法保存新环境会话首选项，浏览器未启动"));
  }
  return ok();
}

Result<fs::path> prepare_profile_runtime_temp(platform::SpawnRequest& request, const fs::path& data_directory) {
  TRY(storage::ensure_plain_directory(data_directory, "环境数据目录"));
  auto root = platform::final_path(data_directory);
  if (!root) return fail(std::string("无法规范化环境临时目录根"));
  const fs::path folder = *root / kRuntimeTempFolderName;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(std::string("无法创建环境专属临时目录，浏览器未启动"));
  TRY(storage::ensure_plain_directory(folder, "环境专属临时目录"));
  auto canonical = platform::final_path(folder);
  if (!canonical) return fail(std::string("无法规范化环境专属临时目录"));
  if (!same_components(canonical->parent_path(), *root)) return fail(std::string("环境临时目录逃逸边界，浏览器未启动"));
  request.environment = environment_with_temp(*canonical);
  return *canonical;
}

Result<ManagedBrowser> launch_profile_browser(const ProfileLaunchRequest& r) {
  const profiles::BrowserProfile& profile = r.profile;
  auto canonical = platform::final_path(r.dataDirectory);
  if (!canonical) return fail(with_os_error("无法规范化浏览器数据目录：{}", canonical.error()));
  const BrowserEngine engine =
      profile.browserEngine == profiles::BrowserEngine::Chromium ? BrowserEngine::Chromium : BrowserEngine::Edge;
  TRY(check_debugging_port_gate(engine, r.debuggingPort.has_value(), cloud_account_selected()));
  BrowserExecutable executable = TRY(resolve_browser_executable(BrowserChoice{engine, profile.chromiumKernelVersion}, *canonical));
  auto held = std::make_shared<HeldBrowserPaths>();
  held->data = TRY(browser_paths::prepare_short_browser_paths(*canonical));
  if (engine == BrowserEngine::Chromium) TRY(ensure_session_preferences(*canonical));
  // A website session is only ever handed over by a cloud account, which this build cannot serve.
  if (r.websiteSessionRestore) return fail(std::string("无法读取云端会话启动设置"));

  platform::SpawnRequest request;
  request.program = executable.executable.string();
  const fs::path temp = TRY(prepare_profile_runtime_temp(request, *canonical));
  // The browser is given the temporary folder in the form its own sockets fit in.
  held->temp = TRY(browser_paths::prepare_browser_temp_directory(temp));
  request.environment = environment_with_temp(held->temp.path);

  const std::string user = r.proxyUsername.value_or(profile.proxyUsername);
  const bool authenticated = is_authenticated_route(profile.proxyMode, user, r.proxyPassword);
  // Credentials reach an upstream only through a loopback gateway of ours; there is none to start here, and
  // the browser is never started without the route it was asked for.
  if (authenticated) return fail(std::string(kGatewayNotReady));

  BrowserLaunchInputs inputs;
  inputs.engine = engine;
  inputs.data_directory = held->data.path;
  inputs.locale = profile.locale;
  inputs.proxy_mode = profile.proxyMode;
  inputs.proxy_host = profile.proxyHost;
  inputs.proxy_port = profile.proxyPort;
  inputs.proxy_username = user;
  inputs.proxy_password = r.proxyPassword;
  inputs.debugging_port = r.debuggingPort;
  inputs.headless = r.headless;
  inputs.extra_extensions = r.extraExtensions;
  inputs.start_url = profile.startUrl;
  inputs.running_as_root = running_as_root();
  CommandArguments arguments = TRY(build_browser_arguments(inputs));
  request.arguments = {request.program};
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());

  ManagedBrowser browser =
      r.debuggingPort ? TRY(resume_job_bound_main_thread(request)) : TRY(start_browser_process(request));
  browser.browserDataPath = held->data.path;
  browser.browserPaths = held;

  LaunchIsolationBinding binding;
  binding.dataDirectory = *canonical;
  binding.proxyRouteSha256 = proxy_route_digest(profile.proxyMode, profile.proxyHost, profile.proxyPort, authenticated);
  binding.proxyMode = profile.proxyMode;
  binding.debuggingPort = r.debuggingPort;
  binding.authenticatedProxy = authenticated;
  binding.managedProxyPool = false;
  browser.isolationBinding = std::move(binding);
  return browser;
}

}  // namespace dovevid::browser
