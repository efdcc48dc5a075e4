#include "chromium_build_envelope/decryption_import.hpp"

#include <array>

#include "chromium_build/backup.hpp"
#include "chromium_build/stage_roots.hpp"

namespace dovevid::chromium_build_envelope {

namespace fs = std::filesystem;
using chromium_build::ArchiveIdentity;
using chromium_build::ChromiumAutoninjaBackupTransferImportIntent;

ChromiumAutoninjaBackupTransferImportIntent expected_import_intent(const DecryptionImportIdentity& identity) {
  return chromium_build::new_transfer_import_intent(identity.source, identity.transfer_completion_receipt_sha256, "");
}

std::string decryption_import_backup_listing_digest(const std::set<std::string>& backup_listing,
                                                    const DecryptionImportIdentity& identity) {
  const ChromiumAutoninjaBackupTransferImportIntent intent = expected_import_intent(identity);
  const std::set<std::string> excluded{std::string(chromium_build::kBackupLockName),
                                       std::string(chromium_build::kBackupIntentName),
                                       std::string(chromium_build::kBackupIntentStaging), intent.target_name,
                                       intent.partial_name};
  return chromium_build::root_listing_digest(backup_listing, &excluded, chromium_build::kBackupFailedPrefix);
}

Result<std::string> decryption_import_confirmation_value(const fs::path& envelope_root, const fs::path& transfer_root,
                                                         const fs::path& backup_root,
                                                         const DecryptionImportIdentity& identity,
                                                         std::string_view backup_listing_digest) {
  constexpr std::string_view kUnbound = "Chromium 转移解密导入确认值无法绑定目录身份";
  const std::string envelope = TRY(chromium_build::bind_directory_identity(envelope_root, kUnbound));
  const std::string transfer = TRY(chromium_build::bind_directory_identity(transfer_root, kUnbound));
  const std::string backup = TRY(chromium_build::bind_directory_identity(backup_root, kUnbound));
  const chromium_build::RestoreSource& s = identity.source;
  const ArchiveIdentity& a = s.archive;
  const std::array<std::string, 19> lines{std::string(kDecryptionImportConfirmationPrefix),
                                          a.expected_revision,
                                          a.input_tree_sha256,
                                          a.output_tree_sha256,
                                          a.build_receipt_sha256,
                                          a.finalization_receipt_sha256,
                                          s.source_completion_receipt_sha256,
                                          identity.transfer_completion_receipt_sha256,
                                          identity.envelope_completion_receipt_sha256,
                                          std::to_string(a.archive_entry_count),
                                          std::to_string(a.archive_bytes),
                                          std::to_string(s.restore_entry_count),
                                          std::to_string(s.restore_bytes),
                                          identity.manifest_sha256,
                                          identity.decryption_confirmation,
                                          std::string(backup_listing_digest),
                                          envelope,
                                          transfer,
                                          backup};
  return chromium_build::confirmation_value(lines);
}

}  // namespace dovevid::chromium_build_envelope
