/*
 * Loads, migrates, edits and saves the list of saved views kept as one JSON file under a root
 * directory. The parser accepts format versions 1 to 6 and turns them into one in-memory shape,
 * while the writer produces version 6. Load and write share the same list checks: valid views,
 * unique ids and names, at most one startup default, and pinned places numbered from 0 without
 * gaps. An upsert loads the list, changes it in memory, renumbers the pins and writes the whole
 * list back, so a failure before the write leaves the file as it was.
 */
#include "presets/view_store.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "platform/files.hpp"
#include "presets/checks.hpp"
#include "profiles/field_rules.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::presets {

namespace {

constexpr std::string_view kCorrupt = "保存视图文件已损坏，现场已保留";
constexpr std::string_view kLegacyCorrupt = "保存视图旧版文件已损坏，现场已保留";
constexpr std::string_view kVersionInvalid = "保存视图格式版本缺失或无效，现场已保留";
constexpr std::string_view kVersionUnknown = "保存视图格式版本未知，现场已保留";
constexpr std::string_view kTooMany = "保存视图格式版本未知或数量超过安全上限，现场已保留";
constexpr std::string_view kInconsistentPins = "常用工作台固定状态与顺序不一致";

std::string invalid_file(std::string_view detail) { return "保存视图文件无效：" + std::string(detail); }

// With prefixed set, as on load, errors are worded as faults of the file; the write path passes
// them on unchanged. The uniqueness error has the same wording in both cases.
Status check_list(const std::vector<SavedView>& views, bool prefixed) {
  auto wrap = [&](Status s) -> Status {
    if (!s && prefixed) return fail(invalid_file(s.error()));
    return s;
  };
  for (const auto& view : views) TRY(wrap(validate_stored_saved_view(view)));
  TRY(check_saved_view_uniqueness(views));
  TRY(wrap(check_single_startup_default(views)));
  TRY(wrap(check_quick_access_workbench(views)));
  return ok();
}

std::string now_text() { return format_rfc3339(now_utc()); }

}  // namespace

// The version is settled first because both the record type used to read the items and the wording
// of later errors depend on it.
Result<std::vector<SavedView>> parse_saved_view_document(std::string_view bytes) {
  Json doc = TRY(parse_json_strict(bytes, kCorrupt, StrictJsonLimits{kMaxStoreBytes, 64}));
  if (!doc.is_object() || !doc.contains("formatVersion")) return fail(std::string(kVersionInvalid));
  const Json& version_value = doc.at("formatVersion");
  // A non-negative signed integer is accepted as well as an unsigned one. Refusing -1 here keeps
  // it from turning into a huge unsigned value below, and a float such as 6.0 is refused too.
  if (!version_value.is_number_unsigned() && !(version_value.is_number_integer() && version_value.get<std::int64_t>() >= 0))
    return fail(std::string(kVersionInvalid));
  const std::uint64_t version = version_value.get<std::uint64_t>();
  if (version < 1 || version > 6) return fail(std::string(kVersionUnknown));
  const std::string_view corrupt = version == 6 ? kCorrupt : kLegacyCorrupt;
  if (!require_exact_members(doc, {"formatVersion", "items"}, corrupt) || !doc.at("items").is_array())
    return fail(std::string(corrupt));
  const auto& type = version == 6 ? saved_view_type() : legacy_saved_view_type(static_cast<int>(version));
  std::vector<SavedView> views;
  std::uint8_t next_legacy_order = 0;
  for (const Json& item : doc.at("items")) {
    // The record type for the file's version does the migration, so the code after this line
    // handles a single shape.
    auto normalised = record::read_from_value(*type, item);
    if (!normalised) return fail(std::string(corrupt));
    SavedView view = saved_view_from_record(*normalised);
    // Version 4 had pins but no places: each pinned view takes the number of pinned views before it.
    if (version == 4 && view.isPinned) {
      // Places follow file order: pinned, unpinned, pinned gives 0, none, 1, which meets the
      // no-gaps rule of check_quick_access_workbench.
      view.quickAccessOrder = next_legacy_order;
      // Stopping at 255 keeps the eight-bit counter from wrapping to 0. Repeated 255s cannot pass
      // the later checks.
      if (next_legacy_order < 255) ++next_legacy_order;
    }
    views.push_back(std::move(view));
  }
  if (views.size() > kMaxSavedViews) return fail(std::string(kTooMany));
  TRY(check_list(views, true));
  return views;
}

