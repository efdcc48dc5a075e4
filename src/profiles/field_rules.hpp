#pragma once
// The rules every path applies to the fields of a profile, and the check of a stored record and of a whole
// stored list. Pure functions: no files, no locks.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "profiles/profile_record.hpp"

namespace dovevid::profiles {

inline constexpr std::size_t kMaxProfiles = 5000;
inline constexpr std::string_view kDefaultGroup = "默认分组";
inline constexpr std::string_view kInvalidTimezoneMessage = "时区无效，请选择受支持的 IANA 时区";

// The 33 fingerprint time zones, in their fixed order.
const std::array<std::string_view, 33>& supported_time_zones();
bool is_supported_time_zone(std::string_view zone);
std::string_view default_time_zone_for_locale(std::string_view locale);
Result<std::string> resolve_fingerprint_time_zone(std::string_view locale, const std::optional<std::string>& zone);

bool is_valid_profile_id(std::string_view id);
bool is_valid_locale_tag(std::string_view locale);
bool is_valid_color(std::string_view color);
// Code points 0-31 and 127-159; with `allow_line_breaks`, tab, line feed and carriage return do not count.
bool contains_control_chars(std::string_view text, bool allow_line_breaks);
bool is_canonical_uuid(std::string_view text);
// Four dot-separated runs of digits, at most 64 bytes, optionally "+" and 16 lower-case hex digits.
bool is_kernel_version_label(std::string_view label);

Result<std::vector<std::string>> parse_profile_tags(std::string_view text);
// The trimmed lines of a start-page text, or the first rule's message.
Result<std::vector<std::string>> validate_start_url(std::string_view text);
Result<std::string> normalize_start_url(std::string_view text);

// The first failing group's detail text, or success.
Status validate_stored_profile_record(const BrowserProfile& profile);
// The list rules (count, pinned kernel, id form, unique id ignoring ASCII case, each record's own check), each
// message prefixed with `label`.
Status validate_profile_records(const std::vector<BrowserProfile>& profiles, std::string_view label);

}  // namespace dovevid::profiles
