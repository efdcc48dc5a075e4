/*
 * Judges whether an encrypted envelope can be decrypted into a transfer root and then imported
 * into a backup root, and derives the confirmation value that ties both steps to the state seen.
 * The decryption preflight yields an identity, from which the expected import names, the backup
 * listing digest and the import checks all follow. The backup root is listed and bound at the
 * start and again at the end, and a difference fails the preflight. The JSON functions turn the
 * finished report into output, sharing one head for the identity members.
 */
#include "chromium_build_envelope/decryption_import.hpp"

#include <array>

#include "base/time.hpp"
#include "chromium_build/backup.hpp"
#include "chromium_build/backup_payload.hpp"
#include "chromium_build/gn_gen.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/stage_roots.hpp"
#include "chromium_build_envelope/envelope_decryption_preflight.hpp"
#include "config/app_config.hpp"

namespace dovevid::chromium_build_envelope {

namespace fs = std::filesystem;
using chromium_build::ArchiveIdentity;
using chromium_build::ChromiumAutoninjaBackupTransferImportIntent;

// Both the listing digest and the preflight derive the target and partial names here, so the names
// left out of the digest are the same ones the preflight looks for.
ChromiumAutoninjaBackupTransferImportIntent expected_import_intent(const DecryptionImportIdentity& identity) {
  return chromium_build::new_transfer_import_intent(identity.source, identity.transfer_completion_receipt_sha256, "");
}

std::string decryption_import_backup_listing_digest(const std::set<std::string>& backup_listing,
                                                    const DecryptionImportIdentity& identity) {
  const ChromiumAutoninjaBackupTransferImportIntent intent = expected_import_intent(identity);
  // Two of the excluded names come from the identity, so the digest depends on which transfer is
  // being imported. A different backup added to the root still changes the digest, and with it the
  // confirmation value.
  const std::set<std::string> excluded{std::string(chromium_build::kBackupLockName),
                                       std::string(chromium_build::kBackupIntentName),
                                       std::string(chromium_build::kBackupIntentStaging), intent.target_name,
                                       intent.partial_name};
  return chromium_build::root_listing_digest(backup_listing, &excluded, chromium_build::kBackupFailedPrefix);
}

// Fails if any of the three roots cannot be bound to a directory identity, so no value is ever
// issued for a root that could not be pinned down.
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
  // The order of these lines is part of the value: moving, adding or dropping one changes the
  // result for the same inputs, and confirmations already handed out stop matching. Counts go in
  // as decimal text. The array size must follow the list, since a size that is too large would
  // quietly append empty lines.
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

// Leaves decryption_confirmation empty, because an intent alone does not supply it here. Two
// identities compare equal only if that field matches too, so one built from an intent differs
// from one built from a report with a confirmation.
DecryptionImportIdentity decryption_import_identity(const DecryptionIntent& i) {
  DecryptionImportIdentity id;
  id.source_app_version = i.source_app_version;
  // The values are positional and must follow the field order of ArchiveIdentity; the five strings
  // are alike in type, so swapping two would still compile.
  id.source.archive = {i.expected_revision,    i.input_tree_sha256,           i.output_tree_sha256,
                       i.build_receipt_sha256, i.finalization_receipt_sha256, i.archive_entry_count,
                       i.archive_bytes};
  id.source.source_completion_receipt_sha256 = i.source_completion_receipt_sha256;
  // The transfer's own counts fill the restore fields, while the archive counts stay in the
  // archive part. The preflight later sizes the needed disk space from restore_bytes.
  id.source.restore_entry_count = i.transfer_entry_count;
  id.source.restore_bytes = i.transfer_bytes;
  id.transfer_completion_receipt_sha256 = i.transfer_completion_receipt_sha256;
  id.envelope_completion_receipt_sha256 = i.envelope_completion_receipt_sha256;
  id.manifest_sha256 = i.manifest_sha256;
  return id;
}

// The preflight's figures are those of the intent it derived and validated; only the decryption's own
// confirmation value is added.
DecryptionImportIdentity decryption_import_identity(const ChromiumAutoninjaTransferDecryptionPreflightReport& d) {
  DecryptionImportIdentity id = decryption_import_identity(d.intent);
  id.decryption_confirmation = d.confirmation;
  return id;
}

namespace {

// A key the report lacks reads as false, so renaming a member in the decryption report's JSON
// would turn the envelope check negative instead of failing to compile.
bool flag(const Json& report, const char* key) { return report.value(key, false); }

// Stops at zero instead of wrapping around in unsigned arithmetic: 60 backups leave 4, 64 leave 0,
// and 70 also leave 0.
std::uint64_t remaining_capacity(std::uint64_t count) {
  return count <= kDecryptionImportMaximumBackupCount ? kDecryptionImportMaximumBackupCount - count : 0;
}

}  // namespace

// Leaves out the envelope receipt, the manifest digest and the decryption's confirmation, since
// the import side passes in only a source and a transfer receipt.
bool same_transfer_identity(const DecryptionImportIdentity& identity, const chromium_build::RestoreSource& source,
                            std::string_view transfer_receipt_sha256) {
  return identity.source == source && identity.transfer_completion_receipt_sha256 == transfer_receipt_sha256;
}

// Any failed check ends the preflight without a report, whereas a missing precondition such as too
// little space gives a report with ready set to false. Callers have to look at both the result and
// the ready flag.
Result<ChromiumAutoninjaDecryptionImportPreflightReport> preflight_decryption_import(
    const std::string& envelope_text, const std::string& transfer_text, const std::string& backup_text,
    const std::string& revision, const std::string& transfer_pin, const std::string& envelope_pin,
    std::string_view password) {
  // The shape and overlap checks come before the decryption preflight, so an unsuitable backup
  // root is refused before the password is put to use.
  if (!chromium_build::is_plain_absolute_root(backup_text))
    return fail("Chromium 转移解密导入预检要求现有、本地、普通绝对备份目录");
  const fs::path envelope_root(envelope_text), transfer_root(transfer_text), backup_root(backup_text);
  if (TRY(chromium_build::paths_overlap(envelope_root, backup_root)) ||
      TRY(chromium_build::paths_overlap(transfer_root, backup_root)))
    return fail("Chromium 转移解密导入预检要求三个根目录互不重叠");
  const ChromiumAutoninjaTransferDecryptionPreflightReport d =
      TRY(preflight_transfer_decryption(envelope_text, transfer_text, revision, transfer_pin, envelope_pin, password));
  ChromiumAutoninjaDecryptionImportPreflightReport r;
  r.identity = decryption_import_identity(d);
  // Built from the decryption's identity rather than from the backup root, so the names checked
  // below are those the import of this very transfer would use.
  const ChromiumAutoninjaBackupTransferImportIntent intent = expected_import_intent(r.identity);
  const Json decryption = to_json(d);
  // All three flags must hold. The result is for the report alone; ready below is taken from
  // d.ready and the import side.
  r.envelope_authenticated = flag(decryption, "envelopeAuditCompleted") && flag(decryption, "passwordVerified") &&
                             flag(decryption, "manifestAuthenticated");
  r.decryption_ready = d.ready;
  r.decryption_recovery_ready = d.target_state.recovery_ready;
  r.existing_completed_transfer_reusable = d.target_state.existing_completed_transfer_reusable;

  // This first snapshot serves twice: the confirmation's listing digest is taken from it, and the
  // last checks compare the root against it.
  const std::set<std::string> listing = TRY(chromium_build::list_backup_root_entries(backup_root));
  const std::string backup_key =
      TRY(chromium_build::bind_directory_identity(backup_root, "Chromium 转移解密导入预检无法绑定备份根身份"));
  const std::string listing_digest = decryption_import_backup_listing_digest(listing, r.identity);

  bool import_ready = false;
  if (r.existing_completed_transfer_reusable) {
    // The transfer is decrypted: the import side is exactly what the transfer import would see.
    const auto p = TRY(chromium_build::preflight_transfer_import(transfer_text, backup_text, revision, transfer_pin));
    // The import preflight reads the transfer root on its own, so its pins, counts and receipt
    // digest are compared with what the envelope gave. Without this, the report could join a
    // decryption and an import of two different transfers.
    if (!same_transfer_identity(r.identity, p.source, p.transfer_completion_receipt_sha256))
      return fail("Chromium 转移解密导入预检两阶段身份不一致");
    r.target_backup_count = p.state.backup_count;
    r.remaining_backup_capacity = remaining_capacity(p.state.backup_count);
    r.deterministic_target_absent = !p.state.target_present;
    r.existing_target_reusable = p.state.existing_target_reusable;
    r.backup_root_free_bytes = p.backup_root_free_bytes;
    r.required_free_bytes = p.required_free_bytes;
    r.capacity_ready = p.capacity_ready;
    r.backup_root_file_system = p.backup_root_file_system;
    r.same_transfer_volume = p.same_source_volume;
    import_ready = p.ready;
  } else {
    // Before the decryption nothing of an import may stand in the backup root: the import could not have
    // started without its source.
    for (const std::string& name : {std::string(chromium_build::kBackupIntentName),
                                    std::string(chromium_build::kBackupIntentStaging), intent.partial_name})
      if (chromium_build::record_present(backup_root / name))
        return fail("Chromium 转移解密导入预检发现源转移完成前已有导入现场");
    const std::uint64_t count =
        TRY(chromium_build::enumerate_transfer_import_backup_root(backup_root, intent)).backup_count;
    // An empty root has nothing to audit. Otherwise the audit has to complete and arrive at the
    // same number: if the enumeration counts 3 backups and the audit 2, the preflight fails.
    if (count > 0) {
      const auto audit = TRY(chromium_build::audit_external_backups(backup_text));
      if (!audit.completed || audit.backup_count != count) return fail("Chromium 转移解密导入预检目标备份审计不一致");
    }
    r.target_backup_count = count;
    if (chromium_build::record_present(backup_root / intent.target_name)) {
      // A target whose payload does not match the intent fails the whole preflight, so
      // existing_target_reusable is set only after verification. In this branch exactly one of
      // reusable and absent ends up true.
      TRY(chromium_build::verify_transfer_import_payload(backup_root / intent.target_name, intent));
      r.existing_target_reusable = true;
    } else {
      r.deterministic_target_absent = true;
    }
    r.backup_root_free_bytes = TRY(chromium_build::backup_root_free_bytes(backup_root));
    r.required_free_bytes = TRY(chromium_build::required_free_bytes_with_margin(intent.source.restore_bytes));
    // A verified target makes the free space irrelevant, as its payload already stands in the
    // root. The two byte figures are still reported as measured.
    r.capacity_ready = r.backup_root_free_bytes >= r.required_free_bytes || r.existing_target_reusable;
    r.remaining_backup_capacity = remaining_capacity(count);
    auto file_system = chromium_build::volume_file_system_name(backup_root);
    if (!file_system) return fail("Chromium 转移解密导入预检无法识别备份根文件系统");
    r.backup_root_file_system = *file_system;
    auto transfer_volume = chromium_build::volume_root_path(transfer_root);
    auto backup_volume = chromium_build::volume_root_path(backup_root);
    if (!transfer_volume || !backup_volume) return fail("Chromium 转移解密导入预检无法识别卷身份");
    // Reported for information; whether the volumes match has no part in import_ready here.
    r.same_transfer_volume = *transfer_volume == *backup_volume;
    // A reusable target is ready even in a full root. Without one, 63 backups and enough space are
    // ready, while 64 are not, because the new backup would exceed the maximum.
    import_ready = r.existing_target_reusable ||
                   (count < kDecryptionImportMaximumBackupCount && r.deterministic_target_absent && r.capacity_ready);
  }

  // Compares the complete listings, not the filtered digest, so a change to one of the excluded
  // names during the checks counts as drift as well.
  if (TRY(chromium_build::list_backup_root_entries(backup_root)) != listing)
    return fail("Chromium 转移解密导入预检期间备份根发生漂移");
  // A listing holds names only, so the root's identity is bound a second time to notice a path
  // that now leads to another directory with the same entries.
  const std::string backup_key_again =
      TRY(chromium_build::bind_directory_identity(backup_root, "Chromium 转移解密导入预检备份根身份复核失败"));
  if (backup_key_again != backup_key) return fail("Chromium 转移解密导入预检期间备份根发生漂移");
  // Computed whether or not the stages are ready, so a report with ready false still carries a
  // value. It uses the digest of the first listing, which the check above has shown to be
  // unchanged.
  r.confirmation =
      TRY(decryption_import_confirmation_value(envelope_root, transfer_root, backup_root, r.identity, listing_digest));
  r.ready = r.decryption_ready && import_ready;
  r.app_version = std::string(config::kAppVersion);
  r.generated_at = format_rfc3339(now_utc());
  return r;
}

// The caller picks the name of the time member, as the preflight does with generatedAt. The
// manifest digest and the decryption's confirmation value are part of the identity but are not
// written out.
Json decryption_import_report_head(std::string_view app_version, const char* time_key, std::string_view time,
                                   std::string_view policy, const DecryptionImportIdentity& id) {
  Json o = Json::object();
  o["formatVersion"] = 1;
  o["appVersion"] = std::string(app_version);
  o[time_key] = std::string(time);
  o["policyRevision"] = std::string(policy);
  o["supported"] = true;
  const chromium_build::ArchiveIdentity& a = id.source.archive;
  o["sourceAppVersion"] = id.source_app_version;
  o["expectedRevision"] = a.expected_revision;
  o["inputTreeSha256"] = a.input_tree_sha256;
  o["outputTreeSha256"] = a.output_tree_sha256;
  o["buildReceiptSha256"] = a.build_receipt_sha256;
  o["finalizationReceiptSha256"] = a.finalization_receipt_sha256;
  o["sourceCompletionReceiptSha256"] = id.source.source_completion_receipt_sha256;
  o["transferCompletionReceiptSha256"] = id.transfer_completion_receipt_sha256;
  o["envelopeCompletionReceiptSha256"] = id.envelope_completion_receipt_sha256;
  o["archiveEntryCount"] = a.archive_entry_count;
  o["archiveBytes"] = a.archive_bytes;
  o["transferEntryCount"] = id.source.restore_entry_count;
  o["transferBytes"] = id.source.restore_bytes;
  return o;
}

Json to_json(const ChromiumAutoninjaDecryptionImportPreflightReport& r) {
  Json o = decryption_import_report_head(r.app_version, "generatedAt", r.generated_at,
                                         "chromium-autoninja-backup-transfer-decryption-import-preflight-v4-2026-08-30",
                                         r.identity);
  o["envelopeAuthenticated"] = r.envelope_authenticated;
  o["decryptionReady"] = r.decryption_ready;
  o["decryptionRecoveryReady"] = r.decryption_recovery_ready;
  o["existingCompletedTransferReusable"] = r.existing_completed_transfer_reusable;
  // The members set to a constant true state checks that would have ended the preflight with a
  // failure, so they hold only for a report that preflight_decryption_import returned. A report
  // filled in by other means would claim them all the same.
  o["backupRootValid"] = true;
  o["backupRootOutsideSourceRoots"] = true;
  o["backupRootFileSystem"] = r.backup_root_file_system;
  o["sameTransferVolume"] = r.same_transfer_volume;
  o["targetBackupCount"] = r.target_backup_count;
  o["maximumBackupCount"] = kDecryptionImportMaximumBackupCount;
  o["remainingBackupCapacity"] = r.remaining_backup_capacity;
  o["deterministicTargetAbsent"] = r.deterministic_target_absent;
  o["existingTargetReusable"] = r.existing_target_reusable;
  o["backupRootFreeBytes"] = r.backup_root_free_bytes;
  o["requiredFreeBytes"] = r.required_free_bytes;
  o["capacityReady"] = r.capacity_ready;
  o["backupRootStable"] = true;
  o["executionPerformed"] = false;
  o["confirmation"] = r.confirmation;
  // The readiness of the decryption half is printed separately above, so a reader can tell whether
  // it or the import half keeps this false.
  o["ready"] = r.ready;
  o["privateInputsOmitted"] = true;
  return o;
}

}  // namespace dovevid::chromium_build_envelope
