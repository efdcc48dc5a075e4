#include "shell/call_workers.hpp"

#include <pthread.h>

namespace dovevid::shell {

CallWorkers::CallWorkers(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

CallWorkers::~CallWorkers() { stop_and_join(); }

bool CallWorkers::post(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(work));
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // No new thread: the queued work waits for one of the existing threads.
      if (threads_.empty()) {
        queue_.pop_back();
        return false;
      }
    }
  }
  wake_.notify_one();
  return true;
}

void CallWorkers::run() {
  pthread_setname_np(pthread_self(), "dovevid-call");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and nothing left
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      work();
    } catch (...) {
      // A call must never end its thread; the handler answers its own failures.
    }
    work = nullptr;  // whatever the work held goes now, not under the lock
    lock.lock();
  }
}

void CallWorkers::stop_and_join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

std::size_t CallWorkers::thread_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

}  // namespace dovevid::shell
