/*
 * Decides whether an envelope can be decrypted into a target root, and later binds a second
 * reading of the envelope to that decision. The preflight goes from the form of its inputs through
 * the encryption audit, receipt, header and ciphertext to the password, then derives the
 * confirmation and intent and classifies the target. Its report is the input of
 * authorize_envelope_for_decryption, which reads the envelope afresh and returns the authenticated
 * parts. Both functions capture listings and root keys before they read and compare them again
 * afterwards, so a result describes one unchanged state.
 */
#include "chromium_build_envelope/envelope_decryption_preflight.hpp"

#include <cerrno>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/time.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/records.hpp"
#include "chromium_build/stage_roots.hpp"
#include "chromium_build/transfer_encryption.hpp"
#include "chromium_build/tree_identity.hpp"
#include "chromium_build_envelope/envelope_audit.hpp"
#include "chromium_build_envelope/envelope_authenticate.hpp"
#include "chromium_build_envelope/envelope_crypto.hpp"
#include "chromium_build_envelope/envelope_manifest.hpp"
#include "chromium_build_envelope/envelope_root.hpp"
#include "chromium_build_envelope/envelope_stream.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"

namespace dovevid::chromium_build_envelope {

namespace fs = std::filesystem;

namespace {

// Present unless the look says plainly that nothing is there: any other failure counts as something standing.
bool entry_present(const fs::path& path) {
  auto info = platform::stat_no_follow(path);
  return info || (info.error() != ENOENT && info.error() != ENOTDIR);
}

// The receipt values the authorisation and the preflight compare with an audit or a preflight report.
template <typename Report>
bool receipt_matches(const EnvelopeCompletionReceipt& r, const Report& a) {
  // Serves both the encryption audit's report and the preflight report, which share these field
  // names; only the payload figures are named differently on the receipt's side. The header digest
  // is not among the values, so both callers compare it with the header bytes themselves.
  return r.expected_revision == a.expected_revision && r.input_tree_sha256 == a.input_tree_sha256 &&
         r.output_tree_sha256 == a.output_tree_sha256 && r.build_receipt_sha256 == a.build_receipt_sha256 &&
         r.finalization_receipt_sha256 == a.finalization_receipt_sha256 &&
         r.source_completion_receipt_sha256 == a.source_completion_receipt_sha256 &&
         r.transfer_completion_receipt_sha256 == a.transfer_completion_receipt_sha256 &&
         r.payload_entry_count == a.envelope_payload_entry_count && r.payload_bytes == a.envelope_payload_bytes &&
         r.manifest_sha256 == a.manifest_sha256 && r.manifest_bytes == a.manifest_bytes &&
         r.encrypted_chunk_count == a.encrypted_chunk_count && r.encrypted_bytes == a.encrypted_bytes &&
         r.envelope_sha256 == a.envelope_sha256;
}

struct ReceiptRead {
  EnvelopeCompletionReceipt receipt;
  std::string sha256;
};

// The pin is not compared here: both callers do that with the returned digest before they use any
// value of the receipt.
Result<ReceiptRead> read_pinned_receipt(const fs::path& path) {
  auto receipt = TRY(read_envelope_completion_receipt(path));
  std::string digest = TRY(chromium_build::hash_gn_generated_file(path, 1, chromium_build::kRecordFileLimit));
  return ReceiptRead{std::move(receipt), std::move(digest)};
}

// The header read and judged by the encryption side's own rules through the intent receipt and header imply.
Result<EnvelopeHeaderRead> read_implied_header(const fs::path& envelope, const EnvelopeIntent& names,
                                               const EnvelopeCompletionReceipt& receipt, EnvelopeIntent& implied) {
  // A finished envelope root holds no intent file, so the intent is rebuilt from the planned
  // names, the receipt and the header. It is validated first, because the header is then judged
  // against it. The caller gets it through `implied`, which counts only when the call succeeds.
  auto header = TRY(read_envelope_header(envelope));
  implied = implied_envelope_intent(names, receipt, header.header);
  TRY(validate_envelope_intent(implied));
  TRY(validate_envelope_header(header.header, implied));
  return header;
}

}  // namespace

// Two uses rest on this key: it is compared before and after a run to notice that a root path
// leads elsewhere, and it enters the confirmation value. A change in its form therefore changes
// the confirmations.
Result<std::string> canonical_root_key(const fs::path& root) {
  return chromium_build::bind_directory_identity(root, "Chromium 转移解密预检无法绑定目录身份");
}

// Preflight and audit must both take the figure from here, as it is one of the lines hashed into
// the confirmation: another margin would give another confirmation for the same envelope.
Result<std::uint64_t> decryption_required_free_bytes(std::uint64_t payload_bytes) {
  return chromium_build::required_free_bytes_with_margin(payload_bytes);
}

// The same envelope, roots and space requirement give the same value each time, which lets the
// audit rebuild it. The space actually free is left out, so the value does not change as the disk
// fills.
Result<std::string> decryption_confirmation_value(const fs::path& envelope_root, const fs::path& target_root,
                                                  const EnvelopeHeader& h, const EnvelopeCompletionReceipt& receipt,
                                                  std::string_view receipt_sha256, std::uint64_t required_free_bytes) {
  const std::string envelope_key = TRY(canonical_root_key(envelope_root));
  const std::string target_key = TRY(canonical_root_key(target_root));
  // The order and spelling of these lines are part of the value. Adding, dropping or moving one
  // changes the confirmation and the intent derived from it.
  const std::string lines[] = {std::string(kDecryptConfirmationPrefix),
                               h.app_version,
                               h.expected_revision,
                               h.input_tree_sha256,
                               h.output_tree_sha256,
                               h.build_receipt_sha256,
                               h.finalization_receipt_sha256,
                               h.source_completion_receipt_sha256,
                               h.transfer_completion_receipt_sha256,
                               std::string(receipt_sha256),
                               std::to_string(h.payload_entry_count),
                               std::to_string(h.payload_bytes),
                               h.manifest_sha256,
                               std::to_string(h.manifest_bytes),
                               receipt.envelope_sha256,
                               std::to_string(receipt.encrypted_bytes),
                               h.envelope_format,
                               h.key_derivation,
                               h.cipher,
                               std::to_string(required_free_bytes),
                               envelope_key,
                               target_key};
  std::string text;
  // The line break after each value keeps neighbours apart: "12" and "3" give other text than "1"
  // and "23". Of the digest's 64 hex digits the first 16 are kept.
  for (const auto& line : lines) text += line + "\n";
  // The first line is the prefix, the revision the header's (not lines[1], which is the app version).
  return std::string(kDecryptConfirmationPrefix) + ":" + h.expected_revision + ":" + sha256_upper_hex(text).substr(0, 16);
}

// The cheap checks of form and place come first, then the reading of the envelope, and the
// password is applied last. A target that lacks space or holds an unsuitable state is no failure:
// it yields a report with `ready` false, while a broken envelope or drift yields a message.
Result<ChromiumAutoninjaTransferDecryptionPreflightReport> preflight_transfer_decryption(
    const std::string& envelope_text, const std::string& target_text, const std::string& revision,
    const std::string& transfer_pin, const std::string& receipt_pin, std::string_view password) {
  // Digests are compared as plain text further down, so the case matters: a lower-case SHA-256 pin
  // is refused here and not converted.
  if (!is_lower_hex_text(revision, 40) || !is_upper_hex_text(transfer_pin, 64) || !is_upper_hex_text(receipt_pin, 64))
    return fail("Chromium 转移解密预检要求规范提交与双收据 SHA-256 pin");
  TRY(check_envelope_password(password));
  if (!chromium_build::is_plain_absolute_root(target_text))
    return fail("Chromium 转移解密预检要求现有、本地、普通绝对目标目录");
  if (!chromium_build::is_plain_absolute_root(envelope_text))
    return fail("Chromium 转移解密预检要求现有、本地、普通绝对封装目录");
  const fs::path envelope_root(envelope_text), target_root(target_text);
  // Checked before anything else touches the roots together, because a target inside the envelope
  // root would add entries to the very listing that must stay unchanged.
  if (TRY(chromium_build::paths_overlap(envelope_root, target_root)))
    return fail("Chromium 转移解密目标根必须位于封装根之外");
  // The audit runs before the lock is taken, so its figures are compared below with a receipt read
  // under the lock.
  const auto audit = TRY(audit_transfer_encryption(envelope_text, revision, transfer_pin, receipt_pin));
  // Held until the preflight returns: no encryption starts or resumes in the envelope root meanwhile.
  [[maybe_unused]] auto lock = TRY(probe_envelope_lock_idle(envelope_root));

  // First half of the drift check. These four values must be taken before the receipt, header and
  // ciphertext are read, or a change during that reading would go unnoticed at the end.
  const auto e0 = TRY(chromium_build::list_envelope_root_entries(envelope_root));
  const auto t0 = TRY(list_decryption_target_entries(target_root));
  const std::string ke0 = TRY(canonical_root_key(envelope_root));
  const std::string kt0 = TRY(canonical_root_key(target_root));

  const EnvelopeIntent names = envelope_plan_names(revision, transfer_pin);
  const fs::path envelope = envelope_root / names.target_name;
  const auto [receipt, receipt_sha256] = TRY(read_pinned_receipt(envelope_root / names.receipt_name));
  // The pin fixes the receipt file itself, and the comparison with the audit shows that both
  // readings saw the same envelope.
  if (receipt_sha256 != receipt_pin || !receipt_matches(receipt, audit))
    return fail("Chromium 转移解密预检完成收据与独立审计不一致");
  EnvelopeIntent implied;
  const auto header = TRY(read_implied_header(envelope, names, receipt, implied));
  // Header and ciphertext must match the pinned receipt before the password is applied, so a wrong
  // file ends with its own message and not as a failed authentication.
  if (sha256_upper_hex(header.bytes) != receipt.header_sha256) return fail("Chromium 转移解密预检封装头摘要不一致");
  // The measurement is kept, because the drift check hashes the file a second time and compares
  // with it.
  const auto d0 = TRY(hash_stable_source_file(envelope, receipt.encrypted_bytes));
  if (d0.bytes != receipt.encrypted_bytes || d0.sha256 != receipt.envelope_sha256)
    return fail("Chromium 转移解密预检密文身份不一致");

  // The first use of the password beyond its form.
  const auto manifest = TRY(authenticate_envelope_manifest(envelope, header.header, header.bytes, password));
  // Authentication covers the manifest itself; its agreement with the header is a separate
  // question, settled before any of its figures reach the intent.
  TRY(check_manifest_relations(manifest, header.header));

  ChromiumAutoninjaTransferDecryptionPreflightReport r;
  r.target_root_free_bytes = TRY(chromium_build::backup_root_free_bytes(target_root));
  r.required_free_bytes = TRY(decryption_required_free_bytes(header.header.payload_bytes));
  auto file_system = chromium_build::volume_file_system_name(target_root);
  if (!file_system) return fail("Chromium 转移解密预检无法识别目标文件系统");
  r.target_root_file_system = *file_system;
  r.confirmation = TRY(decryption_confirmation_value(envelope_root, target_root, header.header, receipt, receipt_sha256,
                                                     r.required_free_bytes));
  // The confirmation has to exist first, since it is one of the intent's inputs. The audit follows
  // the same order and so arrives at its intent the same way.
  r.intent = TRY(derive_decryption_intent(header.header, manifest, receipt, receipt_sha256, r.confirmation));
  TRY(validate_decryption_intent(r.intent));
  // Exactly the required space is enough: with 300 bytes required, 300 free bytes are ready and
  // 299 are not.
  r.capacity_ready = r.target_root_free_bytes >= r.required_free_bytes;
  // Works from the listing taken at the start, the one the drift check below compares with, so the
  // classified state and the stability check concern the same entries.
  r.target_state = TRY(classify_decryption_target(target_root, t0, r.intent, r.capacity_ready));

  // Nothing in either root and nothing in the envelope file changed meanwhile.
  bool stable = false;
  // The envelope counts as stable only if digest, listing and root key all agree with the first
  // reading. A lookup that fails here returns its own message, not the one about drift.
  const auto d1 = TRY(hash_stable_source_file(envelope, receipt.encrypted_bytes));
  if (d1.bytes == d0.bytes && d1.sha256 == d0.sha256 && TRY(chromium_build::list_envelope_root_entries(envelope_root)) == e0)
    stable = TRY(canonical_root_key(envelope_root)) == ke0;
  // `&& stable` carries the envelope's result over: without it an unchanged target would hide a
  // changed envelope.
  if (TRY(list_decryption_target_entries(target_root)) == t0)
    stable = TRY(canonical_root_key(target_root)) == kt0 && stable;
  else
    stable = false;
  if (!stable) return fail("Chromium 转移解密预检期间目录或密文状态发生漂移");

  const DecryptionIntent& i = r.intent;
  r.app_version = std::string(config::kAppVersion);
  r.source_app_version = header.header.app_version;
  // From here the lineage and envelope figures are copied from the pinned receipt;
  // authorize_envelope_for_decryption later compares a freshly read receipt with exactly these
  // fields.
  r.expected_revision = receipt.expected_revision;
  r.input_tree_sha256 = receipt.input_tree_sha256;
  r.output_tree_sha256 = receipt.output_tree_sha256;
  r.build_receipt_sha256 = receipt.build_receipt_sha256;
  r.finalization_receipt_sha256 = receipt.finalization_receipt_sha256;
  r.source_completion_receipt_sha256 = receipt.source_completion_receipt_sha256;
  r.transfer_completion_receipt_sha256 = receipt.transfer_completion_receipt_sha256;
  r.envelope_completion_receipt_sha256 = receipt_sha256;
  r.envelope_payload_entry_count = receipt.payload_entry_count;
  r.envelope_payload_bytes = receipt.payload_bytes;
  r.archive_entry_count = i.archive_entry_count;
  r.archive_bytes = i.archive_bytes;
  r.transfer_entry_count = i.transfer_entry_count;
  r.transfer_bytes = i.transfer_bytes;
  r.manifest_sha256 = receipt.manifest_sha256;
  r.manifest_bytes = receipt.manifest_bytes;
  r.encrypted_chunk_count = receipt.encrypted_chunk_count;
  r.encrypted_bytes = receipt.encrypted_bytes;
  r.envelope_sha256 = receipt.envelope_sha256;
  r.target_root_empty = t0.empty();
  const DecryptionTargetState& s = r.target_state;
  // Three ways lead to ready. A reusable completed transfer or a ready recovery suffices alone,
  // even with capacity_ready false at this point. A fresh run needs a recognised state, enough
  // space and nothing recoverable; if something recoverable stands there but recovery_ready is
  // false, this third way stays closed.
  r.ready = s.existing_completed_transfer_reusable || s.recovery_ready ||
            (s.target_state_recognized && r.capacity_ready && !s.recoverable_state_present);
  r.generated_at = format_rfc3339(now_utc());
  return r;
}

// The flags written as literals hold because a preflight report is returned only after the checks
// behind them have passed. What may differ between successful runs, such as capacity, target state
// and `ready`, is taken from the report.
Json to_json(const ChromiumAutoninjaTransferDecryptionPreflightReport& r) {
  Json o = Json::object();
  o["formatVersion"] = 1;
  o["appVersion"] = r.app_version;
  o["generatedAt"] = r.generated_at;
  o["policyRevision"] = std::string(kDecryptionPreflightPolicy);
  o["supported"] = true;
  o["sourceAppVersion"] = r.source_app_version;
  o["expectedRevision"] = r.expected_revision;
  o["inputTreeSha256"] = r.input_tree_sha256;
  o["outputTreeSha256"] = r.output_tree_sha256;
  o["buildReceiptSha256"] = r.build_receipt_sha256;
  o["finalizationReceiptSha256"] = r.finalization_receipt_sha256;
  o["sourceCompletionReceiptSha256"] = r.source_completion_receipt_sha256;
  o["transferCompletionReceiptSha256"] = r.transfer_completion_receipt_sha256;
  o["envelopeCompletionReceiptSha256"] = r.envelope_completion_receipt_sha256;
  o["envelopePayloadEntryCount"] = r.envelope_payload_entry_count;
  o["envelopePayloadBytes"] = r.envelope_payload_bytes;
  o["archiveEntryCount"] = r.archive_entry_count;
  o["archiveBytes"] = r.archive_bytes;
  o["transferEntryCount"] = r.transfer_entry_count;
  o["transferBytes"] = r.transfer_bytes;
  o["manifestSha256"] = r.manifest_sha256;
  o["manifestBytes"] = r.manifest_bytes;
  o["encryptedChunkCount"] = r.encrypted_chunk_count;
  o["encryptedBytes"] = r.encrypted_bytes;
  o["envelopeSha256"] = r.envelope_sha256;
  o["envelopeAuditCompleted"] = true;
  o["passwordVerified"] = true;
  o["manifestAuthenticated"] = true;
  o["manifestSchemaValid"] = true;
  o["manifestRelationValid"] = true;
  o["targetRootValid"] = true;
  o["targetRootOutsideEnvelopeRoot"] = true;
  o["targetRootFileSystem"] = r.target_root_file_system;
  o["targetRootEmpty"] = r.target_root_empty;
  o["targetStateRecognized"] = r.target_state.target_state_recognized;
  o["existingLockPresent"] = r.target_state.existing_lock_present;
  o["activeIntentPresent"] = r.target_state.active_intent_present;
  o["recoverableStatePresent"] = r.target_state.recoverable_state_present;
  o["recoveryReady"] = r.target_state.recovery_ready;
  o["existingCompletedTransferReusable"] = r.target_state.existing_completed_transfer_reusable;
  o["failedTreeCount"] = r.target_state.failed_tree_count;
  o["maximumFailedTreeCount"] = kDecryptionFailedTreeLimit;
  o["targetRootFreeBytes"] = r.target_root_free_bytes;
  o["requiredFreeBytes"] = r.required_free_bytes;
  o["capacityReady"] = r.capacity_ready;
  o["envelopeRootStable"] = true;
  o["targetRootStable"] = true;
  o["executionPerformed"] = false;
  o["confirmation"] = r.confirmation;
  o["ready"] = r.ready;
  o["privateInputsOmitted"] = true;
  return o;
}

// Repeats the envelope half of the preflight without looking at the target root. The order
// matters: capture the root, bind receipt and header, rule out unfinished work, hash,
// authenticate, then compare with the capture.
Result<AuthenticatedEnvelope> authorize_envelope_for_decryption(
    const std::string& envelope_text, const std::string& revision, const std::string& transfer_pin,
    const std::string& receipt_pin, std::string_view password,
    const ChromiumAutoninjaTransferDecryptionPreflightReport& report) {
  const fs::path envelope_root(envelope_text);
  AuthenticatedEnvelope out;
  // Captured before the first read and handed on in the result, so a caller can check later that
  // the envelope root is still the one authorised here.
  out.envelope_root_listing = TRY(chromium_build::list_envelope_root_entries(envelope_root));
  out.envelope_root_key = TRY(canonical_root_key(envelope_root));

  const EnvelopeIntent names = envelope_plan_names(revision, transfer_pin);
  out.envelope_path = envelope_root / names.target_name;
  const fs::path receipt_path = envelope_root / names.receipt_name;
  auto [receipt, receipt_sha256] = TRY(read_pinned_receipt(receipt_path));
  // The pin alone would accept the right receipt with a report from another run; the comparison
  // also ties it to this report.
  if (receipt_sha256 != receipt_pin || !receipt_matches(receipt, report))
    return fail("Chromium 转移解密执行源封装与预检授权发生漂移");
  EnvelopeIntent implied;
  auto header = TRY(read_implied_header(out.envelope_path, names, receipt, implied));
  // Possible only now, because the names the check works with come from the intent that receipt
  // and header imply.
  TRY(check_envelope_root_entries(envelope_root, implied));
  // These four names belong to an encryption that has not finished. One of them present means the
  // root is not settled, even if the envelope and receipt already stand under their final names.
  for (const auto& name : {std::string(kEnvelopeIntentName), std::string(kEnvelopeIntentStaging), implied.partial_name,
                           implied.receipt_partial_name})
    if (entry_present(envelope_root / name)) return fail("Chromium 转移解密执行源封装现场未收敛");
  if (!chromium_build::is_plain_file(out.envelope_path) || !chromium_build::is_plain_file(receipt_path) ||
      sha256_upper_hex(header.bytes) != receipt.header_sha256)
    return fail("Chromium 转移解密执行源封装现场未收敛");
  const auto identity = TRY(hash_stable_source_file(out.envelope_path, receipt.encrypted_bytes));
  if (identity.bytes != receipt.encrypted_bytes || identity.sha256 != receipt.envelope_sha256)
    return fail("Chromium 转移解密执行源密文身份不一致");
  // The password is needed a second time because the preflight report carries the derived intent
  // but not the manifest.
  out.manifest = TRY(authenticate_envelope_manifest(out.envelope_path, header.header, header.bytes, password));
  TRY(check_manifest_relations(out.manifest, header.header));

  constexpr const char* kDrift = "Chromium 转移解密执行认证期间源封装发生漂移";
  if (TRY(chromium_build::list_envelope_root_entries(envelope_root)) != out.envelope_root_listing) return fail(kDrift);
  if (TRY(canonical_root_key(envelope_root)) != out.envelope_root_key) return fail(kDrift);
  // The second hash encloses the authentication: the file had the receipt's digest both before and
  // after the manifest was read from it.
  const auto again = TRY(hash_stable_source_file(out.envelope_path, receipt.encrypted_bytes));
  if (again.bytes != receipt.encrypted_bytes || again.sha256 != receipt.envelope_sha256) return fail(kDrift);

  // Moved only now, since the comparisons above still read the receipt and the header; moving them
  // earlier would leave those checks with moved-from values.
  out.receipt = std::move(receipt);
  out.receipt_sha256 = std::move(receipt_sha256);
  out.header = std::move(header.header);
  out.header_bytes = std::move(header.bytes);
  return out;
}

}  // namespace dovevid::chromium_build_envelope
