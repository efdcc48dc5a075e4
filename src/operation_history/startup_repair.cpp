/*
 * Repairs the two-copy operation history at start-up, observes its health without changing it, and
 * decides whether new actions may begin. At start-up the storage engine first settles the copies
 * under the writer guard; the resulting document then has its receipts, recovery barrier and
 * abandoned tasks brought up to date and is written back. Observation reduces both copies and the
 * commit intent to one status word plus counts, which is_operation_history_ready turns into a yes
 * or no. The check and ensure functions wrap that answer in a failure message for callers.
 */
#include "operation_history/startup_repair.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/digest.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cloud_account/account_workspace.hpp"
#include "operation_history/history_internal.hpp"
#include "operation_history/tasks.hpp"
#include "platform/files.hpp"
#include "storage/labeled_store.hpp"

namespace dovevid::operation_history {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

Result<fs::path> resolve_history_root() { return cloud_account::resolve_workspace_dir(); }

// With kMainInvalidPrefix or kSecondInvalidPrefix as the prefix, the resulting name is one that
// count_preserved_copies finds later, so the damage keeps showing in the health.
Status preserve_damaged_operation_history(const fs::path& root, const fs::path& damaged, std::string_view prefix) {
  return storage::quarantine_store_copy(operation_history_store(), root, damaged, std::string(prefix) + "{uuid}.json");
}

namespace {

// A classified copy as the engine's copy, for the engine's comparison with an intent.
storage::StoredCopy stored_copy_of(const OperationHistoryCopy& copy) {
  // A copy that did not load passes on its state with no document. Passing a CopyLook selects the
  // other overload, so this is not recursion.
  if (!copy.loaded()) return stored_copy_of(CopyLook{copy.state, nullptr});
  auto entry = std::make_shared<ClassifiedCopy>();
  entry->copy = copy;
  // The raw text is kept once, in entry->bytes; the nested copy's own bytes stay empty and must
  // not be read.
  entry->copy.bytes.clear();
  entry->converted = copy.migrated;
  entry->bytes = copy.bytes;
  return stored_copy_of(CopyLook{CopyState::Loaded, std::move(entry)});
}

}  // namespace

// Other leaves the switch through break to the final return. Without a default label, compilers
// can warn when the engine's enumeration gains a value that is not mapped here.
CopyClass classify_copy_against_intent(const OperationHistoryCopy& copy, const OperationHistoryCommitIntent& intent) {
  using C = storage::CopyAgainstIntent;
  switch (storage::classify_copy_against_intent(operation_history_store(), stored_copy_of(copy), intent)) {
    case C::Absent: return CopyClass::Absent;
    case C::Unreadable: return CopyClass::Unverifiable;
    case C::Damaged: return CopyClass::Damaged;
    case C::Old: return CopyClass::Old;
    case C::New: return CopyClass::New;
    case C::Other: break;
  }
  return CopyClass::Other;
}

// Judges the two copies together, since how far a commit got follows from the pair and not from
// either copy alone.
CommitProgress classify_copies_against_intent(const OperationHistoryCopy& main, const OperationHistoryCopy& second,
                                              const OperationHistoryCommitIntent& intent) {
  using P = storage::CommitProgress;
  switch (storage::commit_progress(operation_history_store(), stored_copy_of(main), stored_copy_of(second), intent)) {
    case P::Unreadable: return CommitProgress::Unverifiable;
    case P::Damaged: return CommitProgress::Damaged;
    case P::NothingDone: return CommitProgress::NothingDone;
    case P::HalfDone: return CommitProgress::HalfDone;
    case P::Done: return CommitProgress::Done;
    case P::Inconsistent: break;
  }
  return CommitProgress::Inconsistent;
}

Result<OperationHistoryStartupReport> load_operation_history_at_startup(const fs::path& root) {
  OperationHistoryStartupReport report;
  // Kept to the end of the function, so the engine's repair and the write below are one step to
  // other writers.
  auto writer = TRY(acquire_operation_history_writer(root));
  storage::RepairOutcome repaired = TRY(storage::repair_store_at_startup(operation_history_store(), root));
  const storage::RepairReceipt& receipt = repaired.receipt;
  report.preserved_damage = receipt.preserved_damage;
  report.restored = receipt.restored;
  report.rebuilt_copies = receipt.rebuilt_copies;
  report.commit_recoveries = receipt.commit_recoveries;
  report.divergent = receipt.divergent;
  report.unverifiable = receipt.unverifiable;
  // The engine's counters are already in the report; returning here leaves the history without any
  // further edit or write from this function.
  if (repaired.stopped) return report;

  // When the engine supplies no document, this empty store goes through the same steps and is
  // written, so a new root also ends up with a history.
  OperationHistoryStore doc;
  bool migrated = repaired.converted;
  bool legacy = false;
  if (repaired.document) {
    // The downcast relies on this store's documents being ClassifiedCopy objects, as
    // stored_copy_of builds them.
    doc = static_cast<const ClassifiedCopy&>(*repaired.document).copy.store;
    // The document came from every sound copy the table found (one, or two equal ones).
    for (const storage::StoredCopy* copy : {&repaired.main, &repaired.copy})
      if (copy->sound()) legacy = legacy || static_cast<const ClassifiedCopy&>(*copy->document).copy.legacy_layout;
  }
  report.migrated = migrated ? 1 : 0;

  const UtcTime now = now_utc();
  // Replaces any earlier end time and counts from this start. It has to precede the reset below,
  // which judges the barrier by its new end.
  if (legacy || report.preserved_damage > 0)
    doc.authorization_recovery_blocked_until = format_rfc3339(now + std::chrono::seconds(kAuthorizationLifetimeSeconds));
  const std::size_t receipts_before = doc.authorization_receipts.size();
  // A receipt with an unparseable expiry is dropped as well; one that expires exactly now is kept.
  std::erase_if(doc.authorization_receipts, [&](const OperationAuthorizationReceipt& r) {
    auto expires = parse_rfc3339(r.expires_at);
    return !expires || *expires < now;
  });
  report.expired_authorization_receipts = receipts_before - doc.authorization_receipts.size();
  prune_idempotency_receipts(doc.action_idempotency_receipts, now);
  // The barrier is lifted once its end lies strictly in the past. An end that cannot be parsed
  // leaves it in place.
  if (doc.authorization_recovery_blocked_until) {
    auto until = parse_rfc3339(*doc.authorization_recovery_blocked_until);
    if (until && *until < now) doc.authorization_recovery_blocked_until.reset();
  }
  report.barrier_active = doc.authorization_recovery_blocked_until.has_value();

  // This runs before any command, so a task still marked "running" has no runner left in this
  // process to finish it.
  for (auto& task : doc.tasks) {
    if (task.status != "running") continue;
    if (close_task_left_running(doc, task, now)) ++report.interrupted_tasks;
  }
  // The barrier and the closed tasks make the document longer. A history that was near its size limit must
  // still take them: the oldest finished tasks make room, as they do for every other write. Failing here
  // instead would let the next start find two sound copies and go on without the barrier.
  if (render_operation_history_unchecked(doc).size() > kMaxHistoryBytes) TRY(apply_task_retention(doc, now));
  TRY(write_operation_history(root, doc));
  return report;
}

// All counts stay zero and settled stays false, so this value can never pass the readiness rule.
OperationHistoryHealth unverifiable_health() {
  OperationHistoryHealth h;
  h.status = "unverifiable";
  return h;
}

namespace {

bool is_preserved_copy_name(std::string_view name) {
  return (name.starts_with(kMainInvalidPrefix) || name.starts_with(kSecondInvalidPrefix)) && name.ends_with(".json");
}

// The number of preserved damaged copies in the root, or none when the root cannot be looked at safely.
std::optional<std::uint64_t> count_preserved_copies(const fs::path& root) {
  // A missing root simply holds no preserved copies; any other error opening it means the count is
  // unknown.
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return 0;
    return std::nullopt;
  }
  std::uint64_t examined = 0;
  std::uint64_t preserved = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // The scan is bounded: the 10,001st entry of any kind, or the 65th preserved copy below, makes
    // the answer unknown instead of reporting a partial count.
    if (++examined > 10'000) return std::nullopt;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) return std::nullopt;
    if (is_preserved_copy_name(name)) {
      // A preserved copy must also be readable to be counted; a failed or empty read makes the
      // whole count unknown.
      auto read = read_operation_history_file(it->path());
      if (!read || !*read || ++preserved > 64) return std::nullopt;
    }
  }
  // A failing increment turns the iterator into the end iterator, so the loop stops as if
  // finished; this test tells the two apart.
  if (ec) return std::nullopt;
  return preserved;
}

// Uses the same strict boundary as the start-up repair: a receipt is expired, and a barrier over,
// only when its time is before now.
void fill_from_document(OperationHistoryHealth& h, const OperationHistoryStore& doc, UtcTime now) {
  h.history_tasks = doc.tasks.size();
  for (const auto& t : doc.tasks) {
    if (t.status == "interrupted") ++h.interrupted_tasks;
    if (t.status == "partial" || t.status == "failed") ++h.failed_tasks;
  }
  h.authorization_receipts = doc.authorization_receipts.size();
  for (const auto& r : doc.authorization_receipts) {
    auto expires = parse_rfc3339(r.expires_at);
    if (expires && *expires < now) ++h.expired_authorization_receipts;
  }
  if (doc.authorization_recovery_blocked_until) {
    auto until = parse_rfc3339(*doc.authorization_recovery_blocked_until);
    h.authorization_replay_barrier_active = until && !(*until < now);
  }
}

}  // namespace

