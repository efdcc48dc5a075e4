/*
 * Defines how history records are recognised, turned into JSON and back, and matched to each
 * other. The readers check member names and types only; vocabularies, digests, ids and times have
 * their own predicates for callers to apply. Writers and readers are built in mirrored pairs, so a
 * new field needs a change in the record, its writer and its reader's member lists. The target
 * identity links the rest: it reduces an action's targets to one string, which a receipt stores
 * and which is later recomputed from the task's rows to prove that the two belong together.
 */
#include "operation_history/records.hpp"

#include <algorithm>
#include <initializer_list>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"

namespace dovevid::operation_history {
namespace {

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The object has no member outside `allowed` and every member of `required`.
// Members among `allowed`, with every `required` one present.
Status check_members(const Json& value, std::initializer_list<std::string_view> allowed,
                     std::initializer_list<std::string_view> required, std::string_view message) {
  // The shared helper takes the required list before the allowed one, the reverse of this
  // wrapper's parameters; swapping them would make optional members mandatory.
  return require_known_members(value, required, allowed, message);
}

// Writes null instead of leaving the member out, so the set of members does not depend on the
// values.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

bool is_task_action(std::string_view w) {
  return one_of(w, {"launch", "stop", "bulk-launch", "bulk-stop", "bulk-restart-recovered-proxy"});
}
bool is_task_source(std::string_view w) { return one_of(w, {"desktop", "local-api", "retry"}); }
bool is_task_status(std::string_view w) {
  return one_of(w, {"running", "completed", "partial", "failed", "interrupted"});
}
bool is_item_status(std::string_view w) { return one_of(w, {"pending", "succeeded", "failed", "interrupted"}); }
// These words differ from the task actions: "retry-launch" and "retry-stop" exist only for
// authorizations, which is why an authorized request carries its task action separately.
bool is_authorization_action(std::string_view w) {
  return one_of(w, {"bulk-launch", "bulk-stop", "retry-launch", "retry-stop"});
}
// Keep in step with idempotent_target_identity, which has a branch for exactly these four actions
// and yields nothing for other words.
bool is_idempotent_action(std::string_view w) { return one_of(w, {"launch", "stop", "bulk-launch", "bulk-stop"}); }

// The explicit ASCII ranges keep the result independent of the locale and refuse any byte of a
// multi-byte UTF-8 character. Length is counted in bytes.
bool is_valid_profile_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// 64 hex digits are the 32 bytes of a SHA-256 digest.
bool is_upper_digest(std::string_view text) { return is_upper_hex_text(text, 64); }

std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text) { return parse_uuid_text(text); }

// 16 bytes give 32 hex digits, cut into groups of 8, 4, 4, 4 and 12 at offsets 0, 8, 12, 16 and
// 20.
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes) {
  std::string hex = hex_lower(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// The high half of byte 6 holds the version: 0x4A shifted right by 4 gives 4. Writing the parsed
// bytes out again and comparing refuses upper-case, braced, URN and unhyphenated spellings, which
// parse to the same bytes.
bool is_canonical_uuid_v4(std::string_view text) {
  auto parsed = parse_uuid(text);
  return parsed && ((*parsed)[6] >> 4) == 4 && uuid_text(*parsed) == text;
}

bool is_canonical_time(std::string_view text) { return is_written_rfc3339_in_own_offset(text); }

Json task_item_to_json(const ProfileOperationTaskItem& item) {
  Json out = Json::object();
  out["profileId"] = item.profile_id;
  out["status"] = item.status;
  out["error"] = optional_text(item.error);
  return out;
}

// Each member written here must be in the allowed list of task_from_json, or the program would
// refuse its own file.
Json task_to_json(const ProfileOperationTask& task) {
  Json out = Json::object();
  out["id"] = task.id;
  out["continuationOf"] = optional_text(task.continuation_of);
  out["action"] = task.action;
  out["source"] = task.source;
  out["status"] = task.status;
  out["total"] = task.total;
  out["succeeded"] = task.succeeded;
  out["failed"] = task.failed;
  out["retryable"] = task.retryable;
  out["startedAt"] = task.started_at;
  out["finishedAt"] = optional_text(task.finished_at);
  // Null means no duration was recorded; a real duration of 0 is written as 0.
  out["durationMs"] = task.duration_ms ? Json(*task.duration_ms) : Json(nullptr);
  Json items = Json::array();
  for (const auto& item : task.items) items.push_back(task_item_to_json(item));
  out["items"] = std::move(items);
  return out;
}

// A member added here changes what a retry token is bound to, so a new task field does not belong
// here merely because task_to_json has it.
Json serialize_operation_task_summary(const ProfileOperationTask& task) {
  Json out = Json::object();
  out["id"] = task.id;
  out["continuationOf"] = optional_text(task.continuation_of);
  out["action"] = task.action;
  out["source"] = task.source;
  out["status"] = task.status;
  out["total"] = task.total;
  out["succeeded"] = task.succeeded;
  out["failed"] = task.failed;
  out["retryable"] = task.retryable;
  out["startedAt"] = task.started_at;
  out["finishedAt"] = optional_text(task.finished_at);
  return out;
}

Json authorization_receipt_to_json(const OperationAuthorizationReceipt& r) {
  Json out = Json::object();
  out["action"] = r.action;
  out["previewTokenSha256"] = r.preview_token_sha256;
  out["committedAt"] = r.committed_at;
  out["expiresAt"] = r.expires_at;
  out["taskId"] = r.task_id;
  out["targetCount"] = r.target_count;
  out["privateInputsOmitted"] = r.private_inputs_omitted;
  return out;
}

Json idempotency_receipt_to_json(const ActionIdempotencyReceipt& r) {
  Json out = Json::object();
  out["keySha256"] = r.key_sha256;
  out["requestSha256"] = r.request_sha256;
  out["action"] = r.action;
  out["source"] = r.source;
  out["profileId"] = r.profile_id;
  out["createdAt"] = r.created_at;
  out["expiresAt"] = r.expires_at;
  out["state"] = r.state;
  out["taskId"] = r.task_id;
  out["privateInputsOmitted"] = r.private_inputs_omitted;
  return out;
}

// The lists are written in stored order, which keeps the tasks newest first. Empty lists become
// empty arrays, not null.
Json store_to_json(const OperationHistoryStore& store) {
  Json out = Json::object();
  out["formatVersion"] = store.format_version;
  Json tasks = Json::array();
  for (const auto& t : store.tasks) tasks.push_back(task_to_json(t));
  out["tasks"] = std::move(tasks);
  Json auth = Json::array();
  for (const auto& r : store.authorization_receipts) auth.push_back(authorization_receipt_to_json(r));
  out["authorizationReceipts"] = std::move(auth);
  out["authorizationRecoveryBlockedUntil"] = optional_text(store.authorization_recovery_blocked_until);
  Json idem = Json::array();
  for (const auto& r : store.action_idempotency_receipts) idem.push_back(idempotency_receipt_to_json(r));
  out["actionIdempotencyReceipts"] = std::move(idem);
  return out;
}

// Only "error" may be left out. The status word is taken as it stands, without a vocabulary check.
Result<ProfileOperationTaskItem> task_item_from_json(const Json& value, std::string_view message) {
  TRY(check_members(value, {"profileId", "status", "error"}, {"profileId", "status"}, message));
  ProfileOperationTaskItem item;
  item.profile_id = TRY(json_string(value, "profileId", message));
  item.status = TRY(json_string(value, "status", message));
  item.error = TRY(json_optional_string(value, "error", message));
  return item;
}

// "continuationOf", "finishedAt" and "durationMs" are allowed but not required, so a task without
// them still reads. Every failure carries the caller's message, whichever member caused it. Counts
// are not compared with the rows here.
Result<ProfileOperationTask> task_from_json(const Json& value, std::string_view message) {
  TRY(check_members(value,
                    {"id", "continuationOf", "action", "source", "status", "total", "succeeded", "failed",
                     "retryable", "startedAt", "finishedAt", "durationMs", "items"},
                    {"id", "action", "source", "status", "total", "succeeded", "failed", "retryable", "startedAt",
                     "items"},
                    message));
  ProfileOperationTask task;
  task.id = TRY(json_string(value, "id", message));
  task.continuation_of = TRY(json_optional_string(value, "continuationOf", message));
  task.action = TRY(json_string(value, "action", message));
  task.source = TRY(json_string(value, "source", message));
  task.status = TRY(json_string(value, "status", message));
  task.total = TRY(json_u64(value, "total", message));
  task.succeeded = TRY(json_u64(value, "succeeded", message));
  task.failed = TRY(json_u64(value, "failed", message));
  task.retryable = TRY(json_bool(value, "retryable", message));
  task.started_at = TRY(json_string(value, "startedAt", message));
  task.finished_at = TRY(json_optional_string(value, "finishedAt", message));
  task.duration_ms = TRY(json_optional_u64(value, "durationMs", message));
  // The member check above guarantees that "items" exists, but not that it is an array, so its
  // type is tested before the loop.
  const Json& items = value.at("items");
  if (!items.is_array()) return fail(std::string(message));
  task.items.reserve(items.size());
  // One bad row fails the whole task; rows are never skipped, because that would leave the counts
  // out of step with them.
  for (const auto& item : items) task.items.push_back(TRY(task_item_from_json(item, message)));
  return task;
}

Result<OperationAuthorizationReceipt> authorization_receipt_from_json(const Json& value, std::string_view message) {
  std::initializer_list<std::string_view> names = {"action", "previewTokenSha256", "committedAt", "expiresAt", "taskId", "targetCount",
                "privateInputsOmitted"};
  // The same list serves as allowed and required, so the object must have exactly these members,
  // "privateInputsOmitted" included.
  TRY(check_members(value, names, names, message));
  OperationAuthorizationReceipt r;
  r.action = TRY(json_string(value, "action", message));
  r.preview_token_sha256 = TRY(json_string(value, "previewTokenSha256", message));
  r.committed_at = TRY(json_string(value, "committedAt", message));
  r.expires_at = TRY(json_string(value, "expiresAt", message));
  r.task_id = TRY(json_string(value, "taskId", message));
  r.target_count = TRY(json_u64(value, "targetCount", message));
  r.private_inputs_omitted = TRY(json_bool(value, "privateInputsOmitted", message));
  return r;
}

// As strict as the authorization reader: no member is optional. State and digests are read as
// plain strings and not judged here.
Result<ActionIdempotencyReceipt> idempotency_receipt_from_json(const Json& value, std::string_view message) {
  std::initializer_list<std::string_view> names = {"keySha256", "requestSha256", "action", "source", "profileId", "createdAt", "expiresAt", "state",
                "taskId", "privateInputsOmitted"};
  TRY(check_members(value, names, names, message));
  ActionIdempotencyReceipt r;
  r.key_sha256 = TRY(json_string(value, "keySha256", message));
  r.request_sha256 = TRY(json_string(value, "requestSha256", message));
  r.action = TRY(json_string(value, "action", message));
  r.source = TRY(json_string(value, "source", message));
  r.profile_id = TRY(json_string(value, "profileId", message));
  r.created_at = TRY(json_string(value, "createdAt", message));
  r.expires_at = TRY(json_string(value, "expiresAt", message));
  r.state = TRY(json_string(value, "state", message));
  r.task_id = TRY(json_string(value, "taskId", message));
  r.private_inputs_omitted = TRY(json_bool(value, "privateInputsOmitted", message));
  return r;
}

// A recovered-proxy restart is never retryable in this sense; it is resumed under the separate
// rules below. An interrupted task with failed = 0 is not retryable either, as it has nothing to
// repeat.
bool is_retryable_outcome(std::string_view action, std::string_view status, std::uint64_t failed) {
  return one_of(action, {"stop", "launch", "bulk-stop", "bulk-launch"}) &&
         one_of(status, {"failed", "partial", "interrupted"}) && failed > 0;
}

std::uint64_t count_items_with_status(const std::vector<ProfileOperationTaskItem>& items, std::string_view status) {
  return static_cast<std::uint64_t>(
      std::count_if(items.begin(), items.end(), [&](const auto& i) { return i.status == status; }));
}

// Retryable must be false because is_retryable_outcome never grants it for this action; a finish
// time and a duration must both be present.
bool is_interrupted_recovered_proxy_batch(const ProfileOperationTask& t) {
  if (t.action != "bulk-restart-recovered-proxy" || (t.source != "retry" && t.source != "desktop") ||
      t.status != "interrupted" || t.retryable || !t.finished_at || !t.duration_ms)
    return false;
  std::uint64_t interrupted = count_items_with_status(t.items, "interrupted");
  // Interrupted rows are counted as failed. A batch of 4 with 3 succeeded and 1 interrupted needs
  // failed = 1, and 3 + 1 = 4 matches the total. Batches above 10 targets are refused.
  if (interrupted < 1 || interrupted > 10 || t.total > 10 || t.failed != interrupted ||
      t.succeeded + interrupted != t.total)
    return false;
  // Leaves no room for "pending" or "failed" rows: each row is either interrupted with an error or
  // succeeded without one.
  return std::all_of(t.items.begin(), t.items.end(), [](const ProfileOperationTaskItem& i) {
    return (i.status == "interrupted" && i.error) || (i.status == "succeeded" && !i.error);
  });
}

// A single continuation closes the batch, whatever became of it. If B continues A and is itself
// interrupted, A stays closed and B is the one that can be resumed.
bool is_resumable_recovered_proxy_batch(const std::vector<ProfileOperationTask>& tasks,
                                        const ProfileOperationTask& task) {
  if (!is_interrupted_recovered_proxy_batch(task)) return false;
  return std::none_of(tasks.begin(), tasks.end(), [&](const ProfileOperationTask& other) {
    return other.continuation_of && ascii_iequals(*other.continuation_of, task.id);
  });
}

std::vector<std::string> collect_interrupted_targets(const std::vector<ProfileOperationTaskItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items)
    if (i.status == "interrupted") out.push_back(i.profile_id);
  return out;
}

// Lower-casing gives keys for matching ids without regard to ASCII case; use the other function
// where the stored spelling matters.
std::vector<std::string> collect_interrupted_target_keys(const std::vector<ProfileOperationTaskItem>& items) {
  std::vector<std::string> out = collect_interrupted_targets(items);
  for (auto& id : out) id = ascii_lower(id);
  return out;
}

// Gives a receipt one string to compare, whatever the number of targets. A bulk action with a
// single target still yields a digest, so it never shares an identity with a plain launch or stop
// of that profile.
std::optional<std::string> idempotent_target_identity(std::string_view action,
                                                      const std::vector<std::string>& targets) {
  if (action == "stop" || action == "launch") {
    if (targets.size() != 1) return std::nullopt;
    return targets.front();
  }
  if (action == "bulk-stop" || action == "bulk-launch") {
    // An empty list or one above 50 targets has no identity, which callers treat as a refusal or a
    // mismatch.
    if (targets.empty() || targets.size() > kMaxTargets) return std::nullopt;
    // The label goes in bare; counts and lengths are 64-bit big-endian, so the order of targets matters.
    Sha256 digest;
    digest.update("dovevid:bulk-action-targets:v1");
    digest.update_u64_be(targets.size());
    // The length before each target keeps the boundaries apart: "ab", "c" is hashed as 2, ab, 1, c
    // and "a", "bc" as 1, a, 2, bc. Without it both would feed the same bytes. Changing the label,
    // the widths or the order would break the match with receipts already stored.
    for (const auto& t : targets) {
      digest.update_u64_be(t.size());
      digest.update(t);
    }
    auto bytes = digest.finish();
    return hex_upper(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  }
  return std::nullopt;
}

// Keeps row order, because the bulk identity depends on it; sorting the rows of a stored task
// would make its receipt stop matching.
std::vector<std::string> task_target_ids(const ProfileOperationTask& task) {
  std::vector<std::string> ids;
  ids.reserve(task.items.size());
  for (const auto& i : task.items) ids.push_back(i.profile_id);
  return ids;
}

// Checks that both records name the same task, action and source, then recomputes the identity
// from the rows, and last compares the receipt's state with the task's outcome.
bool idempotency_receipt_matches_task(const ActionIdempotencyReceipt& r, const ProfileOperationTask& t) {
  if (r.task_id != t.id || r.action != t.action || r.source != t.source) return false;
  if (t.items.size() != t.total) return false;
  auto identity = idempotent_target_identity(t.action, task_target_ids(t));
  if (!identity || *identity != r.profile_id) return false;
  const std::uint64_t n = t.items.size();
  // A task can be interrupted before its receipt is settled, so "prepared" fits both statuses.
  if (r.state == "prepared") return t.status == "running" || t.status == "interrupted";
  if (r.state == "succeeded") return t.status == "completed" && t.succeeded == n && t.failed == 0;
  // A partly successful bulk task counts as failed: with 5 rows, 3 succeeded and 2 failed, the
  // status is "partial" and 3 + 2 = 5 accounts for every row.
  if (r.state == "failed")
    return (t.status == "failed" || t.status == "partial") && t.failed > 0 && t.succeeded + t.failed == n;
  // An unknown state matches no task.
  return false;
}

}  // namespace dovevid::operation_history
