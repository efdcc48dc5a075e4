#pragma once
// The restore-archive import's intent in the output root: written under both locks right before the partial
// tree is made, naming the archive it carries (the archive's pins and size), the restore it comes from (the
// digest of the restore's completion receipt) and the backup that restore copied, the confirmation that
// authorised it and the two names the run may create; removed once the committed archive is verified.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "chromium_build/backup_records.hpp"

namespace dovevid::chromium_build {

inline constexpr std::string_view kImportIntentName = ".dovevid-autoninja-restore-archive-import-intent.json";
inline constexpr std::string_view kImportIntentStaging = ".dovevid-autoninja-restore-archive-import-intent.partial";
inline constexpr std::string_view kImportNamespace = ".dovevid-autoninja-restore-archive-import";
inline constexpr std::string_view kImportPartialPrefix = ".dovevid-autoninja-restore-archive-import-partial-";
inline constexpr std::string_view kImportFailedPrefix = ".dovevid-autoninja-restore-archive-import-failed-";
inline constexpr std::string_view kImportExecutionPolicy = "chromium-autoninja-restore-archive-import-execution-v1-2026-08-29";
inline constexpr std::string_view kImportConfirmationPrefix = "IMPORT-RESTORED-AUTONINJA-ARCHIVE";

struct ChromiumAutoninjaRestoreArchiveImportIntent {
  std::uint8_t format_version = 1;
  std::string policy_revision;
  ArchiveIdentity archive;
  std::string source_completion_receipt_sha256;
  std::string restore_completion_receipt_sha256;
  std::string confirmation;
  std::string target_name;
  std::string partial_name;
  bool private_inputs_omitted = true;
  bool operator==(const ChromiumAutoninjaRestoreArchiveImportIntent&) const = default;
};

bool restore_archive_import_intent_eq(const ChromiumAutoninjaRestoreArchiveImportIntent& a,
                                      const ChromiumAutoninjaRestoreArchiveImportIntent& b);

// ".dovevid-autoninja-restore-archive-import-partial-" + revision + "-" + 16 characters of the restore receipt digest.
std::string restore_archive_import_partial_name(std::string_view expected_revision, std::string_view restore_receipt_sha256);
// The intent of an import of `archive` from the restore whose receipt digests to `restore_receipt_sha256`.
ChromiumAutoninjaRestoreArchiveImportIntent new_restore_archive_import_intent(const ArchiveIdentity& archive,
                                                                              std::string_view source_receipt_sha256,
                                                                              std::string_view restore_receipt_sha256,
                                                                              std::string_view confirmation);

// "IMPORT-RESTORED-AUTONINJA-ARCHIVE:" revision ":" 16 hex digits over the archive, both receipt digests and the
// real paths of workspace, checkout and restore root.
Result<std::string> restore_import_confirmation_value(const std::filesystem::path& workspace,
                                                     const std::filesystem::path& checkout,
                                                     const std::filesystem::path& restore_root,
                                                     const ArchiveIdentity& archive,
                                                     std::string_view source_receipt_sha256,
                                                     std::string_view restore_receipt_sha256);

Result<std::string> serialize_record(const ChromiumAutoninjaRestoreArchiveImportIntent& record);
Result<ChromiumAutoninjaRestoreArchiveImportIntent> parse_restore_archive_import_intent(std::string_view bytes);
Result<ChromiumAutoninjaRestoreArchiveImportIntent> read_restore_archive_import_intent(const std::filesystem::path& path);
Status write_restore_archive_import_intent(const std::filesystem::path& output_root,
                                           const ChromiumAutoninjaRestoreArchiveImportIntent& record);
// The same into an output root the caller holds open.
Status write_restore_archive_import_intent_at(int output_root_fd, const ChromiumAutoninjaRestoreArchiveImportIntent& record);

}  // namespace dovevid::chromium_build
