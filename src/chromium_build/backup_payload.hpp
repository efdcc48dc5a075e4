#pragma once
// What an external backup holds and how it is proved: a payload folder (an archive's four members, and a
// finished backup's completion receipt) against a backup intent; the capacity walk; the backup folder name;
// the bounded listing of an external root; and the verified copies of an archive's trees and receipts.
// Read-only except the copies, which only ever create new entries.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "chromium_build/backup_records.hpp"
#include "platform/files.hpp"

namespace dovevid::chromium_build {

struct BackupTreeSize {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};
// Entries and file bytes below `root`, walked through held descriptors with an explicit stack; links, mount
// roots and special files are refused with the limit message. Each stage names its own failures.
struct TreeMeasureMessages {
  std::string_view root_unsafe;
  std::string_view enumerate_failed;
  std::string_view metadata_failed;
  std::string_view count_overflow;
  std::string_view reparse_or_limit;
  std::string_view size_overflow;
  std::string_view size_limit;
};
Result<BackupTreeSize> measure_tree_within(const std::filesystem::path& root, std::uint64_t entry_limit,
                                           std::uint64_t byte_limit, const TreeMeasureMessages& messages);
// The same for the folder `name` of a folder the caller holds open.
Result<BackupTreeSize> measure_tree_within_at(int parent_fd, const std::string& name, std::uint64_t entry_limit,
                                              std::uint64_t byte_limit, const TreeMeasureMessages& messages);
// The backup stage's messages.
Result<BackupTreeSize> measure_backup_tree(const std::filesystem::path& root, std::uint64_t entry_limit,
                                           std::uint64_t byte_limit);
Result<BackupTreeSize> measure_backup_tree_at(int parent_fd, const std::string& name, std::uint64_t entry_limit,
                                              std::uint64_t byte_limit);

struct BackupDirName {
  std::string expected_revision;          // 40 of 0-9, a-f
  std::string finalization_receipt_prefix;  // 16 of 0-9, A-F
};
Result<BackupDirName> parse_backup_dir_name(std::string_view name);

// At most 512 names, each valid UTF-8 of 1 to 1024 bytes without control characters, in byte order.
Result<std::set<std::string>> list_backup_root_entries(const std::filesystem::path& root);
class HeldRoot;
// The same through the descriptor of a backup root a stage holds.
Result<std::set<std::string>> list_backup_root_entries(const HeldRoot& root);

struct VerifiedBackupReceipt {
  ChromiumAutoninjaBackupCompletionReceipt receipt;
  std::string sha256;
};
// The payload against the intent; with `receipt_required` also its completion receipt, which is returned.
Result<std::optional<VerifiedBackupReceipt>> verify_backup_payload(const std::filesystem::path& payload,
                                                                   const ChromiumAutoninjaBackupIntent& expected,
                                                                   bool receipt_required);
// The same for a payload folder the caller holds open: every member is read relative to it.
Result<std::optional<VerifiedBackupReceipt>> verify_backup_payload_at(int payload_fd,
                                                                      const ChromiumAutoninjaBackupIntent& expected,
                                                                      bool receipt_required);
// A payload folder named by path opened for the `_at` checks: a folder of its own (no link on its path, not a
// mount root), else "Chromium autoninja 备份载荷根目录不安全".
Result<platform::UniqueFd> open_backup_payload(const std::filesystem::path& payload);

// A new folder `destination` made an exact copy of `source` (a GN input or a built tree, which fixes the
// closing measurement's limits and label). The `_at` forms work relative to the two parents the caller holds
// (the paths name the same entries, for the closing checks); the path forms open both parents with no link on
// their paths first.
Status copy_backup_tree(const std::filesystem::path& source, const std::filesystem::path& destination, bool output_tree);
Status copy_backup_tree_at(int source_parent, const std::filesystem::path& source, int destination_parent,
                           const std::filesystem::path& destination, bool output_tree);
// One receipt copied to a new name (O_CREAT | O_EXCL | O_NOFOLLOW), both sides proved equal to `expected_sha256`.
Status copy_backup_receipt(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const std::string& expected_sha256);
Status copy_backup_receipt_at(int source_parent, const std::filesystem::path& source, int destination_parent,
                              const std::filesystem::path& destination, const std::string& expected_sha256);
// The four archive members of `source` (an archive, a backup or a restored copy) copied into the new folder
// `partial`: both trees, then both receipts pinned to `archive`'s digests.
Status copy_archive_members(const std::filesystem::path& source, const std::filesystem::path& partial,
                            const ArchiveIdentity& archive);
Status copy_archive_members_at(int source_fd, const std::filesystem::path& source, int partial_fd,
                               const std::filesystem::path& partial, const ArchiveIdentity& archive);

}  // namespace dovevid::chromium_build
