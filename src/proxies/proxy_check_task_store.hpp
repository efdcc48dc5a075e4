#pragma once
// The task store of the background proxy checks: `proxy-check-task.json` and its last-good copy in the account
// workspace, the commit intent that brackets every change of content, damaged copies kept aside, the safe
// bounded read, the readers of the current and the three older layouts, the record and history rules, the
// canonical bytes, the writer lock, the start-up recovery and the read-only inspection for the diagnostics.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/named_lock.hpp"
#include "proxies/proxy_check_task_record.hpp"
#include "storage/labeled_store.hpp"

namespace dovevid::proxies {

inline constexpr std::string_view kTaskStoreName = "proxy-check-task.json";
inline constexpr std::string_view kTaskLastGoodName = "proxy-check-task.last-good.json";
inline constexpr std::string_view kTaskIntentName = "proxy-check-task.commit-intent.json";
// The writer lock is keyed by this name inside the workspace; no file of that name is ever created.
inline constexpr std::string_view kTaskWriterLockName = ".proxy-check-task.writer";
inline constexpr std::string_view kTaskInvalidPrefix = "proxy-check-task.invalid-";
inline constexpr std::string_view kTaskLastGoodInvalidPrefix = "proxy-check-task.last-good.invalid-";
inline constexpr std::size_t kTaskStoreMaxBytes = 4194304;
inline constexpr std::size_t kTaskIntentMaxBytes = 4096;
inline constexpr std::size_t kTaskStoreMaxRecords = 20;
inline constexpr std::string_view kOldestIntentVersion = "10.376.0";
inline constexpr std::string_view kTaskWriterActiveMessage =
    "PROXY_CHECK_TASK_WRITER_ACTIVE: 代理检测任务目录已有活动写入者";
inline constexpr std::string_view kTaskPendingIntentMessage =
    "代理检测任务存在未完成提交意图，请重启应用并运行系统诊断";

struct ProxyCheckTaskRecord {
  std::uint8_t format_version = 4;
  ProxyCheckTaskSnapshot task;
  bool retry_targets_complete = true;
  std::vector<ProxyCheckRetryTarget> failed_targets;
  bool operator==(const ProxyCheckTaskRecord&) const = default;
};

struct ProxyCheckTaskStore {
  std::uint8_t format_version = 1;
  std::vector<ProxyCheckTaskRecord> records;
  std::vector<std::string> consumed_retry_task_ids;
  bool operator==(const ProxyCheckTaskStore&) const = default;
};

Json proxy_check_task_record_to_json(const ProxyCheckTaskRecord& record);
Json proxy_check_task_store_to_json(const ProxyCheckTaskStore& store);

Status validate_proxy_check_task_record(const ProxyCheckTaskRecord& record);
Status validate_proxy_check_task_history(const ProxyCheckTaskStore& store);

// The layouts a document is recognised as: the current store, or an older one (a single record, a V2 or a V1
// snapshot) brought to a one-record store and marked converted.
struct ParsedTaskDocument {
  ProxyCheckTaskStore store;
  bool converted = false;
};
Result<ParsedTaskDocument> parse_proxy_check_task_document(std::string_view bytes);

// The task store as the store engine knows it: its files, limits, codec, texts and repair decisions.
const storage::StoreDeclaration& proxy_check_task_store_declaration();
// The store inside a document the engine's codec parsed.
const ProxyCheckTaskStore& proxy_check_task_store_of(const storage::CopyDocument& document);

// ----- safe read -----
// The bytes, or none when the path does not exist, or the message of the first check that failed.
Result<std::optional<std::string>> read_proxy_check_task_file(const std::filesystem::path& path);
// Runs between the read of the bytes and the second look at the file (tests change the file there).
void set_task_file_read_hook_for_tests(std::function<void(const std::filesystem::path&)> hook);

enum class TaskCopyOutcome { Missing, Loaded, Invalid, Unreadable };
struct ProxyCheckTaskStoreRead {
  TaskCopyOutcome outcome = TaskCopyOutcome::Missing;
  ProxyCheckTaskStore store;  // Loaded only
  std::string bytes;          // Loaded only: the file's exact bytes
  bool converted = false;     // Loaded only
  bool loaded() const { return outcome == TaskCopyOutcome::Loaded; }
};
ProxyCheckTaskStoreRead read_proxy_check_task_store(const std::filesystem::path& path);

// ----- canonical bytes -----
// The store printed (indented, two spaces), without any check: for size estimates.
Result<std::string> render_proxy_check_task_store(const ProxyCheckTaskStore& store);
// Validated and bounded: the bytes every copy holds.
Result<std::string> serialize_proxy_check_task_store(const ProxyCheckTaskStore& store);
// Loaded, not converted and its bytes are the canonical bytes of its store.
bool is_byte_exact(const ProxyCheckTaskStoreRead& read);

// ----- commit intent -----
using ProxyCheckTaskCommitIntent = storage::CommitIntent;
Json proxy_check_task_commit_intent_to_json(const ProxyCheckTaskCommitIntent& intent);
Result<ProxyCheckTaskCommitIntent> proxy_check_task_commit_intent_from_bytes(std::string_view bytes);
Status validate_proxy_check_task_commit_intent(const ProxyCheckTaskCommitIntent& intent);

enum class TaskIntentOutcome { Absent, Present, Damaged, Unreadable };
struct ProxyCheckTaskCommitIntentRead {
  TaskIntentOutcome outcome = TaskIntentOutcome::Absent;
  ProxyCheckTaskCommitIntent intent;  // Present only
  std::string bytes;                  // Present only
};
ProxyCheckTaskCommitIntentRead read_proxy_check_task_commit_intent(const std::filesystem::path& dir);
Status clear_proxy_check_task_commit_intent(const std::filesystem::path& dir, std::string_view expected_bytes);

// Semantic versions (major.minor.patch with an optional pre-release), by precedence; build metadata ignored.
std::optional<int> compare_semantic_version_texts(std::string_view a, std::string_view b);

// ----- writes -----
class ProxyCheckTaskWriterGuard {
 public:
  ProxyCheckTaskWriterGuard() = default;
  explicit ProxyCheckTaskWriterGuard(platform::NamedLock lock) : lock_(std::move(lock)) {}
  bool held() const { return lock_.held(); }

