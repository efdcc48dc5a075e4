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
// What the Edge role runs, as messages name it: "Microsoft Edge" for Edge itself, else the system Chromium by
// its version ("系统 Chromium 156.0.8078.159").
std::string edge_role_display_name(const BrowserExecutable& program);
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

// The kernel store as the launch reaches it. The store module builds on this one, so it puts its operations
// here at set-up; until then every Chromium launch is refused as having no kernel.
struct ChromiumKernelStore {
  // The verified executable of a pinned version label (its pin record rewritten), or a message.
  Result<BrowserExecutable> (*pinned)(const std::filesystem::path& app_root, std::string_view label) = nullptr;
  // The verified active kernel, or "Dovevid Chromium 内核尚未安装" / "Dovevid Chromium 内核校验失败：{}".
  Result<BrowserExecutable> (*active)(const std::filesystem::path& app_root) = nullptr;
  // The tree digest of a kernel folder (lower-case hex), for the development kernel of a build that pins one.
  Result<std::string> (*tree_sha256)(const std::filesystem::path& folder) = nullptr;
  // The SHA-256 of one file (lower-case hex), for the same.
  Result<std::string> (*file_sha256)(const std::filesystem::path& file) = nullptr;
};
// Members left null keep what is in force.
void install_chromium_kernel_store(const ChromiumKernelStore& store);

// The development kernel named by DOVEVID_MVP_CHROMIUM_ROOT where the build pins one, else the active kernel.
Result<BrowserExecutable> resolve_unpinned_chromium_kernel(const std::filesystem::path& app_root);
// The development kernel's folder must hold `chrome` of the pinned size and digest, and the folder the pinned
// tree digest; the canonical path of `chrome`, or a message.
Result<std::filesystem::path> verify_development_kernel(const std::filesystem::path& folder);

struct BrowserChoice {
  BrowserEngine engine = BrowserEngine::Edge;
  std::optional<std::string> chromium_kernel_version;  // the profile's pinned kernel
};
Result<BrowserExecutable> resolve_browser_executable(const BrowserChoice& profile,
                                                     const std::filesystem::path& canonical_data_directory);

}  // namespace dovevid::browser
