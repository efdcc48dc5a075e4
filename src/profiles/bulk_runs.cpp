/*
 * Runs one action, launch or stop, over a list of profiles and turns it into a recorded task plus
 * a tally of successes and failures. Both directions share the loop in run_bulk; a RunFrame picks
 * the direction and the error messages. For each id the loop may first re-check the current state,
 * then acts, asks for a receipt and records the result before it touches the next id. A failed
 * target becomes a row and the walk goes on, while a failed record or close interrupts the task
 * and ends the run with an error. The task's own counts must finally agree with the loop's.
 */
#include "profiles/bulk_runs.hpp"

#include <map>
#include <set>

#include "base/uuid.hpp"
#include "browser/process_identity.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/profile_launch.hpp"
#include "profiles/profile_runtime.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/views.hpp"

namespace dovevid::profiles {
namespace {

constexpr std::string_view kUnknownProfileName = "未知环境";
constexpr std::string_view kLeftBehind = "环境启动失败后的受控进程状态无法确认，请刷新列表后核对";
constexpr std::string_view kProxyRestartRequired = "认证代理已随上次应用退出而失效，需停止后重新启动代理";
constexpr std::string_view kUnverifiable = "恢复的运行状态无法确认，需先停止环境后重新启动";

// Changes only the bytes A to Z, so the result does not depend on a locale and multi-byte UTF-8
// text passes through untouched. The folded text serves as a comparison key and is never handed
// back to a caller.
std::string fold_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The messages cover the three ways a run can break off once targets have been walked: a result
// not recorded, a task not closed, and a closed task whose counts differ.
struct RunFrame {
  bool is_stop;
  std::string_view progress_failed, close_failed, mismatch;
};
constexpr RunFrame kLaunchRun{false, "批量启动进度未能安全持久化，请刷新任务中心核对",
                              "批量启动终态未能安全持久化，请刷新任务中心核对",
                              "批量启动任务终态与权威运行结果不一致，请运行系统诊断"};
constexpr RunFrame kStopRun{true, "批量停止进度未能安全持久化，请刷新任务中心核对",
                            "批量停止终态未能安全持久化，请刷新任务中心核对",
                            "批量停止任务终态与权威运行结果不一致，请运行系统诊断"};

// After a failed launch nothing of the target may be left running, and every other browser must still be
// the one that was recorded; otherwise the launch's own message would hide a browser nobody controls.
std::optional<std::string> check_nothing_left_behind(RuntimeState& state, std::string_view id) {
  // An empty return lets the launch's own message stand; a value replaces it. An unreadable
  // snapshot therefore reports its own error in place of the launch error.
  auto snapshot = state.snapshot_running_profile_ids();
  if (!snapshot) return snapshot.error();
  if (snapshot->size() > kMaxRunningBrowsers || snapshot->contains(std::string(id))) return std::string(kLeftBehind);
  // One mismatch is enough, even for a profile that is not among this run's targets.
  for (const auto& [other, identity] : *snapshot)
    if (!browser::process_identity_matches(identity)) return std::string(kLeftBehind);
  return std::nullopt;
}

// Re-check mode: whether the target is acted on (none), already as wanted (its receipt), or refused.
enum class Recheck { Act, AlreadyDone, Refused };
// The message is set only with Refused. The views are listed anew for each target, so a decision
// is taken after the earlier targets of the run have been acted on.
std::pair<Recheck, std::optional<std::string>> recheck_target(command::AppContext& app, std::string_view id,
                                                              bool is_stop) {
  auto views = list_profile_views_for_app(app);
  if (!views) return {Recheck::Refused, views.error()};
  const ProfileView* view = nullptr;
  for (const auto& v : *views)
    if (v.profile.id == id) {
      view = &v;
      break;
    }
  if (!view) return {Recheck::Refused, std::string(kProfileMissing)};
  // The same state gives opposite answers for the two directions: a Live profile is AlreadyDone
  // for a launch but Act for a stop, and a Stopped one the reverse.
  switch (view->runtimeRecoveryState) {
    case ProfileRuntimeRecoveryState::Stopped: return {is_stop ? Recheck::AlreadyDone : Recheck::Act, std::nullopt};
    case ProfileRuntimeRecoveryState::Live:
    case ProfileRuntimeRecoveryState::RecoveredVerified:
      return {is_stop ? Recheck::Act : Recheck::AlreadyDone, std::nullopt};
    case ProfileRuntimeRecoveryState::RecoveredProxyRestartRequired:
      return {Recheck::Refused, std::string(kProxyRestartRequired)};
    case ProfileRuntimeRecoveryState::RecoveredUnverifiable: return {Recheck::Refused, std::string(kUnverifiable)};
  }
  // A value outside the listed states ends here and is refused rather than acted on.
  return {Recheck::Refused, std::string(kUnverifiable)};
}

Result<BulkRunOutcome> run_bulk(command::AppContext& app, RuntimeState& state, const BulkRunRequest& request,
                                const BulkRunCores& cores, const RunFrame& frame) {
  using namespace operation_history;
  // The walk uses this shortened list, not request.ids, so the task's items have to match the ids
  // left after repeats are dropped.
  const std::vector<std::string> ids = TRY(validate_bulk_profile_ids(request.ids));
  std::map<std::string, std::string> names;
  // Only launch rows carry a profile name, so a stop does not depend on the profile list being
  // readable.
  if (!frame.is_stop) {
    for (const auto& p : TRY(load_workspace_profiles(app))) names.emplace(p.id, p.name);
  }
  // The result is dropped because both callers return their own error straight afterwards.
  auto interrupt = [&] {
    (void)(frame.is_stop ? interrupt_stop_task(app, request.task_id) : interrupt_launch_task(app, request.task_id));
  };

  BulkRunOutcome outcome;
  for (const std::string& id : ids) {
    // Empty means success. This one value decides what is recorded, which counter moves and which
    // row is written.
    std::optional<std::string> failure;
    bool act = true;
    if (request.recheck) {
      auto [decision, message] = recheck_target(app, id, frame.is_stop);
      if (decision == Recheck::Refused) {
        failure = std::move(message);
        act = false;
      } else if (decision == Recheck::AlreadyDone) {
        // The action is skipped, but a receipt is still required; without one the target counts as
        // failed.
        Status receipt = cores.receipt(state, id, frame.is_stop);
        if (!receipt) failure = receipt.error();
        act = false;
      }
    }
    if (act) {
      Status done = frame.is_stop ? cores.stop(app, state, id) : cores.launch(app, state, id);
      // A core that succeeds without a receipt is a failure too, and for a launch it then goes
      // through the left-behind check below.
      if (done) done = cores.receipt(state, id, frame.is_stop);
      if (!done) {
        failure = done.error();
        if (!frame.is_stop)
          if (auto left = check_nothing_left_behind(state, id)) failure = std::move(left);
      }
    }
    // Recording comes before counting, so the tally holds only results the task accepted. If it
    // fails, the remaining targets are not started.
    if (!cores.record(app, request.task_id, id, failure, frame.is_stop)) {
      interrupt();
      return fail(std::string(frame.progress_failed));
    }
    if (!failure) {
      ++outcome.succeeded;
      continue;
    }
    ++outcome.failed;
    // An id and its message are pushed in the same pass, so failedIds and errors line up index by
    // index.
    outcome.failedIds.push_back(id);
    if (frame.is_stop) {
      outcome.errors.push_back(*failure);
    } else {
      auto name = names.find(id);
      outcome.errors.push_back((name == names.end() ? std::string(kUnknownProfileName) : name->second) + "：" +
                               *failure);
    }
  }

  // With an idempotency reference, the key and request hashes go into the same call that closes
  // the task.
  Result<ProfileOperationTask> closed = [&]() -> Result<ProfileOperationTask> {
    if (request.idempotency)
      return frame.is_stop ? finish_bulk_stop_task(app, request.task_id, request.idempotency->key_sha256,
                                                   request.idempotency->request_sha256)
                           : finish_bulk_launch_task(app, request.task_id, request.idempotency->key_sha256,
                                                     request.idempotency->request_sha256);
    return frame.is_stop ? finish_stop_task(app, request.task_id) : finish_launch_task(app, request.task_id);
  }();
  if (!closed) {
    interrupt();
    return fail(std::string(frame.close_failed));
  }
  // Two successes and two failures require a task with succeeded 2, failed 2 and total 4. There is
  // no interrupt here because the close has already gone through.
  if (closed->succeeded != outcome.succeeded || closed->failed != outcome.failed ||
      closed->total != outcome.succeeded + outcome.failed)
    return fail(std::string(frame.mismatch));
  outcome.task = std::move(*closed);
  return outcome;
}

// The fields are filled by position and the two counts share a type, so swapping them would still
// compile.
BulkActionResult for_local_api(BulkRunOutcome outcome) {
  return BulkActionResult{std::move(outcome.errors), std::move(outcome.failedIds), outcome.succeeded, outcome.failed};
}

}  // namespace

// The size is checked before repeats are dropped, so 51 copies of one id are refused. A single
// malformed id refuses the whole list.
Result<std::vector<std::string>> validate_bulk_profile_ids(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > kMaxBulkTargets)
    return fail("单次需操作 1—" + std::to_string(kMaxBulkTargets) + " 个环境");
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    if (!is_valid_profile_id(id)) return fail(std::string("批量请求包含无效环境 ID"));
    if (seen.insert(fold_ascii(id)).second) out.push_back(id);
  }
  return out;
}

