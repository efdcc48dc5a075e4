#pragma once
// File-system facilities of the build pipeline's stages: opens that refuse every symbolic link on the way,
// advisory whole-file locks, no-replace commits by hard link, mount lookup and plain directory listings.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace dovevid::platform {

// The entry reached with links followed (a presence test). ENOENT when absent or dangling.
SysResult<FileInfo> stat_follow(const std::filesystem::path& path);

// openat2 with RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS: no component of the path may be a link.
// `flags` are open(2) flags; O_CLOEXEC and O_NOFOLLOW are always added. `mode` applies with O_CREAT.
SysResult<UniqueFd> open_without_links(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// flock(LOCK_EX | LOCK_NB). EWOULDBLOCK when another open file description holds it, also in this process.
SysStatus try_lock_exclusive(int fd);

// A further name for an open file: linkat of /proc/self/fd/N with AT_SYMLINK_FOLLOW. Fails with EEXIST when
// any entry (a dangling link included) has the name; never replaces.
SysStatus link_open_file(int fd, const std::filesystem::path& new_name);
// The same, the new name given relative to an open folder.
SysStatus link_open_file_at(int fd, int directory_fd, const std::string& new_name);

// realpath(3).
SysResult<std::filesystem::path> real_path(const std::filesystem::path& path);

// The mount that holds an existing path, from /proc/self/mountinfo (matched by the mount id statx reports,
// else by the longest mount point that contains the real path).
struct MountEntry {
  std::uint64_t mount_id = 0;
  std::string mount_point;
  std::string file_system_type;
};
SysResult<MountEntry> mount_of(const std::filesystem::path& existing_path);

// Names of the entries of a directory opened without following a link, in the order the system gives them
// ("." and ".." left out). At most `max_entries` + 1 names are read, so a caller can tell an overflow.
SysResult<std::vector<std::string>> list_directory_names(const std::filesystem::path& directory,
                                                         std::size_t max_entries);
// The same for a folder already held open: it is reopened as "." of that descriptor (never by its path), so the
// names are those of the folder held even when its path has been swapped since.
SysResult<std::vector<std::string>> list_directory_names_at(int directory_fd, std::size_t max_entries);

// pread(2) until `size` bytes or end of file.
SysResult<std::string> read_at(int fd, std::uint64_t offset, std::size_t size);

}  // namespace dovevid::platform
