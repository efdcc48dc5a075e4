#pragma once
// Acting on many profiles as one recorded operation: the id list and request identity checks every bulk
// command shares, and the two runners that walk the targets one after another through the single-profile
// cores, record each result in the caller's task before the next target, and close the task.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "operation_history/records.hpp"
#include "operation_history/tasks.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::profiles {

inline constexpr std::size_t kMaxBulkTargets = 50;

// 1 to 50 well-formed ids; an id equal to an earlier one when ASCII letters are compared without case is
// dropped, the first spelling and position kept. The caller decides whether a drop is an error.
Result<std::vector<std::string>> validate_bulk_profile_ids(const std::vector<std::string>& ids);
// The request id a canonical lower-case version-4 UUID; the expected count 1 to 50 and the number sent.
Status validate_bulk_request(std::string_view request_id, std::size_t sent, std::uint64_t expected);

struct BulkRunOutcome {
  std::vector<std::string> errors;
  std::vector<std::string> failedIds;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  operation_history::ProfileOperationTask task;
};

// What a local API caller is told of a run: the outcome without its task.
struct BulkActionResult {
  std::vector<std::string> errors;
  std::vector<std::string> failedIds;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
};
Json serialize_bulk_action_result(const BulkActionResult& result);

// The single-profile steps a run goes through; the real cores unless a test replaces them.
struct BulkRunCores {
  std::function<Status(command::AppContext&, RuntimeState&, std::string_view)> launch;
  std::function<Status(command::AppContext&, RuntimeState&, std::string_view)> stop;
  std::function<Status(RuntimeState&, std::string_view, bool is_stop)> receipt;
  std::function<Result<operation_history::ProfileOperationTask>(command::AppContext&, std::string_view task_id,
                                                                std::string_view profile_id,
                                                                const std::optional<std::string>& failure, bool is_stop)>
      record;
};
BulkRunCores default_bulk_run_cores();

struct BulkRunRequest {
  std::vector<std::string> ids;
  std::string task_id;
  bool recheck = false;  // the retry's mode: each target's current state decides whether it is acted on
  std::optional<operation_history::IdempotencyReference> idempotency{};
};

// The caller has checked the permission, holds the profile-operation lock and opened a running task whose
// items are exactly the targets.
Result<BulkRunOutcome> run_bulk_launch(command::AppContext& app, RuntimeState& state, const BulkRunRequest& request,
                                       const BulkRunCores& cores = default_bulk_run_cores());
Result<BulkRunOutcome> run_bulk_stop(command::AppContext& app, RuntimeState& state, const BulkRunRequest& request,
                                     const BulkRunCores& cores = default_bulk_run_cores());

// The local API's bulk routes: the runners in plain mode, with the key's receipt closed with the task.
Result<BulkActionResult> run_bulk_launch_for_local_api(
    command::AppContext& app, RuntimeState& state, const std::vector<std::string>& ids, std::string_view task_id,
    const std::optional<operation_history::IdempotencyReference>& idempotency);
Result<BulkActionResult> run_bulk_stop_for_local_api(
    command::AppContext& app, RuntimeState& state, const std::vector<std::string>& ids, std::string_view task_id,
    const std::optional<operation_history::IdempotencyReference>& idempotency);

}  // namespace dovevid::profiles