Status validate_bulk_request(std::string_view request_id, std::size_t sent, std::uint64_t expected) {
  // Canonical lower-case hyphenated form with version nibble 4; nothing else names the same request.
  if (!is_lower_uuid_text(request_id) || request_id[14] != '4') return fail(std::string("批量环境操作请求身份无效"));
  // Because sent must equal expected, the range on expected bounds both.
  if (expected < 1 || expected > kMaxBulkTargets || sent != expected)
    return fail(std::string("批量环境操作目标数量无效"));
  return ok();
}

Json serialize_bulk_action_result(const BulkActionResult& result) {
  Json out = Json::object();
  // Members in byte order, as every answer of the local API writes them.
  out["errors"] = result.errors;
  out["failed"] = result.failed;
  out["failedIds"] = result.failedIds;
  out["succeeded"] = result.succeeded;
  return out;
}

BulkRunCores default_bulk_run_cores() {
  BulkRunCores cores;
  cores.launch = [](command::AppContext& app, RuntimeState& state, std::string_view id) {
    return launch_profile_core(app, state, id, LaunchOptions{});
  };
  cores.stop = [](command::AppContext& app, RuntimeState& state, std::string_view id) {
    return stop_profile_core(app, state, id, StopOptions{true, true});
  };
  // The receipt's content is discarded; only whether it could be built matters to a run.
  cores.receipt = [](RuntimeState& state, std::string_view id, bool is_stop) -> Status {
    TRY(build_runtime_receipt(state, id, is_stop));
    return ok();
  };
  cores.record = [](command::AppContext& app, std::string_view task_id, std::string_view id,
                    const std::optional<std::string>& failure, bool is_stop) {
    return is_stop ? operation_history::record_stop_target_result(app, task_id, id, failure)
                   : operation_history::record_launch_target_result(app, task_id, id, failure);
  };
  return cores;
}

