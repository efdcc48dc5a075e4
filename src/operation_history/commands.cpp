/*
 * Answers three page requests by fetching typed data from the history code and converting it to
 * JSON; an error on the way becomes the command's error. The task list and the task center work
 * through the app context, while readiness is read from the history root for one request id and
 * leaves the context unused.
 */
#include "operation_history/commands.hpp"

#include "operation_history/history_internal.hpp"
#include "operation_history/readiness.hpp"
#include "operation_history/task_center.hpp"
#include "operation_history/tasks.hpp"

namespace dovevid::operation_history {

Result<Json> cmd_list_profile_operation_tasks(const command::Args&, command::AppContext& app) {
  return task_list_to_json(TRY(list_profile_operation_tasks(app)));
}

Result<Json> cmd_get_task_center_snapshot(const command::Args&, command::AppContext& app) {
  return task_center_snapshot_to_json(TRY(get_task_center_snapshot(app, app.state<OperationHistoryState>())));
}

Result<Json> cmd_get_profile_operation_action_readiness(const command::Args& args, command::AppContext&) {
  std::string request_id = TRY(args.string("requestId"));
  // The request id is checked before the roots are resolved, so a malformed id never touches the disk.
  if (!is_canonical_uuid_v4(request_id)) return fail("环境操作就绪度请求身份无效");
  std::filesystem::path root = TRY(resolve_history_root());
  return readiness_to_json(TRY(read_operation_readiness(root, request_id)));
}

}  // namespace dovevid::operation_history
