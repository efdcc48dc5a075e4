/*
 * Makes random version-4 UUIDs and checks or parses UUID text. new_uuid_v4 takes its 16 bytes from
 * random_bytes, which fills a buffer completely or aborts. parse_uuid_text picks a form by length,
 * then reduces it to 32 hex digits that a shared helper decodes, while the two is_ checks compare
 * characters in place and accept lower case only.
 */
#include "base/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/encoding.hpp"
#include "base/text.hpp"

namespace dovevid {

void random_bytes(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // getrandom may deliver fewer bytes than asked, so the pointer and the remaining size advance
    // until nothing is left; a size of 0 makes no call.
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel's random source is a given on every supported system; without it no identifier or key
      // may be made, so this is the one place that refuses to go on.
      std::abort();
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string new_uuid_v4() {
  std::uint8_t b[16];
  random_bytes(b, sizeof b);
  // The high half of byte 6 becomes 4, so 0xAB turns into 0x4B; the top two bits of byte 8 become
  // 10, so 0xFF turns into 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string h = hex_lower(std::span<const std::uint8_t>(b, 16));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

bool is_lower_uuid_text(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

namespace {

std::optional<std::array<std::uint8_t, 16>> bytes_of_digits(std::string_view digits) {
  auto decoded = hex_decode(digits);
  if (!decoded || decoded->size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>((*decoded)[i]);
  return out;
}

std::optional<std::array<std::uint8_t, 16>> bytes_of_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison refuses both a missing hyphen and a stray one.
    if (hyphen_place != (text[i] == '-')) return std::nullopt;
    if (!hyphen_place) digits.push_back(text[i]);
  }
  return bytes_of_digits(digits);
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> parse_uuid_text(std::string_view text) {
  if (text.size() == 32) return bytes_of_digits(text);
  if (text.size() == 36) return bytes_of_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return bytes_of_hyphenated(text.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kUrn.size() + 36 && ascii_iequals(text.substr(0, kUrn.size()), kUrn))
    return bytes_of_hyphenated(text.substr(kUrn.size()));
  return std::nullopt;
}

bool is_uuid_v4_text(std::string_view t) {
  // Character 14 is the first digit of byte 6, character 19 that of byte 8.
  return is_lower_uuid_text(t) && t[14] == '4' && (t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b');
}

}  // namespace dovevid
