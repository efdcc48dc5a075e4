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
// True when the text is exactly what format_rfc3339 writes for its own instant.
bool is_written_rfc3339(std::string_view text);
// File-name stamp "%Y%m%d-%H%M%SZ".
std::string file_stamp(UtcTime t);
std::int64_t unix_millis(UtcTime t);

}  // namespace dovevid
