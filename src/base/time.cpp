#include "base/time.hpp"

#include <fmt/format.h>

#include <limits>

namespace dovevid {
namespace {

using namespace std::chrono;


bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

UtcTime now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_rfc3339(UtcTime t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto since_midnight = t - day;
  auto h = duration_cast<hours>(since_midnight);
  auto m = duration_cast<minutes>(since_midnight - h);
  auto s = duration_cast<seconds>(since_midnight - h - m);
  auto ns = (since_midnight - h - m - s).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                h.count(), m.count(), s.count());
  if (ns != 0) {
    if (ns % 1000000 == 0)
      out += fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0)
      out += fmt::format(".{:06}", ns / 1000);
    else
      out += fmt::format(".{:09}", ns);
  }
  out += "+00:00";
  return out;
}

std::optional<Rfc3339Instant> parse_rfc3339_instant(std::string_view s, const Rfc3339Options& options) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || !(s[10] == 'T' || s[10] == 't' || (options.space_separator && s[10] == ' ')) ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  if (y < options.earliest_year || y > options.latest_year) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  bool leap = options.leap_second && se == 60;
  if (!ymd.ok() || h > 23 || mi > 59 || (se > 59 && !leap)) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    std::size_t n = pos - start;
    if (n == 0 || (n > 9 && !options.long_fraction)) return std::nullopt;
    for (std::size_t i = 0; i < 9; ++i) frac_ns = frac_ns * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else {
    int sign = 0;
    std::size_t sign_bytes = 1;
    if (s[pos] == '+') sign = 1;
    else if (s[pos] == '-') sign = -1;
    else if (options.unicode_minus && s.substr(pos, 3) == "\xE2\x88\x92") sign = -1, sign_bytes = 3;
    if (sign == 0) return std::nullopt;
    std::size_t p = pos + sign_bytes;
    int oh, om;
    if (!digits(s, p, 2, oh) || p + 2 >= s.size() || s[p + 2] != ':' || !digits(s, p + 3, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset_minutes = (oh * 60 + om) * sign;
    pos = p + 5;
  }
  if (pos != s.size()) return std::nullopt;
  std::int64_t day_number = sys_days{ymd}.time_since_epoch().count();
  std::int64_t secs = day_number * 86400 + h * 3600 + mi * 60 + (leap ? 59 : se) - offset_minutes * 60;
  return Rfc3339Instant{secs, frac_ns + (leap ? 1000000000 : 0)};
}

std::optional<UtcTime> parse_rfc3339(std::string_view text, const Rfc3339Options& options) {
  auto instant = parse_rfc3339_instant(text, options);
  // Instants are nanoseconds in 64 bits: roughly the years 1678 to 2262.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (!instant || instant->nanoseconds >= 1000000000 || instant->seconds > kLimit || instant->seconds < -kLimit)
    return std::nullopt;
  // The year range holds for the instant in UTC too: an offset may not carry it outside, or the written form of
  // what was read would not read again.
  std::int64_t days = instant->seconds / 86400 - (instant->seconds % 86400 < 0 ? 1 : 0);
  const int utc_year = static_cast<int>(year_month_day{sys_days{std::chrono::days{days}}}.year());
  if (utc_year < options.earliest_year || utc_year > options.latest_year) return std::nullopt;
  return UtcTime{} + seconds{instant->seconds} + nanoseconds{instant->nanoseconds};
}

std::optional<UtcTime> parse_rfc3339(std::string_view s) { return parse_rfc3339(s, Rfc3339Options{}); }

bool is_written_rfc3339(std::string_view text) {
  auto t = parse_rfc3339(text);
  return t && format_rfc3339(*t) == text;
}

bool is_written_rfc3339_in_own_offset(std::string_view text) {
  auto instant = parse_rfc3339(text);
  if (!instant || text.size() < 6) return false;
  std::string_view suffix = text.substr(text.size() - 6);
  if (suffix == "+00:00") return format_rfc3339(*instant) == text;
  if ((suffix[0] != '+' && suffix[0] != '-') || suffix == "-00:00") return false;
  // Written in a local offset: render the same instant in that offset and compare.
  int offset = ((suffix[1] - '0') * 10 + (suffix[2] - '0')) * 60 + (suffix[4] - '0') * 10 + (suffix[5] - '0');
  if (suffix[0] == '-') offset = -offset;
  std::string local = format_rfc3339(*instant + minutes(offset));
  local.replace(local.size() - 6, 6, suffix);
  return local == text;
}

std::string file_stamp(UtcTime t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto since = t - day;
  auto h = duration_cast<hours>(since);
  auto m = duration_cast<minutes>(since - h);
  auto s = duration_cast<seconds>(since - h - m);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(), m.count(),
                     s.count());
}

std::int64_t unix_millis(UtcTime t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }

}  // namespace dovevid
