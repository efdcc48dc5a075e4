#pragma once
// Live process facts from /proc, read through a pidfd so that a pid reused during the read never passes as
// the process we asked about.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

namespace dovevid::platform {

struct LiveProcess {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  // One 64-bit value per process, defined once for every use: the high 16 bits are the first two bytes of
  // SHA-256 over /proc/sys/kernel/random/boot_id, the low 48 bits the start time in clock ticks since boot
  // (field 22 of /proc/<pid>/stat). Stable for the life of the process, ordered within a boot, never equal
  // across boots (up to the 16-bit mix).
  std::uint64_t creation_time = 0;
  std::string executable;  // readlink of /proc/<pid>/exe, as the kernel reports it
  char state = '?';        // field 3 of /proc/<pid>/stat
};

enum class ProcessReadError {
  NoSuchProcess,  // no process has this id
  Exited,         // a zombie, or it ended while we read it
  AccessDenied,   // it exists but will not let us look (another user)
  Failed,         // /proc unreadable or malformed
};
struct ProcessReadFailure {
  ProcessReadError kind;
  int error_number = 0;
};

std::expected<LiveProcess, ProcessReadFailure> read_live_process(std::uint32_t pid);
std::uint64_t creation_time_from_start_ticks(std::uint64_t start_ticks);
// The boot mix (high 16 bits, already shifted).
std::uint64_t boot_id_mix();
std::uint32_t current_pid();
std::expected<LiveProcess, ProcessReadFailure> read_current_process();

}  // namespace dovevid::platform
