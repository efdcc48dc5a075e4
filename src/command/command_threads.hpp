#pragma once
// The one owner of the threads that asynchronous commands run on. A process ends only after it has closed the
// owner and joined what still runs: a command thread that outlived the process's teardown would touch freed
// memory (the reply channel, the shared states, the library globals).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace dovevid::command {

// How long a program's end waits for the command threads still under way. The shutdown guard lets the
// program end only when no work runs or after the typed unsafe exit, so a command still running here is a
// short one (a status read, a launch's last step) or one the user chose to abandon.
inline constexpr std::chrono::seconds kExitJoinLimit{15};

class CommandThreads {
 public:
  CommandThreads() = default;
  // Waits for every thread still running (a test's context; a program closes and joins before it ends).
  ~CommandThreads();
  CommandThreads(const CommandThreads&) = delete;
  CommandThreads& operator=(const CommandThreads&) = delete;

  // Runs work on a thread of its own. False, and the work is not run, once the owner is closed or when no
  // thread can be started: the caller then answers for the work itself.
  bool start(std::function<void()> work);
  // From now on start() refuses; threads under way go on.
  void close();
  bool closed() const;
  // Closes, then waits until every thread has ended, at most `limit`, and joins them. False when some still
  // run at the limit: those threads stay owned here, and the process must then end without tearing down.
  bool close_and_join(std::chrono::milliseconds limit);
  std::size_t running() const;

 private:
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  void reap_finished_locked(std::list<Entry>& finished);

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::list<Entry> entries_;
  std::size_t running_ = 0;
  bool closed_ = false;
};

}  // namespace dovevid::command