Result<std::vector<SavedView>> load_saved_views(const std::filesystem::path& root) {
  auto bytes = TRY(read_preset_store_file(root / kSavedViewsFileName, "保存视图"));
  if (!bytes) return std::vector<SavedView>{};
  return parse_saved_view_document(*bytes);
}

// Ids are compared without ASCII case and names through name_key, so two ids that differ only in
// case are duplicates.
Status check_saved_view_uniqueness(const std::vector<SavedView>& views) {
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> names;
  for (const auto& view : views) {
    if (!ids.insert(ascii_lower(view.id)).second || !names.insert(name_key(view.name)).second)
      return fail("保存视图包含重复 ID 或名称");
  }
  return ok();
}

// No default at all is valid; a second one is the error.
Status check_single_startup_default(const std::vector<SavedView>& views) {
  if (std::count_if(views.begin(), views.end(), [](const SavedView& v) { return v.isDefault; }) > 1)
    return fail("保存视图只能设置一个启动默认项");
  return ok();
}

// A view has a place exactly when it is pinned, and the places of n pinned views are the numbers 0
// to n-1 in any list order. Places 1, 0 pass; 0, 2 and 0, 0 both fail at k = 1 after sorting.
Status check_quick_access_workbench(const std::vector<SavedView>& views) {
  std::vector<unsigned> orders;
  for (const auto& view : views) {
    // The first test proves that a pinned view has a place, so the dereference after it is valid.
    if (view.isPinned != view.quickAccessOrder.has_value() || (view.isPinned && *view.quickAccessOrder >= kMaxPinnedViews))
      return fail(std::string(kInconsistentPins));
    if (view.isPinned) orders.push_back(*view.quickAccessOrder);
  }
  if (orders.size() > kMaxPinnedViews) return fail(format_message("常用工作台最多固定 {} 个", kMaxPinnedViews));
  std::sort(orders.begin(), orders.end());
  for (std::size_t k = 0; k < orders.size(); ++k)
    if (orders[k] != k) return fail("常用工作台顺序必须唯一且连续");
  return ok();
}

void sort_saved_views(std::vector<SavedView>& views) {
  std::stable_sort(views.begin(), views.end(), [](const SavedView& a, const SavedView& b) {
    if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
    return a.id < b.id;
  });
}

// The version goes into the header only; the items have the same shape whatever number is passed.
// A failed dump yields an empty string, so the caller has to test for that.
std::string serialize_view_store_compact(unsigned version, const std::vector<SavedView>& views) {
  Json doc = Json::object();
  doc["formatVersion"] = version;
  doc["items"] = saved_view_list_json(views);
  auto text = dump_json_compact(doc);
  return text ? *text : std::string();
}

Result<std::string> serialize_view_store_indented(const std::vector<SavedView>& views) {
  Json doc = Json::object();
  doc["formatVersion"] = 6;
  doc["items"] = saved_view_list_json(views);
  auto text = dump_json_pretty(doc);
  if (!text) return fail("无法序列化保存视图：" + text.error());
  return *text;
}

// All checks run before the directory is created, so a refused list leaves the disk untouched.
Status write_saved_views_verified(const std::filesystem::path& root, const std::vector<SavedView>& views) {
  if (views.size() > kMaxSavedViews) return fail(format_message("保存视图最多 {} 个", kMaxSavedViews));
  TRY(check_list(views, false));
  std::string text = TRY(serialize_view_store_indented(views));
  // The parser uses the same byte limit, so a larger file could not be loaded again.
  if (text.size() > kMaxStoreBytes) return fail("保存视图文件超过 256 KiB 安全上限");
  if (auto made = platform::create_directories_private(root); !made)
    return fail("无法创建应用数据目录：" + os_error_text(made.error()));
  return storage::write_json_atomically(root / kSavedViewsFileName, text);
}

