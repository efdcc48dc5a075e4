#pragma once
// The backup stage's two records: the intent in the backup root, written before anything is made there and
// naming the backup folder the run produces, and the completion receipt each finished backup carries. Both
// carry the archive's revision, its four digests and its size; they read in object or array form.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dovevid::chromium_build {

inline constexpr std::string_view kBackupIntentName = ".dovevid-autoninja-backup-intent.json";
inline constexpr std::string_view kBackupIntentStaging = ".dovevid-autoninja-backup-intent.partial";
inline constexpr std::string_view kBackupCompletionReceiptName = "backup-completion-receipt.json";
inline constexpr std::string_view kBackupCompletionReceiptStaging = "backup-completion-receipt.partial";
inline constexpr std::string_view kBackupExecutionPolicy = "chromium-autoninja-backup-execution-v1-2026-08-29";
inline constexpr std::string_view kBackupDirPrefix = ".dovevid-autoninja-backup-";

// What identifies one archive and its size, in every archive-stage record.
struct ArchiveIdentity {
  std::string expected_revision;
  std::string input_tree_sha256;
  std::string output_tree_sha256;
  std::string build_receipt_sha256;
  std::string finalization_receipt_sha256;
  std::uint64_t archive_entry_count = 0;
  std::uint64_t archive_bytes = 0;
  bool operator==(const ArchiveIdentity&) const = default;
};

struct ChromiumAutoninjaBackupIntent {
  std::uint8_t format_version = 1;
  std::string policy_revision;
  ArchiveIdentity archive;
  std::string target_name;
  std::string partial_name;
  bool private_inputs_omitted = true;
  bool operator==(const ChromiumAutoninjaBackupIntent&) const = default;
};

struct ChromiumAutoninjaBackupCompletionReceipt {
  std::uint8_t format_version = 1;
  std::string policy_revision;
  std::string completed_at;
  ArchiveIdentity archive;
  bool private_inputs_omitted = true;
  bool operator==(const ChromiumAutoninjaBackupCompletionReceipt&) const = default;
};

// ".dovevid-autoninja-backup-" + revision + "-" + the first 16 characters of the finalisation receipt digest.
std::string backup_target_name(std::string_view expected_revision, std::string_view finalization_receipt_sha256);
ChromiumAutoninjaBackupIntent new_backup_intent(const ArchiveIdentity& archive);
// `completed_at` now, in the written RFC 3339 form.
ChromiumAutoninjaBackupCompletionReceipt new_backup_completion_receipt(const ArchiveIdentity& archive);

Result<std::string> serialize_record(const ChromiumAutoninjaBackupIntent& record);
Result<std::string> serialize_record(const ChromiumAutoninjaBackupCompletionReceipt& record);
Result<ChromiumAutoninjaBackupIntent> parse_backup_intent(std::string_view bytes);
Result<ChromiumAutoninjaBackupCompletionReceipt> parse_backup_completion_receipt(std::string_view bytes);

Result<ChromiumAutoninjaBackupIntent> read_backup_intent(const std::filesystem::path& path);
Result<ChromiumAutoninjaBackupCompletionReceipt> read_backup_completion_receipt(const std::filesystem::path& path);
Status write_backup_intent(const std::filesystem::path& backup_root, const ChromiumAutoninjaBackupIntent& record);
Status write_backup_completion_receipt(const std::filesystem::path& backup_dir,
                                       const ChromiumAutoninjaBackupCompletionReceipt& record);
// The same into a folder the caller holds open.
Status write_backup_intent_at(int backup_root_fd, const ChromiumAutoninjaBackupIntent& record);
Status write_backup_completion_receipt_at(int backup_dir_fd, const ChromiumAutoninjaBackupCompletionReceipt& record);

}  // namespace dovevid::chromium_build
