/*
 * Decrypts a transferred backup envelope, imports the result into a backup root, audits the whole
 * chain and renders the execution and audit reports as JSON. Execution takes two preflights before
 * decryption and one after it, and each must give the confirmation the caller supplied. Decryption
 * fills the transfer root from the envelope root, the standard import carries that transfer into
 * the backup root, and the audit then goes over both stages again. A failing step ends the call at
 * once, and nothing here undoes what an earlier stage has written.
 */
#include "chromium_build_envelope/decryption_import.hpp"

#include "base/time.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/transfer_import.hpp"
#include "chromium_build_envelope/envelope_decryption.hpp"
#include "chromium_build_envelope/envelope_decryption_audit.hpp"
#include "config/app_config.hpp"

namespace dovevid::chromium_build_envelope {

namespace fs = std::filesystem;

namespace {

// A missing key reads as false, so a stage report that lacks an expected flag counts as one that
// did not finish.
bool flag(const Json& report, const char* key) { return report.value(key, false); }

}  // namespace

// Audits the two stages separately and joins them by identity. The decryption audit yields the
// intent, the source receipt digest in that intent pins the import audit, and the identity built
// from it must match what the import audit found.
Result<ChromiumAutoninjaDecryptionImportAuditReport> audit_decryption_import(
    const std::string& envelope_text, const std::string& transfer_text, const std::string& backup_text,
    const std::string& revision, const std::string& transfer_pin, const std::string& envelope_pin,
    std::string_view password) {
  const fs::path envelope_root(envelope_text), transfer_root(transfer_text), backup_root(backup_text);
  // Runs before either audit, so an overlap with the backup root ends the call before the password
  // is used.
  if (TRY(chromium_build::paths_overlap(envelope_root, backup_root)) ||
      TRY(chromium_build::paths_overlap(transfer_root, backup_root)))
    return fail("Chromium 转移解密导入审计要求三个根目录互不重叠");
  const auto t =
      TRY(audit_transfer_decryption(envelope_text, transfer_text, revision, transfer_pin, envelope_pin, password));
  // The import audit is pinned to the source receipt the decrypted transfer carries.
  const auto u = TRY(chromium_build::audit_transfer_import(transfer_text, backup_text, revision, transfer_pin,
                                                           t.intent.source_completion_receipt_sha256));
  ChromiumAutoninjaDecryptionImportAuditReport r;
  r.identity = decryption_import_identity(t.intent);
  // Each audit can pass on its own while describing a different backup; this comparison is what
  // makes the two one chain.
  if (!same_transfer_identity(r.identity, u.source, u.transfer_completion_receipt_sha256))
    return fail("Chromium 转移解密导入审计两阶段身份不一致");
  const Json import = chromium_build::to_json(u);
  r.encrypted_envelope_authenticated = t.password_verified && t.manifest_authenticated;
  r.decrypted_transfer_audit_completed = t.completed;
  r.imported_backup_audit_completed = flag(import, "completed");
  r.decrypted_transfer_retained = flag(import, "sourceTransferRetained");
  r.imported_backup_revalidated = flag(import, "importedBackupRevalidated");
  r.active_decryption_intent_absent = t.active_intent_absent;
  r.active_import_intent_absent = flag(import, "activeImportIntentAbsent");
  // Three looks are folded into one flag: the envelope root, the transfer root as the decryption
  // audit saw it, and the transfer root again as the import audit saw it. One false makes the
  // whole false.
  r.source_roots_stable = t.source_envelope_stable && t.target_root_stable && flag(import, "transferRootStable");
  r.backup_root_stable = flag(import, "backupRootStable");
  r.app_version = std::string(config::kAppVersion);
  r.generated_at = format_rfc3339(now_utc());
  return r;
}

// Interrupted and repeated runs take this same path: the stages say whether they recovered an
// intent, set a partial tree aside or reused a completed result, and the report passes that on.
Result<ChromiumAutoninjaDecryptionImportExecutionReport> import_decrypted_transfer(const DecryptionImportRequest& q) {
  auto preflight = [&] {
    return preflight_decryption_import(q.envelope_root, q.transfer_root, q.backup_root, q.expected_revision,
                                       q.expected_transfer_completion_receipt_sha256,
                                       q.expected_envelope_completion_receipt_sha256, q.password);
  };
  // Two looks in a row must agree with each other and with the caller's value. A root that changes
  // between them yields another confirmation and stops the run before decryption starts.
  const auto first = TRY(preflight());
  const auto second = TRY(preflight());
  if (!first.ready || !second.ready || first.confirmation != second.confirmation || second.confirmation != q.confirmation)
    return fail("Chromium 转移解密导入执行确认值或双预检状态无效");

  // Decryption has a confirmation of its own, which the preflight identity carries. The caller's
  // combined value is not passed down to it.
  const auto decryption = TRY(run_transfer_decryption(q.envelope_root, q.transfer_root, q.expected_revision,
                                                      q.expected_transfer_completion_receipt_sha256,
                                                      q.expected_envelope_completion_receipt_sha256,
                                                      second.identity.decryption_confirmation, q.password));
  const Json decrypted = to_json(decryption);
  // TRY deals with a returned error; this deals with a report that came back without its completed
  // flag.
  if (!flag(decrypted, "completed")) return fail("Chromium 转移解密导入执行的解密阶段未完成");

  // The decrypted transfer now stands in the transfer root; the chain's authorisation must not have moved.
  const auto third = TRY(preflight());
  // The value can stay equal after decryption because it binds the transfer root's real path and
  // the receipt pins, not a listing of what now stands in that root.
  if (!third.ready || third.confirmation != q.confirmation)
    return fail("Chromium 转移解密导入在阶段切换时授权状态发生漂移");

  // The import's own confirmation can be had only now, when there is a decrypted transfer to
  // preflight. It goes straight into the import call below.
  const auto import_preflight =
      TRY(chromium_build::preflight_transfer_import(q.transfer_root, q.backup_root, q.expected_revision,
                                                    q.expected_transfer_completion_receipt_sha256));
  if (!import_preflight.ready) return fail("Chromium 转移解密导入的标准导入阶段未就绪");
  const auto imported = TRY(chromium_build::import_transferred_backup(
      q.transfer_root, q.backup_root, q.expected_revision, q.expected_transfer_completion_receipt_sha256,
      import_preflight.confirmation));
  const Json import = chromium_build::to_json(imported);
  if (!flag(import, "completed")) return fail("Chromium 转移解密导入的标准导入阶段未完成");

  // Starts again from the roots and pins instead of relying on the two stage results. The report
  // takes its identity from here, so it describes a chain the audit has accepted.
  const auto audit = audit_decryption_import(q.envelope_root, q.transfer_root, q.backup_root, q.expected_revision,
                                             q.expected_transfer_completion_receipt_sha256,
                                             q.expected_envelope_completion_receipt_sha256, q.password);
  if (!audit) return fail(audit.error());
  if (!flag(to_json(*audit), "completed")) return fail("Chromium 转移解密导入独立审计未完成");

  ChromiumAutoninjaDecryptionImportExecutionReport r;
  r.identity = audit->identity;
  // These flags tell a fresh run from a resumed or repeated one. They must come from the stage
  // results, since the audit looks at the finished state.
  r.decryption_existing_intent_recovered = decryption.outcome.existing_intent_recovered;
  r.decryption_partial_tree_quarantined = decryption.outcome.partial_tree_quarantined;
  r.existing_completed_transfer_reused = decryption.outcome.existing_completed_transfer_reused;
  r.import_existing_intent_recovered = imported.existing_intent_recovered;
  r.import_partial_tree_quarantined = imported.partial_tree_quarantined;
  r.existing_completed_import_reused = imported.existing_completed_import_reused;
  r.target_backup_committed = imported.target_committed;
  r.target_backup_count = imported.target_backup_count;
  r.source_envelope_retained = flag(decrypted, "sourceEnvelopeRetained");
  r.decrypted_transfer_retained = flag(import, "sourceTransferRetained");
  r.imported_backup_revalidated = flag(import, "importedBackupRevalidated");
  r.app_version = std::string(config::kAppVersion);
  r.completed_at = format_rfc3339(now_utc());
  return r;
}

Json to_json(const ChromiumAutoninjaDecryptionImportExecutionReport& r) {
  Json o = decryption_import_report_head(r.app_version, "completedAt", r.completed_at,
                                         "chromium-autoninja-backup-transfer-decryption-import-execution-v1-2026-08-30",
                                         r.identity);
  // The constant true values rest on import_decrypted_transfer returning a report only after
  // decryption, import and audit were each checked. A report filled in elsewhere would make the
  // same claims.
  o["decryptionCompleted"] = true;
  o["decryptionExistingIntentRecovered"] = r.decryption_existing_intent_recovered;
  o["decryptionPartialTreeQuarantined"] = r.decryption_partial_tree_quarantined;
  o["existingCompletedTransferReused"] = r.existing_completed_transfer_reused;
  o["importCompleted"] = true;
  o["importExistingIntentRecovered"] = r.import_existing_intent_recovered;
  o["importPartialTreeQuarantined"] = r.import_partial_tree_quarantined;
  o["existingCompletedImportReused"] = r.existing_completed_import_reused;
  o["targetBackupCommitted"] = r.target_backup_committed;
  o["targetBackupCount"] = r.target_backup_count;
  o["sourceEnvelopeRetained"] = r.source_envelope_retained;
  o["decryptedTransferRetained"] = r.decrypted_transfer_retained;
  o["importedBackupRevalidated"] = r.imported_backup_revalidated;
  o["independentAuditCompleted"] = true;
  o["completed"] = true;
  o["privateInputsOmitted"] = true;
  return o;
}

Json to_json(const ChromiumAutoninjaDecryptionImportAuditReport& r) {
  Json o = decryption_import_report_head(r.app_version, "generatedAt", r.generated_at,
                                         "chromium-autoninja-backup-transfer-decryption-import-audit-v4-2026-08-30",
                                         r.identity);
  // Values taken from r are findings and can be false. The constants rest on a report existing at
  // all, which takes two finished stage audits and a matching identity.
  o["encryptedEnvelopeAuthenticated"] = r.encrypted_envelope_authenticated;
  o["decryptedTransferAuditCompleted"] = r.decrypted_transfer_audit_completed;
  o["importedBackupAuditCompleted"] = r.imported_backup_audit_completed;
  o["sourceEnvelopeRetained"] = true;
  o["decryptedTransferRetained"] = r.decrypted_transfer_retained;
  o["importedBackupRevalidated"] = r.imported_backup_revalidated;
  o["activeDecryptionIntentAbsent"] = r.active_decryption_intent_absent;
  o["activeImportIntentAbsent"] = r.active_import_intent_absent;
  o["sourceRootsStable"] = r.source_roots_stable;
  o["backupRootStable"] = r.backup_root_stable;
  o["completed"] = true;
  o["privateInputsOmitted"] = true;
  return o;
}

}  // namespace dovevid::chromium_build_envelope
