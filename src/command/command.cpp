#include "command/command.hpp"

#include <thread>

#include "base/format.hpp"

namespace dovevid::command {

void AppContext::spawn(std::function<void()> work) {
  std::function<void(std::function<void()>)> spawner;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    spawner = spawner_;
  }
  if (spawner) {
    spawner(std::move(work));
  } else {
    std::thread(std::move(work)).detach();
  }
}

void AppContext::set_spawner(std::function<void(std::function<void()>)> spawner) {
  std::lock_guard<std::mutex> lock(mutex_);
  spawner_ = std::move(spawner);
}

void AppContext::emit(std::string_view event, const Json& payload) {
  std::function<void(std::string_view, const Json&)> emitter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    emitter = emitter_;
  }
  if (emitter) emitter(event, payload);
}

void AppContext::set_emitter(std::function<void(std::string_view, const Json&)> emitter) {
  std::lock_guard<std::mutex> lock(mutex_);
  emitter_ = std::move(emitter);
}

std::string invalid_argument_message(std::string_view command, std::string_view argument) {
  return format_message("命令 {} 的参数 {} 缺失或类型无效", command, argument);
}

const Json* Args::find(std::string_view name) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(std::string(name));
  return it == args_.end() ? nullptr : &*it;
}

Result<std::string> Args::string(std::string_view name) const {
  const Json* v = find(name);
  if (!v || !v->is_string()) return fail(bad(name));
  return v->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_string(std::string_view name) const {
  const Json* v = find(name);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(bad(name));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> Args::boolean(std::string_view name) const {
  const Json* v = find(name);
  if (!v || !v->is_boolean()) return fail(bad(name));
  return v->get<bool>();
}

Result<std::optional<bool>> Args::optional_boolean(std::string_view name) const {
  const Json* v = find(name);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return fail(bad(name));
  return std::optional<bool>(v->get<bool>());
}

Result<std::uint64_t> Args::u64(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return fail(bad(name));
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return fail(bad(name));
}

Result<std::optional<std::uint64_t>> Args::optional_u64(std::string_view name) const {
  const Json* v = find(name);
  if (!v || v->is_null()) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(TRY(u64(name)));
}

Result<std::optional<std::uint32_t>> Args::optional_u32(std::string_view name) const {
  auto v = TRY(optional_u64(name));
  if (v && *v > UINT32_MAX) return fail(bad(name));
  if (!v) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v));
}

Result<Json> Args::value(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return fail(bad(name));
  return *v;
}

Result<std::optional<Json>> Args::optional_value(std::string_view name) const {
  const Json* v = find(name);
  if (!v || v->is_null()) return std::optional<Json>{};
  return std::optional<Json>(*v);
}

}  // namespace dovevid::command
