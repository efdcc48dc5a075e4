#pragma once
// Pieces shared by the history's own source files; not for other modules.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "operation_history/history_files.hpp"

namespace dovevid::operation_history {

// Classifies copies read during one operation. A file whose bytes were already classified in the same
// operation is not parsed again: classification depends on the bytes alone.
class CopyClassifier {
 public:
  OperationHistoryCopy classify(const std::filesystem::path& path);

 private:
  std::vector<std::pair<std::string, OperationHistoryCopy>> seen_;
};

struct CurrentWriter {
  std::uint32_t pid = 0;
  std::uint64_t creation_time = 0;
};
Result<CurrentWriter> read_own_writer_identity();

Status write_operation_history_copy(const std::filesystem::path& path, const OperationHistoryStore& store,
                                    std::string_view bytes, CopyClassifier& classifier);
Status write_operation_history_copies(const std::filesystem::path& root, const OperationHistoryStore& store,
                                      CopyClassifier& classifier);
Result<OperationHistoryStore> load_operation_history(const std::filesystem::path& root, CopyClassifier& classifier);
Status write_operation_history(const std::filesystem::path& root, const OperationHistoryStore& store,
                               CopyClassifier& classifier);

struct OperationHistoryHealth;
Result<OperationHistoryHealth> observe_operation_history(const std::filesystem::path& root, CopyClassifier& classifier);
Status check_operation_history_readiness(const std::filesystem::path& root, CopyClassifier& classifier);

// Tasks are found by their exact id.
inline ProfileOperationTask* find_task(OperationHistoryStore& store, std::string_view id) {
  for (auto& t : store.tasks)
    if (t.id == id) return &t;
  return nullptr;
}

// The account workspace root of this run (data root, then the selected account's workspace).
Result<std::filesystem::path> resolve_history_root();

}  // namespace dovevid::operation_history