 private:
  platform::NamedLock lock_;
};
Result<ProxyCheckTaskWriterGuard> lock_proxy_check_task_writer(const std::filesystem::path& dir);

Status write_proxy_check_task_copy(const std::filesystem::path& path, const ProxyCheckTaskStore& store,
                                   std::string_view bytes);
Status write_proxy_check_task_copies(const std::filesystem::path& dir, const ProxyCheckTaskStore& store);
// The full commit with its intent; the caller holds the writer lock.
Status write_proxy_check_task_store(const std::filesystem::path& dir, const ProxyCheckTaskStore& store);
Status save_proxy_check_task_records(const std::filesystem::path& dir, const std::vector<ProxyCheckTaskRecord>& records,
                                     const std::vector<std::string>& consumed_retry_task_ids);
Status keep_damaged_proxy_check_task_copy(const std::filesystem::path& dir, const std::filesystem::path& source,
                                          std::string_view prefix);
// The steps of a commit, named by the last one done; a test hook may stop a commit right after one.
enum class TaskCommitStep { IntentWritten, PrimaryWritten, LastGoodWritten };
// Returning false stops the commit there with a message, leaving the files as a crash at that point would.
void set_task_commit_hook_for_tests(std::function<bool(TaskCommitStep)> hook);

// The final status of a task that ends (in memory; the caller saves).
void finalize_proxy_check_task_status(ProxyCheckTaskRecord& record, std::string_view finished_at, bool cancelled,
                                      bool save_failed);

// ----- start-up recovery -----
enum class TaskCopyState { Absent, Old, New, Other, Damaged, Unreadable };
TaskCopyState classify_proxy_check_task_copy(const ProxyCheckTaskStoreRead& read,
                                             const ProxyCheckTaskCommitIntent& intent);
enum class TaskCommitDecision { NotStarted, HalfDone, Complete, Inconsistent, Damaged, Unreadable };
TaskCommitDecision decide_proxy_check_task_commit_recovery(const ProxyCheckTaskCommitIntent& intent,
                                                           const ProxyCheckTaskStoreRead& primary,
                                                           const ProxyCheckTaskStoreRead& last_good);

struct ProxyCheckTaskRecoveryReport {
  std::uint64_t interrupted_tasks = 0;
  std::uint64_t restored_primary = 0;
  std::uint64_t rebuilt_redundant_copy = 0;
  std::uint64_t preserved_damage = 0;
  std::uint64_t divergent_copies = 0;
  std::uint64_t unconfirmable_copies = 0;
  bool any() const {
    return interrupted_tasks || restored_primary || rebuilt_redundant_copy || preserved_damage || divergent_copies ||
           unconfirmable_copies;
  }
  bool success() const { return !preserved_damage && !divergent_copies && !unconfirmable_copies; }
};
// Whether the writer named in an intent may still run (an identity that cannot be read counts as alive, unless
// it comes from an earlier boot).
bool proxy_check_intent_writer_is_alive(const ProxyCheckTaskCommitIntent& intent);

// ----- inspection -----
struct ProxyCheckTaskInspection {
  std::string state;
  std::optional<ProxyCheckTaskSnapshot> latest_task;
  std::uint64_t history_tasks = 0;
  std::uint64_t retryable_tasks = 0;
  std::uint64_t consumed_retry_tasks = 0;
  std::uint64_t active_tasks = 0;
  std::uint64_t preserved_damage = 0;
  bool strictly_verified = false;
  bool read_only = true;
  bool private_inputs_omitted = true;
};
Result<ProxyCheckTaskInspection> inspect_proxy_check_task_store(const std::filesystem::path& dir);
Json proxy_check_task_inspection_to_json(const ProxyCheckTaskInspection& inspection);

}  // namespace dovevid::proxies
