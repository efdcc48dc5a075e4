/*
 * Checks and normalises the fields of a profile. Small predicates handle single values, the tag
 * and start-page parsers return cleaned lists or a message, and validate_stored_profile_record
 * combines them for a whole record. validate_profile_records then applies that to a list and adds
 * the rules that need more than one record, such as unique IDs. Checks stop at the first failure,
 * so their order decides which message the user sees.
 */
#include "profiles/field_rules.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"

namespace dovevid::profiles {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Length limits count code points, not bytes, so a Chinese character counts as one. When no count
// can be made, the byte size is used instead; it is never smaller than the number of characters,
// so the fallback can only make a limit stricter.
std::size_t chars(std::string_view text) { return code_point_count(text).value_or(text.size()); }

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// An empty host passes, because all_of holds for an empty range. Callers that need a host must
// test for a blank one separately. Brackets and colons are allowed for IPv6 literals such as
// [::1].
bool is_proxy_host_text(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    return is_ascii_alnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
}

}  // namespace

const std::array<std::string_view, 33>& supported_time_zones() {
  static constexpr std::array<std::string_view, 33> kZones = {
      "Etc/UTC",          "Asia/Shanghai",     "Asia/Hong_Kong",      "Asia/Taipei",      "Asia/Tokyo",
      "Asia/Seoul",       "Asia/Singapore",    "Asia/Bangkok",        "Asia/Jakarta",     "Asia/Kolkata",
      "Asia/Dubai",       "America/New_York",  "America/Chicago",     "America/Denver",   "America/Los_Angeles",
      "America/Phoenix",  "America/Anchorage", "Pacific/Honolulu",    "America/Toronto",  "America/Vancouver",
      "America/Mexico_City", "America/Sao_Paulo", "Europe/London",    "Europe/Berlin",    "Europe/Paris",
      "Europe/Madrid",    "Europe/Rome",       "Europe/Amsterdam",    "Europe/Moscow",    "Australia/Sydney",
      "Australia/Perth",  "Pacific/Auckland",  "Africa/Johannesburg"};
  return kZones;
}

// The match is exact and case-sensitive: "asia/shanghai" is not found, nor is "UTC", although
// "Etc/UTC" is.
bool is_supported_time_zone(std::string_view zone) {
  const auto& zones = supported_time_zones();
  return std::find(zones.begin(), zones.end(), zone) != zones.end();
}

// Matches lower-cased prefixes from top to bottom, so the regional entries must stay above the
// bare language: with "zh" first, "zh-TW" would get Asia/Shanghai instead of Asia/Taipei.
// "zh-Hant-TW" does not begin with "zh-tw" and so falls to the "zh" entry. English and Portuguese
// have no bare entry, which makes "en" and "pt-PT" end at Etc/UTC.
std::string_view default_time_zone_for_locale(std::string_view locale) {
  const std::string l = ascii_lower(locale);
  auto begins = [&](std::string_view p) { return l.rfind(p, 0) == 0; };
  if (l.empty()) return "Etc/UTC";
  if (l.size() >= 5 && begins("zh-tw")) return "Asia/Taipei";
  if (l.size() >= 5 && begins("zh-hk")) return "Asia/Hong_Kong";
  if (l.size() == 1) return "Etc/UTC";
  if (begins("zh")) return "Asia/Shanghai";
  if (begins("ja")) return "Asia/Tokyo";
  if (begins("ko")) return "Asia/Seoul";
  if (l.size() >= 5 && begins("en-us")) return "America/New_York";
  if (l.size() >= 5 && begins("en-ca")) return "America/Toronto";
  if (l.size() >= 5 && begins("en-gb")) return "Europe/London";
  if (begins("de")) return "Europe/Berlin";
  if (begins("fr")) return "Europe/Paris";
  if (begins("es")) return "Europe/Madrid";
  if (begins("it")) return "Europe/Rome";
  if (l.size() >= 5 && begins("pt-br")) return "America/Sao_Paulo";
  if (begins("ru")) return "Europe/Moscow";
  return "Etc/UTC";
}

// The locale's default is used only when no zone was given. An unsupported zone is an error and is
// not quietly replaced by the default.
Result<std::string> resolve_fingerprint_time_zone(std::string_view locale, const std::optional<std::string>& zone) {
  if (zone) {
    if (!is_supported_time_zone(*zone)) return fail(std::string(kInvalidTimezoneMessage));
    return *zone;
  }
  return std::string(default_time_zone_for_locale(locale));
}

// Dots and slashes are excluded, so values such as ".." or "a/b" are refused before an ID is used
// to look up a data directory.
bool is_valid_profile_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
}

