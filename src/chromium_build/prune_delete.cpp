/*
 * Removes folder trees without recursion and lists the output root. delete_tree_safely splits a
 * path into parent and leaf for delete_tree_safely_at, which keeps a stack of open folders: it
 * goes down into subfolders, unlinks files as it meets them, and removes a folder through its
 * parent's descriptor once its listing is used up. A folder's identity is taken at opening and
 * compared again before its removal. The quarantine entry point checks the root first; the listing
 * functions refuse odd names, then filter by prefix.
 */
#include "chromium_build/prune_delete.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/text.hpp"
#include "chromium_build/held_root.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/prune_records.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

using platform::FileInfo;
using platform::FileKind;
using platform::UniqueFd;

// A failed reading counts as not plain, so callers may pass a fresh result straight in.
bool plain_directory(const platform::SysResult<FileInfo>& info) {
  return info && info->kind == FileKind::Directory && !info->is_reparse_point;
}

// One folder being emptied: its descriptor, its identity when opened, and its sorted listing.
struct Frame {
  UniqueFd fd;
  FileInfo info;
  std::string name;  // in the folder below it on the stack (or the start folder's parent)
  std::vector<std::string> entries;
  // Index of the entry to handle next; at entries.size() the folder has been worked through and
  // can go.
  std::size_t next = 0;
};

// A deep tree holds one descriptor per level (and a listing briefly needs one more): once the stack comes
// near the soft limit, the limit is raised to the hard one.
void make_room_for(std::size_t held) {
  rlimit limit{};
  // The margin of 64 acts before the limit is reached: with a soft limit of 1024 the raise comes
  // at 960 held folders. A failed raise is not reported here; a later open then fails instead.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && held + 64 >= limit.rlim_cur && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Opens the folder `name` of `parent_fd` after two no-follow readings, and reads its whole listing.
Result<Frame> open_frame(int parent_fd, const std::string& name) {
  auto first = platform::stat_at_no_follow(parent_fd, name);
  if (!first) return fail("Chromium autoninja 清理目录元数据读取失败");
  if (!plain_directory(first) || !plain_directory(platform::stat_at_no_follow(parent_fd, name)))
    return fail("Chromium autoninja 清理拒绝跟随重解析点或特殊目录");
  auto fd = platform::open_directory_at(parent_fd, name);
  if (!fd) return fail("Chromium autoninja 清理目录枚举失败");
  // The descriptor must be the same file as the first reading, so a folder swapped in before the
  // opening is refused.
  auto held = platform::stat_fd(fd->get());
  if (!plain_directory(held) || !held->same_file(*first)) return fail("Chromium autoninja 清理拒绝跟随重解析点或特殊目录");
  // A folder without owner write permission keeps its entries; it gets it on the held descriptor, the
  // Linux form of deleting read-only objects.
  if ((held->mode & S_IWUSR) == 0 && fchmod(fd->get(), (held->mode & 07777) | S_IWUSR) != 0)
    return fail("Chromium autoninja 清理目录枚举失败");
  auto names = platform::list_directory_fd(fd->get());
  if (!names) return fail("Chromium autoninja 清理目录条目读取失败");
  std::sort(names->begin(), names->end());  // byte order: a prefix sorts first
  Frame frame;
  frame.fd = std::move(*fd);
  frame.info = *held;
  frame.name = name;
  frame.entries = std::move(*names);
  return frame;
}

Status remove_file_entry(int dir_fd, const std::string& name) {
  if (!platform::unlink_at(dir_fd, name, false)) return fail("Chromium autoninja 清理普通文件删除失败");
  // Success needs ENOENT: a name that is back, or a reading that fails in another way, is an
  // error.
  auto after = platform::stat_at_no_follow(dir_fd, name);
  if (after || after.error() != ENOENT) return fail("Chromium autoninja 清理文件删除后仍然存在");
  return ok();
}

// Removes the emptied folder of `frame` from `parent_fd` once it is still the folder that was opened.
Status remove_emptied(int parent_fd, const Frame& frame) {
  // The name and the held descriptor must both match the identity from opening; the descriptor
  // alone would not show that the name now leads to another folder.
  auto now = platform::stat_at_no_follow(parent_fd, frame.name);
  auto held = platform::stat_fd(frame.fd.get());
  if (!now || !held) return fail("Chromium autoninja 清理目录删除前复核失败");
  if (!plain_directory(now) || !now->same_file(frame.info) || !held->same_file(frame.info))
    return fail("Chromium autoninja 清理目录删除前身份发生漂移");
  if (!platform::unlink_at(parent_fd, frame.name, true)) return fail("Chromium autoninja 清理空目录删除失败");
  auto after = platform::stat_at_no_follow(parent_fd, frame.name);
  if (after || after.error() != ENOENT) return fail("Chromium autoninja 清理目录删除后仍然存在");
  return ok();
}

bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // UTF-8 writes the control characters U+0080 to U+009F as 0xC2 and a byte from 0x80 to 0x9F:
    // C2 85 is refused, C2 A9 passes.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

}  // namespace

