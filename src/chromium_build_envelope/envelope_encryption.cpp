/*
 * Seals a finished transfer into an envelope and turns the result into a report and its JSON form.
 * encrypt_transfer_envelope looks at what already stands in the envelope root and picks one of
 * three modes, which meet again at a common check and, if needed, a write path. The EnvelopeIntent
 * is the state that ties the steps together: it is loaded, implied from finished files or newly
 * planned, and file names, sizes and digests are then read from it. The source is compared with
 * the preflight report before writing and again before the commit, so the order of the steps
 * matters as much as the steps themselves.
 */
#include "chromium_build_envelope/envelope_encryption.hpp"

#include <cerrno>
#include <vector>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/time.hpp"
#include "chromium_build/gn_gen.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/stage_locks.hpp"
#include "chromium_build/transfer.hpp"
#include "chromium_build_envelope/envelope_authenticate.hpp"
#include "chromium_build_envelope/envelope_crypto.hpp"
#include "chromium_build_envelope/envelope_manifest.hpp"
#include "chromium_build_envelope/envelope_root.hpp"
#include "chromium_build_envelope/envelope_stream.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"

namespace dovevid::chromium_build_envelope {

namespace fs = std::filesystem;
using chromium_build::ChromiumAutoninjaBackupTransferIntent;
using chromium_build::ChromiumAutoninjaTransferEncryptionPreflightReport;

namespace {

// Positional aggregate initialisation: seven strings followed by two numbers. Two swapped digests
// would still compile and then be bound into the manifest and the intent under the wrong names, so
// the order must follow the declaration of EnvelopeSourcePins. The two numbers are what the
// manifest builder holds the source tree to.
EnvelopeSourcePins pins_of(const ChromiumAutoninjaTransferEncryptionPreflightReport& p) {
  const auto& a = p.source.archive;
  return {a.expected_revision,
          a.input_tree_sha256,
          a.output_tree_sha256,
          a.build_receipt_sha256,
          a.finalization_receipt_sha256,
          p.source.source_completion_receipt_sha256,
          p.transfer_completion_receipt_sha256,
          p.source.restore_entry_count,
          p.source.restore_bytes};
}

// Positional as well, with five sizes and counts in a row that the compiler cannot tell apart. The
// confirmation travels along so that the intent records what the caller agreed to.
EnvelopeAuthorisation authorisation_of(const ChromiumAutoninjaTransferEncryptionPreflightReport& p) {
  return {pins_of(p),
          p.plan.payload_entry_count,
          p.plan.payload_bytes,
          p.plan.manifest_bytes_upper_bound,
          p.plan.plaintext_bytes_upper_bound,
          p.plan.encrypted_bytes_upper_bound,
          p.confirmation};
}

// Compares the seven identity strings. The entry and byte counts of the pins are left out here;
// check_intent_against_source covers them through the payload totals of the rebuilt manifest.
bool pins_match(const EnvelopeIntent& i, const EnvelopeSourcePins& p) {
  return i.expected_revision == p.expected_revision && i.input_tree_sha256 == p.input_tree_sha256 &&
         i.output_tree_sha256 == p.output_tree_sha256 && i.build_receipt_sha256 == p.build_receipt_sha256 &&
         i.finalization_receipt_sha256 == p.finalization_receipt_sha256 &&
         i.source_completion_receipt_sha256 == p.source_completion_receipt_sha256 &&
         i.transfer_completion_receipt_sha256 == p.transfer_completion_receipt_sha256;
}

// Something stands at the path (links not followed); only ENOENT and ENOTDIR mean absence.
Result<bool> entry_present(const fs::path& path, std::string_view message) {
  // An error such as EACCES is returned as a failure rather than as false. Read as absence, an
  // unreadable intent would lead the caller to plan a new envelope beside the one already begun.
  auto s = platform::stat_no_follow(path);
  if (s) return true;
  if (s.error() == ENOENT || s.error() == ENOTDIR) return false;
  return fail(std::string(message));
}

// Rebuilds the manifest from the files on disk and holds its size to two limits: the bound the
// preflight planned with and the fixed maximum of the format. The manifest carries created_at, so
// the same source gives the same bytes only when the same timestamp is passed in.
Result<EnvelopeManifestBuild> build_manifest(const fs::path& transfer_root, const ChromiumAutoninjaBackupTransferIntent& t,
                                             const ChromiumAutoninjaTransferEncryptionPreflightReport& p,
                                             std::string_view created_at) {
  auto m = TRY(build_envelope_manifest(transfer_root, t.target_name, t.receipt_name, pins_of(p), created_at));
  if (m.manifest_json.size() > p.plan.manifest_bytes_upper_bound || m.manifest_json.size() > kEnvelopeMaxManifestBytes)
    return fail("Chromium 转移封装实际清单超过预检容量上限");
  return m;
}

// The intent in force agrees with the source and the manifest as built now.
Status check_intent_against_source(const EnvelopeIntent& i, const ChromiumAutoninjaTransferEncryptionPreflightReport& p,
                                   const EnvelopeManifestBuild& m) {
  // The manifest digest covers paths, file digests and created_at at once, so one changed source
  // file is enough to fail here. For the same reason the manifest must have been built with the
  // created_at of this intent, not with the current time.
  if (!pins_match(i, pins_of(p)) || i.payload_entry_count != m.manifest.payload_entry_count ||
      i.payload_bytes != m.manifest.payload_bytes || i.manifest_sha256 != sha256_upper_hex(m.manifest_json) ||
      i.manifest_bytes != m.manifest_json.size() || i.confirmation != p.confirmation)
    return fail("Chromium 转移封装未完成意图与当前源介质不一致");
  return ok();
}

// Unlinks relative to the opened root directory and then syncs that directory, since without the
// sync the removed name could return after a crash. The caller passes the message because the same
// step serves completion, reuse and replacement of an intent.
Status remove_intent(const fs::path& root, std::string_view message) {
  auto dir = platform::open_directory_no_follow(root);
  if (!dir || !platform::unlink_at(dir->get(), std::string(kEnvelopeIntentName), false) || !platform::sync_fd(dir->get()))
    return fail(std::string(message));
  return ok();
}

// Each call draws a new salt and a new nonce prefix, so two plans for the same password and source
// do not share a key. The write path relies on this when it replaces an intent after a quarantine.
Result<EnvelopeIntent> new_plan(const ChromiumAutoninjaTransferEncryptionPreflightReport& p,
                                const EnvelopeManifestBuild& m, std::string_view created_at, std::string_view password) {
  const std::string salt = random_upper_hex(kEnvelopeSaltBytes);
  const std::string prefix = random_upper_hex(kEnvelopeNoncePrefixBytes);
  return plan_envelope_intent(authorisation_of(p), m, created_at, salt, prefix, password);
}

// Derives the key again from the given password and the salt stored in the intent, then compares
// its verifier with the recorded one. The password itself is not compared with anything stored.
Status check_resume_password(const EnvelopeIntent& intent, std::string_view password) {
  auto salt = hex_decode(intent.salt);
  if (!salt) return fail("Chromium 转移封装盐值无效");
  const std::vector<std::uint8_t> salt_bytes(salt->begin(), salt->end());
  auto key = TRY(derive_envelope_key(password, salt_bytes));
  const bool same = envelope_key_verifier(key) == intent.key_verifier_sha256;
  // Wiped before the result is looked at, so that the key is cleared on the mismatch path as well
  // as on success.
  key.wipe();
  if (!same) return fail("Chromium 转移封装恢复密码与持久意图不一致");
  return ok();
}

}  // namespace

// The receipt is found by a name made from the revision and the source completion digest, and the
// transfer intent is rebuilt from its contents. The state check then yields the receipt a second
// time. Both readings must agree and the digest must equal the one the preflight saw, which
// catches a receipt replaced between the reads or since the preflight.
Result<ChromiumAutoninjaBackupTransferIntent> recheck_source_transfer(const fs::path& transfer_root,
                                                                      const ChromiumAutoninjaTransferEncryptionPreflightReport& p) {
  const auto& s = p.source;
  const fs::path receipt_path =
      transfer_root / chromium_build::transfer_receipt_name(s.archive.expected_revision, s.source_completion_receipt_sha256);
  const auto receipt = TRY(chromium_build::read_backup_transfer_completion_receipt(receipt_path));
  const ChromiumAutoninjaBackupTransferIntent t = chromium_build::new_transfer_intent(receipt.source, receipt.confirmation);
  const auto state = TRY(chromium_build::check_transfer_completion_state(transfer_root, t));
  if (!chromium_build::completion_receipt_15_eq(state.receipt, receipt) || state.sha256 != p.transfer_completion_receipt_sha256)
    return fail("Chromium 转移封装源完成状态复核不一致");
  return t;
}

// completed_at is taken from the receipt, not from the clock: a run that reuses a finished
// envelope reports when that envelope was completed, not when the run took place.
ChromiumAutoninjaTransferEncryptionExecutionReport build_encryption_execution_report(const EnvelopeIntent& intent,
                                                                                     const EnvelopeCompletionReceipt& receipt,
                                                                                     std::string_view receipt_sha256,
                                                                                     const EncryptionOutcome& outcome) {
  ChromiumAutoninjaTransferEncryptionExecutionReport r;
  r.app_version = std::string(config::kAppVersion);
  r.intent = intent;
  r.completed_at = receipt.completed_at;
  r.envelope_sha256 = receipt.envelope_sha256;
  r.envelope_completion_receipt_sha256 = std::string(receipt_sha256);
  r.outcome = outcome;
  return r;
}

// Returns a report once verify_envelope_completion has accepted the envelope and its receipt;
// other exits are failures. Several of those failures leave the intent or a staging file behind on
// purpose, as that is what the next run picks up from.
Result<ChromiumAutoninjaTransferEncryptionExecutionReport> encrypt_transfer_envelope(
    const std::string& transfer_text, const std::string& envelope_text, const std::string& revision,
    const std::string& digest, const std::string& confirmation, std::string_view password) {
  TRY(check_envelope_password(password));
  // This first preflight runs without the lock, so a wrong confirmation is refused before the
  // envelope root is locked. Its numbers are not used for writing; they are kept to detect drift
  // while the run waits for the lock.
  const auto first = TRY(chromium_build::preflight_transfer_encryption(transfer_text, envelope_text, revision, digest));
  if (confirmation != first.confirmation) return fail("Chromium 转移封装确认值与当前源介质或目标不一致");
  const fs::path transfer_root(transfer_text), root(envelope_text);
  // Checked before the lock is taken, because taking the lock already works inside this directory,
  // and a link there or in an ancestor would redirect it elsewhere.
  if (!chromium_build::is_plain_directory(root) || !chromium_build::ancestors_free_of_reparse_points(root))
    return fail("Chromium 转移封装目标根目录不安全");
  auto envelope_lock = TRY(acquire_envelope_lock(root));
  // After the lock "preflight" is this second report. Its capacity matters only where a new envelope is
  // written: a run that verifies or finishes what is there must also converge on a full volume.
  const auto p = TRY(chromium_build::preflight_transfer_encryption(transfer_text, envelope_text, revision, digest));
  if (confirmation != p.confirmation || p.source.archive.expected_revision != first.source.archive.expected_revision ||
      p.transfer_completion_receipt_sha256 != first.transfer_completion_receipt_sha256)
    return fail("Chromium 转移封装等待目标锁期间授权发生漂移");

  // The names follow from the revision and the digest alone, so a later run for the same transfer
  // looks at the same paths and can find what an earlier one left.
  const EnvelopeIntent names = envelope_plan_names(revision, digest);
  const fs::path intent_path = root / std::string(kEnvelopeIntentName);
  const fs::path target_path = root / names.target_name;
  const fs::path receipt_path = root / names.receipt_name;
  // Fresh: there is no intent and no complete pair of target and receipt. Resumed: an intent is on
  // disk. Finished: target and receipt are both there but the intent is gone. A target without a
  // receipt and without an intent counts as Fresh and is moved aside further down.
  enum class Mode { Fresh, Resumed, Finished } mode = Mode::Fresh;
  EnvelopeIntent intent = names;
  // The intent is looked for first because a run killed after writing its receipt leaves intent,
  // target and receipt together. The intent then wins, since it holds the key verifier that lets
  // the password be checked directly.
  if (TRY(entry_present(intent_path, "Chromium 转移封装持久意图读取失败"))) {
    intent = TRY(read_envelope_intent(intent_path));
    TRY(validate_envelope_intent(intent));
    // The password is proved before any housekeeping: a run with another one leaves everything as it was.
    TRY(check_resume_password(intent, password));
    mode = Mode::Resumed;
  } else if (TRY(entry_present(target_path, "Chromium 转移封装完成文件读取失败")) &&
             TRY(entry_present(receipt_path, "Chromium 转移封装完成收据读取失败"))) {
    // A finished envelope whose intent was removed: bind what receipt and header say instead of planning
    // anew (a new salt would never match the stored header, and its intent would block the root for good).
    const auto receipt = TRY(read_envelope_completion_receipt(receipt_path));
    const auto header = TRY(read_envelope_header(target_path));
    intent = implied_envelope_intent(names, receipt, header.header);
    // An implied intent has to pass the same validation as a stored one. The header must also fit
    // it, both field by field and by the digest of its exact bytes, before any of its values are
    // used.
    if (!validate_envelope_intent(intent).has_value() || !validate_envelope_header(header.header, intent).has_value() ||
        sha256_upper_hex(header.bytes) != intent.header_sha256)
      return fail("Chromium 转移封装完成收据语义无效");
    mode = Mode::Finished;
  }
  // Runs before the staging files are cleared, so a root that fails the check is left with its
  // contents unchanged. It is repeated later because the set of entries changes as the run
  // proceeds.
  TRY(check_envelope_root_entries(root, intent));
  TRY(chromium_build::clear_stale_record_staging(root, kEnvelopeIntentStaging));
  TRY(chromium_build::clear_stale_record_staging(root, intent.receipt_partial_name));
  // Taken after the envelope lock, and the value stays in scope until the function returns. Code
  // that needs both locks should keep this order, as the reverse order could deadlock against a
  // run of this function.
  auto transfer_lock = TRY(chromium_build::probe_transfer_lock_idle(transfer_root));
  // Baseline listing of the transfer root. It is compared again after a reuse check and after the
  // stream is written, so an entry added or removed in between ends the run with a failure.
  const auto l0 = TRY(chromium_build::list_transfer_root_entries(transfer_root));
  const ChromiumAutoninjaBackupTransferIntent t = TRY(recheck_source_transfer(transfer_root, p));
  // Resumed and Finished runs rebuild the manifest with the recorded timestamp. With the current
  // time the bytes would differ and the digest comparison with the intent could not succeed.
  std::string created_at = mode == Mode::Fresh ? format_rfc3339(now_utc()) : intent.created_at;
  EnvelopeManifestBuild manifest = TRY(build_manifest(transfer_root, t, p, created_at));

  if (mode == Mode::Fresh) {
    // A fresh run writes from its intent on: refused on a volume too small before the intent is written, so
    // that nothing is left behind.
    if (!p.capacity_ready) return fail("Chromium 转移封装目标卷容量不足");
    intent = TRY(new_plan(p, manifest, created_at, password));
    // From here on a killed run can be resumed: salt, nonce prefix and expected sizes are on disk
    // before the first byte of ciphertext.
    TRY(write_envelope_intent(root, kEnvelopeIntentName, kEnvelopeIntentStaging, intent));
  } else if (mode == Mode::Resumed) {
    TRY(check_intent_against_source(intent, p, manifest));
    // Recomputes the header and the encrypted size from the intent's own fields. An intent whose
    // recorded header digest or size does not follow from those fields is refused before anything
    // is sealed under it.
    auto header = serialize_envelope_header(new_envelope_header(intent));
    if (!header) return fail("Chromium 转移封装头序列化失败");
    auto size = envelope_encrypted_bytes(intent.plaintext_bytes, header->size());
    if (sha256_upper_hex(*header) != intent.header_sha256 || !size || *size != intent.encrypted_bytes)
      return fail("Chromium 转移封装未完成意图的头或容量不一致");
  } else {
    // The password is proved by opening the manifest: the receipt keeps no key verifier.
    TRY(check_intent_against_source(intent, p, manifest));
    const auto header = TRY(read_envelope_header(target_path));
    // Opening the manifest also gives its decrypted contents, which must equal the manifest just
    // rebuilt from the source. A right password with a changed source therefore still fails.
    const auto opened = TRY(authenticate_envelope_manifest(target_path, header.header, header.bytes, password));
    if (!(opened == manifest.manifest)) return fail("Chromium 转移封装未完成意图与当前源介质不一致");
  }

  TRY(check_envelope_root_entries(root, intent));
  EncryptionOutcome outcome;
  // Looks at the disk again instead of trusting the mode alone, so the report claims a recovered
  // intent only when the file is still there at this point.
  outcome.existing_intent_recovered =
      mode == Mode::Resumed && TRY(entry_present(intent_path, "Chromium 转移封装持久意图读取失败"));
  const bool target_there = chromium_build::path_exists(target_path);
  if (chromium_build::path_exists(receipt_path)) {
    if (!target_there && !chromium_build::path_exists(target_path))
      return fail("Chromium 转移封装完成收据缺少对应密文，已保留现场");
    if (target_there) {
      // Target and receipt are both present, so nothing is sealed. The pair is verified first and
      // the intent removed afterwards: if verification fails, the intent stays for a later run. An
      // intent is still here when an earlier run stopped between writing its receipt and removing
      // the intent.
      const auto verified = TRY(verify_envelope_completion(root, intent));
      if (TRY(entry_present(intent_path, "Chromium 转移封装完成后的意图清理失败")))
        TRY(remove_intent(root, "Chromium 转移封装完成后的意图清理失败"));
      if (TRY(chromium_build::list_transfer_root_entries(transfer_root)) != l0)
        return fail("Chromium 转移封装复用完成文件期间源状态发生漂移");
      outcome.existing_completed_envelope_reused = true;
      return build_encryption_execution_report(intent, verified.receipt, verified.receipt_sha256, outcome);
    }
  }
  // Finished mode was chosen because both files were there. Getting this far means that no longer
  // holds, and the implied intent must not be used to seal anything.
  if (mode == Mode::Finished) return fail("Chromium 转移封装完成状态发生漂移");

  // Write path.
  if (!p.capacity_ready) return fail("Chromium 转移封装目标卷容量不足");
  outcome.partial_envelope_quarantined = TRY(quarantine_interrupted_envelope(root, root / intent.partial_name, intent));
  // A target reaches this line when a run stopped after the rename but before the receipt. It has
  // no receipt to vouch for it, so it is moved aside and the envelope is sealed again.
  if (chromium_build::path_exists(target_path))
    outcome.committed_envelope_quarantined = TRY(quarantine_interrupted_envelope(root, target_path, intent));
  if (mode == Mode::Resumed && (outcome.partial_envelope_quarantined || outcome.committed_envelope_quarantined)) {
    // What was moved aside may hold other plaintext under the old key and nonces (a source file changed
    // during the killed attempt): never seal under them again.
    created_at = format_rfc3339(now_utc());
    manifest = TRY(build_manifest(transfer_root, t, p, created_at));
    // The new plan is made before the old intent is removed, so a failure in key derivation or
    // planning leaves the old intent in place. A run killed between the removal and the write
    // below leaves no intent, and the next run starts as Fresh.
    EnvelopeIntent fresh = TRY(new_plan(p, manifest, created_at, password));
    TRY(remove_intent(root, "Chromium 转移封装持久意图替换失败"));
    TRY(write_envelope_intent(root, kEnvelopeIntentName, kEnvelopeIntentStaging, fresh));
    intent = std::move(fresh);
  }
  TRY(check_envelope_root_entries(root, intent));
  // Built after the possible replacement of the intent, so that path, header and key of the stream
  // belong to the same plan.
  const fs::path partial_path = root / intent.partial_name;
  TRY(write_envelope_stream(partial_path, intent, manifest, password));
  if (TRY(chromium_build::list_transfer_root_entries(transfer_root)) != l0)
    return fail("Chromium 转移封装写入期间源转移根发生漂移");
  {
    // The listing above compares the entries of the transfer root; this proves the completed
    // transfer itself again. It comes before the rename, so a source that changed during the write
    // leaves a staging file but no envelope under its final name.
    auto state = chromium_build::check_transfer_completion_state(transfer_root, t);
    if (!state || state->receipt.source.archive.expected_revision != p.source.archive.expected_revision ||
        state->sha256 != p.transfer_completion_receipt_sha256)
      return fail("Chromium 转移封装提交前源转移介质复核失败");
  }
  {
    auto dir = platform::open_directory_no_follow(root);
    // Both names are relative to one opened directory, and the rename fails if the target name is
    // taken, so an existing envelope is not overwritten. The directory sync makes the new name
    // durable before a receipt refers to it.
    if (!dir || !platform::rename_at_no_replace(dir->get(), intent.partial_name, dir->get(), intent.target_name) ||
        !platform::sync_fd(dir->get()))
      return fail("Chromium 转移封装密文原子提交失败");
  }
  // Reads the file back under its final name with the planned size as the limit. One byte too many
  // fails inside the hash; one byte too few passes there and is caught by the comparison on the
  // next line.
  const auto measured = TRY(hash_stable_source_file(target_path, intent.encrypted_bytes));
  if (measured.bytes != intent.encrypted_bytes) return fail("Chromium 转移封装密文提交后容量不一致");
  TRY(verify_envelope_header_digest(target_path, intent));
  // The fields come from the intent, not from the preflight report, because later verification
  // compares the receipt with the intent. Only the completion time and the envelope digest are new
  // at this point.
  EnvelopeCompletionReceipt receipt;
  receipt.format_version = 1;
  receipt.policy_revision = std::string(kEncryptionPolicyRevision);
  receipt.completed_at = format_rfc3339(now_utc());
  receipt.expected_revision = intent.expected_revision;
  receipt.input_tree_sha256 = intent.input_tree_sha256;
  receipt.output_tree_sha256 = intent.output_tree_sha256;
  receipt.build_receipt_sha256 = intent.build_receipt_sha256;
  receipt.finalization_receipt_sha256 = intent.finalization_receipt_sha256;
  receipt.source_completion_receipt_sha256 = intent.source_completion_receipt_sha256;
  receipt.transfer_completion_receipt_sha256 = intent.transfer_completion_receipt_sha256;
  receipt.payload_entry_count = intent.payload_entry_count;
  receipt.payload_bytes = intent.payload_bytes;
  receipt.manifest_sha256 = intent.manifest_sha256;
  receipt.manifest_bytes = intent.manifest_bytes;
  receipt.plaintext_bytes = intent.plaintext_bytes;
  receipt.encrypted_chunk_count = intent.encrypted_chunk_count;
  receipt.encrypted_bytes = intent.encrypted_bytes;
  receipt.header_sha256 = intent.header_sha256;
  receipt.envelope_sha256 = measured.sha256;
  receipt.confirmation = intent.confirmation;
  receipt.private_inputs_omitted = true;
  // Written after the commit, so that a receipt stands for an envelope already under its final
  // name. The order of the steps below matters too: the files are verified while the intent still
  // exists, and a failure there leaves a run that can be resumed.
  TRY(write_envelope_completion_receipt(root, intent.receipt_name, intent.receipt_partial_name, receipt));
  const auto verified = TRY(verify_envelope_completion(root, intent));
  TRY(remove_intent(root, "Chromium 转移封装完成意图清理失败"));
  TRY(check_envelope_root_entries(root, intent));
  outcome.envelope_committed = true;
  return build_encryption_execution_report(intent, verified.receipt, verified.receipt_sha256, outcome);
}

Result<ChromiumAutoninjaTransferEncryptionExecutionReport> start_transfer_envelope_encryption(
    const std::string& transfer_root, const std::string& envelope_root, const std::string& revision,
    const std::string& digest, const std::string& confirmation, std::string_view password) {
  return encrypt_transfer_envelope(transfer_root, envelope_root, revision, digest, confirmation, password);
}

// The fixed true values rest on how the report is obtained: encrypt_transfer_envelope returns one
// only after verification. A report built elsewhere would make the same claims, so callers should
// not build one for an unfinished run.
Json to_json(const ChromiumAutoninjaTransferEncryptionExecutionReport& r) {
  const EnvelopeIntent& i = r.intent;
  Json o = Json::object();
  o["formatVersion"] = 1;
  o["appVersion"] = r.app_version;
  o["completedAt"] = r.completed_at;
  o["policyRevision"] = std::string(kEncryptionPolicyRevision);
  o["supported"] = true;
  o["expectedRevision"] = i.expected_revision;
  o["inputTreeSha256"] = i.input_tree_sha256;
  o["outputTreeSha256"] = i.output_tree_sha256;
  o["buildReceiptSha256"] = i.build_receipt_sha256;
  o["finalizationReceiptSha256"] = i.finalization_receipt_sha256;
  o["sourceCompletionReceiptSha256"] = i.source_completion_receipt_sha256;
  o["transferCompletionReceiptSha256"] = i.transfer_completion_receipt_sha256;
  o["envelopePayloadEntryCount"] = i.payload_entry_count;
  o["envelopePayloadBytes"] = i.payload_bytes;
  o["manifestSha256"] = i.manifest_sha256;
  o["manifestBytes"] = i.manifest_bytes;
  o["plaintextBytes"] = i.plaintext_bytes;
  o["encryptedChunkCount"] = i.encrypted_chunk_count;
  o["encryptedBytes"] = i.encrypted_bytes;
  o["envelopeSha256"] = r.envelope_sha256;
  o["sourceTransferRevalidated"] = true;
  // These flags tell apart how the result was reached. A reuse run sets
  // existingCompletedEnvelopeReused and leaves envelopeCommitted false although the envelope is
  // complete; a run that wrote the envelope does the reverse.
  o["existingIntentRecovered"] = r.outcome.existing_intent_recovered;
  o["partialEnvelopeQuarantined"] = r.outcome.partial_envelope_quarantined;
  o["committedEnvelopeQuarantined"] = r.outcome.committed_envelope_quarantined;
  o["existingCompletedEnvelopeReused"] = r.outcome.existing_completed_envelope_reused;
  o["envelopeCommitted"] = r.outcome.envelope_committed;
  o["envelopeCompletionReceiptSha256"] = r.envelope_completion_receipt_sha256;
  o["sourceTransferRetained"] = true;
  o["completed"] = true;
  o["privateInputsOmitted"] = true;
  return o;
}

}  // namespace dovevid::chromium_build_envelope
