/*
 * Checks a finished envelope directory against pins given by the caller, without decrypting
 * anything, and renders the findings as JSON. The audit runs roughly from cheap to costly:
 * argument text, lock, directory listing, receipt fields, header, and near the end a hash of the
 * whole ciphertext. The first failure returns its message and no partial report. A second listing
 * must equal the first, so the findings describe one unchanged directory state. The JSON step
 * repeats no check and writes its status flags as constants.
 */
#include "chromium_build_envelope/envelope_audit.hpp"

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/time.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/stage_roots.hpp"
#include "chromium_build_envelope/envelope_manifest.hpp"
#include "chromium_build_envelope/envelope_records.hpp"
#include "chromium_build_envelope/envelope_root.hpp"
#include "chromium_build_envelope/envelope_stream.hpp"
#include "config/app_config.hpp"

namespace dovevid::chromium_build_envelope {

namespace fs = std::filesystem;

// Gives the shared lock probe this audit's own messages, so a lock held by an active writer reads
// differently from one that fails its recheck. The StageLock goes to the caller, which decides how
// long it lives.
Result<chromium_build::StageLock> probe_envelope_lock_idle(const fs::path& envelope_root) {
  static constexpr chromium_build::StageLockSpec spec{kEnvelopeLockName,
                                                      true,
                                                      "Chromium 转移封装审计要求现有的普通执行锁",
                                                      "Chromium 转移封装审计要求现有的普通执行锁",
                                                      "Chromium 转移封装审计被活动写者占用",
                                                      "Chromium 转移封装审计执行锁复核失败",
                                                      "Chromium 转移封装审计执行锁身份复核失败"};
  return chromium_build::probe_stage_lock_idle(spec, envelope_root);
}

Result<ChromiumAutoninjaTransferEncryptionAuditReport> audit_transfer_encryption(
    const std::string& root_text, const std::string& revision, const std::string& transfer_pin,
    const std::string& receipt_pin) {
  using chromium_build::ManagedRoot;
  // Letter case matters because these values are later compared as plain strings with receipt
  // fields and computed digests. A lowercase pin is refused here instead of surfacing later as a
  // mismatch.
  if (!is_lower_hex_text(revision, 40) || !is_upper_hex_text(transfer_pin, 64) || !is_upper_hex_text(receipt_pin, 64))
    return fail("Chromium 转移封装审计要求规范提交与双收据 SHA-256 pin");
  if (!chromium_build::is_plain_absolute_root(root_text))
    return fail("Chromium 转移封装审计要求现有、本地、普通绝对目录");
  const fs::path root(root_text);
  // Nothing reads this local, but it must stay: its lifetime spans both listings and all the
  // hashing between them.
  auto lock = TRY(probe_envelope_lock_idle(root));
  const auto first = TRY(chromium_build::list_root_entries(ManagedRoot::Envelope, root));
  // The names to look for come from the caller's revision and pin, not from whatever the directory
  // happens to hold.
  const EnvelopeIntent names = envelope_plan_names(revision, transfer_pin);
  const std::uint64_t failed = TRY(check_envelope_root_entries(root, names));
  std::error_code ec;
  // A leftover intent or partial file marks a run that did not settle. One of the four is enough
  // to stop, even with a complete envelope beside it.
  for (const auto& n : {std::string(kEnvelopeIntentName), std::string(kEnvelopeIntentStaging), names.partial_name,
                        names.receipt_partial_name})
    if (fs::exists(root / n, ec)) return fail("Chromium 转移封装审计发现未收敛执行现场");
  const fs::path envelope = root / names.target_name;
  const fs::path receipt_path = root / names.receipt_name;
  if (!chromium_build::is_plain_file(envelope) || !chromium_build::is_plain_file(receipt_path))
    return fail("Chromium 转移封装审计发现未收敛执行现场");
  const auto r = TRY(read_envelope_completion_receipt(receipt_path));
  auto receipt_holds = [&] {
    return r.expected_revision == revision && r.transfer_completion_receipt_sha256 == transfer_pin &&
           r.private_inputs_omitted;
  };
  bool meaning = r.format_version == 1 && r.policy_revision == kEncryptionPolicyRevision &&
                 parse_rfc3339(r.completed_at).has_value() && receipt_holds() && r.payload_entry_count != 0 &&
                 r.payload_bytes != 0 && r.manifest_bytes != 0 && r.plaintext_bytes != 0 &&
                 r.encrypted_chunk_count != 0 && r.encrypted_bytes != 0;
  // The revision and the transfer receipt digest are missing from this list because receipt_holds
  // already found them equal to arguments whose shape was checked at the start.
  for (const auto* d : {&r.input_tree_sha256, &r.output_tree_sha256, &r.build_receipt_sha256,
                        &r.finalization_receipt_sha256, &r.source_completion_receipt_sha256, &r.manifest_sha256,
                        &r.header_sha256, &r.envelope_sha256})
    meaning = meaning && is_upper_hex_text(*d, 64);
  if (!meaning) return fail("Chromium 转移封装审计完成收据语义无效");
  const auto header = TRY(read_envelope_header(envelope));
  // The intent file is gone by now, as the loop above required, so an equivalent is rebuilt from
  // the names, receipt and header. That lets the intent and header validators run on a finished
  // envelope.
  const EnvelopeIntent implied = implied_envelope_intent(names, r, header.header);
  TRY(validate_envelope_intent(implied));
  TRY(validate_envelope_header(header.header, implied));
  // Hashes the header bytes as read from the file, not a new serialisation, so a difference in
  // formatting alone also fails.
  if (sha256_upper_hex(header.bytes) != r.header_sha256) return fail("Chromium 转移封装审计头摘要不一致");
  auto receipt_digest = hash_stable_source_file(receipt_path, 4096);
  if (!receipt_digest) return fail(receipt_digest.error());
  // Until this point the receipt was merely well formed and consistent with the header. Matching
  // the pin makes it the very receipt the caller named, which is why its fields may be copied into
  // the report.
  if (receipt_digest->bytes == 0 || receipt_digest->sha256 != receipt_pin || !receipt_holds())
    return fail("Chromium 转移封装审计完成收据与 pin 不一致");
  // Reads the entire ciphertext, so it comes after the cheaper checks. Size and digest are
  // compared with the receipt; no password is needed.
  const auto identity = TRY(hash_stable_source_file(envelope, r.encrypted_bytes));
  if (identity.bytes != r.encrypted_bytes || identity.sha256 != r.envelope_sha256)
    return fail("Chromium 转移封装审计密文身份不一致");
  // Compared with the listing taken before any file was read, so an entry that appeared or
  // vanished during the long hash fails the audit.
  if (TRY(chromium_build::list_root_entries(ManagedRoot::Envelope, root)) != first)
    return fail("Chromium 转移封装审计期间目录状态发生漂移");
  auto file_system = chromium_build::volume_file_system_name(root);
  if (!file_system) return fail("Chromium 转移封装审计无法识别文件系统");
  ChromiumAutoninjaTransferEncryptionAuditReport out;
  out.app_version = std::string(config::kAppVersion);
  out.generated_at = format_rfc3339(now_utc());
  out.expected_revision = r.expected_revision;
  out.input_tree_sha256 = r.input_tree_sha256;
  out.output_tree_sha256 = r.output_tree_sha256;
  out.build_receipt_sha256 = r.build_receipt_sha256;
  out.finalization_receipt_sha256 = r.finalization_receipt_sha256;
  out.source_completion_receipt_sha256 = r.source_completion_receipt_sha256;
  out.transfer_completion_receipt_sha256 = r.transfer_completion_receipt_sha256;
  // The digest computed here, equal to the pin by now. The other digests in the report are copied
  // from the receipt.
  out.envelope_completion_receipt_sha256 = receipt_digest->sha256;
  out.envelope_payload_entry_count = r.payload_entry_count;
  out.envelope_payload_bytes = r.payload_bytes;
  out.manifest_sha256 = r.manifest_sha256;
  out.manifest_bytes = r.manifest_bytes;
  out.plaintext_bytes = r.plaintext_bytes;
  out.encrypted_chunk_count = r.encrypted_chunk_count;
  out.encrypted_bytes = r.encrypted_bytes;
  out.envelope_sha256 = r.envelope_sha256;
  out.envelope_root_file_system = *file_system;
  out.failed_envelope_count = failed;
  return out;
}

// The constant flags are true because audit_transfer_encryption returns a report only after every
// check has passed. Pass in no report from elsewhere, since nothing here looks at whether the
// checks ran.
Json to_json(const ChromiumAutoninjaTransferEncryptionAuditReport& r) {
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["appVersion"] = r.app_version;
  j["generatedAt"] = r.generated_at;
  j["policyRevision"] = std::string(kEncryptionAuditPolicy);
  j["supported"] = true;
  j["expectedRevision"] = r.expected_revision;
  j["inputTreeSha256"] = r.input_tree_sha256;
  j["outputTreeSha256"] = r.output_tree_sha256;
  j["buildReceiptSha256"] = r.build_receipt_sha256;
  j["finalizationReceiptSha256"] = r.finalization_receipt_sha256;
  j["sourceCompletionReceiptSha256"] = r.source_completion_receipt_sha256;
  j["transferCompletionReceiptSha256"] = r.transfer_completion_receipt_sha256;
  j["envelopeCompletionReceiptSha256"] = r.envelope_completion_receipt_sha256;
  j["envelopePayloadEntryCount"] = r.envelope_payload_entry_count;
  j["envelopePayloadBytes"] = r.envelope_payload_bytes;
  j["manifestSha256"] = r.manifest_sha256;
  j["manifestBytes"] = r.manifest_bytes;
  j["plaintextBytes"] = r.plaintext_bytes;
  j["encryptedChunkCount"] = r.encrypted_chunk_count;
  j["encryptedBytes"] = r.encrypted_bytes;
  j["envelopeSha256"] = r.envelope_sha256;
  j["envelopeRootValid"] = true;
  j["envelopeRootFileSystem"] = r.envelope_root_file_system;
  j["writerLockAcquired"] = true;
  j["activeIntentAbsent"] = true;
  j["activePartialAbsent"] = true;
  j["completedEnvelopeCount"] = 1;
  j["failedEnvelopeCount"] = r.failed_envelope_count;
  j["maximumFailedEnvelopeCount"] = 2;
  j["envelopeRevalidated"] = true;
  j["envelopeRootStable"] = true;
  // The command line runner reads this key before publishing and treats its absence as false, so
  // renaming it would make every audit be refused.
  j["completed"] = true;
  j["privateInputsOmitted"] = true;
  return j;
}

}  // namespace dovevid::chromium_build_envelope