Result<BulkRunOutcome> run_bulk_launch(command::AppContext& app, RuntimeState& state, const BulkRunRequest& request,
                                       const BulkRunCores& cores) {
  return run_bulk(app, state, request, cores, kLaunchRun);
}

Result<BulkRunOutcome> run_bulk_stop(command::AppContext& app, RuntimeState& state, const BulkRunRequest& request,
                                     const BulkRunCores& cores) {
  return run_bulk(app, state, request, cores, kStopRun);
}

Result<BulkActionResult> run_bulk_launch_for_local_api(
    command::AppContext& app, RuntimeState& state, const std::vector<std::string>& ids, std::string_view task_id,
    const std::optional<operation_history::IdempotencyReference>& idempotency) {
  // A runner's error leaves through TRY before the conversion, so the caller gets the message and
  // no partial rows.
  return for_local_api(TRY(run_bulk_launch(app, state, BulkRunRequest{ids, std::string(task_id), false, idempotency})));
}

Result<BulkActionResult> run_bulk_stop_for_local_api(
    command::AppContext& app, RuntimeState& state, const std::vector<std::string>& ids, std::string_view task_id,
    const std::optional<operation_history::IdempotencyReference>& idempotency) {
  return for_local_api(TRY(run_bulk_stop(app, state, BulkRunRequest{ids, std::string(task_id), false, idempotency})));
}

}  // namespace dovevid::profiles
