/*
 * Builds and checks the records that steer an envelope's encryption and decryption, and guards the
 * folder the envelope lives in. On the encryption side, plan_envelope_intent turns the preflight's
 * figures and the built manifest into an EnvelopeIntent, and verify_envelope_completion later
 * holds the receipt and the finished file against that intent. On the decryption side,
 * derive_decryption_intent works out the sizes and names of the restored backup, and
 * validate_decryption_intent checks their relations. File names are recomputed from a revision and
 * a digest wherever an intent is checked, so planning and checking must keep using the same
 * helpers. The functions keep no state between calls.
 */
#include "chromium_build_envelope/envelope_root.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/transfer_encryption.hpp"
#include "chromium_build_envelope/envelope_crypto.hpp"
#include "chromium_build_envelope/envelope_stream.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"

namespace dovevid::chromium_build_envelope {

namespace fs = std::filesystem;
using platform::FileKind;

std::string envelope_file_name(std::string_view revision, std::string_view digest) {
  return chromium_build::transfer_envelope_file_name(revision, digest);
}

// Only the first 16 characters of the digest enter the name, so two digests that differ only after
// them share one receipt name.
std::string envelope_receipt_name(std::string_view revision, std::string_view digest) {
  return ".dovevid-autoninja-transfer-envelope-receipt-" + std::string(revision) + "-" +
         std::string(digest.substr(0, 16)) + ".json";
}

// Fills the four name fields and leaves the rest at their defaults, so the result can serve as a
// list of names but would not pass validate_envelope_intent. The suffix goes after the whole name,
// so the receipt's staging file ends in ".json.partial".
EnvelopeIntent envelope_plan_names(std::string_view revision, std::string_view digest) {
  EnvelopeIntent plan;
  plan.target_name = envelope_file_name(revision, digest);
  plan.partial_name = plan.target_name + ".partial";
  plan.receipt_name = envelope_receipt_name(revision, digest);
  plan.receipt_partial_name = plan.receipt_name + ".partial";
  return plan;
}

// Looks only at the values in the intent and touches no file. One message covers every fault, so a
// caller cannot tell which field was refused.
Status validate_envelope_intent(const EnvelopeIntent& i) {
  auto bad = [] { return fail("Chromium 转移封装持久意图语义无效"); };
  if (i.format_version != 1 || i.policy_revision != kEncryptionPolicyRevision || !parse_rfc3339(i.created_at)) return bad();
  if (!is_lower_hex_text(i.expected_revision, 40)) return bad();
  for (const auto* d : {&i.input_tree_sha256, &i.output_tree_sha256, &i.build_receipt_sha256,
                        &i.finalization_receipt_sha256, &i.source_completion_receipt_sha256,
                        &i.transfer_completion_receipt_sha256, &i.manifest_sha256, &i.header_sha256,
                        &i.key_verifier_sha256})
    if (!is_upper_hex_text(*d, 64)) return bad();
  // Each number is tested against its own range here. The sum that ties manifest, payload and
  // plaintext together is formed in plan_envelope_intent.
  if (i.payload_entry_count < 1 || i.payload_entry_count > kEnvelopeMaxPayloadEntries || i.payload_bytes < 1 ||
      i.manifest_bytes < 1 || i.manifest_bytes > kEnvelopeMaxManifestBytes || i.plaintext_bytes < 1 ||
      i.encrypted_chunk_count < 1 || i.encrypted_bytes < 1)
    return bad();
  // 32 hex digits are 16 bytes, the nonce prefix length that write_envelope_stream insists on
  // after decoding.
  if (!is_hex_text(i.salt, 32) || !is_hex_text(i.nonce_prefix, 32)) return bad();
  // The names are derived afresh and compared, so an intent read back from disk cannot point the
  // work at other files. A change to the naming helpers makes intents stored earlier fail here.
  auto names = envelope_plan_names(i.expected_revision, i.transfer_completion_receipt_sha256);
  if (i.target_name != names.target_name || i.partial_name != names.partial_name ||
      i.receipt_name != names.receipt_name || i.receipt_partial_name != names.receipt_partial_name)
    return bad();
  // The expected text is the 36-character prefix, a colon, the 40-digit revision, a colon and 16
  // upper-case hex digits: 78 characters of head and 94 in all. The starts_with test has to come
  // first, because substr throws when the text is shorter than the head.
  const std::string head = std::string(kEncryptConfirmationPrefix) + ":" + i.expected_revision + ":";
  if (!i.confirmation.starts_with(head) || !is_upper_hex_text(std::string_view(i.confirmation).substr(head.size()), 16))
    return bad();
  if (!i.private_inputs_omitted) return bad();
  return ok();
}

// Unknown names are an error rather than being skipped, so a new kind of file in the envelope root
// must be added to this list or every check of the root will fail.
Result<std::uint64_t> check_envelope_root_entries(const fs::path& root, const EnvelopeIntent& plan) {
  const std::string names[] = {std::string(kEnvelopeLockName), std::string(kEnvelopeIntentName),
                               std::string(kEnvelopeIntentStaging), plan.target_name, plan.partial_name,
                               plan.receipt_name, plan.receipt_partial_name};
  // The listing and the later stat calls share this descriptor, so they speak of the same
  // directory even if the path is changed meanwhile.
  auto fd = platform::open_directory_no_follow(root);
  if (!fd) return fail("Chromium 转移封装目标根枚举失败");
  auto listing = platform::list_directory_fd(fd->get());
  if (!listing) return fail("Chromium 转移封装目标根条目读取失败");
  std::uint64_t failed = 0;
  constexpr std::string_view suffix = ".qvchromium";
  for (const auto& name : *listing) {
    if (!is_valid_utf8(name)) return fail("Chromium 转移封装目标根条目名称无效");
    // A planned name is accepted on its name alone; its type and content are left to the code that
    // opens it.
    if (std::find(std::begin(names), std::end(names), name) != std::end(names)) continue;
    if (!name.starts_with(kEnvelopeFailedPrefix)) return fail("Chromium 转移封装目标根含未受控条目");
    if (name.size() < kEnvelopeFailedPrefix.size() + suffix.size() || !name.ends_with(suffix))
      return fail("Chromium 转移封装失败现场名称无效");
    // The prefix has 44 characters and the suffix 11, so a valid name is 87 long and the middle is
    // the 32 lower-case hex digits between them. A 55-character name leaves an empty middle and is
    // refused below.
    auto middle = std::string_view(name).substr(kEnvelopeFailedPrefix.size(),
                                                name.size() - kEnvelopeFailedPrefix.size() - suffix.size());
    auto info = platform::stat_at_no_follow(fd->get(), name);
    if (!is_lower_hex_text(middle, 32) || !info || info->kind == FileKind::Directory || info->is_reparse_point ||
        !chromium_build::ancestors_free_of_reparse_points(root / name))
      return fail("Chromium 转移封装失败现场身份不安全");
    // The third failed item makes the whole check fail, so the count returned is never above 2.
    if (++failed > 2) return fail("Chromium 转移封装失败现场超过保留上限");
  }
  return failed;
}

// Renames the leftover inside the same root and never deletes it. Every refusal before the rename
// leaves the file where it was.
Result<bool> quarantine_interrupted_envelope(const fs::path& root, const fs::path& path, const EnvelopeIntent& intent) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  auto first = platform::stat_no_follow(path);
  if (!first) return fail("Chromium 转移封装中断文件读取失败");
  auto second = platform::stat_no_follow(path);
  // The file must sit directly in the root and may be shorter than the planned envelope, as a
  // cut-off write is, but not longer: a longer file cannot be a part of this intent's output.
  if (path.parent_path() != root || first->kind == FileKind::Directory || first->is_reparse_point ||
      first->size > intent.encrypted_bytes || !second || second->kind == FileKind::Directory ||
      second->is_reparse_point || !chromium_build::ancestors_free_of_reparse_points(path))
    return fail("Chromium 转移封装中断文件身份不安全，已原样保留");
  // The limit is tested before the move. With two items already present, a third would make every
  // later check_envelope_root_entries fail.
  if (TRY(check_envelope_root_entries(root, intent)) >= 2) return fail("Chromium 转移封装失败现场已达保留上限");
  // A UUID has 36 characters, four of them hyphens; without these, 32 hex digits remain, which is
  // the form check_envelope_root_entries demands of a failed item.
  std::string uuid = new_uuid_v4();
  std::erase(uuid, '-');
  std::string failed = std::string(kEnvelopeFailedPrefix) + ascii_lower(uuid) + ".qvchromium";
  auto dir = platform::open_directory_no_follow(root);
  // The rename refuses to replace an existing item, and the directory is synced afterwards so that
  // the new name survives a crash.
  if (!dir || !platform::rename_at_no_replace(dir->get(), path.filename().string(), dir->get(), failed) ||
      !platform::sync_fd(dir->get()))
    return fail("Chromium 转移封装中断文件隔离失败");
  // Only ENOENT proves that the old name is gone; any other stat error counts as a failed move.
  auto gone = platform::stat_no_follow(path);
  if (gone || gone.error() != ENOENT || !chromium_build::is_plain_file(root / failed))
    return fail("Chromium 转移封装中断文件隔离后复核失败");
  return true;
}

