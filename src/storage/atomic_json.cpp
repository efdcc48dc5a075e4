#include "storage/atomic_json.hpp"

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/format.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "platform/directory.hpp"
#include "platform/files.hpp"

namespace dovevid::storage {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

namespace {

constexpr std::chrono::milliseconds kRenameRetryWaits[] = {std::chrono::milliseconds(15),
                                                           std::chrono::milliseconds(50),
                                                           std::chrono::milliseconds(150),
                                                           std::chrono::milliseconds(350)};

// Linux renames over open files, so only a busy target is worth waiting out.
bool is_retryable_rename_error(int error_number) { return error_number == EBUSY || error_number == ETXTBSY; }

}  // namespace

fs::path temporary_path_for(const fs::path& target) {
  std::string name = ".";
  name.append(target.filename().string()).append(".tmp-").append(new_uuid_v4());
  return target.parent_path() / name;
}

namespace {

// Steps shared by the writers: check the target's folder and name, then write and flush a new temporary
// file beside it. Returns the temporary path; on failure nothing of ours is left behind.
Result<fs::path> write_flushed_temporary(const fs::path& path, std::string_view bytes) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return fail("配置文件缺少父目录");
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return fail("配置文件名称无效");
  fs::path temp = temporary_path_for(path);

  // The folder almost always exists: the temporary file is created first, and only a missing folder (or a
  // part of the path that is no folder) sends the writer through the creation of the folders.
  auto file = pf::create_new_file(temp);
  if (!file && (file.error() == ENOENT || file.error() == ENOTDIR)) {
    if (auto created = pf::create_directories_private(parent); !created)
      return fail(with_os_error("无法创建配置目录：{}", created.error()));
    file = pf::create_new_file(temp);
  }
  if (!file) return fail(with_os_error("无法创建临时配置：{}", file.error()));
  // From here on the temporary file is ours; any failure removes it (and only it).
  auto failed = [&](std::string message) -> Result<fs::path> {
    (void)file->close();
    (void)pf::remove_file(temp);
    return fail(std::move(message));
  };
  if (auto w = pf::write_all(file->get(), bytes); !w) return failed(with_os_error("无法写入临时配置：{}", w.error()));
  if (auto s = pf::sync_fd(file->get()); !s) return failed(with_os_error("无法同步临时配置：{}", s.error()));
  if (auto c = file->close(); !c) return failed(with_os_error("无法同步临时配置：{}", c.error()));
  return temp;
}

// Renames over the target, retrying while the target is busy; the error number of the last try, or 0.
int rename_with_retries(const fs::path& from, const fs::path& to) {
  for (std::size_t attempt = 0;; ++attempt) {
    auto renamed = pf::rename_replace(from, to);
    if (renamed) return 0;
    int error = renamed.error();
    if (!is_retryable_rename_error(error) || attempt >= std::size(kRenameRetryWaits)) return error;
    std::this_thread::sleep_for(kRenameRetryWaits[attempt]);
  }
}

// The commit of a temporary file that write_flushed_temporary just made beside the target. The folder is
// opened once: its final path (links resolved) names both the temporary file, which lies in it, and the
// destination, and the same descriptor is flushed after the rename.
Status commit_own_temporary(const fs::path& temp_path, const fs::path& target_path) {
  auto folder = pf::open_directory(target_path.parent_path());
  if (!folder) return fail(with_os_error("无法定位配置提交目录：{}", folder.error()));
  auto resolved = pf::final_path_of_fd(folder->get());
  if (!resolved) return fail(with_os_error("无法定位配置提交目录：{}", resolved.error()));
  if (int error = rename_with_retries(*resolved / temp_path.filename(), *resolved / target_path.filename()); error)
    return fail(with_os_error("无法原子替换配置：{}", error));
  if (auto synced = pf::sync_fd(folder->get()); !synced)
    return fail(with_os_error(kReplacedNotDurableMessage, synced.error()));
  (void)folder->close();
  return ok();
}

}  // namespace

Status write_json_atomically(const fs::path& path, std::string_view bytes) {
  fs::path temp = TRY(write_flushed_temporary(path, bytes));
  if (auto committed = commit_own_temporary(temp, path); !committed) {
    (void)pf::remove_file(temp);
    return fail(committed.error());
  }
  return ok();
}

