#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovevid {

// Random version-4 UUID, lower-case, hyphenated (36 characters), from the system's random source.
std::string new_uuid_v4();
// Exactly that form: lower-case hex, hyphens at 8-13-18-23, version 4 and an RFC 4122 variant.
bool is_uuid_v4_text(std::string_view text);
// Any hyphenated UUID in lower case (version not checked).
bool is_lower_uuid_text(std::string_view text);
// A UUID in any usual text form: 32 bare hex digits, hyphenated, hyphenated in braces or behind "urn:uuid:"
// (the prefix in any ASCII case), digits in either case; its 16 bytes.
std::optional<std::array<std::uint8_t, 16>> parse_uuid_text(std::string_view text);
// Fills a buffer with random bytes from the system's source.
void random_bytes(void* buffer, std::size_t size);

}  // namespace dovevid
