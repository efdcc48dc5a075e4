#pragma once
// The text rules of proxy records and imports: hosts, labels, notes, providers, tags, dates and passwords.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace dovevid::proxies {

// 1 to 255 bytes; "[...]" holds an IPv6 address; otherwise no bracket, a ":" means IPv6, digits and dots mean
// IPv4, anything else is a host name (one trailing dot allowed, labels of 1 to 63 letters, digits and "-" that
// start and end with a letter or digit).
bool is_valid_proxy_host(std::string_view host);
// An IPv4 or IPv6 address in text form (no brackets, no zone).
bool is_ip_address(std::string_view text);

// Not blank, at most `limit` code points, no control character.
bool is_valid_proxy_text(std::string_view text, std::size_t limit);
// At most 1000 code points; tab and line feed are the only control characters allowed.
bool is_valid_proxy_notes(std::string_view text);
// Trimmed; 1 to 64 bytes without control characters, else "代理来源名称无效或过长".
Result<std::string> normalize_proxy_provider(std::string_view text);
// At most 10 given; each trimmed, blanks dropped, at most 24 code points, and a tag equal to an earlier one
// ignoring case (full Unicode lower-casing) dropped.
Result<std::vector<std::string>> normalize_proxy_tags(const std::vector<std::string>& tags);
// Full Unicode lower-casing for comparisons that ignore case (the text itself when it is not UTF-8).
std::string proxy_lower(std::string_view text);
// 1 to 2048 bytes without control characters.
bool is_valid_proxy_password_text(std::string_view text);

// A calendar date "%Y-%m-%d" (four-digit year, one or two digits for month and day).
std::optional<std::chrono::year_month_day> parse_proxy_date(std::string_view text);
// Such a date in the years 2000 to 2100.
bool is_valid_proxy_expiry(std::string_view text);

}  // namespace dovevid::proxies