// Trouble looking at the files becomes a status, not an error; the error path here is a failure to
// serialize the loaded document. `doc` points into the local copies and stays null where no
// document can be trusted to supply counts.
Result<OperationHistoryHealth> observe_operation_history(const fs::path& root, CopyClassifier& classifier) {
  if (!ensure_plain_directory(root, "应用数据根")) return unverifiable_health();
  auto preserved = count_preserved_copies(root);
  if (!preserved) return unverifiable_health();

  OperationHistoryHealth h;
  h.preserved_damage = *preserved;
  auto main = classifier.classify(main_copy_path(root));
  auto second = classifier.classify(second_copy_path(root));
  IntentReading intent = read_operation_history_commit_intent(root);
  const OperationHistoryStore* doc = nullptr;

  if (intent.state == IntentState::None) {
    if (main.state == CopyState::Unverifiable || second.state == CopyState::Unverifiable) {
      h.status = "unverifiable";
    } else if (main.state == CopyState::Absent && second.state == CopyState::Absent) {
      // Both cases are settled, but is_operation_history_ready accepts "empty" and not
      // "preserved-damage", so a history lost to damage does not pass for a new one.
      h.status = *preserved == 0 ? "empty" : "preserved-damage";
      h.settled = true;
    } else if (main.loaded() && second.loaded()) {
      if (main.store != second.store) {
        h.status = "divergent";
      } else {
        // Equal contents are not enough: both files must also match the current rendering byte for
        // byte to be healthy and settled.
        std::string rendering = TRY(serialize_operation_history(main.store));
        doc = &main.store;
        if (main.migrated || second.migrated) {
          h.status = "migration-required";
        } else if (main.bytes == rendering && second.bytes == rendering) {
          h.status = "healthy";
          h.settled = true;
        } else {
          h.status = "recovery-required";
        }
      }
    } else if (main.loaded()) {
      // The other copy is absent or damaged here, so the counts come from the sound one and
      // settled stays false.
      h.status = main.migrated ? "migration-required" : "recovery-required";
      doc = &main.store;
    } else if (second.loaded()) {
      h.status = second.migrated ? "migration-required" : "recovery-required";
      doc = &second.store;
    } else {
      h.status = "damaged";
    }
  } else {
    h.commit_intent_present = true;
    if (intent.state == IntentState::Damaged) {
      h.status = "damaged";
    } else if (intent.state == IntentState::Unreadable) {
      // While the intent's writer is alive the copies may be halfway through a commit, so the next
      // branch reports that without judging them.
      h.status = "unverifiable";
    } else if (intent_writer_is_alive(intent.intent)) {
      h.status = "writer-active";
    } else {
      switch (classify_copies_against_intent(main, second, intent.intent)) {
        case CommitProgress::Unverifiable: h.status = "unverifiable"; break;
        case CommitProgress::Damaged: h.status = "damaged"; break;
        case CommitProgress::Inconsistent: h.status = "divergent"; break;
        // NothingDone, HalfDone and Done all land here, because even a finished commit still has
        // its intent present.
        default:
          h.status = "recovery-required";
          if (main.loaded()) doc = &main.store;
      }
    }
  }

  if (doc) {
    fill_from_document(h, *doc, now_utc());
    // Refines a healthy result, most serious finding first. With 3 receipts of which 1 is expired,
    // the status becomes "recovery-required" while settled stays true.
    if (h.status == "healthy") {
      if (h.authorization_replay_barrier_active) {
        h.status = "replay-blocked";
      } else if (h.expired_authorization_receipts > 0) {
        h.status = "recovery-required";
      } else if (h.preserved_damage > 0) {
        h.status = "healthy-with-preserved-damage";
      }
    }
  }
  h.observation_stable = h.status != "unverifiable" && h.status != "writer-active";
  h.file_identity_verified = h.observation_stable;
  return h;
}

