/*
 * Converts browser profiles between JSON and BrowserProfile. On the way in, the record reader
 * checks a text or a parsed value against one declared field list and returns a normalised value,
 * which is then copied into the struct by position. On the way out, to_json writes the members in
 * the same order and the write functions turn the result into text. The order of the fields
 * therefore ties three places together: the declaration, the copying and the writing must change
 * together. The declared types are built once on first use and shared after that.
 */
#include "profiles/profile_record.hpp"

namespace dovevid::profiles {

namespace r = dovevid::record;

// The words must match those in browser_engine_type, or a written profile could not be read back.
// Whatever is not Chromium is written as "edge".
std::string_view browser_engine_word(BrowserEngine engine) {
  return engine == BrowserEngine::Chromium ? "chromium" : "edge";
}

const record::TypeRef& browser_engine_type() {
  static const r::TypeRef type = r::enumeration({"edge", "chromium"});
  return type;
}

// The order of this list is a contract with browser_profile_from_normalized, which reads by
// position. A member with a default may be missing from the document and then takes that default,
// so documents written without it stay readable.
const record::TypeRef& browser_profile_type() {
  static const r::TypeRef type = [] {
    auto spec = std::make_shared<r::RecordSpec>();
    spec->name = "BrowserProfile";
    // A text or null; one type object shared by all the nullable text members.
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

// JSON null becomes an empty optional and opt_json turns it back, so an absent value and an empty
// text stay different in both directions.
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

// Works only on a value from the reader with all members present. Names are not checked: one
// missing member would shift every later read onto the wrong field.
BrowserProfile browser_profile_from_normalized(const Json& v) {
  // The reader gives every declared member in declared order: walk them in step.
  auto it = v.begin();
  // Moves on one member with each call, so each field below must call it exactly once. The
  // reference stays valid because it points into v, not into the iterator.
  auto next = [&it]() -> const Json& { return *it++; };
  BrowserProfile p;
  p.id = next().get<std::string>();
  p.name = next().get<std::string>();
  p.group = next().get<std::string>();
  // The range expression is evaluated once, so the walk moves on by one member however many tags
  // there are.
  for (const auto& tag : next()) p.tags.push_back(tag.get<std::string>());
  p.color = next().get<std::string>();
  p.favorite = next().get<bool>();
  p.launchPaused = next().get<bool>();
  p.browserEngine = next() == "chromium" ? BrowserEngine::Chromium : BrowserEngine::Edge;
  p.chromiumKernelVersion = opt_string(next());
  p.proxyId = opt_string(next());
  p.proxyMode = next().get<std::string>();
  p.requireProxy = next().get<bool>();
  p.proxyHost = next().get<std::string>();
  // The step is taken in the initialiser, so a null port is still passed over and proxyPort stays
  // empty. The declared type has already limited the number to 16 bits.
  if (const Json& port = next(); !port.is_null()) p.proxyPort = port.get<std::uint16_t>();
  p.proxyUsername = next().get<std::string>();
  p.hasProxyPassword = next().get<bool>();
  p.fingerprintTimezone = opt_string(next());
  p.locale = next().get<std::string>();
  p.startUrl = next().get<std::string>();
  p.notes = next().get<std::string>();
  p.importSourceSha256 = opt_string(next());
  p.createdAt = next().get<std::string>();
  p.updatedAt = next().get<std::string>();
  p.lastOpenedAt = opt_string(next());
  p.running = next().get<bool>();
  return p;
}

// TRY returns the reader's error to the caller, so the conversion runs only on a value that was
// accepted.
Result<BrowserProfile> read_browser_profile_from_value(const Json& value) {
  return browser_profile_from_normalized(TRY(r::read_from_value(*browser_profile_type(), value)));
}

Result<BrowserProfile> read_browser_profile_from_text(std::string_view text) {
  return browser_profile_from_normalized(TRY(r::read_from_text(*browser_profile_type(), text)));
}

// All or nothing: the whole array is checked before the first record is converted, so one bad
// record refuses the list.
Result<std::vector<BrowserProfile>> read_profile_list(std::string_view text) {
  Json list = TRY(r::read_from_text(*profile_list_type(), text));
  std::vector<BrowserProfile> out;
  out.reserve(list.size());
  for (const auto& item : list) out.push_back(browser_profile_from_normalized(item));
  return out;
}

Json to_json(const BrowserProfile& p) {
  Json o = Json::object();
  // The object type is built on a vector of pairs. Appending to that vector skips the search for
  // an equal key on each insert, so the keys below must be unique by themselves.
  auto& m = static_cast<std::vector<Json::object_t::value_type>&>(o.get_ref<Json::object_t&>());
  // Room for all 25 members; a profile without a kernel pin uses 24.
  m.reserve(25);
  auto put = [&m](const char* key, Json value) { m.emplace_back(key, std::move(value)); };
  Json tags = Json::array();
  for (const auto& tag : p.tags) tags.push_back(tag);
  put("id", p.id);
  put("name", p.name);
  put("group", p.group);
  put("tags", std::move(tags));
  put("color", p.color);
  put("favorite", p.favorite);
  put("launchPaused", p.launchPaused);
  put("browserEngine", std::string(browser_engine_word(p.browserEngine)));
  // Left out rather than written as null. Reading fills in the null default, so the profile comes
  // back the same.
  if (p.chromiumKernelVersion) put("chromiumKernelVersion", *p.chromiumKernelVersion);
  put("proxyId", opt_json(p.proxyId));
  put("proxyMode", p.proxyMode);
  put("requireProxy", p.requireProxy);
  put("proxyHost", p.proxyHost);
  put("proxyPort", p.proxyPort ? Json(*p.proxyPort) : Json(nullptr));
  put("proxyUsername", p.proxyUsername);
  put("hasProxyPassword", p.hasProxyPassword);
  put("fingerprintTimezone", opt_json(p.fingerprintTimezone));
  put("locale", p.locale);
  put("startUrl", p.startUrl);
  put("notes", p.notes);
  put("importSourceSha256", opt_json(p.importSourceSha256));
  put("createdAt", p.createdAt);
  put("updatedAt", p.updatedAt);
  put("lastOpenedAt", opt_json(p.lastOpenedAt));
  put("running", p.running);
  return o;
}

// No profiles give an empty array, not null, which read_profile_list accepts as an empty list.
Json to_json(const std::vector<BrowserProfile>& profiles) {
  Json a = Json::array();
  for (const auto& p : profiles) a.push_back(to_json(p));
  return a;
}

// Building the JSON value reports no error of its own; a failure can come only from turning it
// into text.
Result<std::string> write_profile_compact(const BrowserProfile& profile) { return dump_json_compact(to_json(profile)); }
Result<std::string> write_profile_list_compact(const std::vector<BrowserProfile>& profiles) {
  return dump_json_compact(to_json(profiles));
}
Result<std::string> write_profile_list_pretty(const std::vector<BrowserProfile>& profiles) {
  return dump_json_pretty(to_json(profiles));
}

}  // namespace dovevid::profiles
