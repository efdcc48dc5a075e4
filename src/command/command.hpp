#pragma once
// A named command call from the pages (or the local tools), and the reader of its camelCase arguments.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "crypto/secret_buffer.hpp"

namespace dovevid::command {

// Answers a call exactly once: ok with the value, or not ok with the message as a JSON string.
using Reply = std::function<void(bool ok, Json payload)>;

struct Call {
  std::string name;
  Json args = Json::object();
  Reply reply;
};

// The error of an argument that could not be read: "invalid args `K` for command `C`: {detail}". Without a
// detail it is the text of a missing key.
std::string invalid_argument_message(std::string_view command, std::string_view argument, std::string_view detail);
std::string invalid_argument_message(std::string_view command, std::string_view argument);

// Reads the arguments of one call. A missing required argument, or one of the wrong type, is the
// invalid-argument error; an optional argument may be absent or null.
class Args {
 public:
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}
  Result<std::string> string(std::string_view name) const;
  Result<std::optional<std::string>> optional_string(std::string_view name) const;
  // A string argument that is a secret (a passphrase, a password): copied once, straight into secret memory.
  // The same messages as string() and optional_string().
  Result<crypto::SecretText> secret_text(std::string_view name) const;
  Result<std::optional<crypto::SecretText>> optional_secret_text(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  Result<std::optional<bool>> optional_boolean(std::string_view name) const;
  Result<std::uint64_t> u64(std::string_view name) const;
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view name) const;
  Result<std::optional<std::uint32_t>> optional_u32(std::string_view name) const;
  // A value of a declared type (a record, a list, ...), normalised by the record reader.
  Result<Json> read(std::string_view name, const record::Type& type) const;
  // None when the key is missing or null.
  Result<std::optional<Json>> read_optional(std::string_view name, const record::Type& type) const;
  // The raw value (any JSON type); the body checks it.
  Result<Json> value(std::string_view name) const;
  Result<std::optional<Json>> optional_value(std::string_view name) const;
  std::string_view command() const { return command_; }
  // The whole argument object, for readers that look a member up themselves.
  const Json& payload() const { return args_; }

 private:
  std::string_view command_;
  const Json& args_;
};

enum class Execution { Synchronous, Asynchronous };

// A command handler reads its arguments and runs its body; the dispatcher sends the result to the page.
using Handler = Result<Json> (*)(const Args& args, AppContext& app);

struct CommandEntry {
  std::string_view name;
  Execution execution;
  Handler handler;
};

}  // namespace dovevid::command
