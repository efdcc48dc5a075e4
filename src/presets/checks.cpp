/*
 * Reads preset store files under a size cap and judges whether stored records are well formed. A
 * read goes from a link-refusing stat to a bounded read, and both stages turn their failures into
 * the same three message shapes. Validation takes only text already in its normal form: a value
 * that trimming would alter is refused, not repaired. The exception is
 * normalize_optional_view_text, which returns the repaired value so that its caller can use it or
 * compare it with what was stored.
 */
#include "presets/checks.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/unicode_case.hpp"
#include "base/uuid.hpp"
#include "platform/files.hpp"
#include "profiles/field_rules.hpp"

namespace dovevid::presets {

namespace {

std::string too_large(std::string_view label) { return std::string(label) + "超过 256 KiB 安全上限，现场已保留"; }
std::string not_regular(std::string_view label) { return std::string(label) + "不是普通文件，现场已保留"; }
std::string unreadable(std::string_view label, int error_number) {
  return "无法读取" + std::string(label) + "：" + os_error_text(error_number);
}

}  // namespace

bool fits_code_points(std::string_view text, std::size_t limit) {
  auto n = code_point_count(text);
  return n && *n <= limit;
}

bool ascii_case_equal(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_iequals(a, b); }

// When lower-casing yields nothing, the trimmed text itself becomes the key, so a caller has a key
// for every name.
std::string name_key(std::string_view name) {
  std::string trimmed = trim_unicode_whitespace(name);
  auto lower = unicode_lower(trimmed);
  return lower ? *lower : trimmed;
}

Result<std::optional<std::string>> read_preset_store_file(const std::filesystem::path& path, std::string_view label) {
  auto info = platform::stat_no_follow(path);
  if (!info) {
    // An absent store is a success without a value, which keeps it apart from a store that exists
    // but cannot be read.
    if (info.error() == ENOENT) return std::optional<std::string>{};
    return fail(unreadable(label, info.error()));
  }
  // Only a plain file is opened: a FIFO, socket or device is never touched, a link never followed.
  if (info->kind != platform::FileKind::Regular || info->is_reparse_point) return fail(not_regular(label));
  // The limit is inclusive: 262144 bytes pass, 262145 are refused here, before the file is opened.
  if (info->size > kMaxStoreBytes) return fail(too_large(label));
  // The bounded read refuses a file that grew past the limit, and one replaced or changed while it was read.
  auto file = platform::read_regular_file_bounded(path, kMaxStoreBytes);
  if (!file) {
    // NotFound at this point means the file vanished after the stat, and it counts as absent just
    // as above. Changed brings no error number of its own into the message, so EAGAIN supplies the
    // text.
    switch (file.error().kind) {
      case platform::ReadFailureKind::NotFound: return std::optional<std::string>{};
      case platform::ReadFailureKind::TooLarge: return fail(too_large(label));
      case platform::ReadFailureKind::NotRegular:
      case platform::ReadFailureKind::Link: return fail(not_regular(label));
      case platform::ReadFailureKind::Changed: return fail(unreadable(label, EAGAIN));
      case platform::ReadFailureKind::Io: return fail(unreadable(label, file.error().error_number));
    }
  }
  if (file->bytes.size() > kMaxStoreBytes) return fail(too_large(label));
  return std::optional<std::string>(std::move(file->bytes));
}

Status validate_preset_identity(std::string_view id, std::string_view name) {
  // Both tests must pass: the general profile ID rule and parsing as a UUID.
  if (!profiles::is_valid_profile_id(id) || !parse_uuid_text(id)) return fail("预设 ID 无效");
  std::string trimmed = trim_unicode_whitespace(name);
  // Comparing with the trimmed copy refuses outer white space, so " Work" fails although "Work" is
  // fine.
  if (trimmed.empty() || trimmed != name || !fits_code_points(name, 40) || has_control_characters(name))
    return fail("预设名称需为 1—40 个字符");
  return ok();
}

bool validate_preset_times(std::string_view created_at, std::string_view updated_at) {
  auto created = parse_rfc3339(created_at);
  auto updated = parse_rfc3339(updated_at);
  // Equal instants pass, so a record never changed since its creation is valid. Offsets do not
  // matter: 08:00 at +08:00 and 00:00 at Z on the same day are equal.
  return created && updated && *updated >= *created;
}

Result<std::optional<std::string>> normalize_optional_view_text(const std::optional<std::string>& text,
                                                                std::size_t limit, std::string_view label) {
  // Trimming comes first, so outer white space does not count towards the limit, and blank text
  // ends up the same as absent.
  std::string trimmed = trim_unicode_whitespace(text.value_or(""));
  if (trimmed.empty()) return std::optional<std::string>{};
  if (!fits_code_points(trimmed, limit) || has_control_characters(trimmed))
    return fail(std::string(label) + "超过长度限制或包含控制字符");
  return std::optional<std::string>(std::move(trimmed));
}

Status validate_stored_saved_view(const SavedView& view) {
  TRY(validate_preset_identity(view.id, view.name));
  if (trim_unicode_whitespace(view.query) != view.query || !fits_code_points(view.query, 200) ||
      has_control_characters(view.query))
    return fail("保存视图的搜索词超过限制或包含控制字符");
  // A stored empty string fails here: it normalizes to absent, which differs from a present but
  // empty value. The tag below follows the same rule.
  auto group = TRY(normalize_optional_view_text(view.group, 60, "保存视图分组"));
  if (group != view.group) return fail("保存视图分组或标签未规范化");
  auto tag = TRY(normalize_optional_view_text(view.tag, 24, "保存视图标签"));
  if (tag != view.tag) return fail("保存视图分组或标签未规范化");
  if (view.profileIds.size() > 50) return fail("保存视图最多包含 50 个固定环境");
  if (view.selectFixedOnApply && view.profileIds.empty()) return fail("保存视图启用自动选中时必须包含固定环境");
  // Duplicates are found on lower-cased IDs, so two spellings that differ only in A-Z case
  // collide. The order check further down compares the IDs as stored, where "B" sorts before "a".
  std::unordered_set<std::string> keys;
  for (const auto& id : view.profileIds)
    if (!profiles::is_valid_profile_id(id) || !keys.insert(ascii_lower(id)).second)
      return fail("保存视图包含无效或重复的环境 ID");
  if (!std::is_sorted(view.profileIds.begin(), view.profileIds.end())) return fail("保存视图的环境 ID 未规范化排序");
  if (!validate_preset_times(view.createdAt, view.updatedAt)) return fail("保存视图时间字段无效");
  return ok();
}

}  // namespace dovevid::presets