// Neither validates the result nor compares the receipt with the header. Where the two could both
// supply a value, the one assigned here wins, so a caller still has to check the intent against
// the files.
EnvelopeIntent implied_envelope_intent(const EnvelopeIntent& names, const EnvelopeCompletionReceipt& r,
                                       const EnvelopeHeader& header) {
  EnvelopeIntent implied = names;
  implied.format_version = 1;
  implied.policy_revision = std::string(kEncryptionPolicyRevision);
  implied.created_at = header.created_at;
  implied.salt = header.salt;
  implied.nonce_prefix = header.nonce_prefix;
  implied.expected_revision = r.expected_revision;
  implied.input_tree_sha256 = r.input_tree_sha256;
  implied.output_tree_sha256 = r.output_tree_sha256;
  implied.build_receipt_sha256 = r.build_receipt_sha256;
  implied.finalization_receipt_sha256 = r.finalization_receipt_sha256;
  implied.source_completion_receipt_sha256 = r.source_completion_receipt_sha256;
  implied.transfer_completion_receipt_sha256 = r.transfer_completion_receipt_sha256;
  implied.payload_entry_count = r.payload_entry_count;
  implied.payload_bytes = r.payload_bytes;
  implied.manifest_sha256 = r.manifest_sha256;
  implied.manifest_bytes = r.manifest_bytes;
  implied.plaintext_bytes = r.plaintext_bytes;
  implied.encrypted_chunk_count = r.encrypted_chunk_count;
  implied.encrypted_bytes = r.encrypted_bytes;
  implied.header_sha256 = r.header_sha256;
  // 64 letters A pass the upper-case hex test in validate_envelope_intent, but they match no
  // particular password.
  implied.key_verifier_sha256 = std::string(64, 'A');
  implied.confirmation = r.confirmation;
  implied.private_inputs_omitted = true;
  return implied;
}

