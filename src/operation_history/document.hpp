#pragma once
// The history document as a whole: the bounded, identity-checked read of its files, the four layouts and
// their lifting to the current one, the whole-document validation, the rendering that is written, hashed and
// compared, and the classification of one copy.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "operation_history/records.hpp"
#include "storage/labeled_store.hpp"

namespace dovevid::operation_history {

// Absent (no file), the exact bytes, or a message. Refuses links, folders, other kinds, files with a second
// hard link, files over `max_bytes`, and files that change while they are read.
// The history's messages (label "环境操作历史").
const storage::StoreTexts& operation_history_texts();
Result<std::optional<std::string>> read_operation_history_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes = kMaxHistoryBytes);

struct ParsedOperationHistory {
  OperationHistoryStore store;  // lifted to layout 4
  bool migrated = false;        // read from layout 1, 2 or 3
  bool legacy_layout = false;   // read from layout 1
};
// Tells the layouts apart by formatVersion, reads the one it names, lifts it and validates it.
Result<ParsedOperationHistory> parse_operation_history_bytes(std::string_view bytes);

enum class CopyState { Absent, Unverifiable, Damaged, Loaded };
struct OperationHistoryCopy {
  CopyState state = CopyState::Absent;
  OperationHistoryStore store;  // Loaded only
  std::string bytes;            // Loaded only: exactly what was read
  bool migrated = false;
  bool legacy_layout = false;
  bool loaded() const { return state == CopyState::Loaded; }
};
inline OperationHistoryCopy copy_in_state(CopyState state) {
  OperationHistoryCopy copy;
  copy.state = state;
  return copy;
}
OperationHistoryCopy parse_operation_history(const std::filesystem::path& path);
// The same classification of bytes already read (used where a file was read once for several checks).
OperationHistoryCopy classify_operation_history_bytes(std::string bytes);

Status validate_operation_history(const OperationHistoryStore& store);
// Validates, then renders with two-space indentation; refuses a rendering over 524,288 bytes.
Result<std::string> serialize_operation_history(const OperationHistoryStore& store);
// The rendering without validation or size limit (for size estimates).
std::string render_operation_history_unchecked(const OperationHistoryStore& store);

}  // namespace dovevid::operation_history