Result<OperationHistoryHealth> observe_operation_history(const fs::path& root) {
  CopyClassifier classifier;
  return observe_operation_history(root, classifier);
}

// "recovery-required" also stands for missing copies and open intents. The receipt counts, settled
// and the absence of an intent single out the case where expired receipts are the sole reason, and
// that one is ready.
bool is_operation_history_ready(const OperationHistoryHealth& h) {
  bool status_fits = h.status == "empty" || h.status == "healthy" || h.status == "healthy-with-preserved-damage" ||
                     (h.status == "recovery-required" && h.expired_authorization_receipts >= 1 &&
                      h.expired_authorization_receipts <= h.authorization_receipts);
  return status_fits && h.settled && !h.commit_intent_present && h.observation_stable && h.file_identity_verified &&
         h.read_only && h.private_inputs_omitted;
}

Status check_operation_history_readiness(const fs::path& root, CopyClassifier& classifier) {
  auto health = observe_operation_history(root, classifier);
  if (!health) return fail("PROFILE_OPERATION_HISTORY_NOT_READY: 环境操作历史无法复核，请运行系统诊断");
  if (!is_operation_history_ready(*health))
    return fail("PROFILE_OPERATION_HISTORY_NOT_READY: 环境操作历史尚未达到安全执行条件，请刷新或运行系统诊断");
  return ok();
}

