#pragma once
// Live process facts from /proc, read through a pidfd so that a pid reused during the read never passes as
// the process we asked about.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace dovevid::platform {

struct LiveProcess {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  // One 64-bit value per process, defined once for every use: the high 16 bits are the first two bytes of
  // SHA-256 over /proc/sys/kernel/random/boot_id, the low 48 bits the start time in clock ticks since boot
  // (field 22 of /proc/<pid>/stat). Stable for the life of the process, ordered within a boot, never equal
  // across boots (up to the 16-bit mix).
  std::uint64_t creation_time = 0;
  std::string executable;  // readlink of /proc/<pid>/exe, as the kernel reports it, without " (deleted)"
  char state = '?';        // field 3 of /proc/<pid>/stat
};

enum class ProcessReadError {
  NoSuchProcess,  // no process has this id
  Exited,         // a zombie, or it ended while we read it
  AccessDenied,   // it exists but will not let us look (another user)
  Failed,         // /proc unreadable or malformed
};
// Which fact could not be read, for the caller's message.
enum class ProcessFact { Process, StartTime, Executable };
struct ProcessReadFailure {
  ProcessReadError kind;
  int error_number = 0;
  ProcessFact fact = ProcessFact::Process;
};

// A process held open through a pidfd (close-on-exec). While it is held, the process it names cannot be
// mistaken for a later process that received the same id.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  std::uint32_t pid() const { return pid_; }
  int fd() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }
  // Takes over a pidfd the caller obtained for this pid (clone3 with CLONE_PIDFD).
  static ProcessHandle adopt(std::uint32_t pid, UniqueFd fd) {
    ProcessHandle h;
    h.pid_ = pid;
    h.fd_ = std::move(fd);
    return h;
  }

 private:
  friend struct ProcessHandleAccess;
  std::uint32_t pid_ = 0;
  UniqueFd fd_;
};

// NoSuchProcess when no process has this id (a thread id that is not a process counts as none).
std::expected<ProcessHandle, ProcessReadFailure> open_process(std::uint32_t pid);
// Reads the facts of the held process; fails with Exited when it ended before or during the read.
std::expected<LiveProcess, ProcessReadFailure> read_live_process(const ProcessHandle& process);
// False once the process has ended (an unreaped zombie has ended); the error number when that cannot be told.
SysResult<bool> process_is_running(const ProcessHandle& process);

std::expected<LiveProcess, ProcessReadFailure> read_live_process(std::uint32_t pid);
std::uint64_t creation_time_from_start_ticks(std::uint64_t start_ticks);
// The boot mix (high 16 bits, already shifted).
std::uint64_t boot_id_mix();
// True when a creation time was taken in another boot than the current one; false when the boot of either is
// unknown (a zero mix).
bool created_in_another_boot(std::uint64_t creation_time);
std::uint32_t current_pid();

// One line of a process snapshot: every /proc/<pid>/stat that could be read, in the order /proc lists them.
struct ProcessParentRecord {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  char state = '?';
  // The process name (comm, at most 15 bytes): the image name the process started with, unless it renamed
  // itself; a hint for choosing whom to read, never an identity.
  std::string name;
};
SysResult<std::vector<ProcessParentRecord>> list_process_parents();
std::expected<LiveProcess, ProcessReadFailure> read_current_process();

// Whether the process is the root (its id with that creation time) or reaches it through its parents, each
// parent on the way created no later than the process below it, so that an id reused on the way cannot pass.
// Ancestry is fixed when a process starts, so a false answer stays false (a process whose parent ended has
// gone to another parent). False too when a process on the way cannot be read.
bool process_descends_from(std::uint32_t pid, std::uint32_t root_pid, std::uint64_t root_creation);

}  // namespace dovevid::platform
