/*
 * Loads, checks and saves a list of profile templates kept as one JSON file under a root
 * directory. Loading runs from bytes to parsed records, then a version and count test, a check of
 * each template and a check for duplicates across the list. Writing repeats the count, template
 * and duplicate checks before it touches the disk. Validation refuses values that are not in
 * normal form instead of repairing them, so callers have to normalize tags and start pages first.
 */
#include "presets/template_store.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "platform/files.hpp"
#include "presets/checks.hpp"
#include "profiles/field_rules.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::presets {

namespace {

constexpr std::string_view kDuplicate = "环境模板包含重复 ID 或名称";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// When lowercasing gives no result the text itself becomes the key, so such a tag is still
// compared, but case-sensitively.
std::string lower_key(std::string_view text) {
  auto lower = unicode_lower(text);
  return lower ? *lower : std::string(text);
}

}  // namespace

// The newline goes between lines and not after the last: {"a", "b"} gives "a\nb", and an empty
// list gives an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The length test comes first, which keeps color[0] and begin() + 1 in range for an empty string.
// "#1a2B3c" passes; "#fff" fails on length.
bool is_valid_template_color(std::string_view color) {
  return color.size() == 7 && color[0] == '#' && std::all_of(color.begin() + 1, color.end(), is_hex);
}

// Trims tags, drops blanks, keeps the first spelling of each key and orders by key: {" Work",
// "alpha", "work"} gives {"alpha", "Work"}.
Result<std::vector<std::string>> normalize_template_tags(const std::vector<std::string>& tags) {
  // The limit counts raw entries, so eleven copies of one tag fail although they would collapse to
  // one.
  if (tags.size() > 10) return fail("模板标签最多 10 个");
  std::vector<std::pair<std::string, std::string>> kept;  // (key, tag)
  for (const auto& raw : tags) {
    std::string tag = trim_unicode_whitespace(raw);
    if (tag.empty()) continue;
    if (!fits_code_points(tag, 24) || has_control_characters(tag))
      return fail("单个模板标签不得超过 24 个字符或包含控制字符");
    std::string key = lower_key(tag);
    if (std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == key; })) continue;
    kept.emplace_back(std::move(key), std::move(tag));
  }
  // Keys are unique by now, so an unstable sort still gives one fixed order.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& k : kept) out.push_back(std::move(k.second));
  return out;
}

Status validate_profile_template(const ProfileTemplate& t) {
  TRY(validate_preset_identity(t.id, t.name));
  if (trim_unicode_whitespace(t.group) != t.group || !fits_code_points(t.group, 60) ||
      has_control_characters(t.group) || trim_unicode_whitespace(t.notes) != t.notes ||
      !fits_code_points(t.notes, 2000) || has_control_characters_except_line_breaks(t.notes))
    return fail("模板分组或备注超过限制，或包含控制字符");
  // Comparing with the normalized list also catches wrong order: {"b", "a"} is refused because its
  // normal form is {"a", "b"}.
  auto tags = TRY(normalize_template_tags(t.tags));
  if (tags != t.tags) return fail("模板标签未规范化或包含重复项");
  if (!is_valid_template_color(t.color) || !profiles::is_valid_locale_tag(t.locale)) return fail("模板颜色或语言无效");
  auto pages = TRY(profiles::validate_start_url(t.startUrl));
  if (join_lines(pages) != t.startUrl) return fail("模板启动页未规范化");
  if (!validate_preset_times(t.createdAt, t.updatedAt)) return fail("模板时间字段无效");
  return ok();
}

// Ids clash when they differ only in ASCII case; names clash when name_key maps them to the same
// text.
Status check_template_duplicates(const std::vector<ProfileTemplate>& items) {
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> names;
  for (const auto& t : items)
    if (!ids.insert(ascii_lower(t.id)).second || !names.insert(name_key(t.name)).second) return fail(std::string(kDuplicate));
  return ok();
}

// Larger updatedAt comes first, and equal times fall back to ascending id.
void sort_profile_templates(std::vector<ProfileTemplate>& items) {
  std::stable_sort(items.begin(), items.end(), [](const ProfileTemplate& a, const ProfileTemplate& b) {
    if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
    return a.id < b.id;
  });
}

Result<std::vector<ProfileTemplate>> parse_template_document(std::string_view bytes) {
  auto store = read_template_store_text(bytes);
  if (!store) return fail("环境模板文件已损坏，现场已保留");
  if (store->formatVersion != 1 || store->items.size() > kMaxTemplates)
    return fail("环境模板格式版本未知或数量超过安全上限，现场已保留");
  for (const auto& t : store->items)
    if (auto checked = validate_profile_template(t); !checked) return fail("环境模板文件无效：" + checked.error());
  TRY(check_template_duplicates(store->items));
  // items is a member of a local, so without the explicit move the list would be copied.
  return std::move(store->items);
}

Result<std::vector<ProfileTemplate>> load_profile_templates(const std::filesystem::path& root) {
  auto bytes = TRY(read_preset_store_file(root / kTemplatesFileName, "环境模板"));
  // No bytes counts as an empty store, not as an error.
  if (!bytes) return std::vector<ProfileTemplate>{};
  return parse_template_document(*bytes);
}

Result<std::string> serialize_template_store(const std::vector<ProfileTemplate>& items) {
  Json doc = Json::object();
  doc["formatVersion"] = 1;
  doc["items"] = profile_template_list_json(items);
  auto text = dump_json_pretty(doc);
  if (!text) return fail("无法序列化环境模板：" + text.error());
  return *text;
}

Status write_profile_templates(const std::filesystem::path& root, const std::vector<ProfileTemplate>& items) {
  if (items.size() > kMaxTemplates) return fail("环境模板最多 50 个");
  for (const auto& t : items) TRY(validate_profile_template(t));
  TRY(check_template_duplicates(items));
  std::string text = TRY(serialize_template_store(items));
  // The limit applies to the indented text, so whitespace counts. It is tested before the
  // directory is created, so an oversized list changes nothing on disk.
  if (text.size() > kMaxStoreBytes) return fail("环境模板文件超过 256 KiB 安全上限");
  if (auto made = platform::create_directories_private(root); !made)
    return fail("无法创建应用数据目录：" + os_error_text(made.error()));
  return storage::write_json_atomically(root / kTemplatesFileName, text);
}

}  // namespace dovevid::presets
