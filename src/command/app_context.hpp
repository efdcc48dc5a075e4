#pragma once
// The application handle that commands, workers and start-up share. Shared state objects are reached by their
// type: each is created once, on first use, and lives for the whole run. The start-up registers them all and
// then seals the handle before the event loop: from then on reaching a registered one takes no lock (a
// status poll must never wait behind the creation of another state).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "base/json.hpp"
#include "command/command_threads.hpp"

namespace dovevid::command {

class AppContext {
 public:
  AppContext() = default;
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // The shared state object of type T, created (default-constructed) on first use.
  template <class T>
  T& state() {
    const std::type_index key(typeid(T));
    // Sealed, the registered states no longer change: they are read without the lock.
    if (sealed_.load(std::memory_order_acquire)) {
      auto it = states_.find(key);
      if (it != states_.end()) return *static_cast<T*>(it->second.get());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = sealed_.load(std::memory_order_relaxed) ? late_states_[key] : states_[key];
    if (!slot) slot = std::shared_ptr<void>(std::make_shared<T>());
    return *static_cast<T*>(slot.get());
  }

  // Installs a state object built elsewhere (before first use, and before the handle is sealed).
  template <class T>
  void provide(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& table = sealed_.load(std::memory_order_relaxed) ? late_states_ : states_;
    table[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(value));
  }

  // Creates each of the given states (when not there yet).
  template <class... Ts>
  void register_states() {
    (state<Ts>(), ...);
  }
  // Ends registration: the states there now are reached without the lock; a state first used later is still
  // created, under the lock.
  void seal() {
    std::lock_guard<std::mutex> lock(mutex_);
    sealed_.store(true, std::memory_order_release);
  }

  // Runs work on a command thread of this context. False when the work was not started (the context is
  // closing, or no thread could be made): the caller answers for it.
  [[nodiscard]] bool spawn(std::function<void()> work);
  // The owner of the command threads; the program's end closes and joins it.
  CommandThreads& command_threads() { return threads_; }

  // Sends a named event to the pages; a no-op without a window.
  void emit(std::string_view event, const Json& payload);
  void set_emitter(std::function<void(std::string_view, const Json&)> emitter);

 private:
  std::mutex mutex_;
  std::atomic<bool> sealed_{false};
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;       // never changed once sealed
  std::unordered_map<std::type_index, std::shared_ptr<void>> late_states_;  // first used after sealing
  std::function<void(std::string_view, const Json&)> emitter_;
  // Last member: destroyed first, so that a thread still running while a context goes (tests) finds the rest
  // of the context in place.
  CommandThreads threads_;
};

}  // namespace dovevid::command
