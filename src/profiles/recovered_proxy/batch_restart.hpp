/*
 * Declares a two-step restart of several browsers: a preview takes ids and a commit takes an
 * authorization carrying times, items and tokens. Tokens are layered: one is built per item from
 * its stop observation, and the batch token is then built over the finished items. Both the fresh
 * and the resumed path use the same item type, and the runner takes its targets and a context
 * separately, with room there for an earlier task. The resumed path adds a token over the
 * interrupted task, which feeds its own resume token.
 */
#pragma once
// Restarts of 2 to 10 re-adopted browsers behind authenticated proxies under one confirmation: strictly one
// after another in the order of their lower-cased ids, each through the single restart, stopping at the first
// failure and leaving the rest untouched, with the batch task's progress written (and read back) after each.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "operation_history/records.hpp"
#include "profiles/recovered_proxy/stop_evidence.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::profiles::recovered_proxy {

inline constexpr std::string_view kBatchConfirmation = "BATCH_RESTART_RECOVERED_PROFILE_PROXIES";
// Item and batch tokens have separate domain strings, so the two kinds stay distinct even where
// their other inputs agree.
inline constexpr std::string_view kBatchItemTokenDomain = "dovevid/recovered-proxy-restart-batch-item/v1";
inline constexpr std::string_view kBatchTokenDomain = "dovevid/recovered-proxy-restart-batch/v1";
inline constexpr std::string_view kBatchAction = "bulk-restart-recovered-proxy";
// Tells the user that an earlier environment did not finish, the batch stopped, and this
// environment was left as it was.
inline constexpr std::string_view kBatchUntouched = "前一环境未完成，批量安全重启已停止，当前环境保持原状";
// Upper bound only; the minimum of two has no constant here.
inline constexpr std::size_t kMaxBatchSize = 10;

struct RecoveredProxyRestartBatchItem {
  std::string id;
  std::uint64_t processTreeCount = 0;
  std::string previewToken;
  // Compares id, count and token exactly, so a changed process count alone makes two items
  // unequal. Letter case counts too: "Ab" and "ab" differ here, although batch_id_less places
  // neither before the other.
  friend bool operator==(const RecoveredProxyRestartBatchItem&, const RecoveredProxyRestartBatchItem&) = default;
};

struct RecoveredProxyRestartBatchAuthorization {
  std::uint8_t formatVersion = 0;
  std::string generatedAt;
  std::string expiresAt;
  std::vector<RecoveredProxyRestartBatchItem> items;  // expectedProcessTreeCount, expectedPreviewToken
  std::string expectedBatchToken;
  std::string confirmation;
};
const record::TypeRef& recovered_proxy_restart_batch_authorization_type();
Result<RecoveredProxyRestartBatchAuthorization> read_recovered_proxy_restart_batch_authorization(const Json& value);

// Ascending by the id lower-cased in ASCII, bytewise (a proper prefix first).
bool batch_id_less(std::string_view a, std::string_view b);

// Both times are inputs next to the observation, so rebuilding a token for comparison needs the
// same two strings, not freshly taken ones.
Result<std::string> build_recovered_proxy_restart_item_token(std::string_view id, std::string_view generated_at,
                                                             std::string_view expires_at,
                                                             const RecoveredProxyStopObservation& observation);
// Needs items whose previewToken is already filled in, so with three ids the three item tokens
// come first and this one last.
Result<std::string> build_recovered_proxy_restart_batch_token(std::string_view generated_at,
                                                              std::string_view expires_at,
                                                              const std::vector<RecoveredProxyRestartBatchItem>& items);
// Up to five eligibility checks, 50 ms apart; the caller holds the profile-operation lock.
Result<RecoveredProxyStopObservation> check_restart_eligibility_with_retry(const std::filesystem::path& root,
                                                                          RuntimeState& state, std::string_view id);
// Sees only the authorization and the given time, without app or runtime state, so a pass says
// nothing about whether the browsers are still as previewed.
Status check_recovered_proxy_restart_batch_authorization(const RecoveredProxyRestartBatchAuthorization& authorization,
                                                         UtcTime now);