// Takes the view out of the pinned sequence, puts it back at the wanted place if pinned, then
// renumbers from 0. With A, B, C at 0, 1, 2, moving C to 0 gives C, A, B; unpinning B gives A, C.
// The id must already be in the list, since an unknown one would still use up a place. Errors
// return before any view is changed.
Status place_view_in_quick_access(std::vector<SavedView>& views, std::string_view id, bool pinned,
                                  std::optional<std::uint8_t> order) {
  std::vector<std::pair<unsigned, std::string>> pairs;
  for (const auto& view : views) {
    // Leaving out the view's old entry means the wanted place is counted among the other pinned
    // views.
    if (view.id == id || !view.isPinned) continue;
    if (!view.quickAccessOrder) return fail(std::string(kInconsistentPins));
    pairs.emplace_back(*view.quickAccessOrder, view.id);
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (pinned) {
    if (pairs.size() >= kMaxPinnedViews) return fail(format_message("常用工作台最多固定 {} 个", kMaxPinnedViews));
    const unsigned wanted = order.value_or(0);
    // A place equal to the size appends; anything larger would put the insert iterator past the
    // end.
    if (wanted > pairs.size()) return fail("常用工作台顺序已变化，请刷新后重试");
    pairs.insert(pairs.begin() + wanted, {wanted, std::string(id)});
  }
  for (auto& view : views) {
    auto at = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.second == view.id; });
    if (at == pairs.end()) {
      view.isPinned = false;
      view.quickAccessOrder.reset();
    } else {
      view.isPinned = true;
      // The position in pairs decides the place, not the number stored there, which may be out of
      // date after the insert.
      view.quickAccessOrder = static_cast<std::uint8_t>(at - pairs.begin());
    }
  }
  return ok();
}

// Closes gaps while keeping the relative order: places 0, 2, 5 become 0, 1, 2. Equal places keep
// list order because the sort is stable, and pin flags are not changed.
Status compact_quick_access_order(std::vector<SavedView>& views) {
  std::vector<std::pair<unsigned, std::string>> pairs;
  for (const auto& view : views) {
    if (!view.isPinned) continue;
    if (!view.quickAccessOrder) return fail(std::string(kInconsistentPins));
    pairs.emplace_back(*view.quickAccessOrder, view.id);
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& view : views) {
    auto at = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.second == view.id; });
    if (at != pairs.end()) view.quickAccessOrder = static_cast<std::uint8_t>(at - pairs.begin());
  }
  return ok();
}

