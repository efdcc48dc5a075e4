/*
 * Hands the shared context's work and events on, and turns the JSON arguments of a command call
 * into typed values. The typed readers pair a declared record type with a matching get(): required
 * ones go through read(), optional ones through read_optional(). Errors travel back as a failed
 * Result through TRY, so get() runs only on a value that the record reader has accepted.
 */
#include "command/command.hpp"

#include "base/format.hpp"
#include "base/record_reader.hpp"

namespace dovevid::command {

// The function is moved on even when the answer is false, so a caller that must still reply needs
// its own copy of whatever the reply takes.
bool AppContext::spawn(std::function<void()> work) { return threads_.start(std::move(work)); }

// The emitter is copied under the lock and called after its release. The mutex is not recursive,
// so an emitter that reached state() or set_emitter() with the lock held could deadlock. A call
// already under way may thus still use the emitter that set_emitter() has just replaced.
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

std::string invalid_argument_message(std::string_view command, std::string_view argument,
                                     std::string_view detail) {
  // The record helper takes the argument before the command, the reverse of this signature. Both
  // are string views, so a swap would compile unnoticed.
  return record::invalid_args_text(argument, command, detail);
}

// For command "open" and argument "id" the detail reads "command open missing required key id".
std::string invalid_argument_message(std::string_view command, std::string_view argument) {
  return record::invalid_args_text(argument, command,
                                   fmt::format("command {} missing required key {}", command, argument));
}

Result<Json> Args::read(std::string_view name, const record::Type& type) const {
  return record::decode_record_argument(command_, name, args_, type);
}

Result<std::optional<Json>> Args::read_optional(std::string_view name, const record::Type& type) const {
  auto found = record::lookup_command_argument(command_, name, args_);
  // A failed lookup counts as absent, not as an error. A value that is present but does not fit
  // the type still fails below.
  if (!found || (*found)->is_null()) return std::optional<Json>{};
  auto value = record::read_from_value(type, **found);
  if (!value) return fail(record::invalid_args_text(name, command_, value.error()));
  return std::optional<Json>(std::move(*value));
}

Result<std::string> Args::string(std::string_view name) const {
  return TRY(read(name, *record::text())).get<std::string>();
}

Result<std::optional<std::string>> Args::optional_string(std::string_view name) const {
  auto v = TRY(read_optional(name, *record::text()));
  if (!v) return std::optional<std::string>{};
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> Args::boolean(std::string_view name) const { return TRY(read(name, *record::boolean())).get<bool>(); }

Result<std::optional<bool>> Args::optional_boolean(std::string_view name) const {
  auto v = TRY(read_optional(name, *record::boolean()));
  if (!v) return std::optional<bool>{};
  return std::optional<bool>(v->get<bool>());
}

Result<std::uint64_t> Args::u64(std::string_view name) const {
  return TRY(read(name, *record::u64())).get<std::uint64_t>();
}

Result<std::optional<std::uint64_t>> Args::optional_u64(std::string_view name) const {
  auto v = TRY(read_optional(name, *record::u64()));
  if (!v) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}

Result<std::optional<std::uint32_t>> Args::optional_u32(std::string_view name) const {
  auto v = TRY(read_optional(name, *record::u32()));
  if (!v) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>(v->get<std::uint32_t>());
}

Result<Json> Args::value(std::string_view name) const { return read(name, *record::any()); }

Result<std::optional<Json>> Args::optional_value(std::string_view name) const {
  return read_optional(name, *record::any());
}

}  // namespace dovevid::command