// The spec carries the lock's name and the five messages, so the shared acquire_stage_lock can
// report in the envelope's own words.
Result<chromium_build::StageLock> acquire_envelope_lock(const fs::path& envelope_root) {
  static constexpr chromium_build::StageLockSpec spec{kEnvelopeLockName,
                                                      true,
                                                      "Chromium 转移封装目标根目录不安全",
                                                      "Chromium 转移封装执行锁路径不安全",
                                                      "Chromium 转移封装已被另一个进程占用",
                                                      "Chromium 转移封装执行锁复核失败",
                                                      "Chromium 转移封装执行锁身份复核失败"};
  return chromium_build::acquire_stage_lock(spec, envelope_root);
}

Result<EnvelopeIntent> plan_envelope_intent(const EnvelopeAuthorisation& a, const EnvelopeManifestBuild& m,
                                            std::string_view created_at, std::string_view salt_hex,
                                            std::string_view nonce_prefix_hex, std::string_view password) {
  // Entry count and payload size must equal the authorised figures exactly, while the manifest
  // only has to stay within its upper bound.
  if (m.manifest.payload_entry_count != a.envelope_payload_entry_count ||
      m.manifest.payload_bytes != a.envelope_payload_bytes || m.manifest_json.size() > a.manifest_bytes_upper_bound)
    return fail("Chromium 转移封装实际清单超过预检授权");
  EnvelopeIntent i;
  i.format_version = 1;
  i.policy_revision = std::string(kEncryptionPolicyRevision);
  i.created_at = std::string(created_at);
  const auto& p = a.pins;
  i.expected_revision = p.expected_revision;
  i.input_tree_sha256 = p.input_tree_sha256;
  i.output_tree_sha256 = p.output_tree_sha256;
  i.build_receipt_sha256 = p.build_receipt_sha256;
  i.finalization_receipt_sha256 = p.finalization_receipt_sha256;
  i.source_completion_receipt_sha256 = p.source_completion_receipt_sha256;
  i.transfer_completion_receipt_sha256 = p.transfer_completion_receipt_sha256;
  i.payload_entry_count = m.manifest.payload_entry_count;
  i.payload_bytes = m.manifest.payload_bytes;
  i.manifest_sha256 = sha256_upper_hex(m.manifest_json);
  i.manifest_bytes = m.manifest_json.size();
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // The 12 bytes are the payload magic (8) and the manifest length (4) that write_envelope_stream
  // puts in front. The test subtracts from the maximum instead of adding, so it cannot overflow
  // itself. A manifest of 1000 bytes and a payload of 5000 give 6012.
  if (i.payload_bytes > max - 12 - i.manifest_bytes) return fail("Chromium 转移封装明文容量溢出");
  i.plaintext_bytes = i.manifest_bytes + i.payload_bytes + 12;
  if (i.plaintext_bytes > a.plaintext_bytes_upper_bound) return fail("Chromium 转移封装实际明文超过预检授权");
  i.encrypted_chunk_count = envelope_chunk_count(i.plaintext_bytes);
  i.salt = std::string(salt_hex);
  i.nonce_prefix = std::string(nonce_prefix_hex);
  {
    // This key serves only to compute the verifier and goes out of scope with the block;
    // write_envelope_stream derives it again from the password and the stored salt.
    auto salt = hex_decode(salt_hex);
    std::vector<std::uint8_t> bytes;
    if (salt) bytes.assign(salt->begin(), salt->end());
    auto key = TRY(derive_envelope_key(password, bytes));
    i.key_verifier_sha256 = envelope_key_verifier(key);
  }
  i.confirmation = a.confirmation;
  auto names = envelope_plan_names(i.expected_revision, i.transfer_completion_receipt_sha256);
  i.target_name = names.target_name;
  i.partial_name = names.partial_name;
  i.receipt_name = names.receipt_name;
  i.receipt_partial_name = names.receipt_partial_name;
  i.private_inputs_omitted = true;
  // The header does not carry the file size, so its length settles at once; the attempts only prove it.
  std::uint64_t size = 0;
  std::string header;
  // The first pass stores the size, and the second serialises again and ends the loop if the size
  // is unchanged. If it did change, the third pass is the last chance to match. Only a matching
  // pass hands over the header that is hashed below.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto h = serialize_envelope_header(new_envelope_header(i));
    if (!h) return fail("Chromium 转移封装头序列化失败");
    if (attempt == 1 && h->size() > kEnvelopeMaxHeaderBytes) return fail("Chromium 转移封装头超过安全上限");
    auto s = TRY(envelope_encrypted_bytes(i.plaintext_bytes, h->size()));
    if (attempt == 1 && s > a.encrypted_bytes_upper_bound) return fail("Chromium 转移封装实际密文超过预检授权");
    if (attempt > 1 && s == size) {
      header = std::move(*h);
      break;
    }
    if (attempt == 3) return fail("Chromium 转移封装头容量未收敛");
    size = s;
    i.encrypted_bytes = s;
  }
  // The header was serialised before this field was set. write_envelope_stream serialises it again
  // from the finished intent and must get the same bytes, so the header must never come to depend
  // on header_sha256.
  i.header_sha256 = sha256_upper_hex(header);
  // Also the first check on the values taken over unexamined from the caller: creation time, nonce
  // prefix and confirmation.
  TRY(validate_envelope_intent(i));
  return i;
}

