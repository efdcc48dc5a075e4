#pragma once
// JSON for stored documents and command replies. Documents keep their member order (ordered_json), and strict
// reading refuses what nlohmann's DOM parser lets through silently: duplicate members (it keeps the last), a
// byte-order mark, trailing bytes, invalid UTF-8 and oversized input.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dovevid {

using Json = nlohmann::ordered_json;

struct StrictJsonLimits {
  std::size_t max_bytes = 16 * 1024 * 1024;
  std::size_t max_depth = 64;
};

// Parses exactly one JSON value. Surrounding white space is allowed; anything else after the value is not.
// On failure the message is `error_message` (callers use their own record's text).
Result<Json> parse_json_strict(std::string_view bytes, std::string_view error_message,
                               StrictJsonLimits limits = {});

// Serialisation. Compact: no white space. Pretty: two-space indentation, "key": value. Invalid UTF-8 in a
// string is a message, never an exception.
Result<std::string> dump_json_compact(const Json& value);
Result<std::string> dump_json_pretty(const Json& value);

// Record helpers. Each returns `message` on any mismatch so that a record reader stays one line per field.
// The object must have exactly these members (any order).
Status require_exact_members(const Json& object, std::initializer_list<std::string_view> names,
                             std::string_view message);
// The object must have exactly these members in exactly this order.
Status require_members_in_order(const Json& object, std::initializer_list<std::string_view> names,
                                std::string_view message);

// Every member is one of `known`.
bool has_only_members(const Json& object, std::initializer_list<std::string_view> known);
// The object's members are all among `required` and `optional`, and every required one is present.
Status require_known_members(const Json& object, std::initializer_list<std::string_view> required,
                             std::initializer_list<std::string_view> optional, std::string_view message);

Result<std::string> json_string(const Json& object, std::string_view key, std::string_view message);
Result<bool> json_bool(const Json& object, std::string_view key, std::string_view message);
Result<std::uint64_t> json_u64(const Json& object, std::string_view key, std::string_view message);
Result<std::int64_t> json_i64(const Json& object, std::string_view key, std::string_view message);
// Absent member or null: none.
Result<std::optional<std::string>> json_optional_string(const Json& object, std::string_view key,
                                                        std::string_view message);
Result<std::optional<std::uint64_t>> json_optional_u64(const Json& object, std::string_view key,
                                                       std::string_view message);
Result<const Json*> json_member(const Json& object, std::string_view key, std::string_view message);

// Generic maps (run-time key sets) are written with keys in ascending byte order.
Json sorted_object(const Json& object);

}  // namespace dovevid
