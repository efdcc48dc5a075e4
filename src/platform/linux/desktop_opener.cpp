#include "platform/desktop_opener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.hpp"
#include "platform/child_process.hpp"

extern char** environ;

namespace dovevid::platform {

namespace {

// Collects the started openers when they end. One thread for the whole process, started with the first
// opener; it waits on the children's pidfds (and its own wake-up event), so collecting one never blocks the
// thread that started it, and it is stopped and joined when the process ends normally.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper reaper;
    return reaper;
  }

  // Takes `pid` over; false when it cannot be watched (the caller collects it then).
  bool watch(pid_t pid) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0 || wake_ < 0) {
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    children_.push_back({pid, pidfd});
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    return true;
  }

  ~Reaper() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      std::uint64_t one = 1;
      if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    for (const Child& child : children_) ::close(child.pidfd);
    if (wake_ >= 0) ::close(wake_);
  }

 private:
  struct Child {
    pid_t pid;
    int pidfd;
  };

  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void run() {
    for (;;) {
      std::vector<pollfd> fds;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        fds.push_back({wake_, POLLIN, 0});
        for (const Child& child : children_) fds.push_back({child.pidfd, POLLIN, 0});
      }
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0 && errno != EINTR) return;
      std::uint64_t drained = 0;
      (void)!::read(wake_, &drained, sizeof drained);
      std::lock_guard<std::mutex> lock(mutex_);
      std::erase_if(children_, [](const Child& child) {
        int status = 0;
        pid_t r = ::waitpid(child.pid, &status, WNOHANG);
        if (r == 0) return false;  // still running
        ::close(child.pidfd);
        return true;  // collected, or no longer ours to collect
      });
    }
  }

  std::mutex mutex_;
  std::thread thread_;
  std::vector<Child> children_;
  bool stopping_ = false;
  int wake_ = -1;
};

}  // namespace

Status open_with_desktop(std::string_view target) {
  if (target.empty() || target.front() == '-' || target.find('\0') != std::string_view::npos)
    return fail(std::string(kDesktopOpenTargetInvalid));
  const char* path_value = std::getenv("PATH");
  auto program = find_program_on_path("xdg-open", path_value ? path_value : "/usr/local/bin:/usr/bin:/bin");
  if (!program) return fail(std::string(kDesktopOpenerMissing));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Its own process group: a signal meant for Dovevid's group does not reach the handler it starts.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program_text = program->string();
  std::string argument(target);
  char* argv[] = {const_cast<char*>("xdg-open"), argument.data(), nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, program_text.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return fail(os_error_text(spawned));
  if (!Reaper::instance().watch(pid)) {
    // Nothing can watch it: a helper thread collects it instead, so the caller still does not wait.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  return ok();
}

}  // namespace dovevid::platform