bool is_valid_locale_tag(std::string_view locale) {
  return !locale.empty() && locale.size() <= 20 &&
         std::all_of(locale.begin(), locale.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

bool is_valid_color(std::string_view color) {
  return color.size() == 7 && color[0] == '#' && std::all_of(color.begin() + 1, color.end(), is_hex);
}

bool contains_control_chars(std::string_view text, bool allow_line_breaks) {
  return allow_line_breaks ? has_control_characters_except_line_breaks(text) : has_control_characters(text);
}

// Parsing alone is not enough: the length of 36 and the lower-case test leave one accepted
// spelling for each UUID, so 0A1B... fails where 0a1b... passes.
bool is_canonical_uuid(std::string_view text) {
  auto bytes = parse_uuid_text(text);
  return bytes && text.size() == 36 && is_lower_uuid_text(text);
}

bool is_kernel_version_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  std::string_view version = label;
  auto plus = label.find('+');
  // Splitting at the first plus sign means a second one would fall into the suffix and fail the
  // hex test there.
  if (plus != std::string_view::npos) {
    std::string_view suffix = label.substr(plus + 1);
    if (suffix.size() != 16 || !std::all_of(suffix.begin(), suffix.end(), is_lower_hex)) return false;
    version = label.substr(0, plus);
  }
  int runs = 0;
  std::size_t start = 0;
  // Walks the runs between dots. "120.0.6099.109" gives four runs and passes, "120.0" gives two
  // and fails at the end, and a doubled or trailing dot gives an empty run, which is refused at
  // once.
  while (true) {
    auto dot = version.find('.', start);
    std::string_view run = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (run.empty() || !std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    ++runs;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return runs == 4;
}

// Keeps order and repeats, and drops blank pieces: " b ,a，b,," becomes b, a, b. Callers that want
// a sorted or unique list must do that themselves.
Result<std::vector<std::string>> parse_profile_tags(std::string_view text) {
  static const std::string kMessage = "标签最多 10 个，每个不超过 24 个字符且不能含控制字符";
  std::vector<std::string> tags;
  std::string piece;
  auto flush = [&] {
    std::string t = trim_unicode_whitespace(piece);
    if (!t.empty()) tags.push_back(std::move(t));
    piece.clear();
  };
  // The full-width comma takes several bytes in UTF-8, so it is compared as a whole and skipped as
  // a whole; advancing by one byte would leave the rest of it in the next tag.
  static constexpr std::string_view kFullComma = "，";
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ',') {
      flush();
      ++i;
    } else if (text.substr(i, kFullComma.size()) == kFullComma) {
      flush();
      i += kFullComma.size();
    } else {
      piece.push_back(text[i++]);
    }
  }
  flush();
  // Counted after blank pieces are dropped but with repeats included, so eleven times "x" is too
  // many.
  if (tags.size() > 10) return fail(kMessage);
  for (const auto& tag : tags)
    if (chars(tag) > 24 || contains_control_chars(tag, false)) return fail(kMessage);
  return tags;
}

Result<std::vector<std::string>> validate_start_url(std::string_view text) {
  if (text.empty() || text.size() > 10244) return fail(std::string("启动页不能为空，且总大小不得超过 10244 字节"));
  {
    // Only CR and LF are taken out before the test, so a tab is refused here, unlike in notes. It
    // has to run before the lines are trimmed, or a tab at the end of a line would vanish
    // unnoticed.
    std::string without_line_breaks;
    for (char c : text)
      if (c != '\r' && c != '\n') without_line_breaks.push_back(c);
    if (has_control_characters(without_line_breaks)) return fail(std::string("启动页包含不安全的控制字符"));
  }
  std::string normalized;
  // CRLF and a lone CR both become one LF, so the split below needs to know a single line ending.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalized.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalized.push_back(text[i]);
    }
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= normalized.size()) {
    auto lf = normalized.find('\n', start);
    std::string_view line = std::string_view(normalized).substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    std::string trimmed = trim_unicode_whitespace(line);
    if (!trimmed.empty()) lines.push_back(std::move(trimmed));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  // Blank lines are already gone, so they do not use up the limit of five, and text made only of
  // spaces and line breaks fails as having no page.
  if (lines.empty() || lines.size() > 5) return fail(std::string("启动页需为 1—5 个，每行一个"));
  std::vector<std::string> seen;
  for (const auto& line : lines) {
    if (line.size() > 2048) return fail(std::string("单个启动页不得超过 2048 字节"));
    std::size_t after;
    if (starts_with_ci(line, "http://")) after = 7;
    else if (starts_with_ci(line, "https://")) after = 8;
    else return fail(std::string("启动页必须显式以 http:// 或 https:// 开头"));
    if (after >= line.size() || line[after] == '/') return fail(std::string("启动页协议后必须直接填写主机"));
    auto url = parse_web_url(line);
    if (!url) return fail(std::string("启动页格式无效"));
    if ((url->scheme != "http" && url->scheme != "https") || url->host.empty())
      return fail(std::string("启动页仅支持包含主机的 HTTP 或 HTTPS 地址"));
    if (!url->username.empty() || !url->password.empty())
      return fail(std::string("启动页不得在 URL 中内嵌账号或密码"));
    if (std::find(seen.begin(), seen.end(), url->href) != seen.end()) return fail(std::string("启动页不得重复"));
    seen.push_back(url->href);
  }
  return lines;
}

