#pragma once
// Starting programs under supervision, and kill-on-close jobs.
//
// Every start is a fork-exec of our own (clone3 with CLONE_PIDFD, so the child is known by a pidfd from the
// first moment and never looked up by id). The child resets its signal state, marks every descriptor above 2
// close-on-exec, starts a session of its own and then waits on a start pipe before it calls exec: that wait is
// the suspended state, and one write to the pipe lets it run. A close-on-exec status pipe reports a failed
// exec; its end of file means the new image runs.
//
// A job-bound child also gets PR_SET_PDEATHSIG(SIGKILL), so it ends however we end. That signal fires when the
// creating *thread* ends, so every job-bound child is forked by one long-lived thread of the process. Its job
// is a cgroup v2 folder of its own inside our cgroup when that cgroup is delegated to us (the child enters it
// before exec, and closing the job writes cgroup.kill); otherwise the job is the child's process group (every
// Chromium process stays in it), which is signalled only while one of its tracked members still runs, since
// the id of an empty group may be taken again.
//
// Job cgroups are named after their owner's pid and creation time, so that a later run can remove the ones
// whose owner is gone and never touches another live instance's.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace dovevid::platform {

// What the child's standard streams are: the null device, or a descriptor of ours (duplicated in the child).
struct ChildStream {
  int fd = -1;  // -1: /dev/null
};

struct SpawnRequest {
  std::string program;                 // absolute path given to execve
  std::vector<std::string> arguments;  // argv, argv[0] included
  // The environment to pass; none keeps ours.
  std::optional<std::vector<std::string>> environment;
  ChildStream stdin_stream, stdout_stream, stderr_stream;
  // When set, exec runs this open file (execveat with AT_EMPTY_PATH), so that a program verified through a
  // descriptor is the one that runs; `program` is then only reported.
  int exec_fd = -1;
  // The folder the program starts in; empty keeps ours.
  std::string working_directory;
  // Descriptors of ours the program gets as 3, 4, … in this order (at most two; a browser's DevTools pipe).
  std::vector<int> inherited_fds;
  // The file-mode creation mask the program starts with; negative keeps ours.
  int umask = -1;
};

// Where a job lives: a cgroup folder (full path, and the path the kernel shows in /proc/<pid>/cgroup), or a
// process group.
class KillOnCloseJob {
 public:
  KillOnCloseJob() = default;
  KillOnCloseJob(const KillOnCloseJob&) = delete;
  KillOnCloseJob& operator=(const KillOnCloseJob&) = delete;
  ~KillOnCloseJob();

  bool uses_cgroup() const { return !cgroup_dir_.empty(); }
  const std::filesystem::path& cgroup_directory() const { return cgroup_dir_; }
  pid_t process_group() const { return process_group_; }
  bool closed() const { return closed_; }

  // Whether the process is in this job: its /proc/<pid>/cgroup line, or its process group. Unknown (it cannot
  // be read) is an error number.
  SysResult<bool> contains(std::uint32_t pid) const;
  // Moves a process into the job (cgroup.procs); a process-group job cannot take processes in (EOPNOTSUPP).
  SysStatus assign(std::uint32_t pid);
  // Keeps a member's pidfd, so that a process-group job knows whether its group may still be signalled.
  void track(ProcessHandle member);
  // Ends every process still in the job and lets the job go; idempotent. A cgroup folder that still holds
  // processes that are not reaped yet is removed by a later clean-up instead.
  SysStatus close();

 private:
  friend struct JobAccess;
  std::filesystem::path cgroup_dir_;
  std::string cgroup_relative_;  // as /proc/<pid>/cgroup shows it: "/a/b"
  UniqueFd procs_fd_;            // cgroup.procs, open for writing
  pid_t process_group_ = 0;
  std::vector<ProcessHandle> members_;
  bool closed_ = false;
};

// A started child: its pidfd, and for a held start the pipe that lets it go on.
struct SpawnedChild {
  ProcessHandle process;
  UniqueFd start_pipe;   // write end; empty once resumed
  UniqueFd status_pipe;  // read end; empty once the exec was confirmed
  bool reaped = false;
  int exit_code = 0;  // once reaped: the code collected then (128 + signal for a signalled child)

  SpawnedChild() = default;
  SpawnedChild(SpawnedChild&&) noexcept = default;
  SpawnedChild& operator=(SpawnedChild&&) noexcept = default;
  // Collects the exit status of a child that has already ended (never waits), so that no zombie is left.
  ~SpawnedChild();
};

enum class SpawnKind {
  Ordinary,  // no job, no parent-death signal: the program outlives us
  JobBound,  // parent-death signal from the spawner thread, and a kill-on-close job
};

struct SpawnFailure {
  enum Stage { Prepare, Clone, Job, Exec } stage = Prepare;
  int error_number = 0;
};

struct SpawnResult {
  SpawnedChild child;
  std::unique_ptr<KillOnCloseJob> job;  // JobBound only
};

// Creates the child held before exec. For JobBound, the job is created first and the child enters it before it
// waits; the fork runs on the spawner thread. Nothing of the program runs until `resume_child`.
std::expected<SpawnResult, SpawnFailure> spawn_held(const SpawnRequest& request, SpawnKind kind);
// Lets a held child exec and waits until it has (the status pipe closes) or has failed to (the error number
// of exec, or of the step before it). A child that ended before exec reports ECHILD.
SysStatus resume_child(SpawnedChild& child);
// Starts the program and returns once it runs (spawn_held + resume_child).
std::expected<SpawnResult, SpawnFailure> spawn_started(const SpawnRequest& request, SpawnKind kind);

// Makes this process the reaper of the orphans its children leave (PR_SET_CHILD_SUBREAPER).
SysStatus become_child_subreaper();

// The spawner thread and job support, set up once per run; the outcome (or its error number) is kept.
SysStatus ensure_job_support();
// Whether job-bound children get a cgroup (a delegated cgroup v2 folder is ours), for tests and reports.
bool job_cgroups_available();
// Test programs only: job-bound children of this process get process-group jobs even where a cgroup could be
// had. Takes effect before the first job-bound start.
void disable_job_cgroups_for_tests();
// Our own cgroup v2 folder, when one is mounted and readable.
SysResult<std::filesystem::path> current_cgroup_directory();

// Sends a signal through the pidfd (pidfd_send_signal).
SysStatus signal_process(const ProcessHandle& process, int signal_number);
// Waits for the held process to end for at most `timeout_ms` (poll on the pidfd): true when it ended.
SysResult<bool> wait_process_end(const ProcessHandle& process, int timeout_ms);
// Collects the exit status of our own child without waiting (waitid P_PIDFD, WNOHANG): none while it runs,
// else its exit code (128 + signal for a signalled child).
SysResult<std::optional<int>> try_reap_child(SpawnedChild& child);

// Removes the job cgroups of owners that are gone (their pid no longer names a process with their creation
// time). Never touches one whose owner runs or cannot be told.
void remove_abandoned_job_cgroups();

// The number of threads of a process (/proc/<pid>/task), counting at most `bound` + 1.
SysResult<std::uint64_t> count_process_threads(std::uint32_t pid, std::uint64_t bound);

}  // namespace dovevid::platform
