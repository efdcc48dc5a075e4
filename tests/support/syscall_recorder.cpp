/*
 * Defines fsync, fdatasync and the rename and unlink calls in the test binary, so a call bound to
 * them passes through note() before the C library's function runs. note() works on one
 * process-wide Recording, which a SysCallRecorder switches on when built and off when destroyed. A
 * nonzero answer from the failure callback becomes errno and a -1 return, and the real call is
 * skipped. Since the state is shared, recorders must not overlap: a second one clears the first
 * one's calls, and the end of either stops both.
 */
#include "support/syscall_recorder.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace dovevid::testing {
namespace {

struct Recording {
  std::mutex mutex;
  bool on = false;
  std::vector<SysCall> calls;
  std::function<int(const SysCall&)> failure;
};
// Never freed, so a call intercepted during static destruction still finds a live mutex.
Recording& recording() {
  static Recording* r = new Recording();
  return *r;
}

std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  std::error_code ec;
  return fs::read_symlink(link, ec).string();
}

std::string absolute(const char* path) {
  std::error_code ec;
  auto p = fs::absolute(path, ec);
  return ec ? std::string(path) : p.string();
}

// An absolute path ignores dirfd, as in the kernel; otherwise, with dirfd open on /tmp/d, "a"
// becomes /tmp/d/a.
std::string at_path(int dirfd, const char* path) {
  if (path[0] == '/' || dirfd == AT_FDCWD) return absolute(path);
  return (fs::path(fd_path(dirfd)) / path).string();
}

}  // namespace

SysCallRecorder::SysCallRecorder(std::function<int(const SysCall&)> failure) {
  auto& r = recording();
  std::lock_guard lock(r.mutex);
  r.on = true;
  r.calls.clear();
  r.failure = std::move(failure);
}

SysCallRecorder::~SysCallRecorder() {
  auto& r = recording();
  std::lock_guard lock(r.mutex);
  r.on = false;
  r.failure = nullptr;
}

std::vector<SysCall> SysCallRecorder::calls() const {
  auto& r = recording();
  std::lock_guard lock(r.mutex);
  return r.calls;
}

// Notes the call; true (with errno set) when it is to fail. The description is built only while recording.
template <class Describe>
bool note(Describe describe) {
  auto& r = recording();
  std::unique_lock lock(r.mutex);
  if (!r.on) return false;
  // describe() may read links or the current directory, so it runs unlocked; the recorder can end
  // meanwhile, hence the second test of on.
  lock.unlock();
  SysCall call = describe();
  lock.lock();
  if (!r.on) return false;
  r.calls.push_back(call);
  // Runs under the mutex, which is not recursive: a callback that uses calls() or an intercepted
  // function would deadlock. The call is already in the list, so failed calls are recorded too.
  int error = r.failure ? r.failure(call) : 0;
  if (error == 0) return false;
  errno = error;
  return true;
}

template <class F>
F next(const char* name) {
  // RTLD_NEXT skips this binary's definition; calling the function by name would re-enter the
  // wrapper without end.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace dovevid::testing

using dovevid::testing::SysCall;
using dovevid::testing::absolute;
using dovevid::testing::at_path;
using dovevid::testing::fd_path;
using dovevid::testing::next;
using dovevid::testing::note;

extern "C" {
int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  return note([&] { return SysCall{"fsync", fd_path(fd), ""}; }) ? -1 : real(fd);
}
int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  return note([&] { return SysCall{"fsync", fd_path(fd), ""}; }) ? -1 : real(fd);
}
int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  return note([&] { return SysCall{"rename", absolute(from), absolute(to)}; }) ? -1 : real(from, to);
}
int renameat(int fromfd, const char* from, int tofd, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  return note([&] { return SysCall{"rename", at_path(fromfd, from), at_path(tofd, to)}; }) ? -1
                                                                                          : real(fromfd, from, tofd, to);
}
// The flags reach only the real call, so a RENAME_EXCHANGE is noted like a plain rename.
int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return note([&] { return SysCall{"rename", at_path(fromfd, from), at_path(tofd, to)}; })
             ? -1
             : real(fromfd, from, tofd, to, flags);
}
int unlink(const char* path) {
  static auto real = next<int (*)(const char*)>("unlink");
  return note([&] { return SysCall{"unlink", absolute(path), ""}; }) ? -1 : real(path);
}
int unlinkat(int dirfd, const char* path, int flags) {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  return note([&] { return SysCall{"unlink", at_path(dirfd, path), ""}; }) ? -1 : real(dirfd, path, flags);
}
}