struct RecoveredProxyRestartBatchContext {
  std::string generatedAt;
  std::string expiresAt;
  std::string source;  // "desktop", or "retry" for a resumed batch
  std::string batchToken;
  std::string auditAction;
  // Empty when the batch continues no earlier task.
  std::optional<operation_history::ProfileOperationTask> originalTask;
};
// `task_id`, when given, receives the id of the task the executor opened.
Result<Json> run_recovered_proxy_restart_batch(command::AppContext& app, RuntimeState& state,
                                               const std::vector<RecoveredProxyRestartBatchItem>& targets,
                                               const RecoveredProxyRestartBatchContext& context,
                                               std::string* task_id = nullptr);

// --- Resumption of a batch a previous run left interrupted --------------------------------------------------

inline constexpr std::string_view kResumeConfirmation = "RESUME_INTERRUPTED_RECOVERED_PROXY_RESTART_BATCH";
// The task and resume domains end in v2 while the item and batch domains above end in v1; the
// versions are separate.
inline constexpr std::string_view kInterruptedTaskTokenDomain = "dovevid/recovered-proxy-restart-batch-task/v2";
inline constexpr std::string_view kResumeTokenDomain = "dovevid/recovered-proxy-restart-batch-resume/v2";
inline constexpr std::string_view kResumeAction = "resume-interrupted-recovered-proxy-restart-batch";

// Carries two expected tokens: one for the interrupted task as recorded, one for the resumption as
// a whole.
struct RecoveredProxyRestartBatchResumeAuthorization {
  std::uint8_t formatVersion = 0;
  std::string originalTaskId;
  std::string expectedOriginalTaskToken;
  std::string generatedAt;
  std::string expiresAt;
  std::vector<RecoveredProxyRestartBatchItem> items;
  std::string expectedResumeToken;
  std::string confirmation;
};
const record::TypeRef& recovered_proxy_restart_batch_resume_authorization_type();
Result<RecoveredProxyRestartBatchResumeAuthorization> read_recovered_proxy_restart_batch_resume_authorization(
    const Json& value);

// Returns a plain vector, not a Result, so it cannot report an error; having nothing to resume
// shows only as an empty list.
std::vector<std::string> interrupted_batch_target_ids(const std::vector<operation_history::ProfileOperationTaskItem>& items);
// Can refuse its input, and hands back a new list; continue with that one, not with the ids passed
// in.
Result<std::vector<std::string>> normalize_batch_resume_targets(const std::vector<std::string>& ids);
// Takes the whole task record rather than its id, so the token can reflect what the task holds.
Result<std::string> build_interrupted_batch_task_token(const operation_history::ProfileOperationTask& task);
// Takes the original task's token as well as its id, so build_interrupted_batch_task_token has to
// run first, as do the item tokens.
Result<std::string> build_restart_batch_resume_token(std::string_view generated_at, std::string_view expires_at,
                                                     std::string_view original_task_id,
                                                     std::string_view original_task_token,
                                                     const std::vector<RecoveredProxyRestartBatchItem>& items);
// Has no access to the stored task, so it cannot tell whether the original task has changed since
// the preview.
Status check_restart_batch_resume_authorization(const RecoveredProxyRestartBatchResumeAuthorization& authorization,
                                                UtcTime now);

// Takes a task id and no browser ids: the targets have to come from the interrupted task, not from
// the caller.
Result<Json> preview_interrupted_recovered_proxy_restart_batch_body(command::AppContext& app, RuntimeState& state,
                                                                    std::string_view task_id);
Result<Json> commit_interrupted_recovered_proxy_restart_batch_body(
    command::AppContext& app, RuntimeState& state, const RecoveredProxyRestartBatchResumeAuthorization& authorization);

Result<Json> preview_recovered_proxy_restart_batch_body(command::AppContext& app, RuntimeState& state,
                                                        const std::vector<std::string>& ids);
Result<Json> commit_recovered_proxy_restart_batch_body(command::AppContext& app, RuntimeState& state,
                                                       const RecoveredProxyRestartBatchAuthorization& authorization);

}  // namespace dovevid::profiles::recovered_proxy
