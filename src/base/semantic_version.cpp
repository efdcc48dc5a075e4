/*
 * Parses version texts strictly and orders the results. Parsing cuts off the build part, then the
 * pre-release, and what remains must be exactly three numbers. Build identifiers are checked but
 * not kept, so 1.0.0+a and 1.0.0+b compare equal. Comparison relies on parsing having already
 * rejected malformed numeric identifiers.
 */
#include "base/semantic_version.hpp"

namespace dovevid {

namespace {

// Accepts "0" but not "01", and writes `out` only on success.
bool parse_numeric_identifier(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Tests before multiplying, so v * 10 + digit cannot wrap: after 1844674407370955161 a 5 still
    // fits, a 6 is refused.
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

bool is_identifier_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

// Empty parts are kept ("1..2" gives three), so callers can reject them. The views point into
// `text`.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  std::string_view core = text;
  std::string_view pre;
  // The plus goes first because build text may contain dashes: 1.0.0+a-b has no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    for (auto part : split_dots(core.substr(plus + 1)))
      if (!is_identifier_text(part)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    // Without this, "1.0.0-" would pass as a plain release.
    if (pre.empty()) return std::nullopt;
  }
  auto numbers = split_dots(core);
  if (numbers.size() != 3) return std::nullopt;
  SemanticVersion v;
  if (!parse_numeric_identifier(numbers[0], v.major) || !parse_numeric_identifier(numbers[1], v.minor) ||
      !parse_numeric_identifier(numbers[2], v.patch))
    return std::nullopt;
  if (!pre.empty()) {
    for (auto part : split_dots(pre)) {
      if (!is_identifier_text(part)) return std::nullopt;
      std::uint64_t ignored;
      if (all_digits(part) && !parse_numeric_identifier(part, ignored)) return std::nullopt;
      v.prerelease.emplace_back(part);
    }
  }
  return v;
}

int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A pre-release ranks below its release.
  if (a.prerelease.empty() || b.prerelease.empty())
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    const auto& x = a.prerelease[i];
    const auto& y = b.prerelease[i];
    bool xn = all_digits(x), yn = all_digits(y);
    // Numbers compare by value, so 2 ranks below 10, which text order would reverse.
    if (xn && yn) {
      std::uint64_t xv = 0, yv = 0;
      parse_numeric_identifier(x, xv);
      parse_numeric_identifier(y, yv);
      if (int c = cmp(xv, yv)) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below a textual one: 1.0.0-1 before 1.0.0-alpha.
      return xn ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the shorter list ranks lower: alpha before alpha.1.
  return cmp(a.prerelease.size(), b.prerelease.size());
}

}  // namespace dovevid
