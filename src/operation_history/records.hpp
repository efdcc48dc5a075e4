#pragma once
// The records of the profile operation history: tasks with one row per target, the receipts of consumed
// preview authorizations and the receipts of idempotent local-API actions, with their vocabularies and the
// small rules that tie a receipt to its task.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace dovevid::operation_history {

inline constexpr std::size_t kMaxTasks = 100;
inline constexpr std::size_t kMaxTargets = 50;
inline constexpr std::size_t kMaxReceipts = 512;
inline constexpr std::size_t kMaxHistoryBytes = 524'288;
inline constexpr std::size_t kMaxErrorChars = 96;
inline constexpr std::int64_t kAuthorizationLifetimeSeconds = 300;
inline constexpr std::int64_t kIdempotencyLifetimeSeconds = 86'400;
inline constexpr std::string_view kInterruptedTargetError = "应用退出前操作未完成";

struct ProfileOperationTaskItem {
  std::string profile_id;
  std::string status;  // "pending", "succeeded", "failed", "interrupted"
  std::optional<std::string> error;
  bool operator==(const ProfileOperationTaskItem&) const = default;
};

struct ProfileOperationTask {
  std::string id;
  std::optional<std::string> continuation_of;
  std::string action;
  std::string source;
  std::string status;
  std::uint64_t total = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  bool retryable = false;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<std::uint64_t> duration_ms;
  std::vector<ProfileOperationTaskItem> items;
  bool operator==(const ProfileOperationTask&) const = default;
};

struct OperationAuthorizationReceipt {
  std::string action;  // "bulk-launch", "bulk-stop", "retry-launch", "retry-stop"
  std::string preview_token_sha256;
  std::string committed_at;
  std::string expires_at;
  std::string task_id;
  std::uint64_t target_count = 0;
  bool private_inputs_omitted = true;
  bool operator==(const OperationAuthorizationReceipt&) const = default;
};

struct ActionIdempotencyReceipt {
  std::string key_sha256;
  std::string request_sha256;
  std::string action;  // "launch", "stop", "bulk-launch", "bulk-stop"
  std::string source;  // "local-api"
  std::string profile_id;  // the target identity
  std::string created_at;
  std::string expires_at;
  std::string state;  // "prepared", "succeeded", "failed"
  std::string task_id;
  bool private_inputs_omitted = true;
  bool operator==(const ActionIdempotencyReceipt&) const = default;
};

// The history document in its current layout (older layouts are lifted into it when read).
struct OperationHistoryStore {
  std::uint64_t format_version = 4;
  std::vector<ProfileOperationTask> tasks;  // newest first
  std::vector<OperationAuthorizationReceipt> authorization_receipts;
  std::optional<std::string> authorization_recovery_blocked_until;
  std::vector<ActionIdempotencyReceipt> action_idempotency_receipts;
  bool operator==(const OperationHistoryStore&) const = default;
};

// Vocabularies (exact, case-sensitive).
bool is_task_action(std::string_view word);
bool is_task_source(std::string_view word);
bool is_task_status(std::string_view word);
bool is_item_status(std::string_view word);
bool is_authorization_action(std::string_view word);
bool is_idempotent_action(std::string_view word);

// 1 to 64 characters, each an ASCII letter, digit, "_" or "-".
bool is_valid_profile_id(std::string_view text);
// 64 characters "0"-"9" and "A"-"F" (lower-case digits are refused).
bool is_upper_digest(std::string_view text);

// A UUID in any of the usual written forms: hyphenated, 32 plain digits, braced or as a URN, either case.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text);
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);  // lower-case, hyphenated
// Version 4 and written exactly in the lower-case hyphenated form.
bool is_canonical_uuid_v4(std::string_view text);

// The instant is written exactly as this program writes it, in the offset it carries ("+00:00" for UTC,
// never "Z", and the fewest of 0, 3, 6 or 9 fractional digits).
bool is_canonical_time(std::string_view text);

// Record forms. Writers write every member in order (null for an absent value); readers refuse unknown and
// missing required members and wrong types, and accept any member order.
Json task_item_to_json(const ProfileOperationTaskItem& item);
Json task_to_json(const ProfileOperationTask& task);
// The task without its rows and duration: the eleven members a retry binds into its token.
Json serialize_operation_task_summary(const ProfileOperationTask& task);
Json authorization_receipt_to_json(const OperationAuthorizationReceipt& receipt);
Json idempotency_receipt_to_json(const ActionIdempotencyReceipt& receipt);
Json store_to_json(const OperationHistoryStore& store);

Result<ProfileOperationTaskItem> task_item_from_json(const Json& value, std::string_view message);
Result<ProfileOperationTask> task_from_json(const Json& value, std::string_view message);
Result<OperationAuthorizationReceipt> authorization_receipt_from_json(const Json& value, std::string_view message);
Result<ActionIdempotencyReceipt> idempotency_receipt_from_json(const Json& value, std::string_view message);

// True exactly when the action is "stop", "launch", "bulk-stop" or "bulk-launch", the status "failed",
// "partial" or "interrupted", and failed is above 0.
bool is_retryable_outcome(std::string_view action, std::string_view status, std::uint64_t failed);
// The shape of a recovered-proxy restart batch that the application ended in the middle of.
bool is_interrupted_recovered_proxy_batch(const ProfileOperationTask& task);
// An interrupted batch that no task of the list continues yet (ids compared ignoring ASCII case).
bool is_resumable_recovered_proxy_batch(const std::vector<ProfileOperationTask>& tasks,
                                        const ProfileOperationTask& task);

// The profile ids of the "interrupted" rows, in row order: as stored, and ASCII-lower-cased.
std::vector<std::string> collect_interrupted_targets(const std::vector<ProfileOperationTaskItem>& items);
std::vector<std::string> collect_interrupted_target_keys(const std::vector<ProfileOperationTaskItem>& items);

// The target identity of an idempotent action: the profile id of a single launch or stop, the ordered
// target digest of a bulk action, nothing otherwise.
std::optional<std::string> idempotent_target_identity(std::string_view action,
                                                      const std::vector<std::string>& targets);
bool idempotency_receipt_matches_task(const ActionIdempotencyReceipt& receipt, const ProfileOperationTask& task);

std::vector<std::string> task_target_ids(const ProfileOperationTask& task);
std::uint64_t count_items_with_status(const std::vector<ProfileOperationTaskItem>& items, std::string_view status);

}  // namespace dovevid::operation_history
