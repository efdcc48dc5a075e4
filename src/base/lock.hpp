#pragma once
// A value behind a mutex that remembers a holder that failed. A holder that leaves by an exception, or that
// calls poison() because it stopped half-way through a change, leaves the lock poisoned: every later locker
// gets the caller's message instead of state that may be half-changed.
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace dovevid {

template <class T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(Locked&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    Locked& operator=(Locked&&) = delete;
    ~Locked() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // The holder could not finish its change: later lockers must not see the state.
    void poison() { owner_->poisoned_ = true; }
    // The holder has put the state back into a known shape (emptied it, say): later lockers may use it again.
    void clear_poison() { owner_->poisoned_ = false; }

   private:
    friend class Guarded;
    Locked(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Result<Locked> lock(std::string_view poisoned_message) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_) return fail(std::string(poisoned_message));
    return Locked(this, std::move(lock));
  }

  // For the few holders that can make any state sound again, such as clearing a list: the lock even when it
  // is poisoned. They call clear_poison() once they have done so.
  Locked lock_even_if_poisoned() {
    std::unique_lock<std::mutex> lock(mutex_);
    return Locked(this, std::move(lock));
  }

  bool is_poisoned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

// A lock that guards no data of its own (a process-wide writer lock around a file).
using GuardedLock = Guarded<char>;

}  // namespace dovevid
