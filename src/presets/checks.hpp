#pragma once
// The checks both preset stores share: the bounded, link-refusing read of a store file, the identity and time
// rules of a stored record, and the rules of one stored saved view.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "presets/records.hpp"

namespace dovevid::presets {

inline constexpr std::size_t kMaxStoreBytes = 262144;

// None when there is no such file; the bytes; or "无法读取{label}：{}", "{label}不是普通文件，现场已保留",
// "{label}超过 256 KiB 安全上限，现场已保留". Folders, links, mount roots, FIFOs, sockets and devices are
// refused from their own attributes and never opened.
Result<std::optional<std::string>> read_preset_store_file(const std::filesystem::path& path, std::string_view label);

// "预设 ID 无效" or "预设名称需为 1—40 个字符".
Status validate_preset_identity(std::string_view id, std::string_view name);
// Both RFC 3339; the change time not before the creation time as instants.
bool validate_preset_times(std::string_view created_at, std::string_view updated_at);
// Absent, the trimmed text (empty counts as absent), or "{label}超过长度限制或包含控制字符".
Result<std::optional<std::string>> normalize_optional_view_text(const std::optional<std::string>& text,
                                                                std::size_t limit, std::string_view label);
Status validate_stored_saved_view(const SavedView& view);

// Lengths count code points (invalid UTF-8 never fits).
bool fits_code_points(std::string_view text, std::size_t limit);
// Same byte length and equal once A-Z are mapped to a-z; other bytes must match.
bool ascii_case_equal(std::string_view a, std::string_view b);
// Trimmed of Unicode White_Space, then lower-cased by the full Unicode mapping.
std::string name_key(std::string_view name);

}  // namespace dovevid::presets
