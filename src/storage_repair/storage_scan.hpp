#pragma once
// The comparison of profiles.json with the profiles root: which profiles lost their data folder, which folders
// belong to no profile (with a digest that pins the exact shape of each) and which entries have no business in
// the root at all. It reads listings and metadata only, never a file's content, and writes nothing.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "profiles/profile_record.hpp"

namespace dovevid::storage_repair {

inline constexpr std::string_view kKindMissing = "missing-directory";
inline constexpr std::string_view kKindOrphan = "orphan-directory";
inline constexpr std::string_view kKindUnsafe = "unsafe-entry";
inline constexpr std::string_view kCaseTwinBlocker = "目录 ID 大小写冲突";
inline constexpr std::uint64_t kRootEntryLimit = 10000;
inline constexpr std::uint64_t kTreeEntryLimit = 200000;

struct StorageRepairRow {
  std::string id;
  std::string kind;
  std::string label;
  std::string action;
  bool repairable = false;
  std::optional<std::string> blocker;
  // Bound by the preview token, never shown: "missing", the tree digest, "blocked" or the metadata text.
  std::string fingerprint;
};

struct StorageRepairScan {
  std::vector<profiles::BrowserProfile> profiles;
  std::vector<StorageRepairRow> rows;
};

struct StorageRepairPreview {
  std::string generatedAt;
  std::string token;
  std::uint64_t configured = 0;
  std::uint64_t missingDirectories = 0;
  std::uint64_t orphanDirectories = 0;
  std::uint64_t unsafeEntries = 0;
  std::uint64_t repairable = 0;
  std::vector<StorageRepairRow> rows;
};

// <workspace>/profiles against <workspace>/profiles.json. A folder belongs only to the profile whose id it
// spells byte for byte: on a case-sensitive file system `ABC` and `abc` are two folders, so every valid folder
// that equals another folder or a profile id only ignoring ASCII case is reported as a case twin and is left to
// a person, as is the missing folder of a profile that has such a twin.
Result<StorageRepairScan> scan_profile_storage(const std::filesystem::path& workspace);

// Names, sizes, modification times and kinds of everything below `directory` (never contents, never the folder's
// own metadata), as 64 upper-case hex digits. Every entry visited draws one from `budget`; a link or another
// mount anywhere below refuses the digest. What Chromium leaves in a data folder is skipped.
Result<std::string> storage_repair_tree_digest(const std::filesystem::path& directory, std::uint64_t& budget);

// Pins the whole comparison: every profile's id, name and updatedAt and every row's kind, id, fingerprint and
// repairability.
std::string storage_repair_preview_token(const std::vector<profiles::BrowserProfile>& profiles,
                                         const std::vector<StorageRepairRow>& rows);

// "无法读取{label}：{error}" when the metadata cannot be read, "{label}不是普通目录，已拒绝处理" for anything but
// a plain directory (a link or the root of another mount included).
Status require_labelled_plain_directory(const std::filesystem::path& path, std::string_view label);
// The same, but a missing folder is first created (only that one; "无法创建{label}：{error}").
Status ensure_labelled_directory(const std::filesystem::path& path, std::string_view label);

StorageRepairPreview build_storage_repair_preview(StorageRepairScan scan, std::string generated_at);
Json to_json(const StorageRepairRow& row);
Json to_json(const StorageRepairPreview& preview);

}  // namespace dovevid::storage_repair
