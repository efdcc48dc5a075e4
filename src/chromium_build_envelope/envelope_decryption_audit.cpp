/*
 * Checks a finished decryption against its envelope and turns the outcome into a JSON report.
 * audit_transfer_decryption repeats the preflight, takes both locks, authenticates the envelope
 * again and rebuilds the decryption intent, whose names and digests steer the checks of the target
 * root. The tree comparison maps each path of the authenticated manifest into the target. Listing
 * and key of the target root are captured early and compared at the end, so a change in between
 * ends the audit. decryption_audit_gate_passed later reads the flags back from the JSON that
 * to_json wrote.
 */
#include "chromium_build_envelope/envelope_decryption_audit.hpp"

#include <array>
#include <cerrno>

#include "base/time.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/stage_locks.hpp"
#include "chromium_build/transfer.hpp"
#include "chromium_build_envelope/decryption_target.hpp"
#include "chromium_build_envelope/envelope_audit.hpp"
#include "chromium_build_envelope/envelope_decryption.hpp"
#include "chromium_build_envelope/envelope_decryption_preflight.hpp"
#include "chromium_build_envelope/envelope_manifest.hpp"
#include "chromium_build_envelope/envelope_root.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"

namespace dovevid::chromium_build_envelope {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTreePrefix = "backup/";

// Where a manifest path stands in the target root; only the receipt and "backup/" paths exist there.
Result<fs::path> audited_destination(std::string_view path, const fs::path& target, const fs::path& receipt) {
  if (path == kManifestReceiptPath) return receipt;
  // The prefix alone names no entry, so "backup/" is refused like a path outside it.
  if (!path.starts_with(kTreePrefix) || path.size() == kTreePrefix.size())
    return fail("Chromium 转移解密审计清单路径无效");
  fs::path out = target;
  std::string_view rest = path.substr(kTreePrefix.size());
  // Each component is checked before it is appended: "backup/a/b" leaves "a/b", takes "a", then
  // "b", and yields a/b under the target. The last component has no slash after it, so substr(0,
  // npos) takes what is left and the loop ends.
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!is_portable_path_component(component)) return fail("Chromium 转移解密审计清单路径不安全");
    out /= std::string(component);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

// Nothing stands at the path (links not followed); a failing look counts as something there.
bool entry_absent(const fs::path& path) {
  auto s = platform::stat_no_follow(path);
  return !s && (s.error() == ENOENT || s.error() == ENOTDIR);
}

}  // namespace

// Stops at the first entry that differs; an empty manifest passes. A kind other than "directory"
// is measured as a file.
Status audit_decrypted_tree_against_manifest(const std::vector<EnvelopeManifestEntry>& entries, const fs::path& target,
                                             const fs::path& receipt) {
  for (const EnvelopeManifestEntry& entry : entries) {
    const fs::path destination = TRY(audited_destination(entry.path, target, receipt));
    if (entry.kind == "directory") {
      if (!chromium_build::is_plain_directory(destination) ||
          !chromium_build::ancestors_free_of_reparse_points(destination))
        return fail("Chromium 转移解密审计目录与认证清单不一致");
      continue;
    }
    // The manifest size goes into the hash call, and the size that comes back is still compared
    // along with the digest.
    const StableFileDigest measured = TRY(hash_stable_source_file(destination, entry.bytes));
    if (measured.bytes != entry.bytes || measured.sha256 != entry.sha256)
      return fail("Chromium 转移解密审计文件与认证清单不一致");
  }
  return ok();
}

