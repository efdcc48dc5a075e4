/*
 * Decides which folder holds the application data and checks it before handing it out. A folder
 * pinned for the process wins over the one derived from the environment. Either way the folder is
 * created if needed and inspected again on each resolve, so a pinned folder that was later
 * replaced by a link is refused.
 */
#include "storage/data_root.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/format.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"

namespace dovevid::storage {
namespace fs = std::filesystem;

namespace {

std::mutex g_override_mutex;
std::optional<fs::path> g_override;

// Returns a copy, so the lock is not held during the file system calls that follow.
std::optional<fs::path> current_override() {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  return g_override;
}

}  // namespace

Result<fs::path> locate_app_data_root_without_app() {
  // The roaming and the local application-data folders are both the XDG data home on Linux; it must be
  // absolute, as the XDG rules require (a relative value is ignored like an unset one).
  const char* data_home = std::getenv("XDG_DATA_HOME");
  fs::path base;
  if (data_home && *data_home && fs::path(data_home).is_absolute()) {
    base = data_home;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home || !fs::path(home).is_absolute()) return fail("无法定位 Windows 应用数据目录");
    base = fs::path(home) / ".local" / "share";
  }
  return base / std::string(config::kBundleIdentifier);
}

Result<fs::path> ensure_app_data_dir(const fs::path& folder) {
  if (auto created = platform::create_directories_private(folder); !created)
    return fail("无法创建应用数据目录：" + os_error_text(created.error()));
  auto info = platform::stat_no_follow(folder);
  if (!info) return fail("无法读取应用数据目录属性");
  if (info->kind != platform::FileKind::Directory || info->is_reparse_point)
    return fail("应用数据根不是普通本地目录，已拒绝启动");
  return folder;
}

Status set_data_dir_override(const fs::path& folder) {
  // The folder is checked before the lock is taken, so a refused folder pins nothing. A second
  // call may still create its folder before it is turned down.
  TRY(ensure_app_data_dir(folder));
  std::lock_guard<std::mutex> lock(g_override_mutex);
  if (g_override) return fail("进程级隔离数据目录不能重复设置");
  g_override = folder;
  return ok();
}

Result<fs::path> resolve_app_data_dir() {
  if (auto pinned = current_override()) return ensure_app_data_dir(*pinned);
  fs::path root = TRY(locate_app_data_root_without_app());
  return ensure_app_data_dir(root);
}

}  // namespace dovevid::storage
