/*
 * Ties each operation task to a receipt in the same history document, so one write stores both.
 * The three entry points share a path: lock the history state, resolve the root, take the writer,
 * load the store, change that copy in memory, write it whole, then load it again and compare. The
 * authorized commit uses up a preview token in a single call. The idempotent pair runs in
 * sequence: the begin call reserves a key with a "prepared" receipt and hands out a task id, and
 * the record call later settles that same receipt. An early return before the write simply drops
 * the changed copy.
 */
#include "operation_history/receipts.hpp"

#include <algorithm>

#include "base/digest.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "operation_history/history_internal.hpp"
#include "operation_history/tasks.hpp"

namespace dovevid::operation_history {
namespace fs = std::filesystem;

namespace {

// Compares whole records through the defaulted operator==, so a task that came back with one
// differing field, row or row order counts as absent.
bool contains_task(const OperationHistoryStore& store, const ProfileOperationTask& task) {
  return std::find(store.tasks.begin(), store.tasks.end(), task) != store.tasks.end();
}

template <class R>
bool contains_receipt(const std::vector<R>& receipts, const R& receipt) {
  return std::find(receipts.begin(), receipts.end(), receipt) != receipts.end();
}

}  // namespace

// Refuses bad input first, then a replayed token, then a full receipt list, and only then touches
// the tasks. The lock and the writer are locals held until return, so the load, the replay search
// and the write form one critical section.
Result<std::string> commit_authorized_operation_task(command::AppContext& app, const AuthorizedTaskRequest& request) {
  auto state = TRY(lock_history_state(app.state<OperationHistoryState>()));
  fs::path root = TRY(resolve_history_root());
  // One clock reading serves the expiry checks, the pruning, the task and the receipt, so they
  // cannot disagree about what has expired.
  const UtcTime now = now_utc();
  auto writer = acquire_operation_history_writer(root);
  if (!writer) return fail("环境操作授权提交已有活动写入者，请重新预览");
  CopyClassifier classifier;
  TRY(check_operation_history_readiness(root, classifier));

  if (!is_authorization_action(request.action) || !is_upper_digest(request.preview_token) ||
      request.replay_message.empty())
    return fail("环境操作授权提交参数无效");
  auto expires = parse_rfc3339(request.expires_at);
  if (!expires) return fail("环境操作授权到期时间无效");
  // An expiry equal to now still passes. The upper bound refuses an expiry too far ahead: with now
  // at 12:00:00, 12:05:00 gives 300 and passes, while 12:05:01 gives 301 and fails with the same
  // message.
  if (*expires < now ||
      std::chrono::duration_cast<std::chrono::seconds>(*expires - now).count() > kAuthorizationLifetimeSeconds)
    return fail("环境操作授权已过期，请重新预览并确认");
  ProfileOperationTask task =
      TRY(build_operation_task(new_uuid_v4(), request.task_action, request.source, request.targets, now));
  // The receipt keeps only this digest, so the preview token itself is not put into the history.
  const std::string token_digest = sha256_upper_hex(request.preview_token);

  OperationHistoryStore store = TRY(load_operation_history(root, classifier));
  // The block still holds at its own instant. Once it is past, the field is cleared here, and the
  // write below makes that permanent.
  if (store.authorization_recovery_blocked_until) {
    auto until = parse_rfc3339(*store.authorization_recovery_blocked_until);
    if (until && !(*until < now)) return fail("环境操作授权启动恢复尚未收敛，请稍后重新预览");
    store.authorization_recovery_blocked_until.reset();
  }
  // Runs before the replay search and the capacity check, so expired receipts neither match nor
  // take up room. A receipt whose expiry cannot be parsed is dropped too.
  std::erase_if(store.authorization_receipts, [&](const OperationAuthorizationReceipt& r) {
    auto e = parse_rfc3339(r.expires_at);
    return !e || *e < now;
  });
  // A token counts as used only for the same action, so both fields have to match.
  for (const auto& r : store.authorization_receipts) {
    if (r.action == request.action && r.preview_token_sha256 == token_digest) return fail(request.replay_message);
  }
  // With 511 live receipts one more still fits; at 512 the commit is refused rather than pushing
  // out a live receipt, which would let its token be used again.
  if (store.authorization_receipts.size() >= kMaxReceipts) return fail("环境操作授权提交收据容量已满，请稍后重新预览");

  OperationAuthorizationReceipt receipt;
  receipt.action = request.action;
  receipt.preview_token_sha256 = token_digest;
  receipt.committed_at = format_rfc3339(now);
  // Written from the parsed instant instead of copying the request text, which may carry any
  // offset.
  receipt.expires_at = format_rfc3339(*expires);
  receipt.task_id = task.id;
  receipt.target_count = task.total;
  // Goes in at the front because the list is kept newest first.
  store.tasks.insert(store.tasks.begin(), task);
  store.authorization_receipts.push_back(receipt);
  TRY(apply_task_retention(store, now));

  TRY(write_operation_history(root, store, classifier));
  // Reads the document back and looks for both records as built above. The write has already
  // happened by then, so an error here does not mean that nothing was stored.
  OperationHistoryStore again = TRY(load_operation_history(root, classifier));
  if (!contains_task(again, task) || !contains_receipt(again.authorization_receipts, receipt))
    return fail("环境操作授权与任务历史原子提交复核失败");
  return task.id;
}

// Looks the key up before creating anything. A known key is answered from its receipt without a
// write; an unknown one gets a task and a "prepared" receipt. Parameters and targets are checked
// before the writer is taken, so a malformed request never holds it.
Result<IdempotentActionBegin> begin_idempotent_profile_action(command::AppContext& app,
                                                              const IdempotentActionRequest& request) {
  auto state = TRY(lock_history_state(app.state<OperationHistoryState>()));
  fs::path root = TRY(resolve_history_root());
  const UtcTime now = now_utc();
  if (!is_idempotent_action(request.action) || request.source != "local-api" || !is_upper_digest(request.key_sha256) ||
      !is_upper_digest(request.request_sha256))
    return fail("环境启停幂等提交参数无效");
  TRY(validate_operation_targets(request.targets));
  auto identity = idempotent_target_identity(request.action, request.targets);
  if (!identity) return fail("环境启停幂等目标集合无效");
  auto writer = acquire_operation_history_writer(root);
  if (!writer) return fail("环境启停幂等记录已有活动写入者，请稍后重试");
  CopyClassifier classifier;
  TRY(check_operation_history_readiness(root, classifier));
  OperationHistoryStore store = TRY(load_operation_history(root, classifier));

  auto known = std::find_if(store.action_idempotency_receipts.begin(), store.action_idempotency_receipts.end(),
                            [&](const ActionIdempotencyReceipt& r) { return r.key_sha256 == request.key_sha256; });
  if (known != store.action_idempotency_receipts.end()) {
    const ActionIdempotencyReceipt& r = *known;
    // The same key must come with the same request. For a bulk action the identity depends on
    // target order, so reordered targets under one key are a conflict. This is tested before
    // expiry, so a mismatched request gets KeyConflict even on an old receipt.
    if (r.request_sha256 != request.request_sha256 || r.action != request.action || r.source != "local-api" ||
        r.profile_id != *identity)
      return IdempotentActionBegin{IdempotentOutcome::KeyConflict, {}};
    auto expires = parse_rfc3339(r.expires_at);
    if (!expires) return fail("环境启停幂等记录到期时间无效");
    if (*expires < now) return IdempotentActionBegin{IdempotentOutcome::Expired, {}};
    // Even a settled receipt is replayed only while its task is still in the store.
    const ProfileOperationTask* task = find_task(store, r.task_id);
    if (!task) return fail("环境启停幂等记录缺少绑定任务");
    if (r.state == "succeeded") return IdempotentActionBegin{IdempotentOutcome::ReplaySucceeded, {}};
    if (r.state == "failed") return IdempotentActionBegin{IdempotentOutcome::ReplayFailed, {}};
    // A "prepared" receipt means no outcome was recorded. If its task is no longer "running", for
    // example "interrupted", the result is unknown and the caller gets Unsettled, not InProgress.
    if (r.state == "prepared")
      return IdempotentActionBegin{task->status == "running" ? IdempotentOutcome::InProgress
                                                             : IdempotentOutcome::Unsettled,
                                   {}};
    return fail("环境启停幂等记录状态无效");
  }
  // With start_if_absent off the call is a pure lookup and ends here, before any change to the
  // store.
  if (!request.start_if_absent) return IdempotentActionBegin{IdempotentOutcome::NotFound, {}};

  // Done after the lookup on purpose: pruning first could remove an expired receipt for this very
  // key, and the call would then start the action again instead of answering Expired.
  prune_idempotency_receipts(store.action_idempotency_receipts, now);
  if (store.action_idempotency_receipts.size() >= kMaxReceipts) return fail("环境启停幂等记录容量已满，请运行系统诊断");
  ProfileOperationTask task = TRY(build_operation_task(new_uuid_v4(), request.action, "local-api", request.targets, now));
  ActionIdempotencyReceipt receipt;
  receipt.key_sha256 = request.key_sha256;
  receipt.request_sha256 = request.request_sha256;
  receipt.action = request.action;
  receipt.source = "local-api";
  receipt.profile_id = *identity;
  receipt.created_at = format_rfc3339(now);
  // 86,400 seconds is 24 hours, so a key reserved at 08:00 UTC expires at 08:00 UTC the next day.
  receipt.expires_at = format_rfc3339(now + std::chrono::seconds(kIdempotencyLifetimeSeconds));
  receipt.state = "prepared";
  receipt.task_id = task.id;
  store.tasks.insert(store.tasks.begin(), task);
  store.action_idempotency_receipts.push_back(receipt);
  TRY(apply_task_retention(store, now));

  TRY(write_operation_history(root, store, classifier));
  OperationHistoryStore again = TRY(load_operation_history(root, classifier));
  if (!contains_task(again, task) || !contains_receipt(again.action_idempotency_receipts, receipt))
    return fail("环境启停幂等记录与任务历史原子提交复核失败");
  return IdempotentActionBegin{IdempotentOutcome::Started, task.id};
}

// Moves a "prepared" receipt and its running task to their final state together. An empty failure
// means success. The receipt's expiry is not consulted, so a slow action can still be settled.
Result<ProfileOperationTask> record_local_api_profile_action(command::AppContext& app, std::string_view task_id,
                                                             std::string_view key_sha256,
                                                             std::string_view request_sha256,
                                                             const std::optional<std::string>& failure) {
  auto state = TRY(lock_history_state(app.state<OperationHistoryState>()));
  fs::path root = TRY(resolve_history_root());
  // Checks only that the id parses as a UUID. The comparison with the receipt below is on the
  // exact text, so the same UUID written in another form is refused there.
  if (!parse_uuid(task_id) || !is_upper_digest(key_sha256) || !is_upper_digest(request_sha256))
    return fail("环境启停幂等终态参数无效");
  auto writer = acquire_operation_history_writer(root);
  if (!writer) return fail("环境启停幂等终态已有活动写入者，请刷新任务中心核对");
  // No readiness check: an action that was begun can always be settled.
  CopyClassifier classifier;
  OperationHistoryStore store = TRY(load_operation_history(root, classifier));
  auto receipt = std::find_if(store.action_idempotency_receipts.begin(), store.action_idempotency_receipts.end(),
                              [&](const ActionIdempotencyReceipt& r) { return r.key_sha256 == key_sha256; });
  if (receipt == store.action_idempotency_receipts.end()) return fail("环境启停幂等记录不存在");
  // Requiring "prepared" makes settling a one-time step; a second call for the same key fails
  // here.
  if (receipt->request_sha256 != request_sha256 || receipt->task_id != task_id || receipt->state != "prepared")
    return fail("环境启停幂等终态与预占记录不一致");
  ProfileOperationTask* task = find_task(store, receipt->task_id);
  if (!task) return fail("环境启停幂等任务不存在");
  // Only a task with a single pending row can be settled here, so a bulk task with two or more
  // targets is refused.
  if (task->status != "running" || task->items.size() != 1 || task->items[0].status != "pending")
    return fail("环境启停幂等任务已进入不可提交状态");

  const UtcTime now = now_utc();
  auto& item = task->items[0];
  if (failure) {
    item.status = "failed";
    // Stores what the classifier returns for the failure text, not the text directly.
    item.error = classify_target_error(*failure);
  } else {
    item.status = "succeeded";
    item.error.reset();
  }
  task->succeeded = failure ? 0 : 1;
  task->failed = failure ? 1 : 0;
  task->status = failure ? "failed" : "completed";
  // Computed after status and failed are set, since it reads both. A failed "launch" gives failed
  // = 1 and is retryable; a completed one is not.
  task->retryable = is_retryable_outcome(task->action, task->status, task->failed);
  task->finished_at = format_rfc3339(now);
  task->duration_ms = elapsed_ms_since(task->started_at, now);
  receipt->state = failure ? "failed" : "succeeded";
  // Copies taken after the last change, as the expected values for the comparison with the
  // reloaded store.
  const ProfileOperationTask settled = *task;
  const ActionIdempotencyReceipt settled_receipt = *receipt;

  TRY(write_operation_history(root, store, classifier));
  OperationHistoryStore again = TRY(load_operation_history(root, classifier));
  if (!contains_task(again, settled) || !contains_receipt(again.action_idempotency_receipts, settled_receipt))
    return fail("环境启停幂等终态写后复核失败");
  return settled;
}

}  // namespace dovevid::operation_history