Result<ChromiumAutoninjaTransferDecryptionAuditReport> audit_transfer_decryption(
    const std::string& envelope_text, const std::string& target_text, const std::string& revision,
    const std::string& transfer_pin, const std::string& envelope_pin, std::string_view password) {
  // This runs before the locks below are taken, so the authorisation compares the envelope with
  // this report once more while both are held.
  const auto preflight =
      TRY(preflight_transfer_decryption(envelope_text, target_text, revision, transfer_pin, envelope_pin, password));
  const fs::path envelope_root(envelope_text), target_root(target_text);
  // Target root first, then the envelope root, as the decryption takes them; both held to the end.
  const chromium_build::StageLock target_lock = TRY(chromium_build::probe_transfer_lock_idle(target_root));
  // Reference for the drift check at the end, taken under the target lock and before the audit's
  // own checks of the target's content.
  const auto listing = TRY(list_decryption_target_entries(target_root));
  const std::string key = TRY(canonical_root_key(target_root));
  const chromium_build::StageLock envelope_lock = TRY(probe_envelope_lock_idle(envelope_root));
  const AuthenticatedEnvelope envelope = TRY(
      authorize_envelope_for_decryption(envelope_text, revision, transfer_pin, envelope_pin, password, preflight));
  // Rebuilds the confirmation the way the preflight does, because the intent is derived from it
  // and the checks below take their names and digests from that intent.
  const std::uint64_t required = TRY(decryption_required_free_bytes(envelope.header.payload_bytes));
  const std::string confirmation = TRY(decryption_confirmation_value(envelope_root, target_root, envelope.header,
                                                                     envelope.receipt, envelope.receipt_sha256, required));
  const DecryptionIntent e = TRY(derive_decryption_intent(envelope.header, envelope.manifest, envelope.receipt,
                                                          envelope.receipt_sha256, confirmation));
  TRY(validate_decryption_intent(e));

  // The flags start out true in the struct and are not set here: the object is returned only after
  // the checks below have passed, and a failure returns a message, not a report with a false flag.
  ChromiumAutoninjaTransferDecryptionAuditReport report;
  report.failed_tree_count = TRY(inventory_decryption_target_root(target_root, e));
  const fs::path t = target_root / e.target_name, r = target_root / e.receipt_name;
  // A finished run leaves the target directory and receipt under their final names and none of the
  // four working names. A failed look counts as an entry here, so it stops the audit too.
  if (!entry_absent(target_root / std::string(kDecryptionIntentName)) ||
      !entry_absent(target_root / std::string(kDecryptionIntentStaging)) || !entry_absent(target_root / e.partial_name) ||
      !entry_absent(target_root / e.receipt_partial_name) || !chromium_build::is_plain_directory(t) ||
      !chromium_build::is_plain_file(r))
    return fail("Chromium 转移解密审计发现未收敛执行现场");
  // The receipt in the target root yields the transfer intent that the completion check needs; the
  // digest from that check must then equal the one carried by the decryption intent.
  const auto q = TRY(check_decrypted_transfer_receipt(r, e)).transfer_intent;
  const auto state = TRY(chromium_build::check_transfer_completion_state(target_root, q));
  if (state.sha256 != e.transfer_completion_receipt_sha256) return fail("Chromium 转移解密审计转移完成收据摘要不一致");
  TRY(audit_decrypted_tree_against_manifest(envelope.manifest.entries, t, r));
  TRY(verify_source_envelope_unchanged(envelope_root, envelope));
  // Compared after the tree has been hashed, so the check also covers that stretch of reading.
  if (TRY(list_decryption_target_entries(target_root)) != listing || TRY(canonical_root_key(target_root)) != key)
    return fail("Chromium 转移解密审计期间目标根发生漂移");
  const auto file_system = chromium_build::volume_file_system_name(target_root);
  if (!file_system) return fail("Chromium 转移解密审计无法识别目标文件系统");

  report.app_version = std::string(config::kAppVersion);
  report.generated_at = format_rfc3339(now_utc());
  report.intent = e;
  report.target_root_file_system = *file_system;
  return report;
}

Json to_json(const ChromiumAutoninjaTransferDecryptionAuditReport& r) {
  const DecryptionIntent& i = r.intent;
  Json o = Json::object();
  o["formatVersion"] = 1;
  o["appVersion"] = r.app_version;
  o["sourceAppVersion"] = i.source_app_version;
  o["generatedAt"] = r.generated_at;
  o["policyRevision"] = std::string(kDecryptionAuditPolicy);
  o["supported"] = r.supported;
  put_decrypted_envelope_identity(o, i);
  o["archiveEntryCount"] = i.archive_entry_count;
  o["archiveBytes"] = i.archive_bytes;
  o["transferEntryCount"] = i.transfer_entry_count;
  o["transferBytes"] = i.transfer_bytes;
  o["passwordVerified"] = r.password_verified;
  o["manifestAuthenticated"] = r.manifest_authenticated;
  o["manifestTargetPairVerified"] = r.manifest_target_pair_verified;
  o["targetTransferRevalidated"] = r.target_transfer_revalidated;
  o["sourceEnvelopeRevalidated"] = r.source_envelope_revalidated;
  o["targetWriterLockAcquired"] = r.target_writer_lock_acquired;
  o["sourceWriterLockAcquired"] = r.source_writer_lock_acquired;
  o["activeIntentAbsent"] = r.active_intent_absent;
  o["activePartialAbsent"] = r.active_partial_absent;
  o["failedTreeCount"] = r.failed_tree_count;
  o["maximumFailedTreeCount"] = kDecryptionFailedTreeLimit;
  o["targetRootFileSystem"] = r.target_root_file_system;
  o["targetRootStable"] = r.target_root_stable;
  o["sourceEnvelopeStable"] = r.source_envelope_stable;
  o["completed"] = r.completed;
  o["privateInputsOmitted"] = r.private_inputs_omitted;
  return o;
}

// Looks each flag up by name in the JSON. A key that is missing, not a boolean or false closes the
// gate, so a flag renamed in to_json must be renamed here too.
bool decryption_audit_gate_passed(const Json& report) {
  static constexpr std::array<std::string_view, 14> kGate{
      "supported",          "passwordVerified",          "manifestAuthenticated",    "manifestTargetPairVerified",
      "targetTransferRevalidated", "sourceEnvelopeRevalidated", "targetWriterLockAcquired", "sourceWriterLockAcquired",
      "activeIntentAbsent", "activePartialAbsent",       "targetRootStable",         "sourceEnvelopeStable",
      "completed",          "privateInputsOmitted"};
  for (std::string_view key : kGate) {
    const auto it = report.find(std::string(key));
    if (it == report.end() || !it->is_boolean() || !it->get<bool>()) return false;
  }
  return true;
}

}  // namespace dovevid::chromium_build_envelope
