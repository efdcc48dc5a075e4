#pragma once
// The one operation that turns a profile into a running, identified browser: the profile's files prepared,
// its command line built, the process started (held in a kill-on-close job when it opens a debugging port),
// and its launch binding recorded. Nothing waits for a window here; the caller does that.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "browser/managed_browser.hpp"
#include "platform/job.hpp"
#include "platform/loopback_socket.hpp"
#include "profiles/profile_record.hpp"

namespace dovevid::browser {

inline constexpr std::string_view kRuntimeTempFolderName = ".vodu-runtime-tmp";
// A browser's identity records its program's path as text, which bytes that are no UTF-8 cannot be; such a
// program (a kernel below a data folder named that way) is refused before it starts.
inline constexpr std::string_view kProgramPathNotText =
    "浏览器程序路径含有不是 UTF-8 的字节，无法记录浏览器进程身份，浏览器未启动；请将数据目录移到名称只含有效字符的位置";
inline constexpr std::string_view kNewSessionPreferences = R"({"session":{"restore_on_startup":1}})";

struct ProfileLaunchRequest {
  profiles::BrowserProfile profile;  // its proxyMode, proxyHost and proxyPort are the route
  std::filesystem::path dataDirectory;
  std::optional<std::string> proxyUsername;  // none: the profile's own
  std::optional<std::string> proxyPassword;
  std::optional<std::uint16_t> debuggingPort;
  bool headless = false;
  bool websiteSessionRestore = false;
  std::vector<std::filesystem::path> extraExtensions;
};

Result<ManagedBrowser> launch_profile_browser(const ProfileLaunchRequest& request);
// A new Chromium profile gets Default/Preferences that restores its last session; an existing file is kept.
Status ensure_session_preferences(const std::filesystem::path& data_directory);
// <data>/.vodu-runtime-tmp, made and checked; TEMP, TMP and TMPDIR of the request point at it.
Result<std::filesystem::path> prepare_profile_runtime_temp(platform::SpawnRequest& request,
                                                           const std::filesystem::path& data_directory);
// The environment of this process with those three set to `folder`.
std::vector<std::string> environment_with_temp(const std::filesystem::path& folder);
// The browser's environment: that of environment_with_temp, and LANGUAGE from the profile's locale, which is
// what chooses the language of Chromium's own interface on Linux ("zh-CN" becomes "zh_CN").
std::vector<std::string> browser_environment(const std::filesystem::path& temp_folder, std::string_view locale);
// Nothing a browser writes into a profile may be readable by another user, whatever the folder's mode.
inline constexpr int kBrowserUmask = 077;

// The upstream of an authenticated route, resolved by the system resolver and ordered for the gateway (at
// most 8 addresses); `label` names the proxy kind in the messages.
Result<std::vector<platform::SocketAddress>> resolve_gateway_upstream(std::string_view host, std::uint16_t port,
                                                                      std::string_view label);
// The failure text, or "{}；{}" with the clean-up's message too when the clean-up failed.
std::string join_launch_errors(const std::string& failure, const Status& cleanup);

}  // namespace dovevid::browser
