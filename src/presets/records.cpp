/*
 * Turns JSON into saved views and profile templates and back again. Reading has two steps: a
 * declared record type first checks and normalises the value, then a from_record function copies
 * the members into a plain struct and relies on that check having passed. Member names therefore
 * have to agree in the type builders, the copy functions and the writers. The type objects are
 * built on first use and shared by later calls.
 */
#include "presets/records.hpp"

#include <array>
#include <memory>

namespace dovevid::presets {

namespace {

namespace r = dovevid::record;

// The position of a word is the numeric value of its enumerator, for reading and writing alike.
// Reordering this array or SavedViewSort alone would silently change the meaning of stored views;
// "group" at index 3 is SavedViewSort::Group.
constexpr std::array<std::string_view, 4> kSortWords{"default", "last-opened", "name", "group"};
// Same index rule, against SavedViewRuntimeFilter: "launch-blocked" at index 3 is LaunchBlocked.
constexpr std::array<std::string_view, 5> kFilterWords{"all", "running", "stopped", "launch-blocked",
                                                       "proxy-action-required"};
// Same index rule, against TemplateProxyPolicy.
constexpr std::array<std::string_view, 2> kPolicyWords{"direct", "online-pool"};

template <std::size_t N>
std::vector<std::string> words_of(const std::array<std::string_view, N>& words) {
  return {words.begin(), words.end()};
}

// Finds the word by linear search and casts its index to the enum, the reverse of the *_word
// functions. The array passed must be the one that belongs to E; the compiler cannot check that
// pairing.
template <class E, std::size_t N>
E enum_of(const std::array<std::string_view, N>& words, const Json& word) {
  const auto text = word.get<std::string>();
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == text) return static_cast<E>(i);
  return static_cast<E>(0);  // the reader admitted only these words
}

r::TypeRef sort_type() { return r::enumeration(words_of(kSortWords)); }
r::TypeRef filter_type() { return r::enumeration(words_of(kFilterWords)); }

// The saved-view members in their order; `identity` adds id and the two times, `version` 1..6 leaves out the
// fields a layout did not have yet.
r::TypeRef view_type(bool identity, int version, std::string name) {
  // Each call builds a fresh spec. The order of the push_back calls is part of the format, because
  // a record may also arrive as a bare array whose elements are matched by position.
  auto spec = std::make_shared<r::RecordSpec>();
  spec->name = std::move(name);
  auto& f = spec->fields;
  if (identity) f.push_back(r::required("id", r::text()));
  f.push_back(r::required("name", r::text()));
  f.push_back(r::required("query", r::text()));
  // Required with an optional inner type still lets the key be left out or null; the reader then
  // supplies null, which is why the copy functions can use at() on it.
  f.push_back(r::required("group", r::optional(r::text())));
  f.push_back(r::required("tag", r::optional(r::text())));
  f.push_back(r::required("favoriteOnly", r::boolean()));
  f.push_back(r::required("sort", sort_type()));
  // The thresholds add one field per version, always ahead of profileIds: version 1 with identity
  // has 10 fields, version 3 has 12 and version 6 has 15. A new field needs a new version number
  // here, or older stores would stop reading.
  if (version >= 2) f.push_back(r::required("runtimeFilter", filter_type()));
  if (version >= 3) f.push_back(r::required("isDefault", r::boolean()));
  if (version >= 4) f.push_back(r::required("isPinned", r::boolean()));
  // The u8 type limits the order to 0..255, so 256 or -1 is refused here and never reaches the
  // narrowing cast in read_view_members.
  if (version >= 5) f.push_back(r::required("quickAccessOrder", r::optional(r::u8())));
  if (version >= 6) f.push_back(r::required("selectFixedOnApply", r::boolean()));
  f.push_back(r::required("profileIds", r::array_of(r::text())));
  if (identity) {
    f.push_back(r::required("createdAt", r::text()));
    f.push_back(r::required("updatedAt", r::text()));
  }
  return r::record(spec);
}

// Templates have a single layout, so there is no version switch. Group is plain text here, not
// optional as in a view: null is refused and "no group" has to be an empty string.
r::TypeRef template_type(bool identity, std::string name) {
  auto spec = std::make_shared<r::RecordSpec>();
  spec->name = std::move(name);
  auto& f = spec->fields;
  if (identity) f.push_back(r::required("id", r::text()));
  f.push_back(r::required("name", r::text()));
  f.push_back(r::required("group", r::text()));
  f.push_back(r::required("tags", r::array_of(r::text())));
  f.push_back(r::required("color", r::text()));
  f.push_back(r::required("locale", r::text()));
  f.push_back(r::required("startUrl", r::text()));
  f.push_back(r::required("notes", r::text()));
  f.push_back(r::required("proxyPolicy", r::enumeration(words_of(kPolicyWords))));
  if (identity) {
    f.push_back(r::required("createdAt", r::text()));
    f.push_back(r::required("updatedAt", r::text()));
  }
  return r::record(spec);
}

// Keeps null and the empty string apart: null becomes nullopt, "" becomes a present, empty text.
// optional_json writes the same distinction back.
std::optional<std::string> optional_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

std::vector<std::string> texts(const Json& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.get<std::string>());
  return out;
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Indexes without a range check, so the value must be a declared enumerator; those produced by
// enum_of are.
std::string_view sort_word(SavedViewSort sort) { return kSortWords[static_cast<std::size_t>(sort)]; }
std::string_view runtime_filter_word(SavedViewRuntimeFilter filter) {
  return kFilterWords[static_cast<std::size_t>(filter)];
}
std::string_view proxy_policy_word(TemplateProxyPolicy policy) { return kPolicyWords[static_cast<std::size_t>(policy)]; }

// A function-local static is built once, on the first call and safely across threads, and the
// returned reference stays valid until program exit. The same holds for the other type functions
// below.
const record::TypeRef& saved_view_type() {
  static const auto t = view_type(true, 6, "SavedView");
  return t;
}
// Calls saved_view_type() instead of naming a global, so the element type exists before the list
// type is built from it.
const record::TypeRef& saved_view_list_type() {
  static const auto t = r::array_of(saved_view_type());
  return t;
}
const record::TypeRef& saved_view_input_type() {
  static const auto t = view_type(false, 6, "SavedViewInput");
  return t;
}
// Takes 1 to 5 only; the index is version - 1 without a check, so 0 or 6 would read outside the
// array. The current layout, version 6, comes from saved_view_type(). The first call builds all
// five types.
const record::TypeRef& legacy_saved_view_type(int version) {
  static const std::array<r::TypeRef, 5> types{
      view_type(true, 1, "LegacySavedViewV1"), view_type(true, 2, "LegacySavedViewV2"),
      view_type(true, 3, "LegacySavedViewV3"), view_type(true, 4, "LegacySavedViewV4"),
      view_type(true, 5, "LegacySavedViewV5")};
  return types[static_cast<std::size_t>(version - 1)];
}
const record::TypeRef& profile_template_type() {
  static const auto t = template_type(true, "ProfileTemplate");
  return t;
}
const record::TypeRef& profile_template_list_type() {
  static const auto t = r::array_of(profile_template_type());
  return t;
}
const record::TypeRef& profile_template_input_type() {
  static const auto t = template_type(false, "ProfileTemplateInput");
  return t;
}
// The version is only held to the u8 range here, so a document with formatVersion 2 still reads;
// deciding which versions are supported is left to the caller.
const record::TypeRef& template_store_type() {
  static const auto t = [] {
    auto spec = std::make_shared<r::RecordSpec>();
    spec->name = "TemplateStore";
    spec->fields.push_back(r::required("formatVersion", r::u8()));
    spec->fields.push_back(r::required("items", profile_template_list_type()));
    return r::record(spec);
  }();
  return t;
}

namespace {

// The members a view and its input share; the legacy layouts lack some of them (the defaults stay).
template <class V>
void read_view_members(V& v, const Json& n) {
  v.name = n.at("name").get<std::string>();
  v.query = n.at("query").get<std::string>();
  v.group = optional_text(n.at("group"));
  v.tag = optional_text(n.at("tag"));
  v.favoriteOnly = n.at("favoriteOnly").get<bool>();
  v.sort = enum_of<SavedViewSort>(kSortWords, n.at("sort"));
  // The contains tests serve the legacy layouts. In a version 1 item this key is absent and the
  // filter stays All, the default of the struct.
  if (n.contains("runtimeFilter")) v.runtimeFilter = enum_of<SavedViewRuntimeFilter>(kFilterWords, n.at("runtimeFilter"));
  if (n.contains("isDefault")) v.isDefault = n.at("isDefault").get<bool>();
  if (n.contains("isPinned")) v.isPinned = n.at("isPinned").get<bool>();
  // Absent and null both leave the order empty. A version 4 item can thus come out pinned without
  // an order, which its caller then has to assign.
  if (n.contains("quickAccessOrder") && !n.at("quickAccessOrder").is_null())
    v.quickAccessOrder = static_cast<std::uint8_t>(n.at("quickAccessOrder").get<std::uint64_t>());
  if (n.contains("selectFixedOnApply")) v.selectFixedOnApply = n.at("selectFixedOnApply").get<bool>();
  v.profileIds = texts(n.at("profileIds"));
}

// Has no contains tests, since every template type declares all of these members.
template <class T>
void read_template_members(T& t, const Json& n) {
  t.name = n.at("name").get<std::string>();
  t.group = n.at("group").get<std::string>();
  t.tags = texts(n.at("tags"));
  t.color = n.at("color").get<std::string>();
  t.locale = n.at("locale").get<std::string>();
  t.startUrl = n.at("startUrl").get<std::string>();
  t.notes = n.at("notes").get<std::string>();
  t.proxyPolicy = enum_of<TemplateProxyPolicy>(kPolicyWords, n.at("proxyPolicy"));
}

}  // namespace

// Takes only a value that has passed the current or a legacy view type; at() has no fallback for a
// missing key. The times are copied as text and not parsed.
SavedView saved_view_from_record(const Json& n) {
  SavedView v;
  v.id = n.at("id").get<std::string>();
  read_view_members(v, n);
  v.createdAt = n.at("createdAt").get<std::string>();
  v.updatedAt = n.at("updatedAt").get<std::string>();
  return v;
}

SavedViewInput saved_view_input_from_record(const Json& n) {
  SavedViewInput v;
  read_view_members(v, n);
  return v;
}

ProfileTemplate profile_template_from_record(const Json& n) {
  ProfileTemplate t;
  t.id = n.at("id").get<std::string>();
  read_template_members(t, n);
  t.createdAt = n.at("createdAt").get<std::string>();
  t.updatedAt = n.at("updatedAt").get<std::string>();
  return t;
}

ProfileTemplateInput profile_template_input_from_record(const Json& n) {
  ProfileTemplateInput t;
  read_template_members(t, n);
  return t;
}

// The check runs first and its error is returned as it is, so the copy step only sees a normalised
// value.
Result<SavedView> read_saved_view(const Json& value) {
  return saved_view_from_record(TRY(r::read_from_value(*saved_view_type(), value)));
}

// The list is checked as a whole before anything is copied, so one bad element refuses all of it
// and no partial list is returned.
Result<std::vector<SavedView>> read_saved_view_list(const Json& value) {
  Json list = TRY(r::read_from_value(*saved_view_list_type(), value));
  std::vector<SavedView> out;
  for (const auto& item : list) out.push_back(saved_view_from_record(item));
  return out;
}

Result<SavedViewInput> read_saved_view_input(const Json& value) {
  return saved_view_input_from_record(TRY(r::read_from_value(*saved_view_input_type(), value)));
}

Result<std::vector<ProfileTemplate>> read_profile_template_list(const Json& value) {
  Json list = TRY(r::read_from_value(*profile_template_list_type(), value));
  std::vector<ProfileTemplate> out;
  for (const auto& item : list) out.push_back(profile_template_from_record(item));
  return out;
}

Result<ProfileTemplateInput> read_profile_template_input(const Json& value) {
  return profile_template_input_from_record(TRY(r::read_from_value(*profile_template_input_type(), value)));
}

// Reads from text and not from a parsed value, because a repeated member can only be noticed while
// the text is being parsed.
Result<TemplateStore> read_template_store_text(std::string_view text) {
  Json n = TRY(r::read_from_text(*template_store_type(), text));
  TemplateStore store;
  // Cannot lose bits: the u8 type has already refused anything above 255.
  store.formatVersion = static_cast<std::uint8_t>(n.at("formatVersion").get<std::uint64_t>());
  for (const auto& item : n.at("items")) store.items.push_back(profile_template_from_record(item));
  return store;
}

// Members are assigned in the declared order of view_type, and the written text keeps that order.
// Every key is written, empty optionals as null, so the result passes saved_view_type() again.
Json saved_view_json(const SavedView& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["query"] = v.query;
  j["group"] = optional_json(v.group);
  j["tag"] = optional_json(v.tag);
  j["favoriteOnly"] = v.favoriteOnly;
  j["sort"] = std::string(sort_word(v.sort));
  j["runtimeFilter"] = std::string(runtime_filter_word(v.runtimeFilter));
  j["isDefault"] = v.isDefault;
  j["isPinned"] = v.isPinned;
  // Widened to 64 bits so that the order is stored as a plain JSON number; order 0 is a real value
  // and differs from null.
  j["quickAccessOrder"] = v.quickAccessOrder ? Json(static_cast<std::uint64_t>(*v.quickAccessOrder)) : Json(nullptr);
  j["selectFixedOnApply"] = v.selectFixedOnApply;
  j["profileIds"] = v.profileIds;
  j["createdAt"] = v.createdAt;
  j["updatedAt"] = v.updatedAt;
  return j;
}

Json saved_view_list_json(const std::vector<SavedView>& views) {
  Json a = Json::array();
  for (const auto& v : views) a.push_back(saved_view_json(v));
  return a;
}

// Follows the field order of template_type with identity, and has to gain a line whenever a field
// is added there.
Json profile_template_json(const ProfileTemplate& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["group"] = t.group;
  j["tags"] = t.tags;
  j["color"] = t.color;
  j["locale"] = t.locale;
  j["startUrl"] = t.startUrl;
  j["notes"] = t.notes;
  j["proxyPolicy"] = std::string(proxy_policy_word(t.proxyPolicy));
  j["createdAt"] = t.createdAt;
  j["updatedAt"] = t.updatedAt;
  return j;
}

// Keeps the order of the items; an empty vector gives [] and not null.
Json profile_template_list_json(const std::vector<ProfileTemplate>& items) {
  Json a = Json::array();
  for (const auto& t : items) a.push_back(profile_template_json(t));
  return a;
}

}  // namespace dovevid::presets
