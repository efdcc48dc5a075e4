/*
 * Turns the operation history into the shutdown guard's answer: it loads the tasks through the
 * locked strict read, keeps the running ones and renders them into digest records, while a failed
 * read or rendering replaces the whole result with the unreadable marker.
 */
#include "operation_history/exit_source.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/json.hpp"

namespace dovevid::operation_history {

OperationHistoryExitSource operation_history_exit_source(const std::filesystem::path& workspace_root,
                                                         OperationHistoryState& state) {
  OperationHistoryExitSource source;
  auto tasks = load_operation_tasks(workspace_root, state);
  std::vector<std::string> records;
  bool rendered = true;
  if (tasks) {
    for (auto& t : *tasks)
      if (t.status == "running") source.running_tasks.push_back(std::move(t));
    // The store lists tasks newest first; ordering them by id makes the digest depend on which
    // tasks run, not on their position in the history.
    std::sort(source.running_tasks.begin(), source.running_tasks.end(),
              [](const ProfileOperationTask& a, const ProfileOperationTask& b) { return a.id < b.id; });
    for (const auto& t : source.running_tasks) {
      auto head = dump_json_compact(Json::array({t.id, t.action, t.source, t.status, t.total, t.started_at}));
      rendered = rendered && head.has_value();
      if (head) records.push_back(std::move(*head));
      for (const auto& item : t.items) {
        auto id = dump_json_compact(Json(item.profile_id));
        // A failure is only noted here and the loop goes on; the block below then throws away
        // whatever records were collected.
        rendered = rendered && id.has_value();
        if (id) records.push_back(std::move(*id));
      }
    }
  }
  if (!tasks || !rendered) {
    source.readable = false;
    source.running_tasks.clear();
    source.active = 1;
    source.label = std::string(kExitUnreadableLabel);
    source.digest_records = {R"(["operation-history-unreadable"])"};
    return source;
  }
  source.active = source.running_tasks.size();
  if (source.active > 0) source.label = format_message(kExitRunningLabel, source.active);
  source.digest_records = std::move(records);
  return source;
}

}  // namespace dovevid::operation_history
