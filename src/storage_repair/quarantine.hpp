#pragma once
// The storage quarantine: orphan folders set aside, unread and unchanged, each in a record of its own
// (storage-quarantine/<uuid>/data beside a manifest that pins the folder's tree digest), until restored under
// their former name. Nothing here deletes anything inside a record.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace dovevid::storage_repair {

inline constexpr std::string_view kQuarantineDirName = "storage-quarantine";

struct QuarantinedDirectory {
  std::filesystem::path source;  // the folder's former path in the profiles root
  std::filesystem::path record;  // storage-quarantine/<id>
};

struct QuarantineManifest {
  std::uint64_t version = 1;
  std::string id;
  std::string originalId;
  std::string quarantinedAt;
  std::string treeDigest;
};

// Moves <workspace>/profiles/<orphan_id> into a new record after checking that its tree still has
// `expected_digest`; on failure whatever it did is undone (or kept in the quarantine, said in the message).
Result<QuarantinedDirectory> quarantine_orphan_directory(const std::filesystem::path& workspace,
                                                         std::string_view orphan_id, std::string_view expected_digest);
// Moves every record of one commit back, the most recent first; true when all went back.
bool rollback_quarantine_batch(const std::vector<QuarantinedDirectory>& records);

// The manifest document (two-space indentation) and its strict reader: exactly the five members, version 1, a
// canonical lower-case UUID equal to `record_name`, a valid profile id, an RFC 3339 time and 64 hex digits.
Result<std::string> write_quarantine_manifest(const QuarantineManifest& manifest);
Result<QuarantineManifest> parse_quarantine_manifest(std::string_view bytes, std::string_view record_name);

struct StorageQuarantineEntry {
  std::string id;
  std::string originalId;
  std::string quarantinedAt;
  bool restorable = false;
};
struct StorageQuarantineReport {
  std::vector<StorageQuarantineEntry> records;  // newest first
  std::uint64_t restorableRecords = 0;
  std::uint64_t changedRecords = 0;
  std::uint64_t invalidRecords = 0;
};
struct StorageQuarantineRestoreResult {
  std::string id;
  std::string originalId;
};

// storage-quarantine/<id> for a canonical lower-case UUID, else "隔离记录 ID 无效".
Result<std::filesystem::path> quarantine_record_dir(const std::filesystem::path& workspace, std::string_view id);
// A record folder holding exactly `data` (a folder) and `manifest.json` (1 to 8192 bytes, read once and checked
// not to change while read), and the manifest's members.
Result<QuarantineManifest> read_quarantine_record(const std::filesystem::path& record);
// Every record (damaged ones only counted), with whether its tree is still the one it was quarantined with.
Result<StorageQuarantineReport> list_quarantine_records(const std::filesystem::path& workspace);
// The listing's three counts, for the diagnostics.
Result<StorageQuarantineReport> scan_storage_quarantine(const std::filesystem::path& workspace);
// Moves the record's unchanged data back under its former name and removes the record.
Result<StorageQuarantineRestoreResult> restore_quarantine_record(const std::filesystem::path& workspace,
                                                                 std::string_view id);

// Yes when something exists at `path` (not following a link), no when nothing does, else "无法读取目录占用状态".
Result<bool> path_is_occupied(const std::filesystem::path& path);

}  // namespace dovevid::storage_repair
