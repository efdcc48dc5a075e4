/*
 * Starts helper programs and captures their output under a deadline. spawn_helper puts the program
 * in a process group of its own, and run_captured builds on it: it hands the child two pipes, then
 * loops on poll, emptying the pipes through drain and reaping the child, until both pipes have
 * ended and the child is gone. If the deadline comes first it kills the group by the child's pid,
 * which works because spawn_helper made that pid the group id. current_environment and
 * find_program_on_path yield values that fit the environment and program parameters.
 */
#include "platform/child_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "platform/files.hpp"

extern char** environ;

namespace dovevid::platform {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct Stream {
  UniqueFd fd;
  std::string kept;
  // Counts dropped bytes too, so seen > max is how an overlong output is recognised later.
  std::size_t seen = 0;
  bool eof = false;
  bool error = false;
};

// Keeps the first `max` bytes; everything beyond is read and dropped, so the writer never blocks on a full
// pipe, and marks the stream incomplete.
void drain(Stream& s, std::size_t max) {
  std::array<char, 1024> chunk{};
  for (;;) {
    ssize_t n = ::read(s.fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The pipe is empty but still has a writer; eof stays false and the caller polls again.
      if (errno == EAGAIN) return;
      // A failed read also sets eof, so the poll loop stops waiting for this stream; error keeps
      // it from counting as complete.
      s.error = true;
      s.eof = true;
      return;
    }
    if (n == 0) {
      s.eof = true;
      return;
    }
    std::size_t got = static_cast<std::size_t>(n);
    // With max 1500 and two reads of 1024 bytes, the first is kept whole, the second adds 476, and
    // seen ends at 2048.
    if (s.kept.size() < max) s.kept.append(chunk.data(), std::min(got, max - s.kept.size()));
    s.seen += got;
  }
}

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Takes a bare name only; one with a slash gives none. The first matching entry wins, in path
// order.
std::optional<fs::path> find_program_on_path(std::string_view name, std::string_view path_value) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    std::string_view entry = path_value.substr(start, end - start);
    start = end + 1;
    // Empty and relative entries are skipped, so the result never depends on the current folder.
    if (entry.empty() || entry.front() != '/') continue;
    fs::path candidate = fs::path(std::string(entry)) / std::string(name);
    struct stat st {};
    // A folder can pass the X_OK test as well, hence the check for a regular file; stat follows
    // links, so a linked program is found.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == path_value.size()) break;
  }
  return std::nullopt;
}

// Returns the child's pid, which the caller must reap, or an error number. A negative stdout_fd or
// stderr_fd leaves the child with our own stream.
std::expected<pid_t, int> spawn_helper(const fs::path& program, const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment, int stdout_fd, int stderr_fd) {
  if (!program.is_absolute() || arguments.empty()) return std::unexpected(EINVAL);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  // Must come after the dup2 actions, since it closes the descriptors they copy from when those
  // are 3 or higher.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  // A blocked or ignored signal would otherwise stay so across exec, and the helper might not
  // react to SIGTERM or SIGPIPE.
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv, envp;
  // The pointers borrow from the caller's strings, which outlive the posix_spawn call.
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(spawned);
  return pid;
}

std::optional<CapturedRun> run_captured(const fs::path& program, const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& environment, const CaptureOptions& options) {
  if (!program.is_absolute() || arguments.empty()) return std::nullopt;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  Stream out, err;
  out.fd = UniqueFd(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  err.fd = UniqueFd(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);
  // The child's ends must block: a program need not cope with EAGAIN on its standard streams.
  ::fcntl(out_write.get(), F_SETFL, 0);
  ::fcntl(err_write.get(), F_SETFL, 0);

  auto spawned = spawn_helper(program, arguments, environment, out_write.get(), err_write.get());
  // Our copies of the write ends must go now; while one is open, the pipes never reach their end.
  out_write = UniqueFd();
  err_write = UniqueFd();
  if (!spawned) return std::nullopt;
  const pid_t pid = *spawned;

  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto deadline = Clock::now() + options.deadline;
  CapturedRun run;
  bool exited = false;
  int status = 0;
  auto reap = [&](int flags) {
    for (;;) {
      pid_t r = ::waitpid(pid, &status, flags);
      if (r == pid) {
        exited = true;
        return;
      }
      if (r < 0 && errno == EINTR) continue;
      // Without this, a child that cannot be waited for would keep the loop running until the
      // deadline.
      if (r < 0) exited = true;  // nothing left to wait for
      return;
    }
  };
  // The child's exit alone is not enough: output may still sit in the pipes, or a descendant may
  // hold them open.
  while (!(exited && out.eof && err.eof)) {
    auto now = Clock::now();
    if (now >= deadline) {
      run.timed_out = true;
      break;
    }
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    if (!out.eof) fds[n++] = {out.fd.get(), POLLIN, 0};
    if (!err.eof) fds[n++] = {err.fd.get(), POLLIN, 0};
    if (!exited && pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
    // The cast rounds down, so 0.4 ms left would become 0 and poll would spin; adding 1 makes it
    // wait 1 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // Without a pidfd the child is looked at every 20 ms.
    int wait_ms = (!exited && !pidfd) ? static_cast<int>(std::min<long long>(left, 20)) : static_cast<int>(left);
    int r = ::poll(fds.data(), n, wait_ms);
    if (r < 0 && errno != EINTR) break;
    // Both streams are tried whatever poll reported, which is harmless because the read ends are
    // non-blocking.
    if (!out.eof) drain(out, options.max_bytes);
    if (!err.eof) drain(err, options.max_bytes);
    if (!exited) reap(WNOHANG);
  }
  if (run.timed_out || !exited) {
    // The whole group goes: the program and whatever it started that still shares its pipes.
    ::kill(-pid, SIGKILL);
    // This wait may block, but SIGKILL cannot be caught or ignored.
    if (!exited) reap(0);
    if (run.timed_out) {
      run.exit_code = 1;
    }
    // Whatever is already in the pipes is still taken; a writer outside the group cannot hold us longer.
    if (!out.eof) drain(out, options.max_bytes);
    if (!err.eof) drain(err, options.max_bytes);
  }
  // A child ended by a signal has no exit status, so exit_code keeps its initial value.
  if (!run.timed_out && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  run.stdout_bytes = std::move(out.kept);
  run.stdout_complete = out.eof && !out.error && out.seen <= options.max_bytes;
  // Only the amount of stderr is reported, capped one above the limit: with max_bytes 4096, 10000
  // bytes seen give 4097.
  run.stderr_bytes = std::min(err.seen, options.max_bytes + 1);
  run.stderr_complete = err.eof && !err.error && err.seen <= options.max_bytes;
  return run;
}

}  // namespace dovevid::platform
