#pragma once
// A small system-call recorder for tests: the test binary that uses it defines fsync, fdatasync, the rename
// calls and unlink itself, notes each call while a recorder is alive, can make chosen calls fail, and hands
// every call on to the C library. Shows the order of a writer's steps and lets a test fail one step midway.
#include <functional>
#include <string>
#include <vector>

namespace dovevid::testing {

struct SysCall {
  std::string name;  // "fsync" (fdatasync too), "rename" or "unlink"
  std::string path;  // the flushed or removed object, or the rename's source (absolute)
  std::string to;    // the rename's target (absolute)
  bool operator==(const SysCall&) const = default;
};

class SysCallRecorder {
 public:
  // `failure` gives the errno a call is to fail with, or 0 to let it through.
  explicit SysCallRecorder(std::function<int(const SysCall&)> failure = nullptr);
  ~SysCallRecorder();
  SysCallRecorder(const SysCallRecorder&) = delete;
  SysCallRecorder& operator=(const SysCallRecorder&) = delete;
  // The calls noted so far, in order.
  std::vector<SysCall> calls() const;
};

}  // namespace dovevid::testing
