#include "profiles/profile_draft.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/time.hpp"
#include "config/app_config.hpp"
#include "profiles/field_rules.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::profiles {

namespace r = dovevid::record;

namespace {

std::size_t chars(std::string_view text) { return code_point_count(text).value_or(text.size()); }
bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

bool is_proxy_host_text(std::string_view host) {
  return host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == ':' || c == '[' || c == ']';
         });
}

std::optional<std::string> opt_string(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace

const record::TypeRef& profile_draft_type() {
  static const r::TypeRef type = [] {
    auto spec = std::make_shared<r::RecordSpec>();
    spec->name = "ProfileDraft";
    auto opt_text = r::optional(r::text());
    spec->fields = {
        r::with_default("fingerprintTimezone", opt_text, nullptr),
        r::required("name", r::text()),
        r::required("group", r::text()),
        r::with_default("tags", r::text(), ""),
        r::required("color", r::text()),
        r::with_default("browserEngine", browser_engine_type(), "edge"),
        r::with_default("proxyId", opt_text, nullptr),
        r::required("proxyMode", r::text()),
        r::with_default("requireProxy", r::boolean(), false),
        r::required("proxyHost", r::text()),
        r::with_default("proxyPort", r::optional(r::u16()), nullptr),
        r::required("proxyUsername", r::text()),
        r::with_default("proxyPassword", r::text(), ""),
        r::required("locale", r::text()),
        r::required("startUrl", r::text()),
        r::required("notes", r::text()),
    };
    return r::record(spec);
  }();
  return type;
}

namespace {

ProfileDraft draft_from_normalized(const Json& v) {
  ProfileDraft d;
  d.fingerprintTimezone = opt_string(v.at("fingerprintTimezone"));
  d.name = v.at("name").get<std::string>();
  d.group = v.at("group").get<std::string>();
  d.tags = v.at("tags").get<std::string>();
  d.color = v.at("color").get<std::string>();
  d.browserEngine = v.at("browserEngine") == "chromium" ? BrowserEngine::Chromium : BrowserEngine::Edge;
  d.proxyId = opt_string(v.at("proxyId"));
  d.proxyMode = v.at("proxyMode").get<std::string>();
  d.requireProxy = v.at("requireProxy").get<bool>();
  d.proxyHost = v.at("proxyHost").get<std::string>();
  if (!v.at("proxyPort").is_null()) d.proxyPort = v.at("proxyPort").get<std::uint16_t>();
  d.proxyUsername = v.at("proxyUsername").get<std::string>();
  d.proxyPassword = v.at("proxyPassword").get<std::string>();
  d.locale = v.at("locale").get<std::string>();
  d.startUrl = v.at("startUrl").get<std::string>();
  d.notes = v.at("notes").get<std::string>();
  return d;
}

// A wrongly typed password is reported by its type only: the message never carries what was typed.
Json without_password_value(const Json& value) {
  if (!value.is_object()) return value;
  auto it = value.find("proxyPassword");
  if (it == value.end() || it->is_string()) return value;
  Json copy = value;
  Json& password = copy["proxyPassword"];
  if (password.is_number_float()) password = 0.5;
  else if (password.is_number()) password = 0;
  return copy;
}

std::string redact_found_value(std::string message, const Json& original) {
  auto it = original.is_object() ? original.find("proxyPassword") : original.end();
  if (it == original.end() || it->is_string() || !it->is_number()) return message;
  const std::string shown = r::found_text(it->is_number_float() ? Json(0.5) : Json(0));
  const std::string type_only = it->is_number_float() ? "floating point" : "integer";
  auto at = message.find(shown);
  if (at != std::string::npos) message.replace(at, shown.size(), type_only);
  return message;
}

}  // namespace

Result<ProfileDraft> read_profile_draft(const Json& value) {
  auto read = r::read_from_value(*profile_draft_type(), without_password_value(value));
  if (!read) return fail(redact_found_value(read.error(), value));
  return draft_from_normalized(*read);
}

Result<ProfileDraft> decode_profile_draft_argument(std::string_view command, const Json& payload) {
  auto found = r::lookup_command_argument(command, "draft", payload);
  if (!found) return fail(r::invalid_args_text("draft", command, found.error()));
  auto draft = read_profile_draft(**found);
  if (!draft) return fail(r::invalid_args_text("draft", command, draft.error()));
  return draft;
}

std::optional<std::string> trimmed_draft_proxy_id(const ProfileDraft& draft) {
  if (!draft.proxyId) return std::nullopt;
  std::string trimmed = trim_unicode_whitespace(*draft.proxyId);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Status validate_fingerprint_settings(const ProfileDraft& d, std::string_view password) {
  if (d.fingerprintTimezone && !is_supported_time_zone(*d.fingerprintTimezone))
    return fail(std::string(kInvalidTimezoneMessage));
  if (is_blank(d.name) || chars(d.name) > 60 || contains_control_chars(d.name, false))
    return fail(std::string("环境名称需为 1—60 个字符"));
  if (chars(d.group) > 60 || contains_control_chars(d.group, false) || chars(d.notes) > 2000 ||
      contains_control_chars(d.notes, true))
    return fail(std::string("分组或备注超过长度限制，或包含不安全控制字符"));
  TRY(parse_profile_tags(d.tags));
  if (!is_valid_color(d.color)) return fail(std::string("环境标识色必须为 #RRGGBB"));
  if (!is_valid_locale_tag(d.locale)) return fail(std::string("语言代码无效"));
  if (d.proxyMode != "none" && d.proxyMode != "http" && d.proxyMode != "https" && d.proxyMode != "socks5")
    return fail(std::string("不支持的代理类型"));
  if (d.proxyUsername.size() > 256 || contains_control_chars(d.proxyUsername, false) || password.size() > 2048 ||
      contains_control_chars(password, false) || !storage::fits_utf16_limit(password))
    return fail(std::string("代理账号或密码过长，或包含不安全控制字符"));
  if ((d.proxyMode == "http" || d.proxyMode == "https") && d.proxyUsername.find(':') != std::string::npos)
    return fail(std::string("HTTP 代理用户名不能包含冒号"));
  if (auto pool = trimmed_draft_proxy_id(d)) {
    if (!is_valid_profile_id(*pool)) return fail(std::string("代理 ID 无效"));
    if (!d.proxyUsername.empty() || !password.empty())
      return fail(std::string("选择代理池节点时不得同时提交环境级代理凭据"));
  } else if (d.proxyMode != "none") {
    if (is_blank(d.proxyHost) || !d.proxyPort || *d.proxyPort == 0)
      return fail(std::string("使用代理时必须填写主机和端口"));
    if (!is_proxy_host_text(d.proxyHost)) return fail(std::string("代理主机格式不正确"));
    if (d.proxyMode == "socks5") {
      if (d.proxyUsername.size() > 255 || password.size() > 255)
        return fail(std::string("SOCKS5 用户名和密码必须分别不超过 255 字节"));
      if (!password.empty() && is_blank(d.proxyUsername))
        return fail(std::string("填写 SOCKS5 密码时必须同时填写用户名"));
    }
  }
  TRY(validate_start_url(d.startUrl));
  return ok();
}

void apply_profile_draft(BrowserProfile& p, const ProfileDraft& d) {
  if (d.fingerprintTimezone) {
    p.fingerprintTimezone = d.fingerprintTimezone;
  } else if (!p.fingerprintTimezone) {
    p.fingerprintTimezone = std::string(default_time_zone_for_locale(!p.locale.empty() ? p.locale : d.locale));
  }
  p.name = trim_unicode_whitespace(d.name);
  p.group = trim_unicode_whitespace(d.group);
  if (p.group.empty()) p.group = std::string(kDefaultGroup);
  auto tags = parse_profile_tags(d.tags);
  p.tags = tags ? *tags : std::vector<std::string>{};
  std::sort(p.tags.begin(), p.tags.end());
  p.tags.erase(std::unique(p.tags.begin(), p.tags.end()), p.tags.end());
  p.color = d.color;
  p.proxyMode = d.proxyMode;
  p.proxyId = trimmed_draft_proxy_id(d);
  p.requireProxy = d.requireProxy;
  p.browserEngine = d.browserEngine;
  if (p.proxyId || d.proxyMode == "none") {
    p.proxyHost.clear();
    p.proxyPort.reset();
    p.proxyUsername.clear();
  } else {
    p.proxyHost = trim_unicode_whitespace(d.proxyHost);
    p.proxyUsername = trim_unicode_whitespace(d.proxyUsername);
    p.proxyPort = d.proxyPort;
  }
  p.locale = d.locale;
  auto pages = normalize_start_url(d.startUrl);
  if (pages) p.startUrl = *pages;
  p.notes = trim_unicode_whitespace(d.notes);
  p.updatedAt = format_rfc3339(now_utc());
}

Status require_canonical_id_for_new_credential(std::string_view profile_id) {
  if (!is_canonical_uuid(profile_id))
    return fail(std::string(
        "旧版环境标识不能安全创建新的系统凭据；请先复制为新环境，再在新环境中配置认证代理"));
  return ok();
}

Json build_proxy_check_reply(const ProfileDraft& draft, std::string_view request_id,
                             const std::optional<std::string>& requested_profile_id, std::string_view proxy_source,
                             std::string_view route, const ProxyCheckLocation& location) {
  Json o = Json::object();
  o["formatVersion"] = 2;
  o["appVersion"] = std::string(config::kAppVersion);
  o["generatedAt"] = format_rfc3339(now_utc());
  o["requestId"] = std::string(request_id);
  o["requestedProfileId"] = requested_profile_id ? Json(*requested_profile_id) : Json(nullptr);
  auto pool = trimmed_draft_proxy_id(draft);
  o["requestedProxyId"] = pool ? Json(*pool) : Json(nullptr);
  o["proxySource"] = std::string(proxy_source);
  o["route"] = std::string(route);
  o["requireProxy"] = draft.requireProxy;
  o["ip"] = location.ip;
  o["country"] = location.country;
  o["region"] = location.region;
  o["city"] = location.city;
  o["timezone"] = location.timezone ? Json(*location.timezone) : Json(nullptr);
  o["latencyMs"] = location.latencyMs;
  return o;
}

}  // namespace dovevid::profiles