Status check_operation_history_readiness(const fs::path& root) {
  CopyClassifier classifier;
  return check_operation_history_readiness(root, classifier);
}

// Any failure to get the guard is reported as a commit in progress. The check runs under the
// guard, and moving the guard out keeps it held after return.
Result<OperationHistoryWriterGuard> ensure_operation_history_ready(command::AppContext&) {
  fs::path root = TRY(resolve_history_root());
  auto writer = acquire_operation_history_writer(root);
  if (!writer) return fail("PROFILE_OPERATION_HISTORY_NOT_READY: 环境操作历史正在提交，请稍后刷新");
  TRY(check_operation_history_readiness(root));
  return std::move(*writer);
}

// Any nonzero counter or an active barrier asks for an audit event, while success depends on
// damage, divergence, unverifiable copies and the barrier. Two interrupted tasks alone give audit
// true and success true.
OperationHistoryStartupRow startup_row_from_report(const OperationHistoryStartupReport& r) {
  OperationHistoryStartupRow row;
  row.report = r;
  row.audit = r.interrupted_tasks + r.preserved_damage + r.migrated + r.restored + r.rebuilt_copies +
                      r.commit_recoveries + r.divergent + r.unverifiable + r.expired_authorization_receipts >
                  0 ||
              r.barrier_active;
  row.success = r.preserved_damage == 0 && r.divergent == 0 && r.unverifiable == 0 && !r.barrier_active;
  row.message = format_message(
      "已标记 {} 个中断环境任务；保留 {} 个损坏历史现场；迁移 {} 个旧版历史；恢复 {} 次；重建副本 {} 次；提交恢复 {} "
      "次；有效分歧 {} 次；不可确认 {} 次；清理 {} 个过期授权收据；授权恢复屏障 {}",
      r.interrupted_tasks, r.preserved_damage, r.migrated, r.restored, r.rebuilt_copies, r.commit_recoveries,
      r.divergent, r.unverifiable, r.expired_authorization_receipts, r.barrier_active ? "true" : "false");
  return row;
}

Result<OperationHistoryStartupRow> recover_operation_history_at_startup(const fs::path& workspace_root) {
  return startup_row_from_report(TRY(load_operation_history_at_startup(workspace_root)));
}

}  // namespace dovevid::operation_history
