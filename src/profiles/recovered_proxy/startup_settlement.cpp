/*
 * Goes through the stop evidence at startup and finishes stops that were interrupted after their
 * processes had ended. Each intent is checked against its receipt and review and ends as
 * completed, settled now, left for a person, or invalid. One bad set is counted and does not keep
 * the others from being handled. The counts feed a cleanup summary kept in the app state and a
 * single audit line. The scan runs under the profile-operation lock and the evidence writer.
 */
#include "profiles/recovered_proxy/startup_settlement.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "audit/audit_log.hpp"
#include "base/text.hpp"
#include "config/app_config.hpp"
#include "operation_history/recovered_proxy.hpp"
#include "profiles/recovered_proxy/evidence_scan.hpp"
#include "profiles/recovered_proxy/stop_evidence.hpp"
#include "profiles/recovered_proxy/stop_workflow.hpp"

namespace dovevid::profiles::recovered_proxy {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIntentSuffix = ".intent.json";

// Does not follow links, so a dangling symlink counts as present and is not mistaken for a receipt
// that was never written.
bool exists_no_follow(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Automation sessions keep no leases in this version, so both listings are empty.
std::set<std::string> list_automation_lease_profiles(const fs::path&) { return {}; }

// Shared by all intents of one scan. `lease_profiles` is the listing taken before any settlement,
// and `cleanup_profiles` collects those profiles from it whose leases a settlement tried to
// release. The references must outlive the scan.
struct SettlementContext {
  command::AppContext& app;
  RuntimeState& state;
  const fs::path& root;
  std::set<std::string> lease_profiles;
  std::set<std::string> cleanup_profiles;
};

// The profile is noted before the release is tried, so a failed release is counted as well. Being
// a set, it holds a profile once although each settlement calls this twice.
Status release_and_reverify(SettlementContext& context, const RecoveredProxyStopIntent& intent) {
  if (context.lease_profiles.contains(intent.profileId)) context.cleanup_profiles.insert(intent.profileId);
  if (!release_recovered_profile_automation_leases(context.app, intent.profileId))
    return fail(std::string(kAutomationLeaseCleanupPending));
  return reverify_recovered_proxy_stop_final_state(context.app, context.state, intent.profileId, intent);
}

// The receipt is written last because its presence is what makes the next startup treat the stop
// as complete. An interruption before that leaves the intent without a receipt, and the next scan
// comes back to it.
Status settle_interrupted_stop(SettlementContext& context, const RecoveredProxyStopIntent& intent,
                               const std::string& intent_sha, const fs::path& receipt_path) {
  TRY(release_and_reverify(context, intent));
  if (!TRY(recovered_proxy_stop_history_absent(context.root, intent))) return fail("恢复代理停止运行态在历史结算前发生变化");
  (void)TRY(operation_history::settle_recovered_proxy_stop_task(context.root, intent.taskId, intent.profileId));
  (void)TRY(operation_history::check_recovered_proxy_stop_task_identity(context.root, intent.taskId, intent.profileId));
  // Repeated because a process or lease could have come back while the history was being settled,
  // and the receipt must describe the state just before it is written.
  TRY(release_and_reverify(context, intent));
  if (!TRY(recovered_proxy_stop_history_absent(context.root, intent)))
    return fail("恢复代理停止运行态在完成收据提交前发生变化");
  const RecoveredProxyStopReceipt receipt = build_recovered_proxy_stop_receipt(intent, intent_sha, recovered_proxy_now());
  // The receipt is read back, checked against the intent, and its digest compared with the one the
  // write returned, so success rests on what is on disk.
  const std::string written = TRY(write_recovered_proxy_stop_evidence(receipt_path, receipt));
  const auto back = TRY(read_recovered_proxy_stop_receipt(receipt_path));
  TRY(check_recovered_proxy_stop_receipt(back.record, intent, receipt.intentSha256));
  if (back.sha256 != written) return fail("恢复代理停止完成收据写后复核不一致");
  return ok();
}

// `Completed` had a valid receipt already, `Settled` got one in this scan, and `Manual` is an
// intent without a receipt whose former processes or leases could not be shown absent.
// Inconsistent evidence is none of these but an error.
enum class IntentOutcome { Completed, Settled, Manual };

Result<IntentOutcome> handle_intent(SettlementContext& context, const fs::path& path) {
  const auto read = TRY(read_recovered_proxy_stop_intent(path));
  const RecoveredProxyStopIntent& intent = read.record;
  TRY(validate_recovered_proxy_stop_intent(intent));
  // The path is derived again from the task id inside the intent. A copy under another name fails
  // here, so one task cannot be handled through two files.
  const fs::path own = TRY(recovered_proxy_stop_evidence_path(context.root, intent.taskId, "intent"));
  if (own != path) return fail("恢复代理停止意图文件名与任务身份不一致");
  const fs::path receipt_path = TRY(recovered_proxy_stop_evidence_path(context.root, intent.taskId, "receipt"));
  const fs::path review_path = TRY(recovered_proxy_stop_evidence_path(context.root, intent.taskId, "review"));
  if (exists_no_follow(receipt_path)) {
    const auto receipt = TRY(read_recovered_proxy_stop_receipt(receipt_path));
    TRY(check_recovered_proxy_stop_receipt(receipt.record, intent, read.sha256));
    // A valid receipt is enough at startup, in format 1 too; the review is optional but is checked
    // in full when present.
    if (!exists_no_follow(review_path)) return IntentOutcome::Completed;
    if (receipt.record.formatVersion != 1) return fail("强格式恢复代理停止证据不应存在旧证据人工复核收据");
    const auto review = TRY(read_recovered_proxy_stop_review(review_path));
    TRY(check_legacy_stop_review_receipt(review.record, intent, read.sha256, receipt.record, receipt.sha256,
                                         recovered_proxy_now()));
    // A review vouches for a state without the old processes and leases, so it stops counting when
    // they show up again.
    if (!TRY(legacy_stop_review_still_holds(context.root, intent, review.record.reviewedAt)))
      return fail("旧证据人工复核后的历史进程或租约再次出现");
    return IntentOutcome::Completed;
  }
  // A review refers to a receipt, so on its own it is inconsistent evidence and nothing is settled
  // from it.
  if (exists_no_follow(review_path)) return fail("恢复代理停止人工复核收据缺少对应完成收据，现场已保留");
  if (!TRY(recovered_proxy_stop_history_absent(context.root, intent))) return IntentOutcome::Manual;
  TRY(settle_interrupted_stop(context, intent, read.sha256, receipt_path));
  return IntentOutcome::Settled;
}

struct Listing {
  std::vector<std::string> names;  // raw bytes, any encoding
};

Result<Listing> list_all_entries(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(std::string("无法读取恢复代理停止证据目录"));
  Listing listing;
  for (;;) {
    // `readdir` returns null both at the end and on an error, and only `errno` tells them apart,
    // so it has to be zero before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      // Saved before `closedir`, which may overwrite `errno`.
      const int err = errno;
      ::closedir(d);
      if (err != 0) return fail(std::string("无法枚举恢复代理停止证据目录"));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    listing.names.push_back(std::move(name));
  }
  // Too many entries fail the whole scan, so counts from a partial listing are never reported.
  if (listing.names.size() > kEvidenceEntryLimit) return fail(std::string(kScanLimitExceeded));
  return listing;
}

}  // namespace

// The first test subtracts so that the sum in the second cannot wrap: with `recovered` at
// UINT64_MAX and `pending` at 1 it already fails.
Result<RecoveredProxyStopAutomationCleanupSummary> count_automation_lease_cleanups(std::uint64_t recovered,
                                                                                   std::uint64_t pending, UtcTime now) {
  if (recovered > UINT64_MAX - pending) return fail("恢复代理停止自动化租约清理计数溢出");
  if (recovered + pending > kEvidenceEntryLimit) return fail("恢复代理停止自动化租约清理计数超出上限");
  return RecoveredProxyStopAutomationCleanupSummary{format_rfc3339(now), recovered, pending};
}

// Any pending cleanup turns the status. Three recovered and one pending give `attempted` 4 and
// "action-required".
Json to_json(const RecoveredProxyStopAutomationCleanupSummary& s) {
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["appVersion"] = config::kAppVersion;
  j["generatedAt"] = s.generatedAt;
  j["status"] = s.pending == 0 ? "healthy" : "action-required";
  j["operatorAction"] = s.pending == 0 ? "none" : "unblock-lease-writer-and-restart-desktop";
  j["attempted"] = s.recovered + s.pending;
  j["recovered"] = s.recovered;
  j["pending"] = s.pending;
  j["observationStable"] = true;
  j["readOnly"] = true;
  j["privateInputsOmitted"] = true;
  return j;
}

// Strips the suffix, so "abc.intent.json" gives "abc", the key by which receipts and reviews find
// their intent.
std::set<std::string> collect_stop_intent_stems(const std::vector<fs::path>& intent_paths) {
  std::set<std::string> stems;
  for (const auto& path : intent_paths) {
    const std::string name = path.filename().string();
    if (is_valid_utf8(name) && name.ends_with(kIntentSuffix)) stems.insert(name.substr(0, name.size() - kIntentSuffix.size()));
  }
  return stems;
}

Result<RecoveredProxyStopStartupOutcome> recover_stop_evidence_at_startup(command::AppContext& app, RuntimeState& state) {
  auto guard = TRY(state.acquire_profile_operation_lock());
  const fs::path root = TRY(recovered_proxy_workspace_root());
  auto writer = TRY(acquire_recovered_proxy_stop_evidence_writer(root));
  // The leases are listed before any intent is handled, as this is the baseline that the second
  // listing is compared with.
  SettlementContext context{app, state, root, list_automation_lease_profiles(root), {}};
  const fs::path dir = TRY(ensure_recovered_proxy_stop_evidence_dir(root));
  const Listing listing = TRY(list_all_entries(dir));

  RecoveredProxyStopStartupOutcome outcome;
  std::vector<fs::path> intents;
  std::set<std::string> receipt_stems, review_stems;
  for (const auto& name : listing.names) {
    auto recognised = is_valid_utf8(name) ? recognised_evidence_name(name) : std::nullopt;
    if (!recognised) {
      ++outcome.invalidEvidence;
    } else if (recognised->second == "intent") {
      intents.push_back(dir / name);
    } else {
      (recognised->second == "receipt" ? receipt_stems : review_stems).insert(recognised->first);
    }
  }
  // Directory order is unspecified; sorting makes the intents run in the same order each time.
  std::sort(intents.begin(), intents.end());
  const std::set<std::string> stems = collect_stop_intent_stems(intents);
  // A receipt or review without its intent cannot be checked. Each such file counts, so a stem
  // with both adds two.
  for (const auto* set : {&receipt_stems, &review_stems})
    for (const auto& stem : *set)
      if (!stems.contains(stem)) ++outcome.invalidEvidence;

  for (const auto& path : intents) {
    // A set the settlement cannot vouch for stays on disk as found and keeps its profile blocked.
    auto handled = handle_intent(context, path);
    if (!handled) {
      ++outcome.invalidEvidence;
      continue;
    }
    switch (*handled) {
      case IntentOutcome::Completed: ++outcome.completed; break;
      case IntentOutcome::Settled: ++outcome.strongProofSettled; break;
      case IntentOutcome::Manual: ++outcome.manualAttentionRequired; break;
    }
  }

  // Listed again after all settlements: a profile still present is pending, one that has gone is
  // recovered. This listing decides, not the result of the release call.
  const std::set<std::string> still_leased = list_automation_lease_profiles(root);
  for (const auto& profile : context.cleanup_profiles)
    ++(still_leased.contains(profile) ? outcome.automationLeaseCleanupPendingRetry : outcome.automationLeaseCleanupRecovered);
  if (outcome.automationLeaseCleanupPendingRetry + outcome.automationLeaseCleanupRecovered != context.cleanup_profiles.size())
    return fail("恢复代理停止自动化租约清理聚合关系无效");
  {
    // Built before the summary is locked, so a failed count leaves the earlier summary in place.
    auto record = TRY(count_automation_lease_cleanups(outcome.automationLeaseCleanupRecovered,
                                                      outcome.automationLeaseCleanupPendingRetry, now_utc()));
    auto summary = TRY(app.state<RecoveredProxyStopCleanupState>().summary.lock("恢复代理停止自动化租约清理摘要锁定失败"));
    *summary = std::move(record);
  }
  return outcome;
}

// Returns nothing when all counts are zero, so a start without evidence writes no audit entry. Two
// completed and one settled give a success line; a single invalid, manual or pending entry makes
// it a failure.
std::optional<StartupAuditLine> stop_evidence_startup_audit_line(const RecoveredProxyStopStartupOutcome& o) {
  if (o.completed + o.strongProofSettled + o.automationLeaseCleanupRecovered + o.automationLeaseCleanupPendingRetry +
          o.manualAttentionRequired + o.invalidEvidence ==
      0)
    return std::nullopt;
  StartupAuditLine line;
  line.success = o.invalidEvidence == 0 && o.manualAttentionRequired == 0 && o.automationLeaseCleanupPendingRetry == 0;
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  line.message = "恢复代理停止证据：已完成 " + n(o.completed) + "；强证明结算 " + n(o.strongProofSettled) +
                 "；自动化租约清理恢复 " + n(o.automationLeaseCleanupRecovered) + "；自动化租约清理待重试 " +
                 n(o.automationLeaseCleanupPendingRetry) + "；仍需人工处理 " + n(o.manualAttentionRequired) +
                 "；无效现场 " + n(o.invalidEvidence);
  return line;
}

// Invalid or unsettled evidence shows up only in the audit line and does not fail this step. An
// error comes back only if the scan itself could not be carried out, and a failed audit append is
// ignored.
Status recover_recovered_proxy_stop_evidence_row(command::AppContext& app, RuntimeState& state) {
  const RecoveredProxyStopStartupOutcome outcome = TRY(recover_stop_evidence_at_startup(app, state));
  if (auto line = stop_evidence_startup_audit_line(outcome))
    (void)audit::append_audit_event("startup", kStopEvidenceStartupAction, std::nullopt, line->success, line->message);
  return ok();
}

}  // namespace dovevid::profiles::recovered_proxy
