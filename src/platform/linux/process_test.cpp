/*
 * Runs the process readers against live data: the test process itself, forked children and pid 1.
 * Child keeps a forked process in a blocking read on a pipe, so a test decides when it ends and
 * whether it stays a zombie or is reaped. Reads by id open a new pidfd each time, while reads
 * through a handle stay tied to the process it was opened on.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/digest.hpp"
#include "support/test_env.hpp"

namespace dovevid::platform {
namespace {

// A forked child that waits until the test lets it go (closes the pipe), then exits.
class Child {
 public:
  explicit Child(const char* name = nullptr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // With its own copy of the write end open, the child would never see end of file and its
      // read would block for good.
      close(fds[1]);
      if (name) prctl(PR_SET_NAME, name);
      char c;
      while (read(fds[0], &c, 1) < 0) {
      }
      _exit(0);
    }
    close(fds[0]);
    release_ = fds[1];
  }
  ~Child() {
    let_go();
    reap();
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  void let_go() {
    if (release_ >= 0) close(release_);
    release_ = -1;
  }
  // Waits until it has ended but leaves it a zombie.
  void wait_for_zombie() {
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  void reap() {
    // Without the guard, waitpid(-1) would collect any child of the test process.
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, static_cast<std::size_t>(n));
}

TEST(Process, ReadsTheCurrentProcess) {
  auto me = read_current_process();
  ASSERT_TRUE(me);
  EXPECT_EQ(me->pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(me->parent_pid, static_cast<std::uint32_t>(getppid()));
  EXPECT_EQ(me->executable, self_exe());
  EXPECT_EQ(me->state, 'R');
  EXPECT_EQ(read_current_process()->creation_time, me->creation_time);
}

TEST(Process, CreationTimeMixesTheBootIdAboveTheTicks) {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string boot_id;
  std::getline(in, boot_id);
  ASSERT_EQ(boot_id.size(), 36u);
  Sha256Digest d = sha256(boot_id);
  // The value boot_id_mix builds: digest bytes 0xab, 0xcd give 0xabcd000000000000. getline has
  // dropped the newline, which boot_id_mix also strips before hashing.
  const std::uint64_t mix = (std::uint64_t{d[0]} << 56) | (std::uint64_t{d[1]} << 48);
  EXPECT_EQ(boot_id_mix(), mix);
  EXPECT_EQ(creation_time_from_start_ticks(5), mix | 5);
  EXPECT_EQ(creation_time_from_start_ticks(0x0001'0000'0000'0007ULL), mix | 7);  // only 48 bits of ticks
  EXPECT_EQ(read_current_process()->creation_time >> 48, mix >> 48);
}

TEST(Process, ParsesANameWithSpacesAndParentheses) {
  // In "(x) y (z) 1 2) S", stopping at the first ')' would take "y" for the state. The name's 12
  // bytes fit the 15 that PR_SET_NAME keeps.
  Child child("x) y (z) 1 2");
  auto live = read_live_process(child.pid());
  ASSERT_TRUE(live);
  EXPECT_EQ(live->parent_pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(live->executable, self_exe());
  // Not strictly greater: start times count clock ticks, and a child forked at once can share its
  // parent's tick.
  EXPECT_GE(live->creation_time, read_current_process()->creation_time);
}

TEST(Process, AnEndedChildIsExitedThenGone) {
  Child child;
  const auto pid = child.pid();
  child.let_go();
  child.wait_for_zombie();
  auto zombie = read_live_process(pid);
  ASSERT_FALSE(zombie);
  EXPECT_EQ(zombie.error().kind, ProcessReadError::Exited);
  child.reap();
  auto reaped = read_live_process(pid);
  ASSERT_FALSE(reaped);
  EXPECT_EQ(reaped.error().kind, ProcessReadError::NoSuchProcess);
}

TEST(Process, AHeldProcessThatEndedNeverPassesAgain) {
  Child child;
  auto handle = open_process(child.pid());
  ASSERT_TRUE(handle);
  EXPECT_TRUE(read_live_process(*handle));
  EXPECT_TRUE(process_is_running(*handle).value());
  child.let_go();
  child.reap();
  EXPECT_FALSE(process_is_running(*handle).value());
  auto after = read_live_process(*handle);
  ASSERT_FALSE(after);
  // The stat file went with the reaped child and the pidfd confirms the end, hence Exited; a read
  // by id would give NoSuchProcess.
  EXPECT_EQ(after.error().kind, ProcessReadError::Exited);
}

TEST(Process, IdsWithoutAProcess) {
  std::ifstream in("/proc/sys/kernel/pid_max");
  std::uint64_t pid_max = 0;
  in >> pid_max;
  ASSERT_GT(pid_max, 0u);
  // 0 and 0xFFFFFFFF fail the range check in open_process; pid_max + 1 passes it and is refused by
  // pidfd_open.
  for (std::uint64_t pid : {std::uint64_t{0}, pid_max + 1, std::uint64_t{0xFFFFFFFF}}) {
    auto r = read_live_process(static_cast<std::uint32_t>(pid));
    ASSERT_FALSE(r) << pid;
    EXPECT_EQ(r.error().kind, ProcessReadError::NoSuchProcess) << pid;
  }
}

TEST(Process, AnotherUsersProcessIsReadOrDenied) {
  // pid 1 belongs to root; an ordinary user may not see its image.
  auto init = read_live_process(1);
  if (testing::running_as_root() && init) {
    EXPECT_FALSE(init->executable.empty());
  } else if (!init) {
    // Where /proc hides the process, its stat file is not found but its pidfd still shows it
    // running, which is also reported as AccessDenied.
    EXPECT_EQ(init.error().kind, ProcessReadError::AccessDenied);
  }
}

}  // namespace
}  // namespace dovevid::platform
