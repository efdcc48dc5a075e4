/*
 * Converts bytes to hex and Base64 text and back, and checks hex text of a fixed length. The
 * decoders look up each character's value, with -1 for a character outside the alphabet, and give
 * up on the whole text at the first fault, so no partial result gets out. Empty input is valid
 * both ways and gives an empty string. The functions keep no state.
 */
#include "base/encoding.hpp"

namespace dovevid {
namespace {

// The digit table alone decides the case: 0xA1 takes entries 10 and 1, giving "a1" or "A1".
std::string hex(std::span<const std::uint8_t> bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) { return hex(bytes, "0123456789abcdef"); }
std::string hex_upper(std::span<const std::uint8_t> bytes) { return hex(bytes, "0123456789ABCDEF"); }
// The bytes are viewed as unsigned, so a byte such as 0xFF indexes the digit table with 15 and not
// with a negative number.
std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> hex_decode(std::string_view text) {
  // An even length also keeps text[i + 1] inside the text in the loop below.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

bool is_hex_text(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (hex_value(c) < 0) return false;
  return true;
}

bool is_upper_hex_text(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool is_lower_hex_text(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char prevents sign extension, which would set the upper bits of the
  // group for bytes from 0x80 up.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // "foo" becomes 0x666F6F, which splits into 25, 38, 61 and 47, written "Zm9v".
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills 8 of 12 bits and the last four stay zero: "f" gives 25 and 32, so "Zg==".
    std::uint32_t v = at(i) << 16;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    // Two bytes fill 16 of 18 bits: "fo" gives 25, 38 and 60, so "Zm8=".
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the final group. Anywhere else '=' reaches
      // base64_value, which does not know it, and the text is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once padding has begun, only more padding may follow; this refuses "Zm=v".
      if (pad > 0) return std::nullopt;
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // A group yields three bytes less its padding: "Zg==" has two pad characters and gives only
    // the first byte, 0x66.
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    // Non-canonical trailing bits would let two texts decode to the same bytes.
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF))) return std::nullopt;
  }
  return out;
}

}  // namespace dovevid
