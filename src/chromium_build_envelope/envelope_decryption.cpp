/*
 * Brings a target root to a finished decrypted transfer, continuing from where an earlier run with
 * the same confirmation stopped. run_transfer_decryption checks the confirmation, takes both
 * locks, authenticates the envelope again and derives the intent. converge_decryption_target then
 * sees which of the intent, tree, partial tree, receipt and staged receipt exist, and verifies,
 * completes or restarts the work. Recovery rests on the order of disk steps: intent, partial tree
 * and staged receipt, tree rename, receipt commit, intent removal. The intent and the outcome
 * flags end up in the JSON report.
 */
#include "chromium_build_envelope/envelope_decryption.hpp"

#include <cerrno>

#include "base/time.hpp"
#include "chromium_build/held_root.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/stage_locks.hpp"
#include "chromium_build/transfer.hpp"
#include "chromium_build_envelope/decryption_target.hpp"
#include "chromium_build_envelope/envelope_audit.hpp"
#include "chromium_build_envelope/envelope_decryption_preflight.hpp"
#include "chromium_build_envelope/envelope_root.hpp"
#include "chromium_build_envelope/envelope_stream.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"

namespace dovevid::chromium_build_envelope {

namespace fs = std::filesystem;
using chromium_build::ChromiumAutoninjaBackupTransferIntent;
using chromium_build::HeldRoot;

namespace {

// Something stands at the path (links not followed); only ENOENT and ENOTDIR mean absence.
Result<bool> entry_present(const fs::path& path) {
  auto s = platform::stat_no_follow(path);
  if (s) return true;
  if (s.error() == ENOENT || s.error() == ENOTDIR) return false;
  // Another error must not pass for absence, or converge_decryption_target could take a committed
  // entry for a missing one and choose the wrong path.
  return fail("Chromium 转移解密执行目标根条目读取失败");
}

// The decryption intent removed through the held target root; with `unsafe`, it must be a plain file first.
Status remove_intent(const HeldRoot& root, std::string_view unsafe, std::string_view failed) {
  // An empty `unsafe` skips the plain file test; the path that finishes a committed tree calls it
  // that way.
  if (!unsafe.empty() && !chromium_build::is_plain_file(root.path() / std::string(kDecryptionIntentName)))
    return fail(std::string(unsafe));
  return root.unlink(std::string(kDecryptionIntentName), false, failed);
}

// The measured receipt of the settled target root is the pinned transfer receipt.
Status check_final_state(const fs::path& target_root, const ChromiumAutoninjaBackupTransferIntent& q,
                         const DecryptionIntent& e, std::string_view message) {
  // `message` covers only a digest mismatch; a failure while measuring the state keeps its own
  // error.
  const auto state = TRY(chromium_build::check_transfer_completion_state(target_root, q));
  if (state.sha256 != e.transfer_completion_receipt_sha256) return fail(std::string(message));
  return ok();
}

}  // namespace

// Defined through decryption_intent_ne, so the list of compared fields is kept in one place.
bool decryption_intent_eq(const DecryptionIntent& a, const DecryptionIntent& b) { return !decryption_intent_ne(a, b); }

ChromiumAutoninjaTransferDecryptionExecutionReport build_decryption_execution_report(const DecryptionIntent& intent,
                                                                                     std::string_view completed_at,
                                                                                     const DecryptionOutcome& outcome) {
  // Filled by position: the first two members are both strings, so their order here must follow
  // the struct.
  return {std::string(config::kAppVersion), std::string(completed_at), intent, outcome};
}

// The tree and receipt under their final names choose the path. Both present: verify and tidy up.
// Tree alone: commit the staged receipt. Neither: start afresh. Receipt alone: refuse. For
// example, a run killed right after the tree rename leaves intent, tree and staged receipt, and
// the next run takes the second path.
Result<DecryptionOutcome> converge_decryption_target(const fs::path& target_root, const fs::path& envelope_root,
                                                     const AuthenticatedEnvelope& envelope, const DecryptionIntent& e,
                                                     std::uint64_t required_free_bytes, std::string_view password) {
  const HeldRoot root = TRY(HeldRoot::open(target_root, "Chromium 转移解密执行目标根目录不安全"));
  const fs::path intent_path = target_root / std::string(kDecryptionIntentName);
  const fs::path t = target_root / e.target_name, p = target_root / e.partial_name;
  const fs::path r = target_root / e.receipt_name, s = target_root / e.receipt_partial_name;

  TRY(inventory_decryption_target_root(target_root, e));
  // This is the name write_decryption_intent stages under, so a leftover comes from an intent that
  // was not put in place and can go before the real one is looked for.
  TRY(root.clear_staging(kDecryptionIntentStaging, "Chromium 转移解密执行目标根目录不安全"));
  const bool h = TRY(entry_present(intent_path));
  if (h) {
    const DecryptionIntent found = TRY(read_decryption_intent(intent_path));
    TRY(validate_decryption_intent(found));
    // An intent for another envelope or confirmation is not taken over; the run stops with the
    // tree and receipt entries untouched.
    if (!decryption_intent_eq(found, e)) return fail("Chromium 转移解密发现不一致的未完成意图");
  }
  // These four flags are a snapshot taken before the tree and receipt entries change, and the
  // decisions below use it rather than looking again.
  const bool t_there = TRY(entry_present(t)), r_there = TRY(entry_present(r));
  const bool p_there = TRY(entry_present(p)), s_there = TRY(entry_present(s));

  DecryptionOutcome outcome;
  outcome.existing_intent_recovered = h;
  // The receipt is committed after the tree, so a receipt alone is no stage an interrupted run
  // passes through. Everything is left in place.
  if (!t_there && r_there) return fail("Chromium 转移解密完成收据缺少对应目标，已保留现场");
  if (t_there && r_there) {
    // The tree gets its final name by renaming the partial one, so an interrupted run does not
    // leave both.
    if (p_there) return fail("Chromium 转移解密同时存在完成目标与部分树");
    // A: the completed transfer is there.
    if (s_there) {
      // A staged receipt beside the committed one is accepted only while an intent shows an
      // unfinished run. It is dropped once both receipts pass the check and carry the same
      // transfer intent.
      if (!h) return fail("Chromium 转移解密完成现场含无意图的收据暂存");
      const auto staged = TRY(check_decrypted_transfer_receipt(s, e));
      const auto committed = TRY(check_decrypted_transfer_receipt(r, e));
      if (!chromium_build::transfer_intent_18_eq(staged.transfer_intent, committed.transfer_intent))
        return fail("Chromium 转移解密完成收据与残留暂存不一致");
      TRY(root.clear_staging(e.receipt_partial_name, "Chromium 转移解密执行目标根目录不安全"));
    }
    const auto q = TRY(check_decrypted_transfer_receipt(r, e)).transfer_intent;
    // The tree is verified before the intent is removed, so a failed check leaves the intent for
    // the next run to find.
    TRY(chromium_build::verify_transfer_payload_source_receipt(t, q));
    if (h) TRY(remove_intent(root, "Chromium 转移解密完成后的意图身份不安全", "Chromium 转移解密完成后的意图清理失败"));
    TRY(check_final_state(target_root, q, e, "Chromium 转移解密完成收据最终摘要不一致"));
    TRY(verify_source_envelope_unchanged(envelope_root, envelope));
    // Counts as reuse only if no intent was left. After a run killed between receipt commit and
    // intent removal, existing_intent_recovered is true and this is false. The two committed flags
    // stay false because this run committed neither.
    outcome.existing_completed_transfer_reused = !h;
    return outcome;
  }
  if (t_there) {
    // The rename happens with the intent in place and the receipt staged, and uses up the partial
    // tree. That is the one combination which can be completed without decrypting again.
    if (!h || p_there || !s_there) return fail("Chromium 转移解密已提交目标缺少可恢复意图或收据暂存");
    // C: the target was committed, its receipt is still staged.
    const auto q = TRY(check_decrypted_transfer_receipt(s, e)).transfer_intent;
    TRY(chromium_build::verify_transfer_payload_source_receipt(t, q));
    const ChromiumAutoninjaBackupTransferIntent committed = TRY(commit_decrypted_transfer_receipt(root, e.receipt_partial_name, e.receipt_name, e));
    TRY(remove_intent(root, "", "Chromium 转移解密恢复后的意图清理失败"));
    TRY(check_final_state(target_root, committed, e, "Chromium 转移解密恢复完成收据摘要不一致"));
    TRY(verify_source_envelope_unchanged(envelope_root, envelope));
    // target_committed stays false, since the earlier run did the rename.
    outcome.transfer_receipt_committed = true;
    return outcome;
  }

  // D: nothing committed. Only here is new data written, so only here does the volume's space matter.
  if (TRY(chromium_build::backup_root_free_bytes(target_root)) < required_free_bytes)
    return fail("Chromium 转移解密目标卷容量不足");
  if (!h) {
    // A fresh run writes the intent before these entries, so without one they cannot be attributed
    // to a run and are refused rather than removed.
    if (p_there || s_there) return fail("Chromium 转移解密发现没有持久意图的暂存现场");
  } else {
    // Called whether or not a partial tree was seen; its result becomes the flag. The data is
    // decrypted from the start, not resumed.
    outcome.partial_tree_quarantined =
        TRY(chromium_build::isolate_transfer_partial_tree(target_root, p, transfer_intent_for_decryption(e, "")));
    if (s_there) TRY(root.clear_staging(e.receipt_partial_name, "Chromium 转移解密执行目标根目录不安全"));
    // The intent goes last. If it went first and the run were killed, the leftovers would stand
    // without an intent and later runs would refuse them.
    TRY(remove_intent(root, "Chromium 转移解密恢复意图身份不安全", "Chromium 转移解密恢复意图清理失败"));
  }

  // The fresh run.
  TRY(inventory_decryption_target_root(target_root, e));
  // From here on a kill leaves an intent that explains whatever partial tree or staged receipt is
  // found.
  TRY(write_decryption_intent(target_root, kDecryptionIntentName, kDecryptionIntentStaging, e));
  TRY(decrypt_envelope_stream(envelope.envelope_path, envelope.header, envelope.header_bytes, envelope.manifest,
                              password, p, s));
  // Receipt, partial tree and source envelope are checked before the rename. A failure up to that
  // point leaves nothing under a final name, so the next run can start again.
  const auto q = TRY(check_decrypted_transfer_receipt(s, e)).transfer_intent;
  TRY(chromium_build::verify_transfer_payload_source_receipt(p, q));
  TRY(verify_source_envelope_unchanged(envelope_root, envelope));
  TRY(root.rename(e.partial_name, e.target_name, "Chromium 转移解密目标原子提交失败"));
  // After the rename the old name must be gone and the new one must be a plain directory; the
  // payload is then verified again under its final name.
  if (TRY(entry_present(p)) || !chromium_build::is_plain_directory(t))
    return fail("Chromium 转移解密目标提交后身份复核失败");
  TRY(chromium_build::verify_transfer_payload_source_receipt(t, q));
  const ChromiumAutoninjaBackupTransferIntent committed = TRY(commit_decrypted_transfer_receipt(root, e.receipt_partial_name, e.receipt_name, e));
  // The receipt as committed must carry the same transfer intent as the staged one the tree was
  // verified against. On a mismatch the intent stays in place.
  if (!chromium_build::transfer_intent_18_eq(committed, q)) return fail("Chromium 转移解密完成收据提交前后语义不一致");
  TRY(remove_intent(root, "Chromium 转移解密完成意图身份不安全", "Chromium 转移解密完成意图清理失败"));
  TRY(check_final_state(target_root, committed, e, "Chromium 转移解密完成收据最终摘要不一致"));
  TRY(verify_source_envelope_unchanged(envelope_root, envelope));
  outcome.target_committed = true;
  outcome.transfer_receipt_committed = true;
  return outcome;
}

Result<ChromiumAutoninjaTransferDecryptionExecutionReport> run_transfer_decryption(
    const std::string& envelope_text, const std::string& target_text, const std::string& revision,
    const std::string& transfer_pin, const std::string& envelope_pin, const std::string& confirmation,
    std::string_view password) {
  const auto preflight =
      TRY(preflight_transfer_decryption(envelope_text, target_text, revision, transfer_pin, envelope_pin, password));
  // Compared before the locks are taken, so a wrong confirmation fails without touching the target
  // or waiting.
  if (confirmation != preflight.confirmation) return fail("Chromium 转移解密确认值与当前封装或目标不一致");
  const fs::path envelope_root(envelope_text), target_root(target_text);
  // Target root first, then the envelope root; released in the other order when this returns.
  const chromium_build::StageLock target_lock = TRY(chromium_build::acquire_transfer_lock(target_root));
  const chromium_build::StageLock envelope_lock = TRY(probe_envelope_lock_idle(envelope_root));
  // The preflight ran without the locks, so its result may be out of date by now; the envelope is
  // authenticated again and the preflight passed in.
  const AuthenticatedEnvelope envelope = TRY(
      authorize_envelope_for_decryption(envelope_text, revision, transfer_pin, envelope_pin, password, preflight));
  const std::uint64_t required = TRY(decryption_required_free_bytes(envelope.header.payload_bytes));
  // Recomputed from both roots, the header, the receipt, its digest and the space needed, so a
  // change in one of these during the wait for the locks shows up as a different value.
  const std::string again = TRY(decryption_confirmation_value(envelope_root, target_root, envelope.header,
                                                              envelope.receipt, envelope.receipt_sha256, required));
  if (again != confirmation) return fail("Chromium 转移解密等待双写锁期间授权发生漂移");
  const DecryptionIntent e = TRY(derive_decryption_intent(envelope.header, envelope.manifest, envelope.receipt,
                                                          envelope.receipt_sha256, confirmation));
  TRY(validate_decryption_intent(e));
  const DecryptionOutcome outcome =
      TRY(converge_decryption_target(target_root, envelope_root, envelope, e, required, password));
  // The completion time is read after convergence has succeeded, so a failed run yields no report.
  return build_decryption_execution_report(e, format_rfc3339(now_utc()), outcome);
}

// Adds its keys to the caller's object and copies them from the intent; nothing is measured again
// here.
void put_decrypted_envelope_identity(Json& o, const DecryptionIntent& i) {
  o["expectedRevision"] = i.expected_revision;
  o["inputTreeSha256"] = i.input_tree_sha256;
  o["outputTreeSha256"] = i.output_tree_sha256;
  o["buildReceiptSha256"] = i.build_receipt_sha256;
  o["finalizationReceiptSha256"] = i.finalization_receipt_sha256;
  o["sourceCompletionReceiptSha256"] = i.source_completion_receipt_sha256;
  o["transferCompletionReceiptSha256"] = i.transfer_completion_receipt_sha256;
  o["envelopeCompletionReceiptSha256"] = i.envelope_completion_receipt_sha256;
  o["envelopePayloadEntryCount"] = i.envelope_payload_entry_count;
  o["envelopePayloadBytes"] = i.envelope_payload_bytes;
  o["manifestSha256"] = i.manifest_sha256;
  o["manifestBytes"] = i.manifest_bytes;
  o["encryptedChunkCount"] = i.encrypted_chunk_count;
  o["encryptedBytes"] = i.encrypted_bytes;
  o["envelopeSha256"] = i.envelope_sha256;
}

Json to_json(const ChromiumAutoninjaTransferDecryptionExecutionReport& r) {
  const DecryptionIntent& i = r.intent;
  Json o = Json::object();
  o["formatVersion"] = 1;
  o["appVersion"] = r.app_version;
  o["sourceAppVersion"] = i.source_app_version;
  o["completedAt"] = r.completed_at;
  o["policyRevision"] = std::string(kDecryptionPolicyRevision);
  o["supported"] = true;
  put_decrypted_envelope_identity(o, i);
  // The fixed true values hold because run_transfer_decryption returns a report only after its
  // checks have passed. A report built by other means would claim the same without them. The five
  // outcome flags are the part that varies between successful runs.
  o["envelopeRevalidated"] = true;
  o["passwordVerified"] = true;
  o["manifestAuthenticated"] = true;
  o["existingIntentRecovered"] = r.outcome.existing_intent_recovered;
  o["partialTreeQuarantined"] = r.outcome.partial_tree_quarantined;
  o["existingCompletedTransferReused"] = r.outcome.existing_completed_transfer_reused;
  o["targetCommitted"] = r.outcome.target_committed;
  o["transferReceiptCommitted"] = r.outcome.transfer_receipt_committed;
  o["decryptedTransferRevalidated"] = true;
  o["sourceEnvelopeRetained"] = true;
  o["completed"] = true;
  o["privateInputsOmitted"] = true;
  return o;
}

}  // namespace dovevid::chromium_build_envelope
