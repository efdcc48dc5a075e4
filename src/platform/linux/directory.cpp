/*
 * Opens folders as owned descriptors and deletes the regular files in a folder whose names a
 * caller's predicate accepts. Deletion lists first and unlinks afterwards, both through
 * descriptors of the same opened folder, so renaming the folder meanwhile does not redirect it.
 */
#include "platform/directory.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace dovevid::platform {
namespace fs = std::filesystem;

SysResult<UniqueFd> open_directory(const fs::path& folder) {
  if (folder.empty()) return std::unexpected(ENOENT);
  int fd = -1;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

// An error is returned only if the folder cannot be opened or listed, and then nothing has been
// removed. Trouble with a single file goes into failures and the loop moves on. Unlike
// open_directory, a link as the last path component is refused.
SysResult<FolderRemoval> remove_matching_regular_files(const fs::path& folder,
                                                      const std::function<bool(std::string_view)>& matches) {
  if (folder.empty()) return std::unexpected(ENOENT);
  int fd = -1;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  // fdopendir takes the descriptor over; closedir closes it. The listing keeps its own copy so that the
  // folder's descriptor stays valid for the unlinks after it.
  int list_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  UniqueFd dir(fd);
  DIR* stream = ::fdopendir(list_fd);
  if (!stream) {
    int err = errno;
    ::close(list_fd);
    return std::unexpected(err);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only errno tells them apart, and the
    // predicate may have changed it.
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (!entry) break;
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (matches(name)) names.emplace_back(name);
  }
  int list_error = errno;
  ::closedir(stream);
  if (list_error != 0) return std::unexpected(list_error);

  // Gives removals and failures a stable order, whatever order the file system lists.
  std::sort(names.begin(), names.end());
  FolderRemoval out;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) out.failures.push_back({name, errno});
      continue;
    }
    // Folders, links and other special entries are left alone without being reported, even when
    // their name matches.
    if (!S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
      // Gone meanwhile is as good as removed by us; it is simply not counted.
      if (errno != ENOENT) out.failures.push_back({name, errno});
      continue;
    }
    ++out.removed;
  }
  return out;
}

}  // namespace dovevid::platform
