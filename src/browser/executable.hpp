#pragma once
// Which browser program runs. The Edge role is the first usable program of DOVEVID_EDGE_EXECUTABLE (a
// ':'-separated list; when set it replaces the built-in list) or of the installed Edge and the system
// Chromium, each started directly (never through a shell wrapper). Linux browsers carry no publisher
// signature, so a usable program is one that nobody but root can have changed: a regular file of 1 byte to
// 512 MiB, owned by root and not writable by group or others, in folders that are all the same.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace dovevid::browser {

enum class BrowserEngine { Edge, Chromium };
std::string_view browser_engine_text(BrowserEngine engine);  // "edge" / "chromium"
std::optional<BrowserEngine> parse_browser_engine(std::string_view text);

struct BrowserExecutable {
  std::filesystem::path executable;
  std::optional<std::string> version;
  BrowserEngine engine = BrowserEngine::Edge;
};

inline constexpr std::string_view kEdgeNotFound =
    "未找到通过路径和 Microsoft Authenticode 发布者验证的 Edge，请安装或修复 Edge";
inline constexpr std::string_view kChromiumKernelMissing = "Dovevid Chromium 内核尚未安装";

// The built-in Edge-role candidates, in order.
std::vector<std::filesystem::path> default_edge_candidates();
// The program and its version, or kEdgeNotFound.
Result<BrowserExecutable> locate_edge_executable();
// The checks a candidate must pass (canonical path returned).
Result<std::filesystem::path> check_trusted_browser_program(const std::filesystem::path& candidate);
// The upstream part of the version of the Debian package that installed the file ("156.0.8078.149" for
// "156.0.8078.149-1~deb12u1"), from dpkg's database; none when no installed package lists it.
std::optional<std::string> installed_package_version(const std::filesystem::path& file);
// The upstream part of a Debian version: without an epoch and without the last "-revision".
std::string debian_upstream_version(std::string_view version);

// The folder two levels above a profile data directory, whose parent must be named "profiles" or "collab".
Result<std::filesystem::path> resolve_profile_app_root(const std::filesystem::path& data_directory);
// Version folder names: at least three non-empty decimal parts; compared numerically part by part.
bool is_version_folder_name(std::string_view name);
int compare_version_names(std::string_view a, std::string_view b);
std::optional<std::string> latest_version_directory_name(const std::filesystem::path& folder);
// There is no WebView2 runtime on Linux.
std::optional<std::string> locate_webview2_runtime();

// The development kernel named by DOVEVID_MVP_CHROMIUM_ROOT, else the installed kernel.
Result<BrowserExecutable> resolve_unpinned_chromium_kernel(const std::filesystem::path& app_root);

struct BrowserChoice {
  BrowserEngine engine = BrowserEngine::Edge;
  std::optional<std::string> chromium_kernel_version;  // the profile's pinned kernel
};
Result<BrowserExecutable> resolve_browser_executable(const BrowserChoice& profile,
                                                     const std::filesystem::path& canonical_data_directory);

}  // namespace dovevid::browser
