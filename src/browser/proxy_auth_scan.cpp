/*
 * Finds temporary folders whose own modification time lies more than 48 hours before a given
 * reference. The scan goes through the direct children of the profiles folder, requires each to be
 * a plain directory, and runs the recursive tree check on each temporary folder before comparing
 * its age. An item counter passed by reference carries the total through that recursion. A single
 * failure ends the scan and drops the paths collected so far.
 */
#include "browser/proxy_auth_scan.hpp"

#include <dirent.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "base/format.hpp"
#include "platform/files.hpp"

namespace dovevid::browser {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMaxProfileEntries = 10000;
constexpr std::uint32_t kMaxDepth = 8;
constexpr std::uint64_t kMaxItems = 128;
// 172800 seconds are 48 hours.
constexpr std::chrono::seconds kStaleAfter{172800};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The next entry other than "." and ".."; none at the end; false when the listing failed.
bool next_entry(DIR* dir, std::optional<std::string>& name) {
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      name.reset();
      return errno == 0;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    name = std::string(n);
    return true;
  }
}

}  // namespace

// Depth is 0 for the temporary folder itself and grows by one per level, so an entry at depth 8
// passes and one at depth 9 fails. The caller sets items to 0 for each tree.
Status check_proxy_auth_tree(const fs::path& path, std::uint32_t depth, std::uint64_t& items) {
  if (depth > kMaxDepth) return fail(std::string("代理认证临时目录深度超过 8 层安全上限"));
  if (items == std::numeric_limits<std::uint64_t>::max()) return fail(std::string("代理认证临时项计数溢出"));
  // The starting folder counts as an item too: with 127 files the total is 128 and passes, while a
  // 128th file finds the counter at 128 and fails.
  if (items++ >= kMaxItems) return fail(format_message("代理认证临时项超过 {} 个安全上限", kMaxItems));
  auto info = platform::stat_no_follow(path);
  if (!info) return fail(std::string("无法读取代理认证临时项属性"));
  if (info->kind == platform::FileKind::Symlink || info->is_reparse_point)
    return fail(std::string("代理认证临时目录包含链接或重解析点，已拒绝清理"));
  // A non-directory is a leaf: it has been counted and checked for being a link, and there is
  // nothing below it.
  if (info->kind != platform::FileKind::Directory) return ok();
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return fail(std::string("无法读取代理认证临时目录"));
  for (;;) {
    std::optional<std::string> name;
    if (!next_entry(dir.get(), name)) return fail(std::string("无法读取代理认证临时项"));
    if (!name) return ok();
    TRY(check_proxy_auth_tree(path / *name, depth + 1, items));
  }
}

Result<std::vector<fs::path>> scan_stale_proxy_auth_dirs(const fs::path& profiles_dir,
                                                         std::chrono::system_clock::time_point reference) {
  auto root = platform::stat_no_follow(profiles_dir);
  if (!root) {
    // A missing profiles folder means nothing to clean, so it gives an empty list and not an
    // error.
    if (root.error() == ENOENT) return std::vector<fs::path>{};
    return fail(std::string("无法读取环境目录根属性"));
  }
  if (root->kind != platform::FileKind::Directory || root->is_reparse_point)
    return fail(std::string("环境目录根不是普通本地目录，已拒绝扫描认证临时目录"));
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(reference.time_since_epoch());
  // Rules out a reference so early that subtracting 48 hours would overflow the signed 64-bit
  // nanosecond count.
  if (since_epoch.count() < std::numeric_limits<std::int64_t>::min() +
                                std::chrono::duration_cast<std::chrono::nanoseconds>(kStaleAfter).count())
    return fail(std::string("无法计算认证临时目录过期时间"));
  const std::int64_t cutoff_ns = since_epoch.count() - std::chrono::duration_cast<std::chrono::nanoseconds>(kStaleAfter).count();
  std::unique_ptr<DIR, DirCloser> dir(::opendir(profiles_dir.c_str()));
  if (!dir) return fail(std::string("无法读取环境目录根"));
  std::vector<fs::path> stale;
  for (std::uint64_t handled = 0;; ++handled) {
    std::optional<std::string> name;
    if (!next_entry(dir.get(), name)) return fail(std::string("无法读取环境目录项"));
    if (!name) break;
    // Tested after the end-of-listing check, so exactly 10000 entries pass and the 10001st fails.
    if (handled >= kMaxProfileEntries) return fail(std::string("环境目录项超过 10000 个扫描上限"));
    const fs::path entry = profiles_dir / *name;
    auto info = platform::stat_no_follow(entry);
    if (!info) return fail(std::string("无法读取环境目录项属性"));
    if (info->kind != platform::FileKind::Directory || info->is_reparse_point)
      return fail(std::string("环境目录根包含异常项，已拒绝扫描认证临时目录"));
    const fs::path temp = entry / kProxyAuthTempFolderName;
    auto temp_info = platform::stat_no_follow(temp);
    if (!temp_info) {
      // A profile without a temporary folder is normal and is skipped.
      if (temp_info.error() == ENOENT) continue;
      return fail(std::string("无法读取代理认证临时目录属性"));
    }
    if (temp_info->kind != platform::FileKind::Directory || temp_info->is_reparse_point)
      return fail(std::string("代理认证临时目录不是普通本地目录，已拒绝处理"));
    std::uint64_t items = 0;
    // The tree is checked even when the folder turns out to be fresh, so a bad shape refuses the
    // scan whatever its age.
    TRY(check_proxy_auth_tree(temp, 0, items));
    // Strictly less: a folder written exactly 48 hours before the reference is kept.
    if (temp_info->modified_ns < cutoff_ns) stale.push_back(temp);
  }
  return stale;
}

Result<std::uint64_t> count_proxy_auth_temp_dirs(const fs::path& profiles_dir) {
  auto found = TRY(scan_stale_proxy_auth_dirs(profiles_dir, std::chrono::system_clock::now()));
  return static_cast<std::uint64_t>(found.size());
}

}  // namespace dovevid::browser