// Goes from cheap to costly: receipt fields, file size, header, then a hash of the whole envelope.
// A mismatch in an early step spares reading a large file.
Result<VerifiedEnvelopeCompletion> verify_envelope_completion(const fs::path& root, const EnvelopeIntent& i) {
  const fs::path receipt_path = root / i.receipt_name;
  auto r = TRY(read_envelope_completion_receipt(receipt_path));
  // The completion time needs only to parse and the envelope digest only to have the right form,
  // because the intent was fixed before either existed. The digest is compared with the file
  // further down. The key verifier takes no part in this comparison.
  if (r.format_version != 1 || r.policy_revision != kEncryptionPolicyRevision || !parse_rfc3339(r.completed_at) ||
      r.expected_revision != i.expected_revision || r.input_tree_sha256 != i.input_tree_sha256 ||
      r.output_tree_sha256 != i.output_tree_sha256 || r.build_receipt_sha256 != i.build_receipt_sha256 ||
      r.finalization_receipt_sha256 != i.finalization_receipt_sha256 ||
      r.source_completion_receipt_sha256 != i.source_completion_receipt_sha256 ||
      r.transfer_completion_receipt_sha256 != i.transfer_completion_receipt_sha256 ||
      r.payload_entry_count != i.payload_entry_count || r.payload_bytes != i.payload_bytes ||
      r.manifest_sha256 != i.manifest_sha256 || r.manifest_bytes != i.manifest_bytes ||
      r.plaintext_bytes != i.plaintext_bytes || r.encrypted_chunk_count != i.encrypted_chunk_count ||
      r.encrypted_bytes != i.encrypted_bytes || r.header_sha256 != i.header_sha256 ||
      r.confirmation != i.confirmation || !is_upper_hex_text(r.envelope_sha256, 64) || !r.private_inputs_omitted)
    return fail("Chromium 转移封装完成收据语义无效");
  const fs::path target = root / i.target_name;
  std::error_code ec;
  auto size = fs::file_size(target, ec);
  if (ec) return fail("Chromium 转移封装完成文件容量读取失败");
  if (size != i.encrypted_bytes) return fail("Chromium 转移封装完成文件容量不一致");
  TRY(verify_envelope_header_digest(target, i));
  auto digest = TRY(hash_stable_source_file(target, i.encrypted_bytes));
  if (digest.sha256 != r.envelope_sha256) return fail("Chromium 转移封装完成文件摘要不一致");
  // The receipt's raw bytes are hashed as well, because its digest is returned beside the parsed
  // values. An empty receipt is refused.
  auto receipt_digest = hash_stable_source_file(receipt_path, 4096);
  if (!receipt_digest || receipt_digest->bytes == 0) return fail("Chromium GN 记录读取失败");
  return VerifiedEnvelopeCompletion{std::move(r), receipt_digest->sha256};
}

}  // namespace dovevid::chromium_build_envelope

