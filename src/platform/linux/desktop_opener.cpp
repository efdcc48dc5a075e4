#include "platform/desktop_opener.hpp"

#include <poll.h>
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

  auto spawned = spawn_helper(*program, {"xdg-open", std::string(target)}, current_environment());
  if (!spawned) return fail(os_error_text(spawned.error()));
  const pid_t pid = *spawned;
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
