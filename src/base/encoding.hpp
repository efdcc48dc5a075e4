#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dovevid {

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_upper(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);
// Either case; none for odd length or a non-hex digit.
std::optional<std::string> hex_decode(std::string_view text);
bool is_hex_text(std::string_view text, std::size_t length);  // exactly `length` hex digits, any case
bool is_upper_hex_text(std::string_view text, std::size_t length);
bool is_lower_hex_text(std::string_view text, std::size_t length);

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, padding required, no white space; none otherwise.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace dovevid
