#pragma once
// Proxy supplier sources are shown in the order they were created. Their stored creation times are read by the
// one RFC 3339 reader under the sources' own, wider options: a leap second, more than nine fraction digits, the
// Unicode minus sign and every four-digit year.
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"

namespace dovevid::proxies {

inline constexpr Rfc3339Options kProxySourceTimeOptions{.space_separator = true,
                                                        .leap_second = true,
                                                        .long_fraction = true,
                                                        .unicode_minus = true,
                                                        .earliest_year = 0,
                                                        .latest_year = 9999};

// Pairs each row with the instant of its `createdAt`, in input order; the first row that does not parse
// refuses the whole list.
template <class Row>
Result<std::vector<std::pair<Rfc3339Instant, Row>>> parse_proxy_source_creation_times(std::vector<Row> rows) {
  std::vector<std::pair<Rfc3339Instant, Row>> out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    auto instant = parse_rfc3339_instant(row.createdAt, kProxySourceTimeOptions);
    if (!instant) return fail("代理供应商源创建时间无效");
    out.emplace_back(*instant, std::move(row));
  }
  return out;
}

// The callers' order: earliest created first; equal instants by id bytes.
template <class Row>
void sort_proxy_sources_by_creation(std::vector<std::pair<Rfc3339Instant, Row>>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return std::string_view(a.second.id) < std::string_view(b.second.id);
  });
}

}  // namespace dovevid::proxies
