#pragma once
// The two kinds of preset of the profile list: saved views (a named state of the list) and profile templates
// (starting values of a new profile). Plain values; readers take a parsed JSON value or, for the template
// document, its text, and check types and presence only (the stores check the values).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"

namespace dovevid::presets {

enum class SavedViewSort : std::uint8_t { Default, LastOpened, Name, Group };
enum class SavedViewRuntimeFilter : std::uint8_t { All, Running, Stopped, LaunchBlocked, ProxyActionRequired };
enum class TemplateProxyPolicy : std::uint8_t { Direct, OnlinePool };

std::string_view sort_word(SavedViewSort sort);
std::string_view runtime_filter_word(SavedViewRuntimeFilter filter);
std::string_view proxy_policy_word(TemplateProxyPolicy policy);

struct SavedView {
  std::string id;
  std::string name;
  std::string query;
  std::optional<std::string> group;
  std::optional<std::string> tag;
  bool favoriteOnly = false;
  SavedViewSort sort = SavedViewSort::Default;
  SavedViewRuntimeFilter runtimeFilter = SavedViewRuntimeFilter::All;
  bool isDefault = false;
  bool isPinned = false;
  std::optional<std::uint8_t> quickAccessOrder;
  bool selectFixedOnApply = false;
  std::vector<std::string> profileIds;
  std::string createdAt;
  std::string updatedAt;
  bool operator==(const SavedView&) const = default;
};

struct SavedViewInput {
  std::string name;
  std::string query;
  std::optional<std::string> group;
  std::optional<std::string> tag;
  bool favoriteOnly = false;
  SavedViewSort sort = SavedViewSort::Default;
  SavedViewRuntimeFilter runtimeFilter = SavedViewRuntimeFilter::All;
  bool isDefault = false;
  bool isPinned = false;
  std::optional<std::uint8_t> quickAccessOrder;
  bool selectFixedOnApply = false;
  std::vector<std::string> profileIds;
};

struct ProfileTemplate {
  std::string id;
  std::string name;
  std::string group;
  std::vector<std::string> tags;
  std::string color;
  std::string locale;
  std::string startUrl;
  std::string notes;
  TemplateProxyPolicy proxyPolicy = TemplateProxyPolicy::Direct;
  std::string createdAt;
  std::string updatedAt;
  bool operator==(const ProfileTemplate&) const = default;
};

struct ProfileTemplateInput {
  std::string name;
  std::string group;
  std::vector<std::string> tags;
  std::string color;
  std::string locale;
  std::string startUrl;
  std::string notes;
  TemplateProxyPolicy proxyPolicy = TemplateProxyPolicy::Direct;
};

struct TemplateStore {
  std::uint8_t formatVersion = 1;
  std::vector<ProfileTemplate> items;
};

// Declared types, for the command layer's argument reader.
const record::TypeRef& saved_view_type();
const record::TypeRef& saved_view_list_type();
const record::TypeRef& saved_view_input_type();
// The older item layouts, version 1 to 5 (10 to 14 fields, each the one before plus the field ahead of
// `profileIds`).
const record::TypeRef& legacy_saved_view_type(int version);
const record::TypeRef& profile_template_type();
const record::TypeRef& profile_template_list_type();
const record::TypeRef& profile_template_input_type();
const record::TypeRef& template_store_type();

// From a value normalised by the record reader (all keys present, in declared order). A legacy item is
// converted with the defaults of its version; version 4's pins get their orders from the caller.
SavedView saved_view_from_record(const Json& normalised);
SavedViewInput saved_view_input_from_record(const Json& normalised);
ProfileTemplate profile_template_from_record(const Json& normalised);
ProfileTemplateInput profile_template_input_from_record(const Json& normalised);

Result<SavedView> read_saved_view(const Json& value);
Result<std::vector<SavedView>> read_saved_view_list(const Json& value);
Result<SavedViewInput> read_saved_view_input(const Json& value);
Result<std::vector<ProfileTemplate>> read_profile_template_list(const Json& value);
Result<ProfileTemplateInput> read_profile_template_input(const Json& value);
// The whole text of "profile-templates.json" (a repeated member refuses it).
Result<TemplateStore> read_template_store_text(std::string_view text);

Json saved_view_json(const SavedView& view);
Json saved_view_list_json(const std::vector<SavedView>& views);
Json profile_template_json(const ProfileTemplate& item);
Json profile_template_list_json(const std::vector<ProfileTemplate>& items);

}  // namespace dovevid::presets
