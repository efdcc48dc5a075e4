/*
 * Judges and normalises the text fields of proxy records without keeping state between calls. The
 * host check picks one grammar from the characters present, so a text that fails as an address is
 * not tried again as a name. Hosts, providers and passwords are limited in bytes, notes and tags
 * in code points. Tags are trimmed, then validated, then compared in lower case, and the expiry
 * check builds on the date parser.
 */
#include "proxies/proxy_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <unordered_set>

#include "base/text.hpp"
#include "base/unicode_case.hpp"

namespace dovevid::proxies {
namespace {

bool parses_as(int family, std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  // inet_pton needs a terminated string, which a view does not promise, hence the copy; the size
  // limit above keeps it small.
  std::string copy(text);
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(family, copy.c_str(), buffer) == 1;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_ip_address(std::string_view text) { return parses_as(AF_INET, text) || parses_as(AF_INET6, text); }

bool is_valid_proxy_host(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  // The size test refuses "[]"; "[::1]" has 5 characters, so the 3 between the brackets are
  // parsed.
  if (host.front() == '[' && host.back() == ']') return host.size() > 2 && parses_as(AF_INET6, host.substr(1, host.size() - 2));
  if (host.find_first_of("[]") != std::string_view::npos) return false;
  if (host.find(':') != std::string_view::npos) return parses_as(AF_INET6, host);
  // Digits and dots never reach the label rules, so "1.2.3" is refused although its labels would
  // pass them.
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) return parses_as(AF_INET, host);
  std::string_view name = host;
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label catches doubled and leading dots: "a..b" yields "a", then an empty label.
    if (label.empty() || label.size() > 63 || !is_ascii_alnum(label.front()) || !is_ascii_alnum(label.back()))
      return false;
    for (char c : label)
      if (!is_ascii_alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool is_valid_proxy_text(std::string_view text, std::size_t limit) {
  if (trim_unicode_whitespace(text).empty()) return false;
  auto count = code_point_count(text);
  return count && *count <= limit && !has_control_characters(text);
}

bool is_valid_proxy_notes(std::string_view text) {
  auto count = code_point_count(text);
  if (!count || *count > 1000) return false;
  // Tab and line feed are allowed; a carriage return is not (edits turn it into a line feed first).
  std::string without(text);
  for (char& c : without)
    if (c == '\t' || c == '\n') c = ' ';
  return !has_control_characters(without);
}

Result<std::string> normalize_proxy_provider(std::string_view text) {
  std::string trimmed = trim_unicode_whitespace(text);
  // The limit counts bytes after trimming: 21 three-byte characters (63) fit, 22 (66) do not.
  if (trimmed.empty() || trimmed.size() > 64 || has_control_characters(trimmed) || !is_valid_utf8(trimmed))
    return fail("代理来源名称无效或过长");
  return trimmed;
}

Result<std::vector<std::string>> normalize_proxy_tags(const std::vector<std::string>& tags) {
  // Counted before blanks and duplicates are dropped, so 11 entries are refused even if some are
  // blank.
  if (tags.size() > 10) return fail("代理标签最多 10 个");
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const std::string& tag : tags) {
    std::string trimmed = trim_unicode_whitespace(tag);
    if (trimmed.empty()) continue;
    if (!is_valid_proxy_text(trimmed, 24)) return fail("每个代理标签不超过 24 个字符");
    // The first spelling wins: after "VIP", a later "vip" is skipped.
    if (!seen.insert(proxy_lower(trimmed)).second) continue;
    kept.push_back(std::move(trimmed));
  }
  return kept;
}

std::string proxy_lower(std::string_view text) { return unicode_lower(text).value_or(std::string(text)); }

bool is_valid_proxy_password_text(std::string_view text) {
  return !text.empty() && text.size() <= 2048 && is_valid_utf8(text) && !has_control_characters(text);
}

std::optional<std::chrono::year_month_day> parse_proxy_date(std::string_view text) {
  // Reads up to max digits from pos and moves pos past them; max also keeps the value from
  // overflowing.
  auto number = [&](std::size_t& pos, std::size_t min, std::size_t max, unsigned& out) {
    std::size_t start = pos;
    out = 0;
    while (pos < text.size() && pos - start < max && text[pos] >= '0' && text[pos] <= '9')
      out = out * 10 + static_cast<unsigned>(text[pos++] - '0');
    return pos - start >= min;
  };
  std::size_t pos = 0;
  unsigned y, m, d;
  // Each position is tested before it is indexed. "2025-3-1" passes, while "2025-003-01" fails
  // because a third month digit stands where "-" is due.
  if (!number(pos, 4, 4, y) || pos >= text.size() || text[pos++] != '-' || !number(pos, 1, 2, m) ||
      pos >= text.size() || text[pos++] != '-' || !number(pos, 1, 2, d) || pos != text.size())
    return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year{static_cast<int>(y)}, std::chrono::month{m}, std::chrono::day{d}};
  // Refuses dates that have the right form but do not exist, such as 2025-02-29.
  if (!date.ok()) return std::nullopt;
  return date;
}

bool is_valid_proxy_expiry(std::string_view text) {
  auto date = parse_proxy_date(text);
  return date && static_cast<int>(date->year()) >= 2000 && static_cast<int>(date->year()) <= 2100;
}

}  // namespace dovevid::proxies
