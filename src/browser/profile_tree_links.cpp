/*
 * Walks a browser data folder through open directory descriptors and stops at the first link that
 * is not exempt. The public search opens the top folder without following a link and hands its
 * descriptor to a recursive walk, which yields a relative path, an empty optional for no link, or
 * an error. The launch check turns a found path into a refusal and passes errors on unchanged.
 */
#include "browser/profile_tree_links.hpp"

#include <algorithm>
#include <cerrno>

#include "browser/profile_leftovers.hpp"
#include "platform/held_files.hpp"

namespace dovevid::browser {
namespace {

namespace pf = dovevid::platform;

constexpr std::string_view kUnreadable = "无法读取环境数据目录属性";
// Deeper than any folder Chromium makes; a deeper tree is refused rather than walked without end.
constexpr int kMaxDepth = 64;

Result<std::optional<std::string>> walk(int folder_fd, const std::string& prefix, int depth) {
  if (depth > kMaxDepth) return fail(std::string(kProfileFolderLinkRefused));
  auto names = pf::list_directory_fd(folder_fd);
  if (!names) return fail(std::string(kUnreadable));
  // Sorting makes the reported link the same on each run, whatever order the listing came in.
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    auto info = pf::stat_at_no_follow(folder_fd, name);
    if (!info) {
      if (info.error() == ENOENT) continue;  // gone while we looked (a browser's own lock, say)
      return fail(std::string(kUnreadable));
    }
    // The exemption is tested before the kind, so an exempt entry is neither reported nor
    // descended into.
    if (is_exempt_profile_entry(relative, info->kind)) continue;
    if (info->kind == pf::FileKind::Symlink) return std::optional<std::string>(relative);
    if (info->kind != pf::FileKind::Directory) continue;
    // Opened relative to the parent's descriptor, so renaming a folder higher up cannot lead the
    // walk elsewhere.
    auto child = pf::open_directory_at(folder_fd, name);
    if (!child) {
      if (child.error() == ENOENT) continue;
      // Replaced by a link after it was looked at.
      if (child.error() == ELOOP || child.error() == ENOTDIR) return std::optional<std::string>(relative);
      return fail(std::string(kUnreadable));
    }
    auto found = TRY(walk(child->get(), relative, depth + 1));
    if (found) return found;
  }
  return std::optional<std::string>{};
}

}  // namespace

Result<std::optional<std::string>> find_unexempt_profile_link(const std::filesystem::path& data_directory) {
  auto top = pf::open_directory_no_follow(data_directory);
  if (!top) {
    // A top folder that is itself a link or not a directory gets the refusal; other failures, a
    // missing folder among them, count as unreadable.
    if (top.error() == ELOOP || top.error() == ENOTDIR) return fail(std::string(kProfileFolderLinkRefused));
    return fail(std::string(kUnreadable));
  }
  return walk(top->get(), "", 0);
}

Status check_profile_folder_links(const std::filesystem::path& data_directory) {
  if (TRY(find_unexempt_profile_link(data_directory))) return fail(std::string(kProfileFolderLinkRefused));
  return ok();
}

}  // namespace dovevid::browser
