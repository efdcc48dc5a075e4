#pragma once
// The threads that run page calls, so that no command ever runs on the window thread. A call is taken by an
// idle thread, or by a new one while fewer than the limit exist; beyond the limit calls wait in order. Several
// threads let a quick call (a cancel, a status poll) pass a slow one.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dovevid::shell {

class CallWorkers {
 public:
  explicit CallWorkers(std::size_t max_threads);
  ~CallWorkers();
  CallWorkers(const CallWorkers&) = delete;
  CallWorkers& operator=(const CallWorkers&) = delete;

  // Queues the work; false after stop (the work is dropped).
  bool post(std::function<void()> work);
  // Refuses new work, lets the queued and running work finish, joins every thread.
  void stop_and_join();
  std::size_t thread_count() const;

 private:
  void run();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace dovevid::shell
