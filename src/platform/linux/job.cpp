/*
 * Starts child processes that are held just before exec, and ties job-bound ones to a job that
 * kills them when it is closed. spawn_held clones the child, run_child prepares it and reports
 * over a status pipe, and resume_child lets it go with one byte on a start pipe; a status pipe
 * that then ends without a report means that exec succeeded. A job is a cgroup of its own where
 * this process may create one, and otherwise the child's process group. Job-bound children are
 * cloned on one lasting thread. Job folders that cannot be removed at once are kept in a shared
 * list and tried again later.
 */
#include "platform/job.hpp"
#include "platform/linux/proc_files.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

extern char** environ;

namespace dovevid::platform {

// Gives the free functions below a way to fill in a job: create_cgroup_job sets the folder, the
// path and the descriptor together, while the fallback in spawn_held sets only the group.
struct JobAccess {
  static KillOnCloseJob& set_cgroup(KillOnCloseJob& job, std::filesystem::path dir, std::string relative,
                                    UniqueFd procs) {
    job.cgroup_dir_ = std::move(dir);
    job.cgroup_relative_ = std::move(relative);
    job.procs_fd_ = std::move(procs);
    return job;
  }
  static int procs_fd(const KillOnCloseJob& job) { return job.procs_fd_.get(); }
  static void set_group(KillOnCloseJob& job, pid_t group) { job.process_group_ = group; }
};

namespace {

#ifndef P_PIDFD
// Linux gives this id type the number 3. Headers may lack the macro, and the cast works with them
// too.
constexpr idtype_t kPidfdIdType = static_cast<idtype_t>(3);
#else
constexpr idtype_t kPidfdIdType = P_PIDFD;
#endif

// Both create_cgroup_job and remove_abandoned_job_cgroups build on this prefix. Changing it would
// leave folders of earlier runs unrecognised.
constexpr std::string_view kJobPrefix = "dovevid-job-";


SysStatus write_text_file(const std::filesystem::path& path, std::string_view text) {
  int fd;
  do {
    // The file must exist already, as the control files of a cgroup do; a symbolic link as the
    // last part of the path is refused.
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  UniqueFd owned(fd);
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno);
  return {};
}

// mountinfo writes blanks, tabs, newlines and backslashes of paths as octal escapes.
std::string unescape_mount_path(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto digit = [](char c) { return c >= '0' && c <= '7'; };
    // Only a backslash with three octal digits after it is an escape; any other backslash is kept
    // as it stands.
    if (text[i] == '\\' && i + 3 < text.size() && digit(text[i + 1]) && digit(text[i + 2]) && digit(text[i + 3])) {
      // For "\040" this gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Several blanks in a row separate only once, so no field is empty. The fields are views into the
// line and must not outlive its text.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    std::size_t end = line.find(' ');
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return out;
}

struct CgroupLocation {
  std::filesystem::path directory;  // our cgroup folder
  std::string relative;             // as /proc/self/cgroup shows it
};

// The cgroup2 mount and our place in it, from /proc/self/mountinfo and /proc/self/cgroup.
SysResult<CgroupLocation> locate_own_cgroup() {
  auto mountinfo = read_proc_file("/proc/self/mountinfo", 4 << 20);
  if (!mountinfo) return std::unexpected(mountinfo.error());
  std::optional<std::pair<std::string, std::string>> mount;  // root, mount point
  std::string_view rest = *mountinfo;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto fields = split_spaces(line);
    // A mountinfo line has six fixed fields, then optional ones, then "-" and the file system
    // type. The search starts at 6, so 0 can stand for "no separator found".
    std::size_t dash = 0;
    for (std::size_t i = 6; i < fields.size(); ++i)
      if (fields[i] == "-") {
        dash = i;
        break;
      }
    if (dash == 0 || dash + 1 >= fields.size() || fields[dash + 1] != "cgroup2") continue;
    // Field 3 is the part of the file system that is mounted and field 4 is where. Both exist,
    // because the separator was found at index 6 or later.
    mount.emplace(unescape_mount_path(fields[3]), unescape_mount_path(fields[4]));
    break;
  }
  if (!mount) return std::unexpected(ENOENT);
  auto cgroup = read_proc_file("/proc/self/cgroup", 1 << 16);
  if (!cgroup) return std::unexpected(cgroup.error());
  std::string_view text = *cgroup;
  // The cgroup2 entry is the line starting with "0::". Searching with the newline in front keeps a
  // match inside another line from counting; the step below then skips that newline.
  std::size_t at = text.starts_with("0::") ? 0 : text.find("\n0::");
  if (at == std::string_view::npos) return std::unexpected(ENOENT);
  if (at != 0) at += 1;
  std::string_view path = text.substr(at + 3);
  path = path.substr(0, path.find('\n'));
  // The kernel marks the path of a removed cgroup with " (deleted)"; no job folder can be made
  // there.
  if (path.empty() || path.front() != '/' || path.find(" (deleted)") != std::string_view::npos)
    return std::unexpected(ENOENT);
  const std::string& root = mount->first;
  std::string inside;
  if (root == "/") {
    inside = std::string(path);
  } else if (path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/')) {
    // With the root "/box" the path "/box/a" leaves "/a". The check for a slash after the root
    // keeps "/boxer" from passing as something inside "/box".
    inside = std::string(path.substr(root.size()));
  } else {
    return std::unexpected(ENOENT);
  }
  CgroupLocation location;
  // The leading slash has to go, since joining an absolute path would drop the mount point. A
  // mount at "/sys/fs/cgroup" and "/a" inside it give "/sys/fs/cgroup/a".
  location.directory = std::filesystem::path(mount->second) / std::filesystem::path(inside).relative_path();
  location.relative = std::string(path);
  return location;
}

// Delegated to us: the folder and its cgroup.procs are ours and we may write the latter.
bool is_delegated(const CgroupLocation& location) {
  struct stat dir {};
  struct stat procs {};
  // lstat looks at the entry itself, so a symbolic link does not pass for the folder or its file.
  if (::lstat(location.directory.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return false;
  const auto procs_path = location.directory / "cgroup.procs";
  if (::lstat(procs_path.c_str(), &procs) != 0 || !S_ISREG(procs.st_mode)) return false;
  const uid_t me = ::geteuid();
  if (dir.st_uid != me || procs.st_uid != me) return false;
  if (::access(procs_path.c_str(), W_OK) != 0) return false;
  // Write and search permission on the folder are what mkdir and rmdir of job folders need.
  return ::access(location.directory.c_str(), W_OK | X_OK) == 0;
}

// The long-lived thread that forks every job-bound child: the parent-death signal belongs to it.
class SpawnerThread {
 public:
  // The thread is detached and its loop has no end, so it uses this object for as long as the
  // process lives. The object must therefore not be destroyed.
  SpawnerThread() {
    std::thread([this] { run(); }).detach();
  }
  template <class F>
  auto call(F f) -> decltype(f()) {
    using R = decltype(f());
    // A packaged_task can only be moved, while std::function needs something it can copy; the
    // shared pointer bridges the two.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto future = task->get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back([task] { (*task)(); });
    }
    cv_.notify_one();
    // Blocks until the task has run and passes on its result or exception. This is why callers may
    // capture locals by reference, and why a task must not use call itself: the only thread that
    // could serve it would be waiting.
    return future.get();
  }

 private:
  void run() {
    // Short thread names are a fixed table of the process; this one is the browser spawner.
    ::pthread_setname_np(::pthread_self(), "dv-spawner");
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        // The condition is checked under the lock, so neither a task queued before the wait nor a
        // wakeup without cause goes wrong.
        cv_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the lock, so other threads can queue work during a slow clone.
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

struct JobSupport {
  int error_number = 0;  // 0: ready
  SpawnerThread* spawner = nullptr;
  std::optional<CgroupLocation> cgroup;  // delegated and ours
  // Part of every job folder's name. A process id can be used again, but together with the
  // creation time it tells the owner from a later process.
  std::uint64_t owner_creation_time = 0;
};

std::atomic<bool> cgroups_disabled_for_tests{false};

// Set up once, at the first call, and kept from then on, failures included. A missing or
// undelegated cgroup is no error: the field stays empty and jobs use process groups.
JobSupport& job_support() {
  static JobSupport support = [] {
    JobSupport s;
    auto me = read_current_process();
    if (!me) {
      // An error number of 0 would read as ready, so an unknown failure becomes EIO; the thread
      // failure below is treated the same way with EAGAIN.
      s.error_number = me.error().error_number ? me.error().error_number : EIO;
      return s;
    }
    s.owner_creation_time = me->creation_time;
    try {
      // Deliberately never destroyed: the thread must outlive every static destructor.
      s.spawner = new SpawnerThread();
    } catch (const std::system_error& e) {
      s.error_number = e.code().value() ? e.code().value() : EAGAIN;
      return s;
    } catch (...) {
      s.error_number = ENOMEM;
      return s;
    }
    if (!cgroups_disabled_for_tests.load()) {
      auto location = locate_own_cgroup();
      if (location && is_delegated(*location)) s.cgroup = std::move(*location);
    }
    return s;
  }();
  return support;
}

// Guards pending_removal, which any thread that closes or creates a job may touch.
std::mutex pending_mutex;
std::vector<std::filesystem::path> pending_removal;  // closed job folders that still held processes

void retry_pending_removals() {
  std::lock_guard lock(pending_mutex);
  // A cgroup folder can be removed only when no process is left in it. Folders that are removed
  // now or have already vanished leave the list; the others stay for the next try.
  std::erase_if(pending_removal, [](const std::filesystem::path& dir) {
    return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
  });
}

// "populated 1" also covers processes in cgroups below this one. If the file cannot be read the
// answer is false, so the waiting loops stop once the folder has gone.
bool cgroup_populated(const std::filesystem::path& dir) {
  auto events = read_proc_file((dir / "cgroup.events").string(), 4096);
  if (!events) return false;
  return events->find("populated 1") != std::string::npos;
}

SysResult<std::unique_ptr<KillOnCloseJob>> create_cgroup_job(const JobSupport& support) {
  static std::atomic<std::uint64_t> counter{0};
  retry_pending_removals();
  // Process 4321 created at 987654 names its first job "dovevid-job-4321-987654-1". The counter
  // keeps the jobs of one process apart, and remove_abandoned_job_cgroups takes the name to pieces
  // again, so the two must change together.
  const std::string name = std::string(kJobPrefix) + std::to_string(current_pid()) + "-" +
                           std::to_string(support.owner_creation_time) + "-" +
                           std::to_string(counter.fetch_add(1) + 1);
  const auto dir = support.cgroup->directory / name;
  if (::mkdir(dir.c_str(), 0755) != 0) return std::unexpected(errno);
  int fd;
  do {
    // The descriptor stays with the job: the child uses it to enter the cgroup, and assign() to
    // add further processes.
    fd = ::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved first, because rmdir may overwrite errno.
    int e = errno;
    ::rmdir(dir.c_str());
    return std::unexpected(e);
  }
  auto job = std::make_unique<KillOnCloseJob>();
  // Must match what /proc/<pid>/cgroup shows for a member, since contains() compares the two as
  // text. In the root cgroup the slash is already there and is not added twice.
  std::string relative = support.cgroup->relative;
  if (relative != "/") relative += "/";
  relative += name;
  JobAccess::set_cgroup(*job, dir, std::move(relative), UniqueFd(fd));
  return job;
}

// Everything run_child needs, laid out before the clone as plain numbers and pointers so that the
// child has nothing to allocate. The pointers lead into the request and the locals of clone_child,
// which the child sees in its own copy of the memory. A value of -1 means that the item is not
// used.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int exec_fd = -1;
  const char* working_directory = nullptr;
  int umask = -1;
  int streams[3] = {-1, -1, -1};
  int start_read = -1;
  int start_write = -1;
  int status_read = -1;
  int status_write = -1;
  int procs_fd = -1;
  bool parent_death_signal = false;
  pid_t expected_parent = 0;
  int inherited[2] = {-1, -1};  // become 3 and 4
  int inherited_count = 0;
};

// Sent as raw bytes from child to parent, which run the same program. It is small enough for a
// pipe to take it in one piece.
struct ChildReport {
  int stage;
  int error_number;
};
// await_held compares with this before it turns any other number into a SpawnFailure::Stage, so it
// must differ from every stage.
constexpr int kHeldStage = 100;

// Reads one report from the status pipe: none at end of file.
SysResult<std::optional<ChildReport>> read_report(int fd) {
  ChildReport report{};
  std::size_t used = 0;
  while (used < sizeof report) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&report) + used, sizeof report - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Nothing before the end of the pipe is a result of its own: after the start it means success,
  // before it that the child ended. A report cut short is an error.
  if (used == 0) return std::optional<ChildReport>();
  if (used != sizeof report) return std::unexpected(EIO);
  return std::optional<ChildReport>(report);
}

// Waits until the child is held before exec; a child that failed or ended on the way is collected.
std::expected<void, SpawnFailure> await_held(SpawnedChild& child) {
  auto report = read_report(child.status_pipe.get());
  // Stands if the child ended without a report. A failed read replaces only the error number, and
  // a report from the child replaces both fields.
  SpawnFailure failure{SpawnFailure::Prepare, ECHILD};
  if (report && *report && (*report)->stage == kHeldStage) return {};
  if (!report) failure.error_number = report.error();
  else if (*report) failure = SpawnFailure{static_cast<SpawnFailure::Stage>((*report)->stage), (*report)->error_number};
  (void)signal_process(child.process, SIGKILL);
  (void)wait_process_end(child.process, 5000);
  (void)try_reap_child(child);
  return std::unexpected(failure);
}

// Leaves through _exit so that exit handlers and output buffers copied from the parent do not run
// or get written a second time.
[[noreturn]] void child_fail(const ChildPlan& plan, int stage, int error_number) {
  ChildReport report{stage, error_number};
  ssize_t n;
  do {
    n = ::write(plan.status_write, &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// Runs in the child between clone3 and exec: system calls only, no allocation (another thread of the parent
// may have held the allocator's lock at the fork).
[[noreturn]] void run_child(const ChildPlan& given) {
  ChildPlan plan = given;  // descriptors may move below
  // The signal mask survives exec. Without this the program would start with whatever the cloning
  // thread had blocked.
  sigset_t none;
  sigemptyset(&none);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(unsigned long) * 1);
  // Ignored signals stay ignored across exec, so each one goes back to its default. SIGKILL and
  // SIGSTOP cannot be changed.
  for (int s = 1; s < 65; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(s, &action, nullptr);
  }
  ::close(plan.start_write);
  ::close(plan.status_read);
  for (int target = 0; target < 3; ++target) {
    int source = plan.streams[target];
    // dup2 onto the same number does nothing and would leave the close-on-exec flag set, so that
    // flag is cleared directly. In the other case the copy made by dup2 comes without the flag.
    if (source == target) {
      ::fcntl(target, F_SETFD, 0);
    } else if (::dup2(source, target) < 0) {
      child_fail(plan, SpawnFailure::Prepare, errno);
    }
  }
  // Inherited descriptors go to 3, 4, …: first everything that sits there (or is to be moved there) is moved
  // above that range, so that no placement closes a descriptor still needed.
  const int first_free = 3 + plan.inherited_count;
  // Take the inherited descriptors 4 and 3, so that first_free is 5. Placing 4 at 3 directly would
  // destroy the old 3 before its turn; after both have been lifted to 5 or above, 3 and 4 can be
  // filled safely in order.
  if (plan.inherited_count > 0) {
    auto lift = [&](int& fd) {
      if (fd < 0) return;
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
      if (moved < 0) child_fail(plan, SpawnFailure::Prepare, errno);
      fd = moved;
    };
    for (int i = 0; i < plan.inherited_count; ++i) lift(plan.inherited[i]);
    // The child's own pipe ends and files move only if they sit in the range about to be
    // overwritten. They keep close-on-exec, unlike the copies that dup2 puts in place.
    for (int* fd : {&plan.start_read, &plan.status_write, &plan.procs_fd, &plan.exec_fd})
      if (*fd >= 3 && *fd < first_free) lift(*fd);
    for (int i = 0; i < plan.inherited_count; ++i)
      if (::dup2(plan.inherited[i], 3 + i) < 0) child_fail(plan, SpawnFailure::Prepare, errno);
  }
  // Nothing else of ours may reach the program: every other descriptor closes at exec.
  if (::syscall(SYS_close_range, static_cast<unsigned>(first_free), ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
    // Where the call or its flag is not supported, the flag is set on one descriptor after
    // another. The loop goes up to the soft limit if that is below 1048576, and otherwise to
    // 65536, to keep it short.
    struct rlimit limit {};
    long top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1u << 20 ? static_cast<long>(limit.rlim_cur)
                                                                                     : 65536;
    for (long fd = first_free; fd < top; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  // Makes the child leader of a new session and a new group, both with its own process id as their
  // number. The fallback job relies on that.
  if (::setsid() < 0) child_fail(plan, SpawnFailure::Prepare, errno);
  if (plan.parent_death_signal) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan, SpawnFailure::Prepare, errno);
    // The parent may have ended before the signal was armed.
    if (::getppid() != plan.expected_parent) ::_exit(1);
  }
  // Comes before exec, so a relative program path is looked up from the new directory.
  if (plan.working_directory && ::chdir(plan.working_directory) != 0)
    child_fail(plan, SpawnFailure::Prepare, errno);
  if (plan.umask >= 0) ::umask(static_cast<mode_t>(plan.umask));
  // Writing "0" to cgroup.procs moves the writer itself. This happens before exec, so whatever the
  // program starts later begins inside the job.
  if (plan.procs_fd >= 0) {
    ssize_t n;
    do {
      n = ::write(plan.procs_fd, "0", 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) child_fail(plan, SpawnFailure::Job, n < 0 ? errno : EIO);
  }
  // Held: everything before exec is in place (session, parent-death signal, job); the parent waits for this.
  {
    ChildReport held{kHeldStage, 0};
    ssize_t w;
    do {
      w = ::write(plan.status_write, &held, sizeof held);
    } while (w < 0 && errno == EINTR);
  }
  // Waits here until resume_child sends its byte. The child closed its own copy of the write end
  // earlier; otherwise it would keep the pipe open itself and miss the end of file when the parent
  // gives up.
  char go = 0;
  ssize_t n;
  do {
    n = ::read(plan.start_read, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(1);  // released without a start: the launch was given up
  // The empty path with AT_EMPTY_PATH makes the kernel run the file behind the descriptor,
  // whatever its name leads to by now.
  if (plan.exec_fd >= 0) {
    ::syscall(SYS_execveat, plan.exec_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  } else {
    ::execve(plan.program, plan.argv, plan.envp);
  }
  // Reached only if exec failed. On success the status pipe closes with exec, and the parent reads
  // its end instead of a report.
  child_fail(plan, SpawnFailure::Exec, errno);
}

std::expected<SpawnedChild, SpawnFailure> clone_child(const SpawnRequest& request, int procs_fd,
                                                      bool parent_death_signal) {
  std::vector<char*> argv;
  // exec wants pointers to char that is not const but leaves the strings alone. They belong to the
  // request, which must stay unchanged until the clone.
  for (const auto& a : request.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // No environment in the request means that the child gets ours; an empty one gives a list with
  // only the closing null, hence no variables.
  if (request.environment) {
    for (const auto& e : *request.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  UniqueFd null_fd;
  const ChildStream* streams[3] = {&request.stdin_stream, &request.stdout_stream, &request.stderr_stream};
  ChildPlan plan;
  for (int i = 0; i < 3; ++i) {
    if (streams[i]->fd >= 0) {
      plan.streams[i] = streams[i]->fd;
      continue;
    }
    // Opened at most once and shared by all streams that have no descriptor of their own.
    if (!null_fd) {
      int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd < 0) return std::unexpected(SpawnFailure{SpawnFailure::Prepare, errno});
      null_fd = UniqueFd(fd);
    }
    plan.streams[i] = null_fd.get();
  }
  // The start pipe runs from parent to child and the status pipe back. Both are close-on-exec,
  // which is what turns a successful exec into an end of file.
  int start[2];
  int status[2];
  if (::pipe2(start, O_CLOEXEC) != 0) return std::unexpected(SpawnFailure{SpawnFailure::Prepare, errno});
  UniqueFd start_read(start[0]), start_write(start[1]);
  if (::pipe2(status, O_CLOEXEC) != 0) return std::unexpected(SpawnFailure{SpawnFailure::Prepare, errno});
  UniqueFd status_read(status[0]), status_write(status[1]);
  plan.program = request.program.c_str();
  plan.argv = argv.data();
  plan.envp = request.environment ? envp.data() : environ;
  plan.exec_fd = request.exec_fd;
  plan.working_directory = request.working_directory.empty() ? nullptr : request.working_directory.c_str();
  plan.umask = request.umask;
  plan.start_read = start_read.get();
  plan.start_write = start_write.get();
  plan.status_read = status_read.get();
  plan.status_write = status_write.get();
  plan.procs_fd = procs_fd;
  plan.parent_death_signal = parent_death_signal;
  // Right on the spawner thread too: getpid and the child's getppid both give the number of the
  // process, not of the thread.
  plan.expected_parent = ::getpid();
  // ChildPlan has room for two inherited descriptors, so a longer list is refused before it is
  // copied.
  if (request.inherited_fds.size() > 2) return std::unexpected(SpawnFailure{SpawnFailure::Prepare, EINVAL});
  for (int fd : request.inherited_fds) {
    if (fd < 0) return std::unexpected(SpawnFailure{SpawnFailure::Prepare, EBADF});
    plan.inherited[plan.inherited_count++] = fd;
  }

  int pidfd = -1;
  struct clone_args args {};
  // The kernel hands out the pidfd together with the new process, so there is no moment in which
  // the id could already belong to another one.
  args.flags = CLONE_PIDFD;
  args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid < 0) return std::unexpected(SpawnFailure{SpawnFailure::Clone, errno});
  // Without a shared address space clone3 works like fork, and the child goes on here with a copy
  // of the stack. run_child does not return.
  if (pid == 0) run_child(plan);
  SpawnedChild child;
  child.process = ProcessHandle::adopt(static_cast<std::uint32_t>(pid), UniqueFd(pidfd));
  // Only these two ends stay with the parent. The child's ends close when this function returns;
  // if status_write stayed open here, the end of the status pipe would not be seen.
  child.start_pipe = std::move(start_write);
  child.status_pipe = std::move(status_read);
  return child;
}

}  // namespace

SpawnedChild::~SpawnedChild() {
  if (process && !reaped) {
    // Collects the child if it has already ended and does not wait otherwise. One that still runs
    // is left running.
    siginfo_t info{};
    (void)::waitid(kPidfdIdType, static_cast<id_t>(process.fd()), &info, WEXITED | WNOHANG);
  }
}

// The flag is read once, while job_support() sets itself up, so it has to be set before the first
// job-bound spawn.
void disable_job_cgroups_for_tests() { cgroups_disabled_for_tests.store(true); }

KillOnCloseJob::~KillOnCloseJob() { (void)close(); }

SysResult<bool> KillOnCloseJob::contains(std::uint32_t pid) const {
  if (uses_cgroup()) {
    auto text = read_proc_file("/proc/" + std::to_string(pid) + "/cgroup", 1 << 16);
    if (!text) return std::unexpected(text.error());
    std::string_view t = *text;
    std::size_t at = t.starts_with("0::") ? 0 : t.find("\n0::");
    if (at == std::string_view::npos) return false;
    if (at != 0) at += 1;
    std::string_view path = t.substr(at + 3);
    path = path.substr(0, path.find('\n'));
    // The whole path must be equal, so a process in a cgroup below the job's does not count as
    // being in it.
    return path == cgroup_relative_;
  }
  // Without a cgroup the process group decides, and a process that moved to another group or
  // session is no longer counted.
  pid_t group = ::getpgid(static_cast<pid_t>(pid));
  if (group < 0) return std::unexpected(errno);
  return group == process_group_;
}

SysStatus KillOnCloseJob::assign(std::uint32_t pid) {
  // A process group has no matching way to take in an arbitrary process, so this works for cgroup
  // jobs only, and only until close() gives up the descriptor.
  if (!uses_cgroup()) return std::unexpected(EOPNOTSUPP);
  if (closed_) return std::unexpected(EBADF);
  const std::string text = std::to_string(pid);
  ssize_t n;
  do {
    n = ::write(procs_fd_.get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno);
  return {};
}

// The handles matter to close() when the job is a process group: they show whether the group
// number still belongs to this job.
void KillOnCloseJob::track(ProcessHandle member) {
  if (member) members_.push_back(std::move(member));
}

namespace {

bool is_uncollected_child(const ProcessHandle& process) {
  siginfo_t info{};
  // WNOWAIT only looks and leaves the child to be collected later. Success with si_pid 0 means
  // that it has not ended; for a process that is not our child the call fails.
  if (::waitid(kPidfdIdType, static_cast<id_t>(process.fd()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid != 0;
}

}  // namespace

SysStatus KillOnCloseJob::close() {
  if (closed_) return {};
  // Set before the work starts, so a second call, such as the one from the destructor, does
  // nothing and reports success.
  closed_ = true;
  SysStatus result;
  if (uses_cgroup()) {
    auto killed = write_text_file(cgroup_dir_ / "cgroup.kill", "1");
    if (!killed) {
      // Kernels before 5.14 have no cgroup.kill: signal every member listed instead.
      auto procs = read_proc_file((cgroup_dir_ / "cgroup.procs").string(), 1 << 20);
      if (procs) {
        std::string_view rest = *procs;
        while (!rest.empty()) {
          std::size_t nl = rest.find('\n');
          std::string_view line = rest.substr(0, nl);
          rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
          pid_t pid = 0;
          auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
          // Only a positive number may go to kill: 0 would signal our own process group. An error
          // is reported only if neither cgroup.kill nor this list can be used.
          if (ec == std::errc() && pid > 0) ::kill(pid, SIGKILL);
        }
      } else {
        result = std::unexpected(killed.error());
      }
    }
    procs_fd_ = UniqueFd();
    // The folder goes once its processes are gone; our own children stay until they are reaped, so a folder
    // still in use is retried at the next job and by the clean-up of a later run.
    for (int i = 0; i < 40 && cgroup_populated(cgroup_dir_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // By now up to 40 pauses of 5 ms, 200 ms in all, have gone by. A folder that is already
    // missing needs no second try.
    if (::rmdir(cgroup_dir_.c_str()) != 0 && errno != ENOENT) {
      std::lock_guard lock(pending_mutex);
      pending_removal.push_back(cgroup_dir_);
    }
  } else if (process_group_ > 0) {
    // The group id can be taken again once the group is empty; signal it only while one of its known members
    // still runs in it.
    for (const auto& member : members_) {
      auto running = process_is_running(member);
      // A child of ours that has ended but is not collected yet still holds its id, and with it the group's:
      // what it left running in the group is signalled as well.
      if ((!running || !*running) && !is_uncollected_child(member)) continue;
      if (::getpgid(static_cast<pid_t>(member.pid())) != process_group_) continue;
      // The negative number addresses the whole group, so one member that still vouches for it is
      // enough and the loop ends. ESRCH means that nobody was left to signal.
      if (::kill(-process_group_, SIGKILL) != 0 && errno != ESRCH) result = std::unexpected(errno);
      break;
    }
  }
  members_.clear();
  return result;
}

// Runs the setup ahead of the first spawn, so a caller can learn early that job-bound children
// cannot be started.
SysStatus ensure_job_support() {
  const JobSupport& s = job_support();
  if (s.error_number != 0) return std::unexpected(s.error_number);
  return {};
}

SysStatus become_child_subreaper() {
  // From now on, descendants whose parent has ended become children of this process and not of
  // init, and this process has to collect them.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::unexpected(errno);
  return {};
}

bool job_cgroups_available() { return job_support().cgroup.has_value(); }

// Gives the folder whether or not it is delegated to us, unlike the setup for jobs.
SysResult<std::filesystem::path> current_cgroup_directory() {
  auto location = locate_own_cgroup();
  if (!location) return std::unexpected(location.error());
  return location->directory;
}

std::expected<SpawnResult, SpawnFailure> spawn_held(const SpawnRequest& request, SpawnKind kind) {
  if (request.arguments.empty()) return std::unexpected(SpawnFailure{SpawnFailure::Prepare, EINVAL});
  SpawnResult result;
  // An ordinary child is cloned on the calling thread, with no parent-death signal and no job, so
  // it may outlive this process.
  if (kind == SpawnKind::Ordinary) {
    auto child = clone_child(request, -1, false);
    if (!child) return std::unexpected(child.error());
    if (auto held = await_held(*child); !held) return std::unexpected(held.error());
    result.child = std::move(*child);
    return result;
  }
  const JobSupport& support = job_support();
  if (support.error_number != 0) return std::unexpected(SpawnFailure{SpawnFailure::Job, support.error_number});
  std::unique_ptr<KillOnCloseJob> job;
  if (support.cgroup) {
    // A failure here does not end the launch; the job becomes a process group further down.
    auto made = create_cgroup_job(support);
    if (made) job = std::move(*made);
  }
  const int procs_fd = job ? JobAccess::procs_fd(*job) : -1;
  // The parent-death signal fires when the cloning thread ends, so a short-lived caller must not
  // clone the child itself. The references stay valid because call waits for the result.
  auto child = support.spawner->call([&] { return clone_child(request, procs_fd, true); });
  if (!child) {
    if (job) (void)job->close();
    return std::unexpected(child.error());
  }
  // The child may already be in the cgroup at this point. Closing the job kills what is left there
  // and removes the folder.
  if (auto held = await_held(*child); !held) {
    if (job) (void)job->close();
    return std::unexpected(held.error());
  }
  if (!job) {
    job = std::make_unique<KillOnCloseJob>();
    // The child starts a session of its own, so its id is its group's.
    JobAccess::set_group(*job, static_cast<pid_t>(child->process.pid()));
    // The job gets a handle of its own, since the child's moves to the caller. The child is held
    // and not yet collected, so its id still names it.
    auto member = open_process(child->process.pid());
    if (member) job->track(std::move(*member));
  }
  result.child = std::move(*child);
  result.job = std::move(job);
  return result;
}

SysStatus resume_child(SpawnedChild& child) {
  // The pipe is given up at the first call, so an empty one means that the child was already
  // released.
  if (!child.start_pipe) return std::unexpected(EALREADY);
  ssize_t n;
  do {
    n = ::write(child.start_pipe.get(), "g", 1);
  } while (n < 0 && errno == EINTR);
  int write_error = n == 1 ? 0 : errno;
  child.start_pipe = UniqueFd();
  if (write_error != 0) return std::unexpected(write_error == EPIPE ? ECHILD : write_error);
  // Blocks until exec closes the child's end, which counts as success, or until the child reports
  // why exec failed.
  auto report = read_report(child.status_pipe.get());
  child.status_pipe = UniqueFd();
  if (!report) return std::unexpected(report.error());
  if (!*report) return {};
  // A reported error of 0 becomes EIO, so that a failure cannot look like success.
  return std::unexpected((*report)->error_number != 0 ? (*report)->error_number : EIO);
}

std::expected<SpawnResult, SpawnFailure> spawn_started(const SpawnRequest& request, SpawnKind kind) {
  auto spawned = spawn_held(request, kind);
  if (!spawned) return spawned;
  auto resumed = resume_child(spawned->child);
  // Once the start has failed, the child is killed, its job closed and its end awaited for up to 5
  // seconds, so the caller has nothing left to clean up.
  if (!resumed) {
    (void)signal_process(spawned->child.process, SIGKILL);
    if (spawned->job) (void)spawned->job->close();
    (void)wait_process_end(spawned->child.process, 5000);
    (void)try_reap_child(spawned->child);
    return std::unexpected(SpawnFailure{SpawnFailure::Exec, resumed.error()});
  }
  return spawned;
}

SysStatus signal_process(const ProcessHandle& process, int signal_number) {
  if (!process) return std::unexpected(EBADF);
  // The signal goes through the pidfd, which stays bound to this one process. A reused id cannot
  // receive it.
  if (::syscall(SYS_pidfd_send_signal, process.fd(), signal_number, nullptr, 0u) != 0) return std::unexpected(errno);
  return {};
}

SysResult<bool> wait_process_end(const ProcessHandle& process, int timeout_ms) {
  if (!process) return std::unexpected(EBADF);
  // One fixed deadline for all rounds, so interruptions by signals do not lengthen the wait. A
  // timeout of zero or less gives a single check without waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int wait = left.count() < 0 ? 0 : static_cast<int>(left.count());
    struct pollfd p {process.fd(), POLLIN, 0};
    // A pidfd becomes readable when its process ends. The child is not collected by this; that is
    // left to try_reap_child.
    int r = ::poll(&p, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A bad descriptor also makes poll return a positive count, so it has to be ruled out before
    // that is taken as the end of the process.
    if (p.revents & POLLNVAL) return std::unexpected(EBADF);
    if (r > 0) return true;
    if (wait == 0) return false;
  }
}

SysResult<std::optional<int>> try_reap_child(SpawnedChild& child) {
  if (!child.process) return std::unexpected(EBADF);
  // A child can be collected only once, so later calls get the remembered code.
  if (child.reaped) return std::optional<int>(child.exit_code);
  siginfo_t info{};
  if (::waitid(kPidfdIdType, static_cast<id_t>(child.process.fd()), &info, WEXITED | WNOHANG) != 0) {
    if (errno == ECHILD) {
      // Someone else collected it (or it is not our child): it has ended all the same.
      auto running = process_is_running(child.process);
      if (running && !*running) {
        child.reaped = true;
        return std::optional<int>(0);
      }
    }
    return std::unexpected(errno);
  }
  // Success without a process id means that the child still runs; the empty value tells this apart
  // from an exit code.
  if (info.si_pid == 0) return std::optional<int>();
  child.reaped = true;
  // A child killed by a signal gets 128 plus the signal's number, as shells do it: SIGKILL, number
  // 9, gives 137.
  child.exit_code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return std::optional<int>(child.exit_code);
}

void remove_abandoned_job_cgroups() {
  retry_pending_removals();
  auto location = locate_own_cgroup();
  if (!location || !is_delegated(*location)) return;
  DIR* dir = ::opendir(location->directory.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  // The names are gathered first and handled after the folder is closed, so that removing entries
  // does not disturb the listing.
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.starts_with(kJobPrefix)) names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    // For "4321-987654-1" the first dash is at 4 and gives the process 4321. The tail "987654-1"
    // has its dash at 6 and gives the creation time 987654. The counter is not looked at.
    std::string_view rest = std::string_view(name).substr(kJobPrefix.size());
    std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) continue;
    std::uint32_t pid = 0;
    std::uint64_t created = 0;
    auto [p1, e1] = std::from_chars(rest.data(), rest.data() + dash, pid);
    std::string_view tail = rest.substr(dash + 1);
    std::size_t dash2 = tail.find('-');
    if (dash2 == std::string_view::npos) continue;
    auto [p2, e2] = std::from_chars(tail.data(), tail.data() + dash2, created);
    // Both numbers must fill their part completely, so a folder such as "43x-9-1" is left alone.
    if (e1 != std::errc() || e2 != std::errc() || p1 != rest.data() + dash || p2 != tail.data() + dash2) continue;
    auto owner = read_live_process(pid);
    bool gone;
    if (owner) {
      // A live process with another creation time only reuses the number, so the owner is gone.
      // Our own jobs match in both and are kept.
      gone = owner->creation_time != created;
    } else {
      // Other read errors do not prove that the owner has ended, and its folder is left untouched.
      gone = owner.error().kind == ProcessReadError::NoSuchProcess || owner.error().kind == ProcessReadError::Exited;
    }
    if (!gone) continue;
    const auto folder = location->directory / name;
    (void)write_text_file(folder / "cgroup.kill", "1");
    for (int i = 0; i < 40 && cgroup_populated(folder); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::rmdir(folder.c_str());
  }
}

SysResult<std::uint64_t> count_process_threads(std::uint32_t pid, std::uint64_t bound) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task";
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  // From here on the stream owns the descriptor and closedir closes it too. Only if this call
  // fails does it have to be closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  std::uint64_t count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // Stops at one above the bound, so a result larger than bound means "more than that" and not
    // an exact number. With a bound of 10 and 500 threads the result is 11.
    if (++count > bound) break;
  }
  ::closedir(dir);
  return count;
}

}  // namespace dovevid::platform