namespace dovevid::chromium_build_envelope {

// Folders and files count alike, since the kind is not looked at: "backup/a" and "backup/a/b" give
// 2, while a bare "backup" gives none.
std::uint64_t count_backup_entries(const std::vector<EnvelopeManifestEntry>& entries) {
  std::uint64_t n = 0;
  for (const auto& e : entries)
    if (e.path.size() > 6 && e.path.starts_with("backup/")) ++n;
  return n;
}

namespace {
// Used by both derive_decryption_intent and validate_decryption_intent, so the two agree on the
// names. As with the envelope's receipt, only 16 digest characters are used.
std::string transfer_target_name(std::string_view revision, std::string_view source_receipt_sha256) {
  return ".dovevid-autoninja-transfer-" + std::string(revision) + "-" + std::string(source_receipt_sha256.substr(0, 16));
}
std::string transfer_receipt_name(std::string_view revision, std::string_view source_receipt_sha256) {
  return ".dovevid-autoninja-transfer-receipt-" + std::string(revision) + "-" +
         std::string(source_receipt_sha256.substr(0, 16)) + ".json";
}
}  // namespace

// Peels the two receipts off the manifest's totals to find the size of the archive itself. It
// assumes that header and manifest are already authenticated, and it leaves the form of the copied
// fields to validate_decryption_intent.
Result<DecryptionIntent> derive_decryption_intent(const EnvelopeHeader& h, const EnvelopeManifest& m,
                                                  const EnvelopeCompletionReceipt& r, std::string_view receipt_sha256,
                                                  std::string_view confirmation) {
  const EnvelopeManifestEntry* transfer_receipt = nullptr;
  const EnvelopeManifestEntry* backup_receipt = nullptr;
  // The first entry with the path wins. The pointer refers into the manifest, so the entries must
  // not change while it is in use.
  for (const auto& e : m.entries)
    if (!transfer_receipt && e.path == kManifestReceiptPath) transfer_receipt = &e;
  if (!transfer_receipt) return fail("Chromium 转移解密执行清单缺少转移完成收据");
  for (const auto& e : m.entries)
    if (!backup_receipt && e.path == kBackupReceiptManifestPath) backup_receipt = &e;
  if (!backup_receipt) return fail("Chromium 转移解密执行清单缺少源备份完成收据");
  // Matching both digests with the header ties this manifest to the receipts the envelope was made
  // from.
  if (transfer_receipt->kind != "file" || transfer_receipt->bytes == 0 || backup_receipt->kind != "file" ||
      backup_receipt->bytes == 0 || transfer_receipt->sha256 != h.transfer_completion_receipt_sha256 ||
      backup_receipt->sha256 != h.source_completion_receipt_sha256)
    return fail("Chromium 转移解密执行清单收据关系无效");
  DecryptionIntent i;
  i.transfer_entry_count = count_backup_entries(m.entries);
  // Each subtraction is tested first, because the unsigned values would wrap. With a payload of
  // 10000 bytes, a transfer receipt of 600 and a backup receipt of 400, the transfer is 9400 and
  // the archive 9000.
  if (m.payload_bytes < transfer_receipt->bytes) return fail("Chromium 转移解密执行转移容量溢出");
  i.transfer_bytes = m.payload_bytes - transfer_receipt->bytes;
  if (i.transfer_bytes < backup_receipt->bytes) return fail("Chromium 转移解密执行归档容量溢出");
  i.archive_bytes = i.transfer_bytes - backup_receipt->bytes;
  // The backup receipt found above lies under "backup/" and was counted, so the count is at least
  // 1 and cannot wrap. Twelve backup entries leave an archive of eleven.
  i.archive_entry_count = i.transfer_entry_count - 1;
  if (i.archive_entry_count == 0 || i.archive_bytes == 0) return fail("Chromium 转移解密执行归档规模无效");
  i.format_version = 1;
  i.policy_revision = std::string(kDecryptionPolicyRevision);
  i.source_app_version = h.app_version;
  i.expected_revision = h.expected_revision;
  i.input_tree_sha256 = h.input_tree_sha256;
  i.output_tree_sha256 = h.output_tree_sha256;
  i.build_receipt_sha256 = h.build_receipt_sha256;
  i.finalization_receipt_sha256 = h.finalization_receipt_sha256;
  i.source_completion_receipt_sha256 = h.source_completion_receipt_sha256;
  i.transfer_completion_receipt_sha256 = h.transfer_completion_receipt_sha256;
  i.envelope_completion_receipt_sha256 = std::string(receipt_sha256);
  // These figures come from the header, while the transfer figures above come from the manifest;
  // validate_decryption_intent checks that they fit together.
  i.envelope_payload_entry_count = h.payload_entry_count;
  i.envelope_payload_bytes = h.payload_bytes;
  i.manifest_sha256 = h.manifest_sha256;
  i.manifest_bytes = h.manifest_bytes;
  i.encrypted_chunk_count = h.encrypted_chunk_count;
  // File size and envelope digest are taken from the receipt, since a header inside the file
  // cannot hold the digest of that file.
  i.encrypted_bytes = r.encrypted_bytes;
  i.envelope_sha256 = r.envelope_sha256;
  i.confirmation = std::string(confirmation);
  i.target_name = transfer_target_name(i.expected_revision, i.source_completion_receipt_sha256);
  i.partial_name = i.target_name + ".partial";
  i.receipt_name = transfer_receipt_name(i.expected_revision, i.source_completion_receipt_sha256);
  i.receipt_partial_name = i.receipt_name + ".partial";
  i.private_inputs_omitted = true;
  return i;
}

// Needs no file or password, so it can judge a freshly derived intent and a stored one alike.
Status validate_decryption_intent(const DecryptionIntent& i) {
  auto bad = [] { return fail("Chromium 转移解密执行意图语义无效"); };
  if (i.format_version != 1 || i.policy_revision != kDecryptionPolicyRevision ||
      !is_supported_envelope_app_version(i.source_app_version) || !is_lower_hex_text(i.expected_revision, 40))
    return bad();
  for (const auto* d : {&i.input_tree_sha256, &i.output_tree_sha256, &i.build_receipt_sha256,
                        &i.finalization_receipt_sha256, &i.source_completion_receipt_sha256,
                        &i.transfer_completion_receipt_sha256, &i.envelope_completion_receipt_sha256,
                        &i.manifest_sha256, &i.envelope_sha256})
    if (!is_upper_hex_text(*d, 64)) return bad();
  if (i.envelope_payload_entry_count == 0 || i.envelope_payload_bytes == 0 || i.manifest_bytes == 0 ||
      i.encrypted_chunk_count == 0 || i.encrypted_bytes == 0)
    return bad();
  // Each level adds one receipt: 11 archive entries mean 12 transfer entries and 13 in the
  // envelope, and the byte sizes must grow strictly with them. The archive count is capped first,
  // so adding 1 to it cannot overflow.
  if (i.archive_entry_count < 1 || i.archive_entry_count > 1100004 || i.archive_bytes == 0 ||
      i.transfer_entry_count > 1100005 || i.transfer_entry_count != i.archive_entry_count + 1 ||
      !(i.archive_bytes < i.transfer_bytes) || i.envelope_payload_entry_count > kEnvelopeMaxPayloadEntries ||
      i.envelope_payload_entry_count != i.transfer_entry_count + 1 || !(i.transfer_bytes < i.envelope_payload_bytes))
    return bad();
  std::vector<std::string_view> parts;
  std::string_view c = i.confirmation;
  // Splits at every colon and keeps empty parts, so a trailing colon yields a fourth, empty part
  // and the text is refused instead of being quietly trimmed.
  for (std::size_t start = 0;;) {
    auto colon = c.find(':', start);
    parts.push_back(c.substr(start, colon == std::string_view::npos ? c.npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 3 || parts[0] != kDecryptConfirmationPrefix || parts[1] != i.expected_revision ||
      !is_upper_hex_text(parts[2], 16))
    return bad();
  if (!i.private_inputs_omitted) return bad();
  // The names must follow from the revision and the source receipt digest, so an altered intent
  // cannot send the output elsewhere. This case has a message of its own.
  if (i.target_name != transfer_target_name(i.expected_revision, i.source_completion_receipt_sha256) ||
      i.partial_name != i.target_name + ".partial" ||
      i.receipt_name != transfer_receipt_name(i.expected_revision, i.source_completion_receipt_sha256) ||
      i.receipt_partial_name != i.receipt_name + ".partial")
    return fail("Chromium 转移解密执行意图确认值无效");
  return ok();
}

}  // namespace dovevid::chromium_build_envelope
