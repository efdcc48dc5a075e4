#include "profiles/profile_record.hpp"

namespace dovevid::profiles {

namespace r = dovevid::record;

std::string_view browser_engine_word(BrowserEngine engine) {
  return engine == BrowserEngine::Chromium ? "chromium" : "edge";
}

const record::TypeRef& browser_engine_type() {
  static const r::TypeRef type = r::enumeration({"edge", "chromium"});
  return type;
}

const record::TypeRef& browser_profile_type() {
  static const r::TypeRef type = [] {
    auto spec = std::make_shared<r::RecordSpec>();
    spec->name = "BrowserProfile";
    auto opt_text = r::optional(r::text());
    spec->fields = {
        r::required("id", r::text()),
        r::required("name", r::text()),
        r::required("group", r::text()),
        r::with_default("tags", r::array_of(r::text()), Json::array()),
        r::required("color", r::text()),
        r::with_default("favorite", r::boolean(), false),
        r::with_default("launchPaused", r::boolean(), false),
        r::with_default("browserEngine", browser_engine_type(), "edge"),
        r::with_default("chromiumKernelVersion", opt_text, nullptr),
        r::with_default("proxyId", opt_text, nullptr),
        r::required("proxyMode", r::text()),
        r::with_default("requireProxy", r::boolean(), false),
        r::required("proxyHost", r::text()),
        r::required("proxyPort", r::optional(r::u16())),
        r::required("proxyUsername", r::text()),
        r::with_default("hasProxyPassword", r::boolean(), false),
        r::with_default("fingerprintTimezone", opt_text, nullptr),
        r::required("locale", r::text()),
        r::required("startUrl", r::text()),
        r::required("notes", r::text()),
        r::with_default("importSourceSha256", opt_text, nullptr),
        r::required("createdAt", r::text()),
        r::required("updatedAt", r::text()),
        r::required("lastOpenedAt", opt_text),
        r::with_default("running", r::boolean(), false),
    };
    return r::record(spec);
  }();
  return type;
}

namespace {

std::optional<std::string> opt_string(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

const r::TypeRef& profile_list_type() {
  static const r::TypeRef type = r::array_of(browser_profile_type());
  return type;
}

}  // namespace

BrowserProfile browser_profile_from_normalized(const Json& v) {
  BrowserProfile p;
  p.id = v.at("id").get<std::string>();
  p.name = v.at("name").get<std::string>();
  p.group = v.at("group").get<std::string>();
  for (const auto& tag : v.at("tags")) p.tags.push_back(tag.get<std::string>());
  p.color = v.at("color").get<std::string>();
  p.favorite = v.at("favorite").get<bool>();
  p.launchPaused = v.at("launchPaused").get<bool>();
  p.browserEngine = v.at("browserEngine") == "chromium" ? BrowserEngine::Chromium : BrowserEngine::Edge;
  p.chromiumKernelVersion = opt_string(v.at("chromiumKernelVersion"));
  p.proxyId = opt_string(v.at("proxyId"));
  p.proxyMode = v.at("proxyMode").get<std::string>();
  p.requireProxy = v.at("requireProxy").get<bool>();
  p.proxyHost = v.at("proxyHost").get<std::string>();
  if (!v.at("proxyPort").is_null()) p.proxyPort = v.at("proxyPort").get<std::uint16_t>();
  p.proxyUsername = v.at("proxyUsername").get<std::string>();
  p.hasProxyPassword = v.at("hasProxyPassword").get<bool>();
  p.fingerprintTimezone = opt_string(v.at("fingerprintTimezone"));
  p.locale = v.at("locale").get<std::string>();
  p.startUrl = v.at("startUrl").get<std::string>();
  p.notes = v.at("notes").get<std::string>();
  p.importSourceSha256 = opt_string(v.at("importSourceSha256"));
  p.createdAt = v.at("createdAt").get<std::string>();
  p.updatedAt = v.at("updatedAt").get<std::string>();
  p.lastOpenedAt = opt_string(v.at("lastOpenedAt"));
  p.running = v.at("running").get<bool>();
  return p;
}

Result<BrowserProfile> read_browser_profile_from_value(const Json& value) {
  return browser_profile_from_normalized(TRY(r::read_from_value(*browser_profile_type(), value)));
}

Result<BrowserProfile> read_browser_profile_from_text(std::string_view text) {
  return browser_profile_from_normalized(TRY(r::read_from_text(*browser_profile_type(), text)));
}

Result<std::vector<BrowserProfile>> read_profile_list(std::string_view text) {
  Json list = TRY(r::read_from_text(*profile_list_type(), text));
  std::vector<BrowserProfile> out;
  out.reserve(list.size());
  for (const auto& item : list) out.push_back(browser_profile_from_normalized(item));
  return out;
}

Json to_json(const BrowserProfile& p) {
  Json o = Json::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["group"] = p.group;
  o["tags"] = Json::array();
  for (const auto& tag : p.tags) o["tags"].push_back(tag);
  o["color"] = p.color;
  o["favorite"] = p.favorite;
  o["launchPaused"] = p.launchPaused;
  o["browserEngine"] = std::string(browser_engine_word(p.browserEngine));
  if (p.chromiumKernelVersion) o["chromiumKernelVersion"] = *p.chromiumKernelVersion;
  o["proxyId"] = opt_json(p.proxyId);
  o["proxyMode"] = p.proxyMode;
  o["requireProxy"] = p.requireProxy;
  o["proxyHost"] = p.proxyHost;
  o["proxyPort"] = p.proxyPort ? Json(*p.proxyPort) : Json(nullptr);
  o["proxyUsername"] = p.proxyUsername;
  o["hasProxyPassword"] = p.hasProxyPassword;
  o["fingerprintTimezone"] = opt_json(p.fingerprintTimezone);
  o["locale"] = p.locale;
  o["startUrl"] = p.startUrl;
  o["notes"] = p.notes;
  o["importSourceSha256"] = opt_json(p.importSourceSha256);
  o["createdAt"] = p.createdAt;
  o["updatedAt"] = p.updatedAt;
  o["lastOpenedAt"] = opt_json(p.lastOpenedAt);
  o["running"] = p.running;
  return o;
}

Json to_json(const std::vector<BrowserProfile>& profiles) {
  Json a = Json::array();
  for (const auto& p : profiles) a.push_back(to_json(p));
  return a;
}

Result<std::string> write_profile_compact(const BrowserProfile& profile) { return dump_json_compact(to_json(profile)); }
Result<std::string> write_profile_list_compact(const std::vector<BrowserProfile>& profiles) {
  return dump_json_compact(to_json(profiles));
}
Result<std::string> write_profile_list_pretty(const std::vector<BrowserProfile>& profiles) {
  return dump_json_pretty(to_json(profiles));
}

}  // namespace dovevid::profiles
