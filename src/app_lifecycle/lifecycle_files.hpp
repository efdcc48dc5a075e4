#pragma once
// Small file rules shared by the lifecycle records: the bounded read that refuses anything but a plain file,
// moving a damaged record aside as evidence, and the checks of times, versions and identifiers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dovevid::app_lifecycle {

// Absent when nothing exists at the path. The check and the read go through one descriptor opened without
// following a link, so what was checked is what is read.
Result<std::optional<std::string>> read_bounded_regular_file(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes, std::string_view label);

// Renames a damaged record to "<stem>.invalid-<uuid>.json" beside itself. False when nothing was there.
Result<bool> preserve_invalid_lifecycle_file(const std::filesystem::path& path, std::string_view label);

// RFC 3339 in any offset, and not more than 300 seconds ahead of now.
Status check_lifecycle_timestamp(std::string_view text, std::string_view label);

// 1 to 64 bytes of ASCII letters, digits, ".", "+" and "-".
bool is_version_text(std::string_view text);

// Any of the usual UUID spellings: 32 hex digits plain or hyphenated 8-4-4-4-12, the hyphenated form also in
// braces or as a URN;
// any version, either case.
bool parses_as_uuid(std::string_view text);

// The current time as the lifecycle records write it.
std::string lifecycle_now_text();

}  // namespace dovevid::app_lifecycle
