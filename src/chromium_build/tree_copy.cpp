/*
 * Copies a folder tree by walking it with an explicit stack instead of recursion. The walk stats
 * an entry without following links, applies the limits, then either creates the twin folder and
 * queues the pair or copies the file at once. A queued folder is reopened later from the held
 * roots and must still match the identity recorded when it was seen. The first failure ends the
 * copy with the matching message from the rules, and what was already written stays in the target.
 */
#include "chromium_build/tree_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/held_files.hpp"

namespace dovevid::chromium_build {

namespace {

using platform::FileInfo;
using platform::FileKind;
using platform::UniqueFd;

// Folders wait as a path plus a recorded identity, not as open descriptors, so a wide tree does
// not run into the descriptor limit.
struct PendingPair {
  std::string relative;  // "" for the roots
  FileInfo source, target;
};

}  // namespace

platform::SysResult<UniqueFd> open_directory_below(int root_fd, const std::string& relative, const FileInfo& want) {
  auto current = platform::open_directory_at(root_fd, ".");
  if (!current) return std::unexpected(current.error());
  std::size_t start = 0;
  while (start < relative.size()) {
    // For "obj/empty" this opens "obj" (0 to 3), then "empty" (4 to 9); start becomes 10 and the
    // loop ends.
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    auto next = platform::open_directory_at(current->get(), relative.substr(start, end - start));
    if (!next) return std::unexpected(next.error());
    *current = std::move(*next);
    start = end + 1;
  }
  auto info = platform::stat_fd(current->get());
  if (!info) return std::unexpected(info.error());
  // The opened descriptor is compared, not the path, so a folder swapped under the same name since
  // it was recorded gives ESTALE.
  if (!info->same_file(want)) return std::unexpected(ESTALE);
  return current;
}

namespace {

Status copy_one_file(int source_dir, int target_dir, const std::string& name, const FileInfo& seen,
                     const TreeCopyRules& rules) {
  auto in = platform::open_read_at(source_dir, name);
  if (!in) return fail(std::string(rules.file_copy_failed));
  auto opened = platform::stat_fd(in->get());
  // The name may have been replaced since it was listed, so the descriptor itself must be the
  // regular file that was counted against the limits.
  if (!opened || opened->kind != FileKind::Regular || !opened->same_file(seen))
    return fail(std::string(rules.file_identity_failed));
  auto out = platform::create_file_at(target_dir, name, 0600);
  if (!out) return fail(std::string(rules.file_copy_failed));
  auto copied = platform::copy_file_contents(in->get(), out->get());
  if (!copied) return fail(std::string(rules.file_copy_failed));
  // Must follow the contents, since writing would move the modification time again.
  if (!platform::copy_owner_mode_and_times(in->get(), out->get())) return fail(std::string(rules.file_copy_failed));
  // A second stat of the source catches a change of size or modification time during the copy. The
  // target is looked up by name to confirm that a regular file of the full size is there.
  auto after = platform::stat_fd(in->get());
  auto written = platform::stat_at_no_follow(target_dir, name);
  if (*copied != seen.size || !after || after->size != seen.size || after->modified_ns != seen.modified_ns ||
      !written || written->kind != FileKind::Regular || written->is_reparse_point || written->size != seen.size)
    return fail(std::string(rules.file_identity_failed));
  return ok();
}

}  // namespace

Status copy_tree_exact(const std::filesystem::path& source, const std::filesystem::path& target,
                       const TreeCopyRules& rules) {
  auto source_root = platform::open_directory_no_follow(source);
  auto target_root = platform::open_directory_no_follow(target);
  if (!source_root || !target_root) return fail(std::string(rules.enumerate_failed));
  return copy_tree_exact_at(source_root->get(), target_root->get(), rules);
}

Status copy_tree_exact_at(int source_root_fd, int target_root_fd, const TreeCopyRules& rules) {
  auto source_root = platform::open_directory_at(source_root_fd, ".");
  auto target_root = platform::open_directory_at(target_root_fd, ".");
  if (!source_root || !target_root) return fail(std::string(rules.enumerate_failed));
  auto source_info = platform::stat_fd(source_root->get());
  auto target_info = platform::stat_fd(target_root->get());
  if (!source_info || !target_info) return fail(std::string(rules.enumerate_failed));

  std::vector<PendingPair> stack{{"", *source_info, *target_info}};
  std::uint64_t entries = 0, bytes = 0;
  while (!stack.empty()) {
    PendingPair pair = std::move(stack.back());
    stack.pop_back();
    auto from = open_directory_below(source_root->get(), pair.relative, pair.source);
    if (!from) return fail(std::string(rules.enumerate_failed));
    auto to = open_directory_below(target_root->get(), pair.relative, pair.target);
    if (!to) return fail(std::string(rules.directory_copy_failed));
    auto names = platform::list_directory_fd(from->get());
    if (!names) return fail(std::string(rules.enumerate_failed));
    for (const std::string& name : *names) {
      auto info = platform::stat_at_no_follow(from->get(), name);
      if (!info) return fail(std::string(rules.metadata_failed));
      if (entries == UINT64_MAX) return fail(std::string(rules.count_overflow));
      ++entries;
      // Checked before anything is opened: opening a FIFO would block the stage for good.
      if (entries > rules.entry_limit || info->is_reparse_point ||
          (info->kind != FileKind::Regular && info->kind != FileKind::Directory))
        return fail(std::string(rules.reparse_or_limit));
      const std::string relative = pair.relative.empty() ? name : pair.relative + "/" + name;
      if (info->kind == FileKind::Directory) {
        if (!platform::make_directory_at(to->get(), name)) return fail(std::string(rules.directory_copy_failed));
        // Records the identity of the new folder, which open_directory_below checks when the pair
        // is popped.
        auto made = platform::stat_at_no_follow(to->get(), name);
        if (!made || made->kind != FileKind::Directory || made->is_reparse_point)
          return fail(std::string(rules.directory_copy_failed));
        stack.push_back({relative, *info, *made});
        continue;
      }
      // Comparing with the room left keeps the sum below from wrapping round and slipping under
      // the limit.
      if (bytes > UINT64_MAX - info->size) return fail(std::string(rules.size_overflow));
      bytes += info->size;
      // Tested before the copy: with a limit of 9 and files of 7 and 3 bytes, the second brings
      // the total to 10 and is never opened.
      if (bytes > rules.byte_limit) return fail(std::string(rules.size_limit));
      TRY(copy_one_file(from->get(), to->get(), name, *info, rules));
    }
  }
  return ok();
}

}  // namespace dovevid::chromium_build
