#pragma once
// Text rules shared by every record: UTF-8 validity, lengths in code points and UTF-16 units, control
// characters, white space and ASCII case.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dovevid {

bool is_valid_utf8(std::string_view text);
// Code points of valid UTF-8 text; none for invalid input.
std::optional<std::size_t> code_point_count(std::string_view text);
// UTF-16 code units: one per code point up to U+FFFF, two above; none for invalid input.
std::optional<std::size_t> utf16_length(std::string_view text);
// C0 controls (U+0000..U+001F), DEL and the C1 controls (U+0080..U+009F).
bool has_control_characters(std::string_view text);
// Same, but line feed, carriage return and tab are allowed (multi-line notes).
bool has_control_characters_except_line_breaks(std::string_view text);
// Unicode White_Space at both ends removed.
std::string trim_unicode_whitespace(std::string_view text);
bool is_unicode_whitespace(char32_t c);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// Invalid sequences become U+FFFD.
std::string to_valid_utf8_lossy(std::string_view bytes);

// Decodes one code point starting at `pos`; advances `pos`. None on an invalid sequence.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

}  // namespace dovevid
