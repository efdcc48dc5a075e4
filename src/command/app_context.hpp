#pragma once
// The application handle that commands, workers and start-up share. Shared state objects are reached by their
// type: each is created once, on first use, and lives for the whole run.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "base/json.hpp"

namespace dovevid::command {

class AppContext {
 public:
  AppContext() = default;
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // The shared state object of type T, created (default-constructed) on first use.
  template <class T>
  T& state() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = states_[std::type_index(typeid(T))];
    if (!slot) slot = std::shared_ptr<void>(std::make_shared<T>());
    return *static_cast<T*>(slot.get());
  }

  // Installs a state object built elsewhere (before first use).
  template <class T>
  void provide(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(value));
  }

  // Runs work on the asynchronous runtime. Without a runtime installed the work runs on a detached thread.
  void spawn(std::function<void()> work);
  void set_spawner(std::function<void(std::function<void()>)> spawner);

  // Sends a named event to the pages; a no-op without a window.
  void emit(std::string_view event, const Json& payload);
  void set_emitter(std::function<void(std::string_view, const Json&)> emitter);

 private:
  std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::function<void(std::function<void()>)> spawner_;
  std::function<void(std::string_view, const Json&)> emitter_;
};

}  // namespace dovevid::command