Status delete_tree_safely_at(int parent_fd, const std::string& name) {
  std::vector<Frame> stack;
  stack.push_back(TRY(open_frame(parent_fd, name)));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      // The start folder is removed through the caller's descriptor, a deeper one through the
      // frame below it. The pop comes last because remove_emptied still reads this frame's name
      // and descriptor.
      const int above = stack.size() > 1 ? stack[stack.size() - 2].fd.get() : parent_fd;
      TRY(remove_emptied(above, top));
      stack.pop_back();
      continue;
    }
    const std::string& entry = top.entries[top.next++];
    auto info = platform::stat_at_no_follow(top.fd.get(), entry);
    if (!info) return fail("Chromium autoninja 清理条目元数据读取失败");
    // Links, mount roots and special files are neither followed nor removed.
    if (info->is_reparse_point || info->kind == FileKind::Symlink || info->kind == FileKind::Other)
      return fail("Chromium autoninja 清理拒绝删除重解析点");
    if (info->kind == FileKind::Directory) {
      if (stack.size() >= 512) make_room_for(stack.size());
      // The child is opened before the push, since a growing vector may move its frames and leave
      // `top` dangling.
      Frame child = TRY(open_frame(top.fd.get(), entry));
      stack.push_back(std::move(child));  // `top` is not used after this
      continue;
    }
    TRY(remove_file_entry(top.fd.get(), entry));
  }
  // The start folder's removal is a change in `parent_fd`, so that is what gets synced. A failure
  // here is reported although the tree is already gone.
  if (!platform::sync_fd(parent_fd)) return fail("Chromium autoninja 清理空目录删除失败");
  return ok();
}

Status delete_tree_safely(const fs::path& directory) {
  const fs::path clean = directory.lexically_normal();
  fs::path leaf = clean.filename(), parent = clean.parent_path();
  // A trailing slash leaves the filename empty: "/x/q/" gives leaf "q" and parent "/x".
  if (leaf.empty()) {
    leaf = clean.parent_path().filename();
    parent = clean.parent_path().parent_path();
  }
  // The root folder, "." and ".." have no entry name that could be unlinked from a parent.
  if (leaf.empty() || leaf == "." || leaf == "..") return fail("Chromium autoninja 清理目录元数据读取失败");
  auto parent_fd = platform::open_directory_no_follow(parent.empty() ? fs::path(".") : parent);
  if (!parent_fd) return fail("Chromium autoninja 清理目录元数据读取失败");
  return delete_tree_safely_at(parent_fd->get(), leaf.native());
}

Status delete_quarantined_archive(const fs::path& quarantine) {
  auto first = platform::stat_no_follow(quarantine);
  if (!first) return fail("Chromium autoninja 清理隔离树元数据读取失败");
  // delete_tree_safely does not look at the ancestors, so a link higher up the path has to be
  // refused here.
  if (!plain_directory(first) || !plain_directory(platform::stat_no_follow(quarantine)) ||
      !ancestors_free_of_reparse_points(quarantine))
    return fail("Chromium autoninja 清理隔离树根不安全");
  return delete_tree_safely(quarantine);
}

Result<BackupTreeSize> check_cleanup_quarantine_tree(const fs::path& root, std::uint64_t entry_limit,
                                                     std::uint64_t byte_limit) {
  auto measured = measure_backup_tree(root, entry_limit, byte_limit);
  if (!measured) return fail("Chromium autoninja 清理隔离树包含重解析点、特殊对象或规模超限");
  return *measured;
}

Result<std::set<std::string>> list_output_root_entries(const fs::path& output_root) {
  if (!plain_directory(platform::stat_no_follow(output_root)) || !ancestors_free_of_reparse_points(output_root))
    return fail("Chromium autoninja 输出根目录不安全");
  const HeldRoot held = TRY(HeldRoot::open(output_root, "Chromium autoninja 输出根枚举失败"));
  auto names = platform::list_directory_names_at(held.fd(), SIZE_MAX - 1);
  if (!names) return fail("Chromium autoninja 输出根枚举失败");
  std::set<std::string> listing;
  for (const std::string& name : *names) {
    if (!is_valid_utf8(name)) return fail("Chromium autoninja 输出根条目名称无效");
    // The bounds count bytes, not characters. A name the set already holds is a conflict, not a
    // silent merge.
    if (name.empty() || name.size() > 1024 || has_control_character(name) || !listing.insert(name).second)
      return fail("Chromium autoninja 输出根条目无效或冲突");
  }
  return listing;
}

std::vector<std::string> list_prune_quarantine_names(const std::set<std::string>& listing) {
  std::vector<std::string> names;
  // The set iterates in ascending order, which the result keeps without a sort.
  for (const std::string& name : listing)
    if (name.starts_with(kPruneQuarantineNamePrefix)) names.push_back(name);
  return names;
}

}  // namespace dovevid::chromium_build
