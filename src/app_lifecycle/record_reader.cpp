#include "app_lifecycle/record_reader.hpp"

#include <algorithm>

namespace dovevid::app_lifecycle::detail {

Status require_known_members(const Json& object, std::initializer_list<std::string_view> required,
                             std::initializer_list<std::string_view> optional, std::string_view message) {
  if (!object.is_object()) return fail(std::string(message));
  auto listed = [](std::initializer_list<std::string_view> names, std::string_view key) {
    return std::find(names.begin(), names.end(), key) != names.end();
  };
  for (auto it = object.begin(); it != object.end(); ++it)
    if (!listed(required, it.key()) && !listed(optional, it.key())) return fail(std::string(message));
  for (std::string_view name : required)
    if (!object.contains(std::string(name))) return fail(std::string(message));
  return ok();
}

Result<std::uint8_t> read_u8(const Json& object, std::string_view key, std::string_view message) {
  std::uint64_t value = TRY(json_u64(object, key, message));
  if (value > 255) return fail(std::string(message));
  return static_cast<std::uint8_t>(value);
}

}  // namespace dovevid::app_lifecycle::detail
