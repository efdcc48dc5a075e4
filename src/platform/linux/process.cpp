#include "platform/process.hpp"
#include "platform/linux/proc_files.hpp"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <string_view>
#include <vector>

#include "base/digest.hpp"

namespace dovevid::platform {

struct ProcessHandleAccess {
  static ProcessHandle make(std::uint32_t pid, UniqueFd fd) {
    ProcessHandle h;
    h.pid_ = pid;
    h.fd_ = std::move(fd);
    return h;
  }
};

namespace {

constexpr std::uint64_t kTickMask = 0xFFFF'FFFF'FFFFULL;

std::unexpected<ProcessReadFailure> failure(ProcessReadError kind, int error_number,
                                            ProcessFact fact = ProcessFact::Process) {
  return std::unexpected(ProcessReadFailure{kind, error_number, fact});
}


struct StatFields {
  std::uint32_t pid = 0;
  char state = '?';
  std::uint32_t parent_pid = 0;
  std::uint64_t flags = 0;
  std::uint64_t start_ticks = 0;
};

// The kernel's per-task flag for "inside exit": set before the address space (and with it the image link) is
// released, and long before the pidfd reports the end.
constexpr std::uint64_t kTaskExiting = 0x4;

template <class T>
bool parse_number(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// "pid (comm) state ppid ...": comm may hold spaces and parentheses, so the fields resume after the last ')'.
bool parse_stat(std::string_view text, StatFields& out) {
  std::size_t open = text.find(" (");
  std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  if (!parse_number(text.substr(0, open), out.pid)) return false;
  std::string_view rest = text.substr(close + 1);
  std::vector<std::string_view> fields;
  while (!rest.empty()) {
    if (rest.front() == ' ' || rest.front() == '\n') {
      rest.remove_prefix(1);
      continue;
    }
    std::size_t end = rest.find_first_of(" \n");
    if (end == std::string_view::npos) end = rest.size();
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // fields[0] is field 3 of the line, so field N is fields[N - 3].
  if (fields.size() < 20 || fields[0].size() != 1) return false;
  out.state = fields[0][0];
  return parse_number(fields[1], out.parent_pid) && parse_number(fields[6], out.flags) &&
         parse_number(fields[19], out.start_ticks);
}

bool is_access_error(int e) { return e == EACCES || e == EPERM; }
bool is_gone_error(int e) { return e == ENOENT || e == ESRCH; }

}  // namespace

SysResult<std::string> read_proc_file(const std::string& path, std::size_t bound) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  UniqueFd owned(fd);
  std::string out(bound + 1, '\0');
  std::size_t used = 0;
  while (used < out.size()) {
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > bound) return std::unexpected(EOVERFLOW);
  out.resize(used);
  return out;
}

std::uint64_t boot_id_mix() {
  static const std::uint64_t mix = [] {
    auto text = read_proc_file("/proc/sys/kernel/random/boot_id", 256);
    if (!text) return std::uint64_t{0};
    std::string id = *text;
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    Sha256Digest d = sha256(id);
    return ((static_cast<std::uint64_t>(d[0]) << 8) | d[1]) << 48;
  }();
  return mix;
}

bool created_in_another_boot(std::uint64_t creation_time) {
  const std::uint64_t then = creation_time & ~kTickMask;
  const std::uint64_t now = boot_id_mix() & ~kTickMask;
  return then != 0 && now != 0 && then != now;
}

std::uint64_t creation_time_from_start_ticks(std::uint64_t start_ticks) {
  return boot_id_mix() | (start_ticks & kTickMask);
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::expected<ProcessHandle, ProcessReadFailure> open_process(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return failure(ProcessReadError::NoSuchProcess, ESRCH);
  // The kernel always sets close-on-exec on a pidfd.
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  if (fd < 0) {
    int e = errno;
    if (e == ESRCH || e == EINVAL) return failure(ProcessReadError::NoSuchProcess, e);
    return failure(ProcessReadError::Failed, e);
  }
  return ProcessHandleAccess::make(pid, UniqueFd(static_cast<int>(fd)));
}

SysResult<bool> process_is_running(const ProcessHandle& process) {
  if (!process) return std::unexpected(EBADF);
  // A pidfd turns readable once the process has ended, zombie or reaped.
  struct pollfd p {process.fd(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno);
  if (p.revents & POLLNVAL) return std::unexpected(EBADF);
  return (p.revents & (POLLIN | POLLHUP)) == 0;
}

std::expected<LiveProcess, ProcessReadFailure> read_live_process(const ProcessHandle& process) {
  if (!process) return failure(ProcessReadError::Failed, EBADF);
  const std::string base = "/proc/" + std::to_string(process.pid());

  // /proc says "gone" both for an ended process and for one hidden from us (hidepid); the pidfd tells which.
  auto gone_or_hidden = [&](int e, ProcessFact fact) -> std::unexpected<ProcessReadFailure> {
    // A process on its way out loses its image before the pidfd reports the end. When its stat line shows it
    // inside exit, its end is certain and is waited for (tearing down a large address space under load takes
    // a while); it counts as ended only once the pidfd says so, so that it can be reaped and holds no files.
    if (fact == ProcessFact::Executable) {
      int wait_ms = 100;
      if (auto again = read_proc_file(base + "/stat", 4096)) {
        StatFields now;
        if (parse_stat(*again, now) && now.pid == process.pid() &&
            (now.state == 'Z' || now.state == 'X' || (now.flags & kTaskExiting) != 0))
          wait_ms = 5000;
      }
      struct pollfd p {process.fd(), POLLIN, 0};
      int r;
      do {
        r = ::poll(&p, 1, wait_ms);
      } while (r < 0 && errno == EINTR);
    }
    auto running = process_is_running(process);
    if (!running) return failure(ProcessReadError::Failed, running.error(), fact);
    if (!*running) return failure(ProcessReadError::Exited, e, fact);
    return failure(fact == ProcessFact::Executable ? ProcessReadError::Failed : ProcessReadError::AccessDenied, e,
                   fact);
  };

  auto stat_text = read_proc_file(base + "/stat", 4096);
  if (!stat_text) {
    int e = stat_text.error();
    if (is_access_error(e)) return failure(ProcessReadError::AccessDenied, e, ProcessFact::StartTime);
    if (is_gone_error(e)) return gone_or_hidden(e, ProcessFact::StartTime);
    return failure(ProcessReadError::Failed, e, ProcessFact::StartTime);
  }
  StatFields fields;
  if (!parse_stat(*stat_text, fields) || fields.pid != process.pid())
    return failure(ProcessReadError::Failed, EINVAL, ProcessFact::StartTime);
  if (fields.state == 'Z' || fields.state == 'X') return failure(ProcessReadError::Exited, 0);

  std::string exe;
  {
    const std::string link = base + "/exe";
    std::vector<char> buf(4096);
    for (;;) {
      ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
      if (n < 0) {
        int e = errno;
        if (is_access_error(e)) return failure(ProcessReadError::AccessDenied, e, ProcessFact::Executable);
        // A kernel thread has no image; an ended process has lost it.
        if (is_gone_error(e)) return gone_or_hidden(e, ProcessFact::Executable);
        return failure(ProcessReadError::Failed, e, ProcessFact::Executable);
      }
      if (static_cast<std::size_t>(n) < buf.size()) {
        exe.assign(buf.data(), static_cast<std::size_t>(n));
        // A package upgrade replaces the file under a running program; the kernel then marks the link. The
        // process is still the one started from that path.
        constexpr std::string_view kDeleted = " (deleted)";
        if (exe.size() > kDeleted.size() && std::string_view(exe).ends_with(kDeleted))
          exe.resize(exe.size() - kDeleted.size());
        break;
      }
      if (buf.size() >= 65536) return failure(ProcessReadError::Failed, ENAMETOOLONG, ProcessFact::Executable);
      buf.resize(buf.size() * 2);
    }
  }

  // Everything above was read under the id; it belongs to the held process only if that is still running now
  // (an id is reused only after its process has ended).
  auto running = process_is_running(process);
  if (!running) return failure(ProcessReadError::Failed, running.error());
  if (!*running) return failure(ProcessReadError::Exited, 0);

  LiveProcess live;
  live.pid = process.pid();
  live.parent_pid = fields.parent_pid;
  live.creation_time = creation_time_from_start_ticks(fields.start_ticks);
  live.executable = std::move(exe);
  live.state = fields.state;
  return live;
}

std::expected<LiveProcess, ProcessReadFailure> read_live_process(std::uint32_t pid) {
  auto handle = open_process(pid);
  if (!handle) return std::unexpected(handle.error());
  return read_live_process(*handle);
}

SysResult<std::vector<ProcessParentRecord>> list_process_parents() {
  int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(proc_fd);
  if (!dir) {
    int e = errno;
    ::close(proc_fd);
    return std::unexpected(e);
  }
  std::vector<ProcessParentRecord> out;
  out.reserve(512);
  char buf[1024];
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      int e = errno;
      ::closedir(dir);
      if (e != 0) return std::unexpected(e);
      break;
    }
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    std::string path = name;
    path += "/stat";
    int fd = ::openat(::dirfd(dir), path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended meanwhile, or hidden
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) continue;
    // Only the fields up to the parent are needed, and they sit right after the last ')'.
    std::string_view text(buf, static_cast<std::size_t>(n));
    std::size_t open = text.find(" (");
    std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    ProcessParentRecord record;
    if (!parse_number(text.substr(0, open), record.pid)) continue;
    std::string_view rest = text.substr(close + 1);
    if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') continue;
    record.state = rest[1];
    rest.remove_prefix(3);
    std::size_t end = rest.find(' ');
    if (end == std::string_view::npos || !parse_number(rest.substr(0, end), record.parent_pid)) continue;
    out.push_back(record);
  }
  return out;
}

std::expected<LiveProcess, ProcessReadFailure> read_current_process() { return read_live_process(current_pid()); }

bool process_descends_from(std::uint32_t pid, std::uint32_t root_pid, std::uint64_t root_creation) {
  if (root_pid == 0) return false;
  std::uint64_t child_creation = UINT64_MAX;
  for (int depth = 0; depth < 256 && pid > 1; ++depth) {
    auto live = read_live_process(pid);
    if (!live || live->creation_time > child_creation) return false;
    if (pid == root_pid) return live->creation_time == root_creation;
    child_creation = live->creation_time;
    pid = live->parent_pid;
  }
  return false;
}

}  // namespace dovevid::platform
