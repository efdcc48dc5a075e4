#pragma once
// A stage root (a backup, restore, transfer or output root, or the root a stage copies from) opened once, after
// its checks, with no link on its path: listings of its folders, new folders, record writes, copies, renames and
// removals go through this descriptor, and before each the path must still name the same folder, so a link
// swapped in for the root never redirects them. The root may itself be a mount root; a link under its name is
// not the folder held.
#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "chromium_build/record_io.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

class HeldRoot {
 public:
  static Result<HeldRoot> open(const std::filesystem::path& root, std::string_view unsafe) {
    // No link anywhere on the path (openat2 RESOLVE_NO_SYMLINKS), not only on its last name.
    auto fd = platform::open_without_links(root, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail(std::string(unsafe));
    auto info = platform::stat_fd(fd->get());
    // The folder opened is the folder the path names now (not a link, not another folder swapped in).
    auto named = platform::stat_no_follow(root);
    if (!info || !named || !named->same_file(*info) || named->kind != platform::FileKind::Directory)
      return fail(std::string(unsafe));
    return HeldRoot(root, std::move(*fd), *info);
  }
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // The path still names the held folder.
  bool still_here() const {
    auto now = platform::stat_no_follow(path_);
    return now && now->same_file(info_) && now->kind == platform::FileKind::Directory;
  }
  // A new folder (0700) directly in the root, the root flushed.
  Status make_directory(const std::string& name, std::string_view message) const {
    if (!still_here() || !platform::make_directory_at(fd_.get(), name) || !platform::sync_fd(fd_.get()))
      return fail(std::string(message));
    return ok();
  }
  // Removes a file (or an empty folder) directly in the root; one already gone counts as removed.
  Status unlink(const std::string& name, bool directory, std::string_view message) const {
    if (!still_here()) return fail(std::string(message));
    auto removed = platform::unlink_at(fd_.get(), name, directory);
    if ((!removed && removed.error() != ENOENT) || !platform::sync_fd(fd_.get())) return fail(std::string(message));
    return ok();
  }
  Status still_same(std::string_view message) const {
    if (!still_here()) return fail(std::string(message));
    return ok();
  }
  // An existing folder of the root, opened without following a link and refused when it is the root of another
  // mount: a stage reads a source folder, or fills a partial one, only through such a descriptor.
  Result<platform::UniqueFd> open_directory(const std::string& name, std::string_view message) const {
    auto fd = platform::open_directory_at(fd_.get(), name);
    if (!fd) return fail(std::string(message));
    auto info = platform::stat_fd(fd->get());
    auto entry = platform::stat_at_no_follow(fd_.get(), name);
    if (!info || !entry || !info->same_file(*entry) || info->kind != platform::FileKind::Directory ||
        entry->is_reparse_point)
      return fail(std::string(message));
    return std::move(*fd);
  }
  // The entry `name` of the root still is the folder held open as `fd`: not a link, not another folder swapped
  // in under its name.
  bool still_names(const std::string& name, int fd) const {
    auto entry = platform::stat_at_no_follow(fd_.get(), name);
    auto held = platform::stat_fd(fd);
    return still_here() && entry && held && entry->same_file(*held) &&
           entry->kind == platform::FileKind::Directory && !entry->is_reparse_point;
  }
  Result<platform::UniqueFd> make_and_open_directory(const std::string& name, std::string_view message) const {
    TRY(make_directory(name, message));
    return open_directory(name, message);
  }
  // A stale record staging file of the root cleared through the descriptor.
  Result<bool> clear_staging(std::string_view staging, std::string_view message) const {
    TRY(still_same(message));
    return clear_stale_record_staging_at(fd_.get(), staging);
  }
  Status rename(const std::string& from, const std::string& to, std::string_view message) const {
    if (!still_here() || !platform::rename_at_no_replace(fd_.get(), from, fd_.get(), to) ||
        !platform::sync_fd(fd_.get()))
      return fail(std::string(message));
    return ok();
  }

 private:
  HeldRoot(std::filesystem::path path, platform::UniqueFd fd, platform::FileInfo info)
      : path_(std::move(path)), fd_(std::move(fd)), info_(info) {}
  std::filesystem::path path_;
  platform::UniqueFd fd_;
  platform::FileInfo info_;
};

}  // namespace dovevid::chromium_build
