#pragma once
// The transfer stage's two records in the transfer root: the intent, written under the transfer lock before any
// tree or receipt is made there and naming the four entries the run may create, and the completion receipt that
// marks a finished transfer beside its tree. They have the restore records' layout with the transfer's policy,
// count keys and names; the confirmation also binds the two copy counts.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "chromium_build/restore_records.hpp"

namespace dovevid::chromium_build {

inline constexpr std::string_view kTransferIntentName = ".dovevid-autoninja-transfer-intent.json";
inline constexpr std::string_view kTransferIntentStaging = ".dovevid-autoninja-transfer-intent.partial";
inline constexpr std::string_view kTransferLockName = ".dovevid-autoninja-transfer.lock";
inline constexpr std::string_view kTransferExecutionPolicy = "chromium-autoninja-backup-transfer-execution-v1-2026-08-29";
inline constexpr std::string_view kTransferConfirmationPrefix = "TRANSFER-AUTONINJA-BACKUP";
inline constexpr std::string_view kTransferFailedPrefix = ".dovevid-autoninja-transfer-failed-";
inline constexpr std::uint64_t kTransferFailedTreeLimit = 8;

// `source.restore_entry_count` and `source.restore_bytes` hold the transfer counts (the copy's entries and
// bytes: the archive plus the backup's completion receipt).
struct ChromiumAutoninjaBackupTransferIntent {
  std::uint8_t format_version = 1;
  std::string policy_revision;
  RestoreSource source;
  std::string confirmation;
  std::string target_name;
  std::string partial_name;
  std::string receipt_name;
  std::string receipt_partial_name;
  bool private_inputs_omitted = true;
  bool operator==(const ChromiumAutoninjaBackupTransferIntent&) const = default;
};

struct ChromiumAutoninjaBackupTransferCompletionReceipt {
  std::uint8_t format_version = 1;
  std::string policy_revision;
  std::string completed_at;
  RestoreSource source;
  std::string confirmation;
  bool private_inputs_omitted = true;
  bool operator==(const ChromiumAutoninjaBackupTransferCompletionReceipt&) const = default;
};

// All 18 fields.
inline bool transfer_intent_18_eq(const ChromiumAutoninjaBackupTransferIntent& a,
                                  const ChromiumAutoninjaBackupTransferIntent& b) {
  return a == b;
}
inline bool completion_receipt_15_eq(const ChromiumAutoninjaBackupTransferCompletionReceipt& a,
                                     const ChromiumAutoninjaBackupTransferCompletionReceipt& b) {
  return a == b;
}

// ".dovevid-autoninja-transfer-" + revision + "-" + the first 16 characters of the source receipt digest.
std::string transfer_target_name(std::string_view expected_revision, std::string_view source_receipt_sha256);
// ".dovevid-autoninja-transfer-receipt-" + the same + ".json".
std::string transfer_receipt_name(std::string_view expected_revision, std::string_view source_receipt_sha256);
// The counts of a transfer of `archive`, with the transfer preflight's overflow messages.
Result<RestoreSource> transfer_source(const ArchiveIdentity& archive, std::string_view receipt_sha256,
                                      std::uint64_t receipt_bytes);
ChromiumAutoninjaBackupTransferIntent new_transfer_intent(const RestoreSource& source, std::string_view confirmation);
// Everything but `completed_at` (now) copied from the intent.
ChromiumAutoninjaBackupTransferCompletionReceipt new_transfer_completion_receipt(
    const ChromiumAutoninjaBackupTransferIntent& intent);

// "TRANSFER-AUTONINJA-BACKUP:" revision ":" 16 hex digits over the archive, the source receipt digest, the two
// transfer counts and the real paths of both roots.
Result<std::string> transfer_confirmation_value(const std::filesystem::path& backup_root,
                                                const std::filesystem::path& transfer_root, const RestoreSource& source);

Result<std::string> serialize_record(const ChromiumAutoninjaBackupTransferIntent& record);
Result<std::string> serialize_record(const ChromiumAutoninjaBackupTransferCompletionReceipt& record);
Result<ChromiumAutoninjaBackupTransferIntent> parse_backup_transfer_intent(std::string_view bytes);
Result<ChromiumAutoninjaBackupTransferCompletionReceipt> parse_backup_transfer_completion_receipt(std::string_view bytes);

Result<ChromiumAutoninjaBackupTransferIntent> read_backup_transfer_intent(const std::filesystem::path& path);
Result<ChromiumAutoninjaBackupTransferCompletionReceipt> read_backup_transfer_completion_receipt(
    const std::filesystem::path& path);
Status write_backup_transfer_intent(const std::filesystem::path& transfer_root,
                                    const ChromiumAutoninjaBackupTransferIntent& record);
// Under the intent's receipt name, staged as its receipt staging name.
Status write_backup_transfer_completion_receipt(const std::filesystem::path& transfer_root,
                                                const ChromiumAutoninjaBackupTransferIntent& intent,
                                                const ChromiumAutoninjaBackupTransferCompletionReceipt& record);

// The same relative to a transfer root the caller holds.
Status write_backup_transfer_intent_at(int transfer_root_fd, const ChromiumAutoninjaBackupTransferIntent& record);
Status write_backup_transfer_completion_receipt_at(int transfer_root_fd, const ChromiumAutoninjaBackupTransferIntent& intent,
                                                   const ChromiumAutoninjaBackupTransferCompletionReceipt& record);

}  // namespace dovevid::chromium_build
