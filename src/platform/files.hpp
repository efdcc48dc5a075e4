#pragma once
// File facilities of the platform layer. Failures carry the system error number; callers put their own
// message around it with os_error_text.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dovevid::platform {

template <class T>
using SysResult = std::expected<T, int>;  // errno on failure
using SysStatus = SysResult<void>;

// An owned descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }
  // Close now and report the error of close().
  SysStatus close();

 private:
  int fd_ = -1;
};

enum class FileKind { Regular, Directory, Symlink, Other };

struct FileInfo {
  FileKind kind = FileKind::Other;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t link_count = 0;
  std::uint64_t size = 0;
  // Nanoseconds since the epoch, for telling a change apart only: far outside 1678..2262 they wrap.
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  // A symlink, or a directory that is the root of another mount, counts as a reparse point.
  bool is_reparse_point = false;
  bool same_file(const FileInfo& other) const { return device == other.device && inode == other.inode; }
};

// The entry's own attributes, without following a link at the last component. ENOENT when absent.
SysResult<FileInfo> stat_no_follow(const std::filesystem::path& path);
SysResult<FileInfo> stat_fd(int fd);
// The own attributes of `name` in an open folder (fstatat without following a link).
SysResult<FileInfo> stat_at_no_follow(int directory_fd, const std::string& name);

// mkdir -p; created folders get mode 0700 and are made durable (the parent of each is flushed). An existing
// directory (or a link to one, as mkdir -p does) is fine; an existing non-directory is ENOTDIR/EEXIST.
SysStatus create_directories_private(const std::filesystem::path& path);
// Creates one new folder, 0700; one that exists already (of any kind) is EEXIST. Its parent is flushed.
SysStatus create_directory_exclusive(const std::filesystem::path& path);

// Creates a new file exclusively (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC), mode 0600, opened for writing.
SysResult<UniqueFd> create_new_file(const std::filesystem::path& path);
SysStatus write_all(int fd, std::string_view bytes);
SysStatus sync_fd(int fd);
SysStatus sync_directory(const std::filesystem::path& directory);

// The final path of an open object (what /proc/self/fd/N names), and of a path (opened with O_PATH, links
// followed) — the form a rename should use so that it acts on the real folder.
SysResult<std::filesystem::path> final_path_of_fd(int fd);
SysResult<std::filesystem::path> final_path(const std::filesystem::path& path);

// rename(2) over an existing target; and renameat2(RENAME_NOREPLACE), which refuses an existing target.
SysStatus rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
SysStatus rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
SysStatus remove_file(const std::filesystem::path& path);

// Bytes free to the calling user on the file system of `path` (f_bavail * f_frsize).
SysResult<std::uint64_t> free_bytes_for_caller(const std::filesystem::path& path);
// blocks * block_size, saturated at the largest value instead of wrapping.
std::uint64_t saturating_block_bytes(std::uint64_t blocks, std::uint64_t block_size);

// Bounded reading of a plain regular file: a link, a directory or any other kind is refused, more than
// `max_bytes` is refused, and a file replaced or modified while it was read is refused (the read looks again a
// few times first, since a document replaced by a rename is usually complete on the next look).
enum class ReadFailureKind { NotFound, NotRegular, Link, TooLarge, Changed, Io };
struct ReadFailure {
  ReadFailureKind kind;
  int error_number = 0;  // for Io (and NotFound: ENOENT)
};
struct BoundedFile {
  std::string bytes;
  FileInfo info;
};
std::expected<BoundedFile, ReadFailure> read_regular_file_bounded(const std::filesystem::path& path,
                                                                 std::uint64_t max_bytes);
// Same, on a descriptor the caller opened (O_NOFOLLOW); reads from offset 0.
std::expected<BoundedFile, ReadFailure> read_fd_bounded(int fd, std::uint64_t max_bytes);
// Opens for reading without following a link at the last component.
SysResult<UniqueFd> open_read_no_follow(const std::filesystem::path& path);

// The per-user runtime folder for locks and sockets, from the user id alone and never from the environment:
// /run/user/<uid>/dovevid when /run/user/<uid> is the user's own 0700 folder, else /tmp/dovevid-<uid>. The
// folder is created 0700, must be a real folder (never a link) owned by the user, and is closed to others.
SysResult<std::filesystem::path> user_runtime_directory();
// The same choice between `user_run_folder`/dovevid and `fallback`.
SysResult<std::filesystem::path> runtime_directory_under(const std::filesystem::path& user_run_folder,
                                                         const std::filesystem::path& fallback);

// The real path of the running executable.
SysResult<std::filesystem::path> running_executable_path();
// The effective user of this process (owner checks of installed files).
uid_t effective_user_id();

}  // namespace dovevid::platform
