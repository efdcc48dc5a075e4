/*
 * Reads one unsigned member and narrows it to 8 bits; 256 fails with the caller's message instead
 * of wrapping to 0.
 */
#include "app_lifecycle/record_reader.hpp"

#include <algorithm>

namespace dovevid::app_lifecycle::detail {

Result<std::uint8_t> read_u8(const Json& object, std::string_view key, std::string_view message) {
  std::uint64_t value = TRY(json_u64(object, key, message));
  if (value > 255) return fail(std::string(message));
  return static_cast<std::uint8_t>(value);
}

}  // namespace dovevid::app_lifecycle::detail
