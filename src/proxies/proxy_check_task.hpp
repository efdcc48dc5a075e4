#pragma once
// Background proxy check tasks: the start (also over the failures of a finished task), the cancel, the read
// and the listing, the progress of each checked proxy saved at once, the worker that checks at most four
// proxies at a time, the runtime receipts, the start-up recovery that loads the store into the shared state,
// and what the exit readiness and the task centre read of it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "proxies/check_all.hpp"
#include "proxies/proxy_check.hpp"
#include "proxies/proxy_check_task_store.hpp"

namespace dovevid::proxies {

inline constexpr std::string_view kTaskRunningMessage = "批量代理检测已在运行";
inline constexpr std::string_view kTaskChangedMessage = "代理检测任务已变化";
inline constexpr std::string_view kReceiptRelationMessage = "代理检测任务运行态回执关系无效";
inline constexpr std::string_view kRequestIdMessage = "代理检测任务请求身份无效";
inline constexpr std::string_view kInterruptedMessage = "应用上次运行期间异常退出，未完成检测未继续";
inline constexpr std::string_view kRecoveryAuditAction = "recover-proxy-check-task";
inline constexpr std::string_view kTaskAuditAction = "proxy-check-task";
inline constexpr std::string_view kExitLabel = "代理批量检测";
inline constexpr std::string_view kTaskCenterWarning = "代理检测任务状态暂不可用，请运行系统诊断";

// What the worker reports for one finished target.
struct ProxyCheckOutcome {
  std::optional<ProxyCheckRetryTarget> retry_target;
  std::uint64_t applied = 0;
  std::uint64_t unapplied = 0;
  std::string status;
  std::optional<ProxyCheckFailureStage> stage;
};

Status check_proxy_check_request_id(std::string_view text);

// Saves the whole task data (the caller holds the state mutex).
Status save_proxy_check_task_state(const std::filesystem::path& workspace, const ProxyCheckTaskState::Data& data);
Status update_proxy_check_task_progress(ProxyCheckTaskState& state, const std::filesystem::path& workspace,
                                        std::string_view task_id, const ProxyCheckOutcome& outcome);
// The current task first, then the history; consumed sources show no retry.
Result<std::vector<ProxyCheckTaskSnapshot>> snapshot_proxy_check_task(ProxyCheckTaskState& state);
const ProxyCheckTaskRecord* find_proxy_check_task_record(const ProxyCheckTaskState::Data& data, std::string_view id);

struct ProxyCheckActivity {
  std::optional<ProxyCheckTaskSnapshot> current;
  std::uint64_t single_check_counter = 0;
  bool single_check_running = false;
  bool active() const {
    return single_check_running || (current && is_active_proxy_check_status(current->status));
  }
};
Result<ProxyCheckActivity> is_proxy_check_task_active(ProxyCheckTaskState& state);

// Drops the oldest history records until the store fits with the new task failed on every target.
void make_room_for_proxy_check_task(std::vector<ProxyCheckTaskRecord>& history, const ProxyCheckTaskRecord& fresh,
                                    const std::vector<std::string>& target_ids);
Result<ProxyCheckTaskSnapshot> spawn_proxy_check_task(command::AppContext& app, const std::filesystem::path& workspace,
                                                      std::vector<ProxyCheckTarget> targets,
                                                      const std::optional<std::string>& retry_source);

Result<Json> build_proxy_check_task_receipt(std::string_view action, std::string_view request_id,
                                            const std::optional<std::string>& requested_task_id,
                                            const std::optional<std::string>& requested_started_at,
                                            std::optional<std::uint64_t> requested_target_count,
                                            const std::optional<ProxyCheckTaskSnapshot>& task);

Result<std::vector<ProxyCheckTarget>> select_proxy_check_targets(const std::filesystem::path& workspace,
                                                                 const std::optional<std::vector<std::string>>& ids);
Result<std::vector<ProxyCheckTarget>> authorize_proxy_check_retry(const std::filesystem::path& workspace,
                                                                  const ProxyCheckTaskRecord& source,
                                                                  std::string_view id,
                                                                  std::string_view expected_started_at,
                                                                  std::uint64_t expected_target_count);

// The command bodies.
Result<Json> start_proxy_check_task(command::AppContext& app, const std::optional<std::vector<std::string>>& ids,
                                    std::string_view request_id, std::uint64_t expected_target_count);
Result<Json> retry_proxy_check_task_failures(command::AppContext& app, std::string_view id, std::string_view request_id,
                                             std::string_view expected_started_at,
                                             std::uint64_t expected_target_count);
Result<Json> cancel_proxy_check_task(command::AppContext& app, std::string_view id, std::string_view request_id,
                                     std::string_view expected_started_at, std::uint64_t expected_target_count);
Result<Json> get_proxy_check_task(command::AppContext& app, std::string_view request_id);
Result<Json> list_proxy_check_tasks(command::AppContext& app, std::string_view request_id);

// Start-up: settles the store under the writer lock and loads it into the state.
Result<ProxyCheckTaskRecoveryReport> recover_proxy_check_task_store(const std::filesystem::path& dir,
                                                                     ProxyCheckTaskState& state);
std::string recovery_report_message(const ProxyCheckTaskRecoveryReport& report);
// The start-up row: recovery, then its audit event when any counter is set.
Status run_proxy_check_task_startup_recovery(command::AppContext& app, const std::filesystem::path& workspace);

// The audit message of a finished task ("completed：完成 3/3，可用 2，…").
std::string proxy_check_task_audit_message(const ProxyCheckTaskSnapshot& snapshot);

// Waits until no task is active, no worker runs and no check of a worker is still in flight, at most
// `limit`; true when that was reached.
bool wait_for_proxy_check_tasks_idle(command::AppContext& app, std::chrono::milliseconds limit);

// What the exit readiness reads: whether a proxy check is active, and the state for the digest (flag,
// counter, and the record of a current task); a poisoned state counts as active work of its own.
struct ProxyCheckExitSource {
  bool active = false;
  bool single_check_flag = false;
  std::uint64_t single_check_counter = 0;
  std::optional<std::string> current_record;  // compact [formatVersion, id, status, total, cancelRequested, startedAt]
  bool readable = true;
};
ProxyCheckExitSource proxy_check_exit_source(ProxyCheckTaskState& state);

}  // namespace dovevid::proxies
