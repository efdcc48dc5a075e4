#include "base/text.hpp"

namespace dovevid {

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + len > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) { return code_point_count(text).has_value(); }

std::optional<std::size_t> code_point_count(std::string_view text) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size()) {
    if (!decode_utf8(text, pos)) return std::nullopt;
    ++count;
  }
  return count;
}

std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t pos = 0, units = 0;
  while (pos < text.size()) {
    auto cp = decode_utf8(text, pos);
    if (!cp) return std::nullopt;
    units += *cp > 0xFFFF ? 2 : 1;
  }
  return units;
}

namespace {
bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

template <class Allowed>
bool scan_controls(std::string_view text, Allowed allowed) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = decode_utf8(text, pos);
    if (!cp) {
      ++pos;  // invalid bytes are not controls; validity is a separate rule
      continue;
    }
    if (is_control(*cp) && !allowed(*cp)) return true;
  }
  return false;
}
}  // namespace

bool has_control_characters(std::string_view text) {
  return scan_controls(text, [](char32_t) { return false; });
}

bool has_control_characters_except_line_breaks(std::string_view text) {
  return scan_controls(text, [](char32_t c) { return c == '\n' || c == '\r' || c == '\t'; });
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim_unicode_whitespace(std::string_view text) {
  std::size_t start = 0;
  std::size_t pos = 0;
  // leading
  while (pos < text.size()) {
    std::size_t before = pos;
    auto cp = decode_utf8(text, pos);
    if (!cp || !is_unicode_whitespace(*cp)) {
      pos = before;
      break;
    }
  }
  start = pos;
  std::size_t end = start;
  while (pos < text.size()) {
    auto cp = decode_utf8(text, pos);
    if (!cp) {
      ++pos;
      end = pos;
      continue;
    }
    if (!is_unicode_whitespace(*cp)) end = pos;
  }
  return std::string(text.substr(start, end - start));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string to_valid_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t before = pos;
    auto cp = decode_utf8(bytes, pos);
    if (cp) {
      out.append(bytes.substr(before, pos - before));
    } else {
      append_utf8(out, 0xFFFD);
      pos = before + 1;
    }
  }
  return out;
}

}  // namespace dovevid