Result<std::string> normalize_start_url(std::string_view text) {
  auto lines = TRY(validate_start_url(text));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Tests the fields in groups and reports the first group that fails, without naming the exact
// field. The name must not be blank, while the group may be empty.
Status validate_stored_profile_record(const BrowserProfile& p) {
  if (p.fingerprintTimezone && !is_supported_time_zone(*p.fingerprintTimezone))
    return fail(std::string(kInvalidTimezoneMessage));
  if (is_blank(p.name) || chars(p.name) > 60 || contains_control_chars(p.name, false) || chars(p.group) > 60 ||
      contains_control_chars(p.group, false))
    return fail(std::string("名称或分组无效"));
  bool tags_ok = p.tags.size() <= 10 && std::all_of(p.tags.begin(), p.tags.end(), [](const std::string& t) {
                   return !t.empty() && chars(t) <= 24 && !contains_control_chars(t, false);
                 });
  if (!tags_ok || chars(p.notes) > 2000 || contains_control_chars(p.notes, true))
    return fail(std::string("标签或备注无效"));
  if (!is_valid_color(p.color) || !is_valid_locale_tag(p.locale) || !validate_start_url(p.startUrl))
    return fail(std::string("颜色、语言或启动页无效"));
  const bool mode_ok = p.proxyMode == "none" || p.proxyMode == "http" || p.proxyMode == "https" || p.proxyMode == "socks5";
  // The proxy fields are checked in every mode, so a host such as "a_b" is refused even when the
  // mode is "none". Mode names are case-sensitive.
  bool proxy_ok = mode_ok && (!p.proxyId || is_valid_profile_id(*p.proxyId)) && p.proxyHost.size() < 256 &&
                  is_proxy_host_text(p.proxyHost) && (!p.proxyPort || *p.proxyPort != 0) &&
                  p.proxyUsername.size() <= 256 && !contains_control_chars(p.proxyUsername, false);
  // Host and port are required only for a proxy set on the profile itself; with a proxyId they may
  // stay empty.
  if (proxy_ok && !p.proxyId && p.proxyMode != "none" && (is_blank(p.proxyHost) || !p.proxyPort)) proxy_ok = false;
  if (!proxy_ok) return fail(std::string("代理字段无效"));
  if (!parse_rfc3339(p.createdAt) || !parse_rfc3339(p.updatedAt) || (p.lastOpenedAt && !parse_rfc3339(*p.lastOpenedAt)))
    return fail(std::string("时间字段无效"));
  // The digest must be exactly 64 lower-case hex digits, the length of a SHA-256 value in hex.
  if (p.importSourceSha256 && (p.importSourceSha256->size() != 64 ||
                               !std::all_of(p.importSourceSha256->begin(), p.importSourceSha256->end(), is_lower_hex)))
    return fail(std::string("导入来源证明无效"));
  return ok();
}

Status validate_profile_records(const std::vector<BrowserProfile>& profiles, std::string_view label) {
  if (profiles.size() > kMaxProfiles) return fail(format_message("{}超过 5000 个环境的安全上限", label));
  std::unordered_set<std::string> seen;
  seen.reserve(profiles.size() * 2);
  for (const auto& p : profiles) {
    // The pinned kernel is tested before the ID, so a record with both wrong is reported for its
    // kernel.
    if (p.chromiumKernelVersion && !is_kernel_version_label(*p.chromiumKernelVersion))
      return fail(format_message("{}包含无效的固定内核版本", label));
    if (!is_valid_profile_id(p.id)) return fail(format_message("{}包含不安全的环境 ID", label));
    // IDs are compared in lower case, so "A1" and "a1" collide although each is valid alone.
    if (!seen.insert(ascii_lower(p.id)).second) return fail(format_message("{}包含重复的环境 ID", label));
    if (auto checked = validate_stored_profile_record(p); !checked)
      return fail(format_message("{}包含无效字段：{}", label, checked.error()));
  }
  return ok();
}

}  // namespace dovevid::profiles
