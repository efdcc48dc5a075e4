/*
 * Deletes a folder and what lies below it, depth first, without following symbolic links.
 * remove_tree_no_follow opens the folder and hands the descriptor to empty_directory, which lists
 * and checks the entries before deleting them and calls itself for subfolders. A failed removal
 * ends the work, and what was removed by then stays removed.
 */
#include "platform/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace dovevid::platform {
namespace {

// Empties the directory open at `fd` (which it takes over). A folder below it on another file system (a
// mount placed inside) is not entered: EXDEV, and what is mounted there stays.
SysStatus empty_directory(int fd) {
  struct stat self {};
  if (fstat(fd, &self) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  // From here the stream owns fd, so closedir releases both.
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  // Names are collected before anything is deleted, so a mount directly inside this folder is
  // found while its entries are still there.
  std::vector<std::pair<std::string, bool>> entries;
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      closedir(dir);
      return std::unexpected(e);
    }
    if (S_ISDIR(st.st_mode) && st.st_dev != self.st_dev) {
      closedir(dir);
      return std::unexpected(EXDEV);
    }
    entries.emplace_back(std::move(name), S_ISDIR(st.st_mode));
  }
  for (const auto& [name, is_dir] : entries) {
    if (is_dir) {
      // O_NOFOLLOW makes this fail if the entry has become a link since it was listed.
      int child = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        int e = errno;
        closedir(dir);
        return std::unexpected(e);
      }
      if (auto emptied = empty_directory(child); !emptied) {
        closedir(dir);
        return emptied;
      }
    }
    if (unlinkat(dirfd(dir), name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0) {
      int e = errno;
      closedir(dir);
      return std::unexpected(e);
    }
  }
  closedir(dir);
  return {};
}

}  // namespace

SysStatus remove_tree_no_follow(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  if (auto emptied = empty_directory(fd); !emptied) return emptied;
  if (::rmdir(folder.c_str()) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace dovevid::platform
