/*
 * Turns one look at the operation history under a root directory into a status word, a suggested
 * next step and supporting facts, and writes them as JSON. A single reading comes first: it takes
 * the writer lock, observes the history and maps the health it finds onto a small set of words.
 * The summary is built from such a reading, gives a ready history with expired receipts a word of
 * its own, and is validated before it is handed out. Trouble with the directory, the lock or the
 * observation becomes a reading, so a reading fails only on a bad request id.
 */
#include "operation_history/readiness.hpp"

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "config/app_config.hpp"
#include "operation_history/history_internal.hpp"
#include "operation_history/startup_repair.hpp"
#include "platform/named_lock.hpp"

namespace dovevid::operation_history {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

// Words not listed here, such as damaged, divergent and unverifiable, fall through to
// run-diagnostics, and so will a new status until it gets a line.
std::string readiness_remediation(std::string_view status) {
  if (status == "ready") return "none";
  if (status == "writer-active" || status == "replay-blocked") return "wait-and-refresh";
  if (status == "recovery-required") return "restart-and-diagnose";
  return "run-diagnostics";
}

// A reading never has the status maintenance-due, so it is caught here; passed on, it would come
// back as run-diagnostics. Validation calls this function again to check that the action still
// matches the status.
std::string summary_operator_action(std::string_view status) {
  if (status == "maintenance-due") return "continue-authorized-action-to-clean-expired-receipts";
  return readiness_remediation(status);
}

// A test pins the reply at 16 keys, so adding one here means changing that number too.
Json readiness_to_json(const ProfileOperationActionReadiness& r) {
  Json out = Json::object();
  out["formatVersion"] = 1;
  out["appVersion"] = std::string(config::kAppVersion);
  out["generatedAt"] = r.generated_at;
  out["requestId"] = r.request_id;
  out["status"] = r.status;
  out["historyStatus"] = r.history_status;
  out["actionReady"] = r.action_ready;
  out["writerStatus"] = r.writer_status;
  out["redundancyStatus"] = r.redundancy_status;
  out["commitStatus"] = r.commit_status;
  out["maintenanceStatus"] = r.maintenance_status;
  out["observationStable"] = r.observation_stable;
  out["fileIdentityVerified"] = r.file_identity_verified;
  out["remediation"] = r.remediation;
  // These two are fixed statements about the reply. The summary keeps its own as fields, and
  // validation requires both to be true.
  out["readOnly"] = true;
  out["privateInputsOmitted"] = true;
  return out;
}

// Copies the fields without checking them; their consistency rests on the validation that
// build_operation_readiness_summary runs.
Json readiness_summary_to_json(const ProfileOperationActionReadinessSummary& s) {
  Json out = Json::object();
  out["formatVersion"] = s.format_version;
  out["appVersion"] = s.app_version;
  out["generatedAt"] = s.generated_at;
  out["status"] = s.status;
  out["operatorAction"] = s.operator_action;
  out["total"] = s.total;
  out["ready"] = s.ready;
  out["maintenanceDue"] = s.maintenance_due;
  out["writerActive"] = s.writer_active;
  out["replayBlocked"] = s.replay_blocked;
  out["recoveryRequired"] = s.recovery_required;
  out["divergent"] = s.divergent;
  out["damaged"] = s.damaged;
  out["unverifiable"] = s.unverifiable;
  out["historyTasks"] = s.history_tasks;
  out["failedTasks"] = s.failed_tasks;
  out["interruptedTasks"] = s.interrupted_tasks;
  out["preservedDamage"] = s.preserved_damage;
  out["authorizationReplayBarrierActive"] = s.authorization_replay_barrier_active;
  out["observationStable"] = s.observation_stable;
  out["fileIdentityVerified"] = s.file_identity_verified;
  out["readOnly"] = s.read_only;
  out["privateInputsOmitted"] = s.private_inputs_omitted;
  return out;
}

Result<std::string> readiness_summary_compact(const ProfileOperationActionReadinessSummary& s) {
  return dump_json_compact(readiness_summary_to_json(s));
}
Result<std::string> readiness_summary_pretty(const ProfileOperationActionReadinessSummary& s) {
  return dump_json_pretty(readiness_summary_to_json(s));
}

namespace {

// Answers for a history that was not looked at. Fields left unset keep their defaults, so the
// flags are false and the task counts are zero, which here means unknown and not an empty history.
ProfileOperationActionReadiness blocked_reading(std::string_view request_id, std::string_view writer_word) {
  ProfileOperationActionReadiness r;
  r.generated_at = format_rfc3339(now_utc());
  r.request_id = std::string(request_id);
  r.status = writer_word == "active" ? "writer-active" : "unverifiable";
  r.history_status = "not-observed";
  r.writer_status = std::string(writer_word);
  r.redundancy_status = "unverifiable";
  r.commit_status = "unverifiable";
  r.maintenance_status = "none";
  r.remediation = readiness_remediation(r.status);
  return r;
}

// The ready flag wins over the health word: a fresh history is ready while its word is "empty",
// which would otherwise end as unverifiable. Several health words fold into one status, and
// history_status keeps the original.
std::string readiness_status(const OperationHistoryHealth& h, bool ready) {
  if (ready) return "ready";
  const std::string& s = h.status;
  if (s == "writer-active") return "writer-active";
  if (s == "replay-blocked") return "replay-blocked";
  if (s == "recovery-required" || s == "migration-required") return "recovery-required";
  if (s == "divergent") return "divergent";
  if (s == "damaged" || s == "preserved-damage") return "damaged";
  return "unverifiable";
}

}  // namespace

// The order is id, directory, lock name, lock, observation. Failing at any of the middle three
// gives a blocked reading, so the history is observed only with the lock in hand.
Result<ProfileOperationActionReadiness> read_operation_readiness(const fs::path& root, std::string_view request_id) {
  if (!is_canonical_uuid_v4(request_id)) return fail("环境操作就绪度请求身份无效");
  if (!ensure_plain_directory(root, "应用数据根")) return blocked_reading(request_id, "unverifiable");
  auto lock_name = operation_history_writer_lock_name(root);
  if (!lock_name) return blocked_reading(request_id, "unverifiable");
  // Holding the writer lock while we look keeps every writer out until the reading is done.
  auto probe = pf::try_acquire_named_lock(*lock_name);
  // Only a lock held elsewhere proves an active writer. Other failures say nothing about writers,
  // so they must not advise waiting.
  if (probe.state == pf::LockAttempt::HeldElsewhere) return blocked_reading(request_id, "active");
  if (probe.state != pf::LockAttempt::Acquired) return blocked_reading(request_id, "unverifiable");

  auto observed = observe_operation_history(root);
  // A failed observation does not end the call; the fallback health goes through the same mapping
  // below.
  OperationHistoryHealth h = observed ? *observed : unverifiable_health();
  ProfileOperationActionReadiness r;
  r.request_id = std::string(request_id);
  r.action_ready = is_operation_history_ready(h);
  r.status = readiness_status(h, r.action_ready);
  r.history_status = h.status;
  r.writer_status = "available";
  // An absence is claimed only from a stable observation. A commit intent that was seen counts as
  // present even when the observation was unstable.
  r.redundancy_status = h.settled ? "verified" : (h.observation_stable ? "not-verified" : "unverifiable");
  r.commit_status = h.commit_intent_present ? "present" : (h.observation_stable ? "absent" : "unverifiable");
  // Expired receipts are reported only for a ready history, so cleaning is not suggested on top of
  // a worse state.
  r.maintenance_status =
      r.action_ready && h.expired_authorization_receipts > 0 ? "expired-authorization-receipts" : "none";
  r.observation_stable = h.observation_stable;
  r.file_identity_verified = h.file_identity_verified;
  r.remediation = readiness_remediation(r.status);
  r.history_tasks = h.history_tasks;
  r.failed_tasks = h.failed_tasks;
  r.interrupted_tasks = h.interrupted_tasks;
  r.preserved_damage = h.preserved_damage;
  r.authorization_replay_barrier_active = h.authorization_replay_barrier_active;
  r.generated_at = format_rfc3339(now_utc());
  probe.lock.release();
  return r;
}

Result<ProfileOperationActionReadinessSummary> build_operation_readiness_summary(const fs::path& root) {
  // The reading demands a valid id but the summary has no field for one, so a fresh UUID is used
  // and dropped.
  ProfileOperationActionReadiness r = TRY(read_operation_readiness(root, new_uuid_v4()));
  ProfileOperationActionReadinessSummary s;
  s.app_version = std::string(config::kAppVersion);
  s.generated_at = r.generated_at;
  // Such a history still accepts actions, yet its summary ends with ready 0 and maintenance_due 1,
  // so a reader of the counters has to look at both.
  if (r.status == "ready" && r.maintenance_status == "expired-authorization-receipts") {
    s.status = "maintenance-due";
  } else if (r.status == "ready" || r.status == "damaged" || r.status == "divergent" || r.status == "writer-active" ||
             r.status == "replay-blocked" || r.status == "recovery-required") {
    s.status = r.status;
  } else {
    s.status = "unverifiable";
  }
  s.operator_action = summary_operator_action(s.status);
  // Each comparison becomes 0 or 1. The status is one of these eight words, so exactly one counter
  // is 1 and they add up to total, which keeps its default of 1.
  s.ready = s.status == "ready";
  s.maintenance_due = s.status == "maintenance-due";
  s.writer_active = s.status == "writer-active";
  s.replay_blocked = s.status == "replay-blocked";
  s.recovery_required = s.status == "recovery-required";
  s.divergent = s.status == "divergent";
  s.damaged = s.status == "damaged";
  s.unverifiable = s.status == "unverifiable";
  s.history_tasks = r.history_tasks;
  s.failed_tasks = r.failed_tasks;
  s.interrupted_tasks = r.interrupted_tasks;
  s.preserved_damage = r.preserved_damage;
  s.authorization_replay_barrier_active = r.authorization_replay_barrier_active;
  s.observation_stable = r.observation_stable;
  s.file_identity_verified = r.file_identity_verified;
  // Fields that conflict, such as replay-blocked without the barrier, make the whole call fail
  // here.
  TRY(validate_operation_readiness_summary(s));
  return s;
}

Status validate_operation_readiness_summary(const ProfileOperationActionReadinessSummary& s) {
  // Parsing is looser than the canonical check below: 2025-01-01T00:00:00Z parses but is turned
  // down later. The parsed value serves the limit of 300 seconds ahead; past times have no limit.
  auto generated = parse_rfc3339(s.generated_at);
  if (!generated) return fail("环境操作就绪度摘要时间无效");
  const std::string& st = s.status;
  // The two arrays run in parallel, so a new status goes into both at the same index and the 8 in
  // both loops grows with them.
  std::uint64_t counters[] = {s.ready, s.maintenance_due, s.writer_active, s.replay_blocked, s.recovery_required,
                              s.divergent, s.damaged, s.unverifiable};
  const char* words[] = {"ready", "maintenance-due", "writer-active", "replay-blocked", "recovery-required",
                         "divergent", "damaged", "unverifiable"};
  int named = -1;
  for (int i = 0; i < 8; ++i)
    if (st == words[i]) named = i;
  if (named < 0) return fail("环境操作就绪度摘要状态无效");
  // For damaged, named is 6: counters[6] must be 1 and the other seven 0.
  bool one_hot = true;
  for (int i = 0; i < 8; ++i) one_hot = one_hot && counters[i] == (i == named ? 1u : 0u);
  // One way only: a replay-blocked summary must carry the barrier, but the barrier may be in force behind
  // another status (a history that needs recovery while the barrier runs).
  bool fits = s.format_version == 1 && s.app_version == config::kAppVersion && is_canonical_time(s.generated_at) &&
              *generated <= now_utc() + std::chrono::seconds(300) && s.total == 1 && one_hot &&
              s.history_tasks <= kMaxTasks && s.history_tasks >= s.failed_tasks &&
              s.history_tasks >= s.interrupted_tasks && s.preserved_damage <= 64 &&
              (s.replay_blocked == 0 || s.authorization_replay_barrier_active) &&
              s.operator_action == summary_operator_action(st) &&
              ((st != "ready" && st != "maintenance-due") || (s.observation_stable && s.file_identity_verified)) &&
              s.read_only && s.private_inputs_omitted;
  if (!fits) return fail("环境操作就绪度摘要字段关系无效");
  return ok();
}

}  // namespace dovevid::operation_history