Result<bool> create_json_exclusively(const fs::path& path, std::string_view bytes) {
  fs::path temp = TRY(write_flushed_temporary(path, bytes));
  auto renamed = pf::rename_no_replace(temp, path);
  if (!renamed) {
    (void)pf::remove_file(temp);
    if (renamed.error() == EEXIST) return false;
    return fail(with_os_error("无法原子替换配置：{}", renamed.error()));
  }
  if (auto synced = pf::sync_directory(path.parent_path()); !synced)
    return fail(with_os_error(kReplacedNotDurableMessage, synced.error()));
  return true;
}

Status commit_temp_file(const fs::path& temp_path, const fs::path& target_path) {
  auto resolved_temp = pf::final_path(temp_path);
  if (!resolved_temp) return fail(with_os_error("无法定位待提交临时配置：{}", resolved_temp.error()));
  fs::path parent = target_path.parent_path();
  if (parent.empty()) return fail("配置提交目标缺少父目录");
  fs::path name = target_path.filename();
  if (name.empty() || name == "." || name == "..") return fail("配置提交目标名称无效");
  auto resolved_parent = pf::final_path(parent);
  if (!resolved_parent) return fail(with_os_error("无法定位配置提交目录：{}", resolved_parent.error()));
  fs::path destination = *resolved_parent / name;

  int last_error = rename_with_retries(*resolved_temp, destination);
  if (last_error != 0) return fail(with_os_error("无法原子替换配置：{}", last_error));
  // The rename is durable only once the folder's entry is on disk (the write-through of the rename). When
  // that flush fails the new bytes are already in place: saying nothing changed would be false.
  if (auto synced = pf::sync_directory(*resolved_parent); !synced)
    return fail(with_os_error(kReplacedNotDurableMessage, synced.error()));
  return ok();
}

Result<std::uint64_t> query_free_disk_space(const fs::path& directory) {
  if (auto created = pf::create_directories_private(directory); !created)
    return fail(with_os_error("无法创建空间检测目录：{}", created.error()));
  auto resolved = pf::final_path(directory);
  if (!resolved) return fail(with_os_error("无法定位空间检测目录：{}", resolved.error()));
  auto free_bytes = pf::free_bytes_for_caller(*resolved);
  if (!free_bytes) return fail(with_os_error("无法读取磁盘可用空间：{}", free_bytes.error()));
  return *free_bytes;
}

std::optional<std::uint64_t> needed_free_bytes(std::uint64_t required_bytes) {
  std::uint64_t margin = std::max<std::uint64_t>(required_bytes / 10, 268435456ULL);
  std::uint64_t needed = 0;
  if (__builtin_add_overflow(required_bytes, margin, &needed)) return std::nullopt;
  return needed;
}

Status ensure_free_disk_space(const fs::path& directory, std::uint64_t required_bytes) {
  auto needed = needed_free_bytes(required_bytes);
  if (!needed) return fail("所需磁盘空间计算溢出");
  std::uint64_t free_bytes = TRY(query_free_disk_space(directory));
  if (free_bytes < *needed)
    return fail(format_message("磁盘空间不足：操作至少需要 {} 字节（含安全余量），当前可用 {} 字节", *needed,
                               free_bytes));
  return ok();
}

Status write_cli_json_output(const fs::path& path, std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kCliJsonOutputLimit) return fail("CLI JSON 输出为空或超过 2 MiB 上限");
  TRY(check_cli_json_output_target(path));
  if (auto written = write_json_atomically(path, bytes); !written)
    return fail(format_message("无法原子写入 CLI 输出：{}", written.error()));
  return ok();
}

Status check_cli_json_output_target(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (path.empty() || path == path.root_path()) return fail("CLI 输出文件缺少父目录");
  // A bare file name has an empty parent, which cannot be looked at.
  auto parent_info = pf::stat_no_follow(parent);
  if (!parent_info) return fail(with_os_error("CLI 输出父目录不可用：{}", parent_info.error()));
  if (parent_info->kind != pf::FileKind::Directory || parent_info->is_reparse_point)
    return fail("CLI 输出父目录必须是非重解析点现有目录");
  auto target_info = pf::stat_no_follow(path);
  if (!target_info) {
    if (target_info.error() != ENOENT) return fail(with_os_error("无法检查 CLI 输出目标：{}", target_info.error()));
  } else if (target_info->kind == pf::FileKind::Directory || target_info->is_reparse_point) {
    return fail("CLI 输出目标必须是普通文件或尚不存在");
  }
  return ok();
}

bool fits_utf16_limit(std::string_view text) {
  auto units = utf16_length(text);
  return units && *units <= 1280;
}

}  // namespace dovevid::storage
