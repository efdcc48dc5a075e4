#pragma once
// The paths a browser is given for its data folder and its temporary folder, verified down from "/" through
// held descriptors, and the short aliases that stand in for long ones: symbolic links in a short root
// ("VoduPaths-v1" under the local data folder, marked by "owner-v1") for data folders, and in the user's
// runtime folder for temporary folders, whose length Chromium's own Unix socket bounds. Every alias is read
// back and compared by identity and digest before it is used; what cannot be verified refuses the launch and
// nothing is deleted or repaired. The held descriptors do not stop a rename (Linux has no share modes): a
// rename is noticed at the next verification instead.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/browser_config.hpp"
#include "platform/files.hpp"

namespace dovevid::browser_paths {

inline constexpr std::string_view kUnverifiable = "长路径兼容目录无法安全校验，原环境和登录数据已保留，浏览器未启动";
inline constexpr std::string_view kShortRootName = "VoduPaths-v1";
inline constexpr std::string_view kOwnerMarkerName = "owner-v1";
inline constexpr std::string_view kOwnerMarker = "VODU_BROWSER_PATHS_V1\n";
// Chromium aborts ("Socket path too long") when its temporary folder plus this many bytes passes the limit.
inline constexpr std::size_t kChromiumSocketSuffixBytes = 45;
inline constexpr std::size_t kUnixSocketPathLimit = 107;

struct ShortBrowserPath {
  std::filesystem::path path;              // what the browser is given
  std::vector<platform::UniqueFd> handles;  // held for as long as the browser runs
};

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A path's length in UTF-16 units, the measure the length rules use; bytes that are not UTF-8 count as the
// U+FFFD that stands for them, so such a path has a length like any other.
std::size_t path_utf16_units(const std::filesystem::path& path);
// Absolute, no "." or ".." or empty component, no trailing "/", no NUL.
bool is_plain_absolute_path(const std::filesystem::path& path);
// One descriptor per folder from "/" down to the path itself, none of them a link.
Result<std::vector<platform::UniqueFd>> open_verified_directory(const std::filesystem::path& path);
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);
Result<FileIdentity> file_identity(int fd);
// $XDG_DATA_HOME, else $HOME/.local/share; absolute.
Result<std::filesystem::path> local_app_data_dir();

struct ShortRoot {
  std::filesystem::path path;
  std::vector<platform::UniqueFd> handles;
};
Result<ShortRoot> open_short_root(const std::filesystem::path& local_app_data, bool create);

// The data folder as the browser should see it: the canonical path when it has at most `trigger_units`
// UTF-16 units, else the alias "p-" + 32 hex digits of its digest in the short root.
Result<ShortBrowserPath> prepare_short_browser_paths(const std::filesystem::path& data_dir,
                                                     std::size_t trigger_units = config::kDataAliasTriggerUnits);
// True only for the verified alias, in the existing short root, of the data folder with this digest.
bool is_short_browser_path_for(const std::filesystem::path& path, std::string_view digest);
// The temporary folder as the browser should see it: itself while its sockets fit, else the link
// "t-" + 16 hex digits of its digest in the user's runtime folder.
Result<ShortBrowserPath> prepare_browser_temp_directory(const std::filesystem::path& temp_dir);

}  // namespace dovevid::browser_paths
