#include "command/command_threads.hpp"

#include <exception>

namespace dovevid::command {

CommandThreads::~CommandThreads() {
  close();
  std::list<Entry> all;
  {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return running_ == 0; });
    all.swap(entries_);
  }
  for (auto& e : all)
    if (e.thread.joinable()) e.thread.join();
}

void CommandThreads::reap_finished_locked(std::list<Entry>& finished) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), entries_, it);
    it = next;
  }
}

bool CommandThreads::start(std::function<void()> work) {
  std::list<Entry> finished;
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    reap_finished_locked(finished);
    if (!closed_) {
      entries_.emplace_back();
      auto slot = std::prev(entries_.end());
      try {
        // The thread marks its own entry done as its last step under the lock; the entry (an element of a
        // list) keeps its place however many others come and go.
        slot->thread = std::thread([this, slot, work = std::move(work)]() mutable {
          try {
            work();
          } catch (...) {
          }
          work = nullptr;
          std::lock_guard done_lock(mutex_);
          slot->done = true;
          --running_;
          ended_.notify_all();
        });
        ++running_;
        started = true;
      } catch (const std::exception&) {
        entries_.erase(slot);
      }
    }
  }
  // Joined outside the lock: a finished thread may still be leaving its last lock scope.
  for (auto& e : finished)
    if (e.thread.joinable()) e.thread.join();
  return started;
}

void CommandThreads::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool CommandThreads::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool CommandThreads::close_and_join(std::chrono::milliseconds limit) {
  std::list<Entry> finished;
  bool all_ended;
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    all_ended = ended_.wait_for(lock, limit, [this] { return running_ == 0; });
    reap_finished_locked(finished);
  }
  for (auto& e : finished)
    if (e.thread.joinable()) e.thread.join();
  return all_ended;
}

std::size_t CommandThreads::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace dovevid::command
