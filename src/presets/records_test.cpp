/*
 * Pins down which JSON the record readers accept and the exact text the writer produces. Most
 * tests start from one good value, change a single thing and check whether it still reads, so a
 * failure points at one rule. The current view layout, its five legacy layouts and the template
 * document are covered in turn. Only types and presence are at stake, so placeholder ids and times
 * such as "x" and "t" are good enough.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/json.hpp"
#include "presets/records.hpp"

namespace dovevid::presets {
namespace {

// A full view in the current layout, 15 members in declared order. Each call parses a new copy, so
// a case may change it freely.
Json view_object() {
  return Json::parse(R"({"id":"0b6f4a8e-7c1d-4c2a-9f5e-3d2b1a0c9e8f","name":"Work","query":"","group":null,"tag":null,
    "favoriteOnly":false,"sort":"last-opened","runtimeFilter":"all","isDefault":false,"isPinned":true,
    "quickAccessOrder":0,"selectFixedOnApply":false,"profileIds":["a"],"createdAt":"2020-08-25T07:56:00+00:00",
    "updatedAt":"2020-08-25T07:56:00+00:00"})");
}

// Drops the keys and keeps the values in member order, giving the array form of a record. It works
// only while the object lists its members in the declared order of the type.
Json positional(const Json& object) {
  Json a = Json::array();
  for (auto it = object.begin(); it != object.end(); ++it) a.push_back(it.value());
  return a;
}

TEST(SavedViewRecord, ReadsAndRefusesByTheTable) {
  struct Case {
    const char* what;
    std::function<Json()> make;
    bool reads;
  };
  // Each row differs from the good view in one respect. The array form must have exactly 15
  // elements, as neither a missing tail nor an extra one is tolerated. Optional members may be
  // left out, but a missing boolean is refused. Numbers must be integers within 0..255, so 3.0
  // fails although its value is whole. Enum words are matched exactly, or given as an object with
  // the word as key and null as value.
  const std::vector<Case> cases = {
      {"object", [] { return view_object(); }, true},
      {"optional members left out", [] { Json v = view_object(); v.erase("group"); v.erase("tag"); v["isPinned"] = false; v.erase("quickAccessOrder"); return v; }, true},
      {"positional 15", [] { return positional(view_object()); }, true},
      {"positional 14", [] { Json a = positional(view_object()); a.erase(a.size() - 1); return a; }, false},
      {"positional 16", [] { Json a = positional(view_object()); a.push_back("x"); return a; }, false},
      {"no selectFixedOnApply", [] { Json v = view_object(); v.erase("selectFixedOnApply"); return v; }, false},
      {"unknown member", [] { Json v = view_object(); v["extra"] = 1; return v; }, false},
      {"order 255", [] { Json v = view_object(); v["quickAccessOrder"] = 255; return v; }, true},
      {"order 256", [] { Json v = view_object(); v["quickAccessOrder"] = 256; return v; }, false},
      {"order -1", [] { Json v = view_object(); v["quickAccessOrder"] = -1; return v; }, false},
      {"order 3.0", [] { Json v = view_object(); v["quickAccessOrder"] = 3.0; return v; }, false},
      {"favoriteOnly 1", [] { Json v = view_object(); v["favoriteOnly"] = 1; return v; }, false},
      {"favoriteOnly \"true\"", [] { Json v = view_object(); v["favoriteOnly"] = "true"; return v; }, false},
      {"profileIds null", [] { Json v = view_object(); v["profileIds"] = nullptr; return v; }, false},
      {"profileIds number", [] { Json v = view_object(); v["profileIds"] = Json::array({1}); return v; }, false},
      {"sort upper case", [] { Json v = view_object(); v["sort"] = "Name"; return v; }, false},
      {"sort underscore", [] { Json v = view_object(); v["sort"] = "last_opened"; return v; }, false},
      {"filter as unit object", [] { Json v = view_object(); v["runtimeFilter"] = Json::object({{"running", nullptr}}); return v; }, true},
      {"filter object true", [] { Json v = view_object(); v["runtimeFilter"] = Json::object({{"running", true}}); return v; }, false},
      {"name null", [] { Json v = view_object(); v["name"] = nullptr; return v; }, false},
      {"a string", [] { return Json("x"); }, false},
      {"null", [] { return Json(nullptr); }, false},
  };
  // The label is printed on failure, and the loop goes on to the remaining rows.
  for (const auto& c : cases) EXPECT_EQ(read_saved_view(c.make()).has_value(), c.reads) << c.what;
}

TEST(SavedViewRecord, WrittenTextReadsBackEqualWithNullsInPlace) {
  SavedView view = *read_saved_view(view_object());
  // Clearing the pin and its order makes the text below show that an empty order is written as
  // null and not dropped.
  view.isPinned = false;
  view.quickAccessOrder.reset();
  Json written = saved_view_json(view);
  // Compares the whole text, so a changed member order or a lost key fails even where reading back
  // would still succeed.
  EXPECT_EQ(*dump_json_compact(written),
            R"({"id":"0b6f4a8e-7c1d-4c2a-9f5e-3d2b1a0c9e8f","name":"Work","query":"","group":null,"tag":null,)"
            R"("favoriteOnly":false,"sort":"last-opened","runtimeFilter":"all","isDefault":false,"isPinned":false,)"
            R"("quickAccessOrder":null,"selectFixedOnApply":false,"profileIds":["a"],)"
            R"("createdAt":"2020-08-25T07:56:00+00:00","updatedAt":"2020-08-25T07:56:00+00:00"})");
  EXPECT_EQ(*read_saved_view(written), view);
  // Equality covers all members, the times included: one second's difference in updatedAt is
  // enough to make two views unequal. Comparing an expected list with the stored one can thus
  // notice a later save.
  SavedView other = view;
  other.updatedAt = "2020-08-25T07:56:01+00:00";
  EXPECT_NE(other, view);
}

TEST(SavedViewRecord, InputRefusesIdentityMembersAndListsRefuseOneBadElement) {
  Json input = view_object();
  input.erase("createdAt");
  input.erase("updatedAt");
  EXPECT_FALSE(read_saved_view_input(input).has_value());  // still carries id
  // Removing the id is the only change between the refusal above and the success below, so the id
  // alone caused the refusal.
  input.erase("id");
  EXPECT_TRUE(read_saved_view_input(input).has_value());
  // An empty list is a good value; an object in place of the list, checked last, is not.
  EXPECT_TRUE(read_saved_view_list(Json::array())->empty());
  // The first element is good, so this shows that the reader does not return the part it could
  // read.
  EXPECT_FALSE(read_saved_view_list(Json::array({view_object(), "x"})).has_value());
  EXPECT_FALSE(read_saved_view_list(Json::object()).has_value());
}

// For each version the exact field set must read in both the object and the array form, while one
// field more or one less is refused. That strictness is what lets a stored item be matched to a
// single version.
TEST(LegacySavedViewLayouts, EachVersionTakesExactlyItsFields) {
  // Version 1 fields; each later version adds one ahead of profileIds.
  auto item = [](int version) {
    // The optional members are inserted before profileIds because positional() depends on this
    // order; adding them at the end would shift the array form.
    Json v = Json::parse(R"({"id":"x","name":"n","query":"","group":null,"tag":null,"favoriteOnly":false,"sort":"name"})");
    if (version >= 2) v["runtimeFilter"] = "running";
    if (version >= 3) v["isDefault"] = false;
    if (version >= 4) v["isPinned"] = false;
    if (version >= 5) v["quickAccessOrder"] = nullptr;
    v["profileIds"] = Json::array();
    v["createdAt"] = "t";
    v["updatedAt"] = "t";
    return v;
  };
  // Entry version - 1 is the field that the next version introduces: for version 3 it is later[2],
  // "isPinned", which version 3 does not know yet.
  const char* later[] = {"runtimeFilter", "isDefault", "isPinned", "quickAccessOrder", "selectFixedOnApply"};
  for (int version = 1; version <= 5; ++version) {
    const auto& type = *legacy_saved_view_type(version);
    EXPECT_TRUE(record::read_from_value(type, item(version)).has_value()) << version;
    EXPECT_TRUE(record::read_from_value(type, positional(item(version))).has_value()) << version;
    // One element too many for the version: version 1 has 10 fields and gets 11 here.
    Json longer = positional(item(version));
    longer.push_back("t");
    EXPECT_FALSE(record::read_from_value(type, longer).has_value()) << version;
    Json with_later = item(version);
    // The value false does not matter even where the later field is not a boolean, since the
    // unknown name already refuses the item.
    with_later[later[version - 1]] = false;
    EXPECT_FALSE(record::read_from_value(type, with_later).has_value()) << version;
    // isDefault exists from version 3 on. Being a plain boolean it has no null to fall back on, so
    // leaving it out is an error.
    if (version >= 3) {
      Json without_default = item(version);
      without_default.erase("isDefault");
      EXPECT_FALSE(record::read_from_value(type, without_default).has_value()) << version;
    }
  }
}

// Works on text and not on parsed values, because repeated members, a byte order mark and trailing
// characters are gone or refused before a parsed value exists.
TEST(ProfileTemplateRecord, ReadsTheDocumentStrictly) {
  const std::string item =
      R"({"id":"0b6f4a8e-7c1d-4c2a-9f5e-3d2b1a0c9e8f","name":"A","group":"g","tags":[],"color":"#216e5c",)"
      R"("locale":"zh-CN","startUrl":"https://example.test","notes":"","proxyPolicy":"direct",)"
      R"("createdAt":"2020-08-25T07:56:00+00:00","updatedAt":"2020-08-25T07:56:00+00:00"})";
  struct Case {
    std::string text;
    bool reads;
  };
  // The document also reads in array form, [version, items]. Version 2 reads because only the
  // number's type and range are checked here, whereas 1.0, -1 and 256 do not fit an unsigned 8-bit
  // integer. A repeated member is refused even when both values are equal.
  const std::vector<Case> cases = {
      {R"({"formatVersion":1,"items":[)" + item + "]}", true},
      {R"([1,[)" + item + "]]", true},
      {R"({"formatVersion":2,"items":[]})", true},
      {R"({"formatVersion":1.0,"items":[]})", false},
      {R"({"formatVersion":-1,"items":[]})", false},
      {R"({"formatVersion":256,"items":[]})", false},
      {R"({"formatVersion":1,"formatVersion":1,"items":[]})", false},
      {"\xEF\xBB\xBF" R"({"formatVersion":1,"items":[]})", false},
      {R"({"formatVersion":1,"items":[]} x)", false},
      {R"({"formatVersion":1,"items":[],"x":1})", false},
      {R"({"formatVersion":1,"items":[{"name":"A","name":"B"}]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_template_store_text(c.text).has_value(), c.reads) << c.text;
  // Dropping the id and the two times turns the stored item into a valid input; the cases below
  // each spoil a copy of it.
  Json input = Json::parse(item);
  input.erase("id");
  input.erase("createdAt");
  input.erase("updatedAt");
  EXPECT_TRUE(read_profile_template_input(input).has_value());
  // Wrong case, an underscore for the hyphen and a leading space: words are neither folded nor
  // trimmed before matching.
  for (const char* policy : {"Direct", "online_pool", " direct"}) {
    Json bad = input;
    bad["proxyPolicy"] = policy;
    EXPECT_FALSE(read_profile_template_input(bad).has_value()) << policy;
  }
  // A lone string is not taken as a list with one element.
  Json single_tag = input;
  single_tag["tags"] = "x";
  EXPECT_FALSE(read_profile_template_input(single_tag).has_value());
  // Done last because it changes the shared input itself; the identity members belong to stored
  // items only.
  input["id"] = "x";
  EXPECT_FALSE(read_profile_template_input(input).has_value());
}

}  // namespace
}  // namespace dovevid::presets
