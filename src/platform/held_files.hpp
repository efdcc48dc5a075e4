#pragma once
// Work on a folder tree through descriptors held from the top down: every component is opened relative to its
// already opened parent and never through a link, so a tree that is checked is the tree that is read, and a
// link planted after a check is removed or refused instead of followed.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace dovevid::platform {

// O_PATH | O_NOFOLLOW: pins the object itself (a link stays a link) without reading it.
SysResult<UniqueFd> open_path_no_follow(const std::filesystem::path& path);
SysResult<UniqueFd> open_path_at(int directory_fd, const std::string& name);
// A folder for listing, opened relative to its parent without following a link.
SysResult<UniqueFd> open_directory_at(int directory_fd, const std::string& name);
SysResult<UniqueFd> open_directory_no_follow(const std::filesystem::path& path);
// A file for reading: no link, and O_NONBLOCK so that a FIFO planted in place of a file never blocks.
SysResult<UniqueFd> open_read_at(int directory_fd, const std::string& name);
// Re-opens a held O_PATH descriptor for reading (through /proc/self/fd), without following anything new.
SysResult<UniqueFd> reopen_for_reading(int path_fd);
// The entry names of an open folder ("." and ".." left out), in the order the file system gives them.
SysResult<std::vector<std::string>> list_directory_fd(int directory_fd);
// A new folder (mode 0700) and a new file (O_CREAT | O_EXCL | O_NOFOLLOW) in an open folder.
SysStatus make_directory_at(int directory_fd, const std::string& name);
SysResult<UniqueFd> create_file_at(int directory_fd, const std::string& name, mode_t mode);
// unlinkat; `directory` removes an empty folder.
SysStatus unlink_at(int directory_fd, const std::string& name, bool directory);
// renameat2(RENAME_NOREPLACE) between two open folders.
SysStatus rename_at_no_replace(int from_directory_fd, const std::string& from_name, int to_directory_fd,
                               const std::string& to_name);
// Copies a whole open file into another with copy_file_range(2) until the source ends; the bytes copied.
SysResult<std::uint64_t> copy_file_contents(int from_fd, int to_fd);
// Gives `to_fd` the owner permission bits of `from_fd` (group, other, setuid, setgid and sticky bits cleared)
// and its access and modification times to the nanosecond.
SysStatus copy_owner_mode_and_times(int from_fd, int to_fd);
// read(2), retried on EINTR; 0 at the end.
SysResult<std::size_t> read_some(int fd, char* buffer, std::size_t size);

}  // namespace dovevid::platform
