#pragma once
// The prune stage's two records: the intent in the output root, written before the archive is touched and
// naming the archive and its quarantine folder, and the execution evidence a finished prune prints (and saves
// where --output points), which the prune audit reads back against a digest pin. Both read in object or
// positional array form.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "chromium_build/backup_records.hpp"

namespace dovevid::chromium_build {

inline constexpr std::string_view kPruneIntentFileName = ".dovevid-autoninja-prune-intent.json";
inline constexpr std::string_view kPruneIntentStagingName = ".dovevid-autoninja-prune-intent.partial";
inline constexpr std::string_view kPruneQuarantineNamePrefix = ".dovevid-autoninja-prune-quarantine-";
inline constexpr std::string_view kPruneExecutionPolicy = "chromium-autoninja-archive-prune-execution-v1-2026-08-29";
inline constexpr std::string_view kPruneConfirmationPrefix = "PRUNE-BACKED-UP-AUTONINJA-ARCHIVE";
inline constexpr std::uint64_t kPruneArchiveCountLimit = 16;

struct ChromiumAutoninjaArchivePruneIntent {
  std::uint8_t format_version = 1;
  std::string policy_revision;
  ArchiveIdentity archive;  // stored with the backup digest between the four digests and the size
  std::string backup_completion_receipt_sha256;
  std::uint64_t archive_count_before = 0;
  std::uint64_t remaining_archive_count = 0;
  std::string confirmation;
  std::string target_name;
  std::string quarantine_name;
  bool private_inputs_omitted = true;
  bool operator==(const ChromiumAutoninjaArchivePruneIntent&) const = default;
};

struct ChromiumAutoninjaArchivePruneExecutionEvidence {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string completed_at;
  std::string policy_revision;
  bool supported = true;
  ArchiveIdentity archive;
  std::string backup_completion_receipt_sha256;
  bool source_checkout_revalidated = true;
  bool external_backup_revalidated = true;
  bool existing_intent_recovered = false;
  bool partial_intent_recovered = false;
  bool archive_quarantined = true;
  bool quarantine_deletion_resumed = false;
  bool archive_deleted = true;
  std::uint64_t remaining_archive_count = 0;
  bool external_backup_retained = true;
  bool completed = true;
  bool private_inputs_omitted = true;
};

// ".dovevid-autoninja-prune-quarantine-" + revision + "-" + the text after the confirmation's last ":" (all of
// it when there is none), ASCII lower-cased.
std::string prune_quarantine_name(std::string_view expected_revision, std::string_view confirmation);

// The twelve-line confirmation over the archive, its backup's receipt digest, the size and the three folders'
// real paths; "Chromium autoninja 清理预检确认值无法绑定目录身份" when a folder has none.
Result<std::string> prune_confirmation_value(const std::filesystem::path& workspace, const std::filesystem::path& checkout,
                                             const std::filesystem::path& backup_root, const ArchiveIdentity& archive,
                                             std::string_view backup_completion_receipt_sha256);

// Three decimal numbers written canonically, no pre-release or build part, from 10.338.0 to this build's version.
bool is_accepted_prune_evidence_app_version(std::string_view text);

ChromiumAutoninjaArchivePruneExecutionEvidence new_archive_prune_execution_evidence(
    const ChromiumAutoninjaArchivePruneIntent& intent, bool intent_found, bool staging_found, bool deletion_resumed);

Result<std::string> serialize_record(const ChromiumAutoninjaArchivePruneIntent& record);
// The evidence's bytes: the indented form ending in "}" with no line feed.
Result<std::string> serialize_record(const ChromiumAutoninjaArchivePruneExecutionEvidence& record);
Result<ChromiumAutoninjaArchivePruneIntent> parse_archive_prune_intent(std::string_view bytes);
Result<ChromiumAutoninjaArchivePruneExecutionEvidence> parse_archive_prune_execution_evidence(std::string_view bytes);

Result<ChromiumAutoninjaArchivePruneIntent> read_archive_prune_intent(const std::filesystem::path& path);
Result<ChromiumAutoninjaArchivePruneExecutionEvidence> read_archive_prune_execution_evidence(const std::filesystem::path& path);
// A prune is under way by its staging file unless the file is a plain file that does not read as an intent
// (a writer killed before its commit, with nothing moved under it). A failed look counts as under way.
bool prune_intent_staging_pending(const std::filesystem::path& staging);

Status write_archive_prune_intent(const std::filesystem::path& output_root, const ChromiumAutoninjaArchivePruneIntent& record);

}  // namespace dovevid::chromium_build