// Updates the view with the given id, or creates one when no id is given, and returns it as
// stored. Input is checked before the file is read, except the id, which has to be looked up in
// the loaded list.
Result<SavedView> apply_saved_view_upsert(const std::filesystem::path& root, const std::optional<std::string>& id,
                                          const SavedViewInput& input) {
  std::string name = trim_unicode_whitespace(input.name);
  if (name.empty() || !fits_code_points(name, 40) || has_control_characters(name))
    return fail("视图名称需为 1—40 个字符");
  std::string query = trim_unicode_whitespace(input.query);
  if (!fits_code_points(query, 200) || has_control_characters(query)) return fail("搜索词超过限制或包含控制字符");
  if (input.profileIds.size() > 50) return fail("保存视图最多包含 50 个固定环境");
  if (input.selectFixedOnApply && input.profileIds.empty()) return fail("保存视图启用自动选中时必须包含固定环境");
  if (input.isPinned != input.quickAccessOrder.has_value() ||
      (input.isPinned && *input.quickAccessOrder >= kMaxPinnedViews))
    return fail(std::string(kInconsistentPins));
  std::vector<std::string> profile_ids;
  for (const auto& pid : input.profileIds) {
    if (!profiles::is_valid_profile_id(pid)) return fail("保存视图包含无效环境 ID");
    // Ids that differ only in ASCII case collapse to the first spelling. The limit of 50 above has
    // already counted the repeats.
    if (std::none_of(profile_ids.begin(), profile_ids.end(), [&](const std::string& k) { return ascii_case_equal(k, pid); }))
      profile_ids.push_back(pid);
  }
  std::sort(profile_ids.begin(), profile_ids.end());
  auto group = normalize_optional_view_text(input.group, 60, "保存视图分组");
  if (!group) return fail("保存视图分组超过长度限制或包含控制字符");
  auto tag = normalize_optional_view_text(input.tag, 24, "保存视图标签");
  if (!tag) return fail("保存视图标签超过长度限制或包含控制字符");

  // Loading checks the whole file, so a damaged store stops the upsert here and is not
  // overwritten.
  std::vector<SavedView> views = TRY(load_saved_views(root));
  // The end iterator stands for "create a new view" in the steps below.
  auto existing = views.end();
  if (id) {
    if (!profiles::is_valid_profile_id(*id)) return fail("保存视图 ID 无效");
    existing = std::find_if(views.begin(), views.end(), [&](const SavedView& v) { return v.id == *id; });
    if (existing == views.end()) return fail("保存视图不存在");
  }
  // The view being updated is skipped so that it can keep its own name. On create nothing is
  // skipped.
  for (auto it = views.begin(); it != views.end(); ++it)
    if (it != existing && ascii_case_equal(it->name, name)) return fail("保存视图名称已存在");

  const std::string now = now_text();
  // The previous default is cleared so that the single-default check passes on write. It gets the
  // same new time as the edited view and so moves up in the order too.
  if (input.isDefault)
    for (auto& v : views)
      if (v.isDefault && (!id || v.id != *id)) {
        v.isDefault = false;
        v.updatedAt = now;
      }
  SavedView view;
  // An update keeps the id and creation time; the other fields are taken from the input.
  view.id = existing != views.end() ? existing->id : new_uuid_v4();
  view.createdAt = existing != views.end() ? existing->createdAt : now;
  view.updatedAt = now;
  view.name = name;
  view.query = query;
  view.group = *group;
  view.tag = *tag;
  view.favoriteOnly = input.favoriteOnly;
  view.sort = input.sort;
  view.runtimeFilter = input.runtimeFilter;
  view.isDefault = input.isDefault;
  view.isPinned = input.isPinned;
  view.quickAccessOrder = input.quickAccessOrder;
  view.selectFixedOnApply = input.selectFixedOnApply;
  view.profileIds = std::move(profile_ids);
  if (existing != views.end()) {
    *existing = view;
  } else {
    // The limit is tested only when adding, so a full list can still be edited. The push may
    // invalidate existing, which is not used after this point.
    if (views.size() >= kMaxSavedViews) return fail(format_message("保存视图最多 {} 个", kMaxSavedViews));
    views.push_back(view);
  }
  // The wanted place was checked only against the fixed maximum; here it is checked against the
  // number of other pinned views. Their places may shift, but their updatedAt stays the same.
  TRY(place_view_in_quick_access(views, view.id, view.isPinned, view.quickAccessOrder));
  auto stored = std::find_if(views.begin(), views.end(), [&](const SavedView& v) { return v.id == view.id; });
  if (stored == views.end()) return fail("保存视图写入状态丢失");
  // Copied before the sort, which moves elements and would leave the iterator on a different view.
  // The copy carries the final place.
  SavedView copy = *stored;
  // Equal times keep their list order here, with no tie-break on id. A new view therefore follows
  // a default cleared in the same call.
  std::stable_sort(views.begin(), views.end(),
                   [](const SavedView& a, const SavedView& b) { return a.updatedAt > b.updatedAt; });
  TRY(write_saved_views_verified(root, views));
  return copy;
}

}  // namespace dovevid::presets
