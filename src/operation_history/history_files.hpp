#pragma once
// The history's files in the account workspace, the cross-process writer lock, the commit intent that
// brackets every change of content, the write path over both copies and the strict read of normal operation.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/lock.hpp"
#include "base/result.hpp"
#include "base/semantic_version.hpp"
#include "operation_history/document.hpp"
#include "platform/named_lock.hpp"
#include "storage/labeled_store.hpp"
#include "storage/plain_directory.hpp"

namespace dovevid::operation_history {

inline constexpr std::string_view kMainCopyName = "profile-operation-history.json";
inline constexpr std::string_view kSecondCopyName = "profile-operation-history.last-good.json";
inline constexpr std::string_view kCommitIntentName = "profile-operation-history.commit-intent.json";
// The name the writer lock is keyed by; no file of this name is ever created in the workspace.
inline constexpr std::string_view kWriterLockName = "profile-operation-history.writer.lock";
inline constexpr std::string_view kMainInvalidPrefix = "profile-operation-history.invalid-";
inline constexpr std::string_view kSecondInvalidPrefix = "profile-operation-history.last-good.invalid-";
inline constexpr std::size_t kMaxIntentBytes = 4096;

inline constexpr std::string_view kWriterActiveMessage = "OPERATION_HISTORY_WRITER_ACTIVE: 环境操作历史已有活动写入者";
inline constexpr std::string_view kPendingIntentMessage = "环境操作历史存在未完成提交意图，请重启应用并运行系统诊断";
inline constexpr std::string_view kStateLockMessage = "环境操作历史锁定失败";

// The in-process lock around every read-modify-write of the history; it holds no data.
struct OperationHistoryState {
  GuardedLock lock;
};
Result<GuardedLock::Locked> lock_history_state(OperationHistoryState& state);

using storage::ensure_plain_directory;

// The named-lock name of the history's writer lock under this root (the root is canonicalised first).
Result<std::string> operation_history_writer_lock_name(const std::filesystem::path& root);

// Held until dropped; a second holder, in this process or another, is refused.
class OperationHistoryWriterGuard {
 public:
  OperationHistoryWriterGuard() = default;
  explicit OperationHistoryWriterGuard(platform::NamedLock lock) : lock_(std::move(lock)) {}
  bool held() const { return lock_.held(); }
  void release() { lock_.release(); }

 private:
  platform::NamedLock lock_;
};
Result<OperationHistoryWriterGuard> acquire_operation_history_writer(const std::filesystem::path& root);

// The commit intent, its reading and its writer check are the store engine's.
using OperationHistoryCommitIntent = storage::CommitIntent;
using storage::commit_intent_to_json;
using storage::intent_writer_is_alive;
using storage::IntentReading;
using storage::IntentState;
Status validate_operation_history_commit_intent(const OperationHistoryCommitIntent& intent);
IntentReading read_operation_history_commit_intent(const std::filesystem::path& root);
Status clear_operation_history_commit_intent(const std::filesystem::path& root, std::string_view expected_bytes);

// The history as the store engine knows it: its files, limits, codec, texts and repair decisions.
const storage::StoreDeclaration& operation_history_store();

std::filesystem::path main_copy_path(const std::filesystem::path& root);
std::filesystem::path second_copy_path(const std::filesystem::path& root);

Status write_operation_history_copy(const std::filesystem::path& path, const OperationHistoryStore& store,
                                    std::string_view bytes);
Status write_operation_history_copies(const std::filesystem::path& root, const OperationHistoryStore& store);
// The full write with its commit intent; the caller holds the writer guard.
Status write_operation_history(const std::filesystem::path& root, const OperationHistoryStore& store);
// The strict read: two equal valid copies, or none at all; anything else is refused.
Result<OperationHistoryStore> load_operation_history(const std::filesystem::path& root);
// Takes the in-process lock, reads strictly and returns the tasks (newest first).
Result<std::vector<ProfileOperationTask>> load_operation_tasks(const std::filesystem::path& root,
                                                               OperationHistoryState& state);

// Semantic versions, compared by precedence (build metadata ignored).
using dovevid::compare_semantic_versions;
using dovevid::parse_semantic_version;
using dovevid::SemanticVersion;

}  // namespace dovevid::operation_history
