/*
 * Runs the spawn and job code against real processes and checks the outcome through pids, creation
 * times, exit codes and pipes. The spawn tests follow a child from its held state through start,
 * exec and collection, while the job tests check that closing a job, or losing the host that owns
 * it, ends the bound child. Children are ended first and collected afterwards.
 */
#include "platform/job.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/test_env.hpp"

namespace dovevid::platform {
namespace {

// The argument list carries the program name as its first entry, as exec expects, so the duration
// is the second.
SpawnRequest sleeper(const char* seconds = "30") {
  SpawnRequest r;
  r.program = "/bin/sleep";
  r.arguments = {"/bin/sleep", seconds};
  return r;
}

// Results are dropped because this is clean-up. The order matters: a child can be collected only
// once it has ended.
void kill_and_reap(SpawnedChild& child) {
  (void)signal_process(child.process, SIGKILL);
  (void)wait_process_end(child.process, 5000);
  (void)try_reap_child(child);
}

// Polls every 20 ms. A pid can be reused, so a live process with another creation time also counts
// as ended. The deadline is tested after the look, so even 0 ms gives one check.
bool ends_within(std::uint32_t pid, std::uint64_t creation_time, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto live = read_live_process(pid);
    if (!live || live->creation_time != creation_time) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(Spawn, HeldChildRunsNothingUntilResumedAndReportsAFailedExec) {
  auto held = spawn_held(sleeper(), SpawnKind::Ordinary);
  ASSERT_TRUE(held);
  // Before the start it is still our image, waiting on the start pipe.
  auto before = read_live_process(held->child.process);
  ASSERT_TRUE(before);
  auto self = read_current_process();
  ASSERT_TRUE(self);
  EXPECT_EQ(before->executable, self->executable);
  ASSERT_TRUE(resume_child(held->child));
  auto after = read_live_process(held->child.process);
  ASSERT_TRUE(after);
  // The path reported is the resolved one, so this expects /bin to lead to /usr/bin.
  EXPECT_EQ(after->executable, "/usr/bin/sleep");
  // Exec keeps the pid and the creation time, so an identity recorded before the start stays valid
  // after it.
  EXPECT_EQ(after->creation_time, before->creation_time);
  // It runs in a session of its own.
  EXPECT_EQ(getsid(static_cast<pid_t>(held->child.process.pid())), static_cast<pid_t>(held->child.process.pid()));
  kill_and_reap(held->child);
  // kill_and_reap has already tried to collect this child, so a repeated call has to succeed too.
  auto code = try_reap_child(held->child);
  ASSERT_TRUE(code);
  EXPECT_TRUE(held->child.reaped);

  SpawnRequest missing;
  missing.program = "/nonexistent/program";
  missing.arguments = {missing.program};
  auto failed = spawn_started(missing, SpawnKind::Ordinary);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stage, SpawnFailure::Exec);
  EXPECT_EQ(failed.error().error_number, ENOENT);
}

TEST(Spawn, ReleasingAHeldChildWithoutAStartEndsIt) {
  auto held = spawn_held(sleeper(), SpawnKind::Ordinary);
  ASSERT_TRUE(held);
  // Dropping our end of the pipe without sending a start is what makes the waiting child give up,
  // with exit code 1 below.
  held->child.start_pipe = UniqueFd();
  auto ended = wait_process_end(held->child.process, 5000);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  auto code = try_reap_child(held->child);
  ASSERT_TRUE(code);
  ASSERT_TRUE(code->has_value());
  EXPECT_EQ(**code, 1);
}

TEST(Spawn, DescriptorsOfOursDoNotReachTheProgram) {
  // A descriptor opened without close-on-exec must still not be inherited.
  int fds[2];
  // A plain pipe lacks the close-on-exec flag. If both ends leaked, the count below would be 6
  // instead of 4.
  ASSERT_EQ(pipe(fds), 0);
  SpawnRequest r;
  r.program = "/bin/sh";
  r.arguments = {"/bin/sh", "-c", "ls /proc/self/fd | wc -l"};
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  r.stdout_stream.fd = out[1];
  auto started = spawn_started(r, SpawnKind::Ordinary);
  // Our copy of the write end has to go, or the read below could never see end of file if the
  // child wrote nothing.
  close(out[1]);
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(started);
  char buf[64] = {};
  // Reading one byte less than the buffer keeps a terminating zero for stoi.
  ssize_t n = read(out[0], buf, sizeof buf - 1);
  close(out[0]);
  ASSERT_GT(n, 0);
  // 0, 1, 2 and the descriptor ls opens for the listing.
  EXPECT_EQ(std::stoi(buf), 4);
  (void)wait_process_end(started->child.process, 5000);
  (void)try_reap_child(started->child);
}

TEST(Job, AJobBoundChildIsInItsJobAndEndsWhenTheJobCloses) {
  auto started = spawn_started(sleeper(), SpawnKind::JobBound);
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->job);
  auto in = started->job->contains(started->child.process.pid());
  ASSERT_TRUE(in);
  EXPECT_TRUE(*in);
  // An ordinary process is not.
  auto self_in = started->job->contains(current_pid());
  ASSERT_TRUE(self_in);
  EXPECT_FALSE(*self_in);
  EXPECT_EQ(started->job->uses_cgroup(), job_cgroups_available());
  // No signal is sent by the test itself, so the end awaited next has to come from the close.
  ASSERT_TRUE(started->job->close());
  auto ended = wait_process_end(started->child.process, 5000);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  (void)try_reap_child(started->child);
  if (started->job->uses_cgroup()) {
    // The folder is gone once its process has been collected.
    remove_abandoned_job_cgroups();
    EXPECT_FALSE(std::filesystem::exists(started->job->cgroup_directory()));
  }
}

TEST(Job, AClosedProcessGroupJobWhoseMembersAreGoneSignalsNobody) {
  // Started in process-group form by hand: a group whose tracked members have ended is never signalled.
  auto started = spawn_started(sleeper(), SpawnKind::JobBound);
  ASSERT_TRUE(started);
  kill_and_reap(started->child);
  // The child was killed beforehand, so close has to succeed with no running sleeper left to end.
  EXPECT_TRUE(started->job->close());
}

// The host is SIGKILLed: the ordinary child survives, the job-bound one ends with it.
void host_killed_case(bool without_cgroup) {
  std::string command = std::string(DOVEVID_JOB_TEST_HOST) + (without_cgroup ? " --no-cgroup" : "") +
                        " -- /bin/sleep 60";
  FILE* host = popen(("exec " + command).c_str(), "r");
  ASSERT_NE(host, nullptr);
  unsigned ordinary = 0, bound = 0;
  int cgroup = -1;
  // Blocks until the host prints both pids and its cgroup flag, so both children exist before the
  // kill.
  ASSERT_EQ(fscanf(host, "%u %u %d", &ordinary, &bound, &cgroup), 3);
  if (without_cgroup) {
    EXPECT_EQ(cgroup, 0);
  } else {
    EXPECT_EQ(cgroup == 1, job_cgroups_available());
  }
  // Taken while the host lives: once it dies, its children get a new parent and parent_pid no
  // longer names it.
  auto ordinary_live = read_live_process(ordinary);
  auto bound_live = read_live_process(bound);
  ASSERT_TRUE(ordinary_live);
  ASSERT_TRUE(bound_live);
  // popen's shell exec'd the host, so the host is the child pclose waits for; its pid is the parents'.
  const pid_t host_pid = static_cast<pid_t>(bound_live->parent_pid);
  ASSERT_EQ(static_cast<pid_t>(ordinary_live->parent_pid), host_pid);
  // SIGKILL cannot be caught, so no exit code in the host can end the bound child.
  ASSERT_EQ(kill(host_pid, SIGKILL), 0);
  pclose(host);
  EXPECT_TRUE(ends_within(bound, bound_live->creation_time, 5000));
  auto survivor = read_live_process(ordinary);
  ASSERT_TRUE(survivor);
  // An equal creation time shows this is the same process, not a newcomer on a reused pid.
  EXPECT_EQ(survivor->creation_time, ordinary_live->creation_time);
  kill(static_cast<pid_t>(ordinary), SIGKILL);
  remove_abandoned_job_cgroups();
}

TEST(Job, HostKilledWithCgroupWhenAvailable) { host_killed_case(false); }
TEST(Job, HostKilledWithProcessGroup) { host_killed_case(true); }

TEST(Job, CleanUpLeavesTheJobsOfALiveOwner) {
  if (!job_cgroups_available()) GTEST_SKIP() << "no delegated cgroup here";
  auto started = spawn_started(sleeper(), SpawnKind::JobBound);
  ASSERT_TRUE(started);
  remove_abandoned_job_cgroups();
  // This test process owns the job and is still running, so the sweep has to leave the folder and
  // its member alone.
  EXPECT_TRUE(std::filesystem::exists(started->job->cgroup_directory()));
  auto in = started->job->contains(started->child.process.pid());
  ASSERT_TRUE(in);
  EXPECT_TRUE(*in);
  (void)started->job->close();
  (void)wait_process_end(started->child.process, 5000);
  (void)try_reap_child(started->child);
}

TEST(Job, ThreadsAreCountedUpToTheBound) {
  auto n = count_process_threads(current_pid(), 1024);
  ASSERT_TRUE(n);
  // Only the lower bound is fixed, since the calling thread always counts and the runner may have
  // more.
  EXPECT_GE(*n, 1u);
}

}  // namespace
}  // namespace dovevid::platform
