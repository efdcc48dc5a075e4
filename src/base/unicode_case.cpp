#include "base/unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/text.hpp"

namespace dovevid {

std::optional<std::string> unicode_lower(std::string_view utf8) {
  if (!is_valid_utf8(utf8)) return std::nullopt;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace dovevid
