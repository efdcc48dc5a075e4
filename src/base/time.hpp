#pragma once
// Instants are nanoseconds since the Unix epoch, UTC. Written as RFC 3339 with "+00:00" and the fewest of 0, 3,
// 6 or 9 fractional digits that show the instant exactly; read in any RFC 3339 form and offset.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovevid {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime now_utc();
std::string format_rfc3339(UtcTime t);
// Strict: the date must exist (no 30 February), seconds 00..59, 1 to 9 fractional digits, "Z" or ±HH:MM, and
// the year must lie in 1970..2200 so that instants and their differences fit in 64-bit nanoseconds.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// The one RFC 3339 reader; the form above is its default options. Readers whose documents allow more pass
// their own options here instead of writing a reader of their own.
struct Rfc3339Options {
  bool space_separator = false;  // "2025-03-01 08:00:00Z" besides "T" and "t"
  bool leap_second = false;      // second 60, ordered after second 59 of the same minute
  bool long_fraction = false;    // more than nine fraction digits, the rest ignored
  bool unicode_minus = false;    // U+2212 as the minus sign of the offset
  int earliest_year = 1970;
  int latest_year = 2200;
};
// An instant of any year 0000..9999: whole seconds since the epoch in UTC and the nanoseconds within it; a
// leap second is second 59 with 1,000,000,000 added to its nanoseconds, so that it orders between second 59
// and the next minute.
struct Rfc3339Instant {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  auto operator<=>(const Rfc3339Instant&) const = default;
};
std::optional<Rfc3339Instant> parse_rfc3339_instant(std::string_view text, const Rfc3339Options& options);
// With the options; none also when the instant does not fit UtcTime (a leap second never does).
std::optional<UtcTime> parse_rfc3339(std::string_view text, const Rfc3339Options& options);
// True when the text is exactly what format_rfc3339 writes for its own instant.
bool is_written_rfc3339(std::string_view text);
// The same in the offset the text carries: "+00:00" exactly as format_rfc3339 writes it, or another offset
// ("-00:00" and "Z" refused) with the instant written in that offset by the same rules.
bool is_written_rfc3339_in_own_offset(std::string_view text);
// File-name stamp "%Y%m%d-%H%M%SZ".
std::string file_stamp(UtcTime t);
std::int64_t unix_millis(UtcTime t);

}  // namespace dovevid
