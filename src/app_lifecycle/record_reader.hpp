#pragma once
// Strict member reading for the lifecycle records: only the declared members, the required ones present, each
// of its declared type. Any fault is the record's own "damaged" message.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::app_lifecycle::detail {

Status require_known_members(const Json& object, std::initializer_list<std::string_view> required,
                             std::initializer_list<std::string_view> optional, std::string_view message);
Result<std::uint8_t> read_u8(const Json& object, std::string_view key, std::string_view message);
Result<std::uint64_t> read_u64(const Json& object, std::string_view key, std::string_view message);
Result<bool> read_bool(const Json& object, std::string_view key, std::string_view message);
Result<std::string> read_string(const Json& object, std::string_view key, std::string_view message);
// Absent or null: none.
Result<std::optional<std::string>> read_optional_string(const Json& object, std::string_view key,
                                                        std::string_view message);

inline Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace dovevid::app_lifecycle::detail
