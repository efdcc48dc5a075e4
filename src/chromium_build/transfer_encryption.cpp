/*
 * Decides whether a completed transfer can be sealed into an envelope, and computes the
 * confirmation value for doing so, without building the envelope. The preflight validates its text
 * inputs, audits the transfer, then reads the receipt again and compares it with the audit. The
 * receipt's size and the audited counts feed the size plan, which in turn feeds the capacity check
 * and the confirmation value. Both root listings are taken early and compared again at the end, so
 * the answer describes one unchanged state. Wrong inputs and drift are errors, while a full or
 * occupied envelope root only makes the report not ready.
 */
#include "chromium_build/transfer_encryption.hpp"

#include <array>
#include <cerrno>

#include "base/encoding.hpp"
#include "base/time.hpp"
#include "chromium_build/copy_stage.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/records.hpp"
#include "chromium_build/stage_locks.hpp"
#include "chromium_build/stage_roots.hpp"
#include "chromium_build/transfer.hpp"
#include "chromium_build/transfer_records.hpp"
#include "chromium_build/tree_identity.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"

namespace dovevid::chromium_build {

namespace {

// Counts the receipt as well as the transferred entries, so at most 1100005 transfer entries pass.
constexpr std::uint64_t kMaximumPayloadEntries = 1100006;
// Used for the size plan, the confirmation value and the JSON report, so changing it changes all
// three, and earlier confirmation values no longer match.
constexpr std::uint64_t kChunkBytes = 1048576;

// True means the sum fits. On overflow the builtin still stores the wrapped value in out, so
// callers must stop on false and not read it.
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

// The preflight and the confirmation value both call this, so the name tested for absence is the
// name that gets confirmed. Only 16 digest characters take part: two receipts of one revision that
// share them share a name. A shorter digest is used whole.
std::string transfer_envelope_file_name(std::string_view revision, std::string_view digest) {
  return "dovevid-chromium-transfer-" + std::string(revision) + "-" + std::string(digest.substr(0, 16)) + ".qvchromium";
}

Result<std::set<std::string>> list_envelope_root_entries(const fs::path& envelope_root) {
  return list_root_entries(ManagedRoot::Envelope, envelope_root);
}

// With 10 entries, 1000000 bytes and a 2000-byte receipt: 11 payload entries, 1002000 payload
// bytes, a manifest bound of 11 * 6464 + 65536 = 136640, and a plaintext bound of 1138652. That
// takes 2 chunks, so the encrypted bound is 1138652 + 40 + 65548 = 1204240.
Result<EnvelopePlan> plan_envelope_sizes(std::uint64_t entries, std::uint64_t bytes, std::uint64_t receipt_bytes) {
  EnvelopePlan p;
  // The extra entry is the transfer receipt, whose bytes are added to the payload below.
  if (!add(entries, 1, p.payload_entry_count)) return fail("Chromium autoninja 转移加密预检载荷条目计数溢出");
  if (p.payload_entry_count > kMaximumPayloadEntries) return fail("Chromium autoninja 转移加密预检载荷条目超过构建边界");
  if (!add(bytes, receipt_bytes, p.payload_bytes)) return fail("Chromium autoninja 转移加密预检载荷容量溢出");
  std::uint64_t per_entry = 0, plain = 0;
  // The short-circuit order matters: each step reads the result of the one before, and the chain
  // stops at the first overflow, before a wrapped value is used.
  if (!mul(p.payload_entry_count, 6464, per_entry) || !add(per_entry, 65536, p.manifest_bytes_upper_bound) ||
      !add(p.payload_bytes, p.manifest_bytes_upper_bound, plain) || !add(plain, 12, p.plaintext_bytes_upper_bound))
    return fail("Chromium autoninja 转移加密预检明文容量上界溢出");
  // Rounds up by adding one for a remainder. The usual form of adding kChunkBytes - 1 first could
  // itself overflow near the top of the range.
  const std::uint64_t chunks = p.plaintext_bytes_upper_bound / kChunkBytes + (p.plaintext_bytes_upper_bound % kChunkBytes != 0);
  std::uint64_t overhead = 0, sealed = 0;
  if (!mul(chunks, 20, overhead) || !add(p.plaintext_bytes_upper_bound, overhead, sealed) ||
      !add(sealed, 65548, p.encrypted_bytes_upper_bound))
    return fail("Chromium autoninja 转移加密预检密文容量上界溢出");
  return p;
}

// Binds the digests, counts, size plan, envelope parameters, file name and both directory
// identities into one value, so a change to one of them asks for a new confirmation. The position
// of each line is part of the value. The array size is fixed at 26: dropping a line without
// lowering it would leave an empty string at the end.
Result<std::string> encryption_confirmation_value(const fs::path& transfer_root, const fs::path& envelope_root,
                                                  const RestoreSource& s, std::string_view transfer_receipt_sha256,
                                                  const EnvelopePlan& plan) {
  constexpr std::string_view kUnbound = "Chromium autoninja 加密封装确认值无法绑定目录身份";
  const std::string transfer = TRY(bind_directory_identity(transfer_root, kUnbound));
  const std::string envelope = TRY(bind_directory_identity(envelope_root, kUnbound));
  const ArchiveIdentity& a = s.archive;
  const std::array<std::string, 26> lines{std::string(kEncryptionConfirmationPrefix),
                                          a.expected_revision,
                                          a.input_tree_sha256,
                                          a.output_tree_sha256,
                                          a.build_receipt_sha256,
                                          a.finalization_receipt_sha256,
                                          s.source_completion_receipt_sha256,
                                          std::string(transfer_receipt_sha256),
                                          std::to_string(s.restore_entry_count),
                                          std::to_string(s.restore_bytes),
                                          std::to_string(plan.payload_entry_count),
                                          std::to_string(plan.payload_bytes),
                                          "dovevid-chromium-transfer-envelope",
                                          "1",
                                          "argon2id-v19",
                                          "65536",
                                          "3",
                                          "1",
                                          "xchacha20-poly1305",
                                          std::to_string(kChunkBytes),
                                          std::to_string(plan.manifest_bytes_upper_bound),
                                          std::to_string(plan.plaintext_bytes_upper_bound),
                                          std::to_string(plan.encrypted_bytes_upper_bound),
                                          transfer_envelope_file_name(a.expected_revision, transfer_receipt_sha256),
                                          transfer,
                                          envelope};
  return confirmation_value(lines);
}

// Cheap text checks come first, so malformed pins or roots are refused before the audit reads the
// disk. The caller gets a report even when the envelope root is unsuitable, and has to look at
// ready.
Result<ChromiumAutoninjaTransferEncryptionPreflightReport> preflight_transfer_encryption(
    const std::string& transfer_text, const std::string& envelope_text, const std::string& revision,
    const std::string& digest) {
  if (!is_lower_hex_text(revision, 40)) return fail("Chromium autoninja 转移加密预检要求 40 位小写提交 pin");
  if (!is_upper_hex_text(digest, 64))
    return fail("Chromium autoninja 转移加密预检要求规范大写转移完成收据 SHA-256 pin");
  if (!is_plain_absolute_root(envelope_text))
    return fail("Chromium autoninja 转移加密预检要求现有、本地、普通绝对封装目标目录");
  const auto audit = TRY(audit_backup_transfers(transfer_text, revision, digest));
  const fs::path transfer_root(transfer_text), envelope_root(envelope_text);
  if (TRY(paths_overlap(envelope_root, transfer_root)))
    return fail("Chromium autoninja 加密封装目标根必须位于源转移根之外");
  // Kept in a local until the function returns, so it spans both listings and every check between
  // them.
  auto transfer_lock = TRY(probe_transfer_lock_idle(transfer_root));
  const std::set<std::string> transfer_listing = TRY(list_transfer_root_entries(transfer_root));
  const std::set<std::string> envelope_listing = TRY(list_envelope_root_entries(envelope_root));

  const RestoreSource& s = audit.source;
  const fs::path receipt_path =
      transfer_root / transfer_receipt_name(s.archive.expected_revision, s.source_completion_receipt_sha256);
  const std::string receipt_digest = TRY(hash_gn_generated_file(receipt_path, 1, kRecordFileLimit));
  const auto receipt = TRY(read_backup_transfer_completion_receipt(receipt_path));
  // The audit ran before the lock probe, so the receipt is hashed and parsed again here. Both the
  // digest and the parsed source must still agree with what was pinned and audited.
  if (receipt_digest != digest || !(receipt.source == s))
    return fail("Chromium autoninja 转移加密预检源收据与审计报告不一致");
  // The intent is rebuilt from the receipt's own source and confirmation, which lets the
  // completion check derive the state independently and be compared with the receipt just read.
  const ChromiumAutoninjaBackupTransferIntent intent = new_transfer_intent(receipt.source, receipt.confirmation);
  const auto state = TRY(check_transfer_completion_state(transfer_root, intent));
  if (!completion_receipt_15_eq(state.receipt, receipt) || state.sha256 != digest)
    return fail("Chromium autoninja 转移加密预检源转移复核不一致");
  auto receipt_stat = platform::stat_no_follow(receipt_path);
  if (!receipt_stat) return fail("Chromium autoninja 转移加密预检无法读取转移收据容量");

  ChromiumAutoninjaTransferEncryptionPreflightReport r;
  r.source = s;
  r.transfer_completion_receipt_sha256 = digest;
  r.plan = TRY(plan_envelope_sizes(s.restore_entry_count, s.restore_bytes, receipt_stat->size));
  const fs::path target = envelope_root / transfer_envelope_file_name(revision, digest);
  auto target_stat = platform::stat_no_follow(target);
  // Only ENOENT and ENOTDIR prove that the name is absent. Another error, such as a denied lookup,
  // leaves the question open and fails instead of being reported as absent.
  if (target_stat) {
    r.deterministic_target_absent = false;
  } else if (target_stat.error() == ENOENT || target_stat.error() == ENOTDIR) {
    r.deterministic_target_absent = true;
  } else {
    return fail("Chromium autoninja 转移加密预检无法确认确定性封装目标状态");
  }
  r.envelope_root_free_bytes = TRY(backup_root_free_bytes(envelope_root));
  // Uses the encrypted upper bound, not the payload size, so the manifest and the per-chunk
  // overhead are already covered before the margin.
  r.required_free_bytes = TRY(required_free_bytes_with_margin(r.plan.encrypted_bytes_upper_bound));
  r.capacity_ready = r.envelope_root_free_bytes >= r.required_free_bytes;
  auto file_system = volume_file_system_name(envelope_root);
  if (!file_system) return fail("Chromium autoninja 转移加密预检无法识别目标文件系统");
  r.envelope_root_file_system = *file_system;
  auto source_volume = volume_root_path(transfer_root);
  if (!source_volume) return fail("Chromium autoninja 转移加密预检无法识别源卷身份");
  auto target_volume = volume_root_path(envelope_root);
  if (!target_volume) return fail("Chromium autoninja 转移加密预检无法识别目标卷身份");
  r.same_source_volume = *source_volume == *target_volume;
  r.confirmation = TRY(encryption_confirmation_value(transfer_root, envelope_root, s, digest, r.plan));
  // Last check against the disk: names that appeared or vanished in either root since the first
  // listings void the results gathered in between.
  if (TRY(list_transfer_root_entries(transfer_root)) != transfer_listing ||
      TRY(list_envelope_root_entries(envelope_root)) != envelope_listing)
    return fail("Chromium autoninja 转移加密预检提交前目录状态发生漂移");
  r.envelope_root_empty = envelope_listing.empty();
  // An envelope root with one unrelated file is not ready even if space is ample and the target
  // name is free. Sharing a volume with the source is reported but does not count.
  r.ready = r.envelope_root_empty && r.capacity_ready && r.deterministic_target_absent;
  r.app_version = std::string(config::kAppVersion);
  r.generated_at = format_rfc3339(now_utc());
  return r;
}

// The fields set to a literal true stand for checks the preflight must pass before it returns a
// report. They are not read from the report, so a report built in another way would claim them
// too.
Json to_json(const ChromiumAutoninjaTransferEncryptionPreflightReport& r) {
  Json o = Json::object();
  o["formatVersion"] = 1;
  o["appVersion"] = r.app_version;
  o["generatedAt"] = r.generated_at;
  o["policyRevision"] = std::string(kEncryptionPreflightPolicy);
  o["supported"] = true;
  put_archive_digests(o, r.source.archive);
  o["sourceCompletionReceiptSha256"] = r.source.source_completion_receipt_sha256;
  o["transferCompletionReceiptSha256"] = r.transfer_completion_receipt_sha256;
  o["sourceTransferAuditCompleted"] = true;
  o["transferEntryCount"] = r.source.restore_entry_count;
  o["transferBytes"] = r.source.restore_bytes;
  o["envelopePayloadEntryCount"] = r.plan.payload_entry_count;
  o["envelopePayloadBytes"] = r.plan.payload_bytes;
  o["sourceTransferRevalidated"] = true;
  o["transferRootStable"] = true;
  o["envelopeFormat"] = "dovevid-chromium-transfer-envelope";
  o["envelopeFormatVersion"] = 1;
  o["keyDerivation"] = "argon2id-v19";
  o["keyDerivationMemoryKib"] = 65536;
  o["keyDerivationIterations"] = 3;
  o["keyDerivationLanes"] = 1;
  o["cipher"] = "xchacha20-poly1305";
  o["chunkBytes"] = kChunkBytes;
  o["manifestBytesUpperBound"] = r.plan.manifest_bytes_upper_bound;
  o["plaintextBytesUpperBound"] = r.plan.plaintext_bytes_upper_bound;
  o["encryptedBytesUpperBound"] = r.plan.encrypted_bytes_upper_bound;
  o["envelopeRootValid"] = true;
  o["envelopeRootOutsideTransferRoot"] = true;
  o["envelopeRootFileSystem"] = r.envelope_root_file_system;
  o["sameSourceVolume"] = r.same_source_volume;
  o["envelopeRootEmpty"] = r.envelope_root_empty;
  o["deterministicTargetAbsent"] = r.deterministic_target_absent;
  o["envelopeRootFreeBytes"] = r.envelope_root_free_bytes;
  o["requiredFreeBytes"] = r.required_free_bytes;
  o["capacityReady"] = r.capacity_ready;
  o["executionPerformed"] = false;
  o["confirmation"] = r.confirmation;
  o["ready"] = r.ready;
  o["privateInputsOmitted"] = true;
  return o;
}

}  // namespace dovevid::chromium_build
