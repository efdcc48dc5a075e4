#pragma once
// Helpers shared by the history's own source files; not for other modules.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operation_history/history_files.hpp"

namespace dovevid::operation_history {

// One classified copy as the classification cache keeps it: the exact bytes and what they classify as.
// The store engine's parsed document of the history: a converted copy is one read from an older layout.
struct ClassifiedCopy : storage::CopyDocument {
  std::string bytes;
  OperationHistoryCopy copy;  // without its bytes
  bool rendering = false;     // bytes == serialize_operation_history(copy.store)
  std::string sha256;         // of the bytes, upper-case hex, when known (renderings)
};

// A copy looked at without copying its document: the state, and for a loaded copy the shared entry.
struct CopyLook {
  CopyState state = CopyState::Absent;
  std::shared_ptr<const ClassifiedCopy> entry;  // Loaded only
  bool loaded() const { return state == CopyState::Loaded; }
  const OperationHistoryStore& store() const { return entry->copy.store; }
  const std::string& bytes() const { return entry->bytes; }
};

// Classifies copies. Classification depends on the bytes alone, so the outcome for bytes seen recently (read
// before, or rendered by this process) is kept and reused instead of parsing the same document again; the
// file is still read in full and compared byte for byte every time. This cache is keyed by the full bytes
// only (never by size, times or inode), never outlives the process, and is dropped when a read or a write of
// the history fails.
class CopyClassifier {
 public:
  OperationHistoryCopy classify(const std::filesystem::path& path);
  // The same without copying the document out of the cache.
  CopyLook look(const std::filesystem::path& path);
  // The bytes are the rendering of this validated document (a document read back from them is equal to it),
  // with their digest.
  static void remember_rendering(const std::string& bytes, const OperationHistoryStore& store,
                                 std::string sha256 = {});
  // Whether the copy's bytes are exactly the rendering of its document (known without rendering again when
  // they were rendered here).
  static bool is_known_rendering(const OperationHistoryCopy& copy);
  // Forgets every classification (after a failed read or write).
  static void forget_all();

  // Both copies as the last successful load_operation_history through this classifier found them (both
  // loaded with one document, or both absent).
  struct LoadedCopies {
    CopyLook main, second;
  };
  std::optional<LoadedCopies> loaded;
};

// A look as the store engine's copy.
storage::StoredCopy stored_copy_of(const CopyLook& look);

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
// With `after_load`, the caller loaded the history through `classifier` under the writer lock it still holds
// and wrote nothing since: the copies as that load found them are taken instead of reading both again.
Status write_operation_history(const std::filesystem::path& root, const OperationHistoryStore& store,
                               CopyClassifier& classifier, bool after_load = false);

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
