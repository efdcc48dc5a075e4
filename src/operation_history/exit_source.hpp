#pragma once
// What the shutdown guard reads of the history: the operation tasks still running. A history that cannot be
// read cleanly is itself reported as active work, so that exit is never called safe on a guess while the
// typed unsafe exit keeps working.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "operation_history/history_files.hpp"

namespace dovevid::operation_history {

inline constexpr std::string_view kExitUnreadableLabel = "环境操作历史无法确认";
// The label of the running tasks; "{}" takes their number.
inline constexpr std::string_view kExitRunningLabel = "环境操作（{}）";

struct OperationHistoryExitSource {
  bool readable = true;
  // Tasks whose status is exactly "running", sorted by id (byte order); empty when unreadable.
  std::vector<ProfileOperationTask> running_tasks;
  // The count this source adds to the active work: the running tasks, or 1 when unreadable.
  std::uint64_t active = 0;
  // "环境操作（N）" when tasks run, the unreadable label when unreadable, empty when nothing is active.
  std::string label;
  // The records this source contributes to the exit state digest, each a compact JSON text, in order: per
  // running task [id, action, source, status, total, startedAt] followed by the JSON string of each target's
  // profile id; when unreadable the one marker record ["operation-history-unreadable"].
  std::vector<std::string> digest_records;
};

OperationHistoryExitSource operation_history_exit_source(const std::filesystem::path& workspace_root,
                                                         OperationHistoryState& state);

}  // namespace dovevid::operation_history
