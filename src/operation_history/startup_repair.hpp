#pragma once
// What resolves and reports the irregular states that normal reads and writes refuse: the start-up repair of
// the history, the read-only observation of its health, and the readiness check in front of new actions.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "command/app_context.hpp"
#include "operation_history/history_files.hpp"

namespace dovevid::operation_history {

struct OperationHistoryStartupReport {
  std::uint64_t interrupted_tasks = 0;
  std::uint64_t preserved_damage = 0;
  std::uint64_t migrated = 0;
  std::uint64_t restored = 0;
  std::uint64_t rebuilt_copies = 0;
  std::uint64_t commit_recoveries = 0;
  std::uint64_t divergent = 0;
  std::uint64_t unverifiable = 0;
  std::uint64_t expired_authorization_receipts = 0;
  bool barrier_active = false;
  bool operator==(const OperationHistoryStartupReport&) const = default;
};

// Once per start, before any command runs. A message stops the start.
Result<OperationHistoryStartupReport> load_operation_history_at_startup(const std::filesystem::path& root);

// Moves a damaged copy aside under prefix + UUID + ".json" in the same folder; never deletes it.
Status preserve_damaged_operation_history(const std::filesystem::path& root, const std::filesystem::path& damaged,
                                          std::string_view prefix);

enum class CopyClass { Absent, Unverifiable, Damaged, Old, New, Other };
CopyClass classify_copy_against_intent(const OperationHistoryCopy& copy, const OperationHistoryCommitIntent& intent);
enum class CommitProgress { Unverifiable, Damaged, NothingDone, HalfDone, Done, Inconsistent };
CommitProgress classify_copies_against_intent(const OperationHistoryCopy& main, const OperationHistoryCopy& second,
                                              const OperationHistoryCommitIntent& intent);

struct OperationHistoryHealth {
  std::string status;
  std::uint64_t history_tasks = 0;
  std::uint64_t interrupted_tasks = 0;
  std::uint64_t failed_tasks = 0;
  std::uint64_t authorization_receipts = 0;
  std::uint64_t expired_authorization_receipts = 0;
  std::uint64_t preserved_damage = 0;
  bool authorization_replay_barrier_active = false;
  bool settled = false;
  bool commit_intent_present = false;
  bool observation_stable = false;
  bool file_identity_verified = false;
  bool read_only = true;
  bool private_inputs_omitted = true;
};
// Looks at the files without locking or changing anything.
Result<OperationHistoryHealth> observe_operation_history(const std::filesystem::path& root);
OperationHistoryHealth unverifiable_health();

// The one readiness rule: may a new task be opened on this observation?
bool is_operation_history_ready(const OperationHistoryHealth& health);
Status check_operation_history_readiness(const std::filesystem::path& root);
// For single-profile actions started on behalf of automation: returns the writer guard held, so that no
// other writer changes the history between the check and the action.
Result<OperationHistoryWriterGuard> ensure_operation_history_ready(command::AppContext& app);

// The start-up row: the repair's report and the audit event the start-up sequence appends for it
// (actor "startup", no target) when `audit` is true.
inline constexpr std::string_view kStartupAuditAction = "recover-profile-operation-history";
struct OperationHistoryStartupRow {
  OperationHistoryStartupReport report;
  bool audit = false;
  bool success = true;
  std::string message;
};
OperationHistoryStartupRow startup_row_from_report(const OperationHistoryStartupReport& report);
// The account workspace root given by the start-up sequence; a message is a setup error.
Result<OperationHistoryStartupRow> recover_operation_history_at_startup(const std::filesystem::path& workspace_root);

}  // namespace dovevid::operation_history
