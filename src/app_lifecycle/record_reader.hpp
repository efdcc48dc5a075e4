#pragma once
// Strict member reading for the lifecycle records: only the declared members, the required ones present (the
// optional ones read as null when missing). Any fault is the record's own "damaged" message.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::app_lifecycle::detail {

using dovevid::require_known_members;
// An unsigned number that fits 8 bits.
Result<std::uint8_t> read_u8(const Json& object, std::string_view key, std::string_view message);

inline Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace dovevid::app_lifecycle::detail
