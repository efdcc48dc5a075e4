#pragma once
// Unicode case mapping through ICU: full lower-case mapping of a whole string (not per byte, not per code point
// alone), so that names which one file system would treat as the same are found to collide.
#include <optional>
#include <string>
#include <string_view>

namespace dovevid {

// Lower-cased UTF-8, or none for invalid UTF-8.
std::optional<std::string> unicode_lower(std::string_view utf8);

}  // namespace dovevid
