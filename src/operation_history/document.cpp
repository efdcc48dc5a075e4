/*
 * Reads, checks and writes the operation history, a JSON document of tasks and two kinds of
 * receipts. Reading goes from file to bytes, through a strict parse that accepts formats 1 to 4
 * and lifts them into one store of format 4, and ends in validate_operation_history.
 * serialize_operation_history runs the same validation before it renders the text by hand and
 * checks encoding and size. Loading from a path reports a copy state, so absent, unverifiable,
 * damaged and loaded files can be told apart.
 */
#include "operation_history/document.hpp"

#include <unordered_map>
#include <unordered_set>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "storage/labeled_store.hpp"

namespace dovevid::operation_history {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

// Built on first use and kept for the life of the program, so the returned reference stays valid.
const storage::StoreTexts& operation_history_texts() {
  static const storage::StoreTexts texts =
      storage::StoreTexts::labelled("环境操作历史", "OPERATION_HISTORY_WRITER_ACTIVE: 环境操作历史已有活动写入者");
  return texts;
}

// The two layers of the result differ: a failure means the file could not be read, while an empty
// optional means there is no file.
Result<std::optional<std::string>> read_operation_history_file(const fs::path& path, std::size_t max_bytes) {
  return storage::read_store_file(operation_history_texts(), path, max_bytes);
}

namespace {

// One bad task fails the whole list. Call it after only_members has confirmed that "tasks" exists,
// because at() throws on a missing member.
Result<std::vector<ProfileOperationTask>> read_tasks(const Json& root, std::string_view message) {
  const Json& tasks = root.at("tasks");
  if (!tasks.is_array()) return fail(std::string(message));
  std::vector<ProfileOperationTask> out;
  out.reserve(tasks.size());
  for (const auto& t : tasks) out.push_back(TRY(task_from_json(t, message)));
  return out;
}

// Works like read_tasks, for a list that exists from format 2 on.
Result<std::vector<OperationAuthorizationReceipt>> read_authorization_receipts(const Json& root,
                                                                              std::string_view message) {
  const Json& list = root.at("authorizationReceipts");
  if (!list.is_array()) return fail(std::string(message));
  std::vector<OperationAuthorizationReceipt> out;
  out.reserve(list.size());
  for (const auto& r : list) out.push_back(TRY(authorization_receipt_from_json(r, message)));
  return out;
}

// Works like read_tasks, for a list that exists from format 3 on.
Result<std::vector<ActionIdempotencyReceipt>> read_idempotency_receipts(const Json& root, std::string_view message) {
  const Json& list = root.at("actionIdempotencyReceipts");
  if (!list.is_array()) return fail(std::string(message));
  std::vector<ActionIdempotencyReceipt> out;
  out.reserve(list.size());
  for (const auto& r : list) out.push_back(TRY(idempotency_receipt_from_json(r, message)));
  return out;
}

// Refuses unknown members as well as missing ones. A member that was silently ignored would be
// lost when the document is written back. Names that are allowed but not required, such as
// authorizationRecoveryBlockedUntil, may be absent.
Status only_members(const Json& root, std::initializer_list<std::string_view> allowed,
                    std::initializer_list<std::string_view> required, std::string_view message) {
  for (auto it = root.begin(); it != root.end(); ++it) {
    bool known = false;
    for (auto name : allowed) known = known || name == it.key();
    if (!known) return fail(std::string(message));
  }
  for (auto name : required)
    if (!root.contains(std::string(name))) return fail(std::string(message));
  return ok();
}

}  // namespace

Result<ParsedOperationHistory> parse_operation_history_bytes(std::string_view bytes) {
  Json root = TRY(parse_json_strict(bytes, "环境操作历史文件已损坏", StrictJsonLimits{kMaxHistoryBytes + 1, 64}));
  if (!root.is_object()) return fail("环境操作历史文件缺少版本");
  auto version_it = root.find("formatVersion");
  if (version_it == root.end()) return fail("环境操作历史文件缺少版本");
  std::uint64_t version = 0;
  // A whole number from 0 up is taken whether it is stored as signed or unsigned. A negative
  // number, a string or a fraction such as 4.0 counts as a missing version, not as an unsupported
  // one.
  if (version_it->is_number_unsigned()) {
    version = version_it->get<std::uint64_t>();
  } else if (version_it->is_number_integer() && version_it->get<std::int64_t>() >= 0) {
    version = static_cast<std::uint64_t>(version_it->get<std::int64_t>());
  } else {
    return fail("环境操作历史文件缺少版本");
  }

  ParsedOperationHistory parsed;
  OperationHistoryStore& store = parsed.store;
  switch (version) {
    // Format 1 knows only tasks, so both receipt lists and the recovery barrier stay empty.
    case 1: {
      constexpr std::string_view m = "环境操作历史旧版文件已损坏";
      TRY(only_members(root, {"formatVersion", "tasks"}, {"formatVersion", "tasks"}, m));
      store.tasks = TRY(read_tasks(root, m));
      break;
    }
    case 2: {
      constexpr std::string_view m = "环境操作历史授权版文件已损坏";
      TRY(only_members(root, {"formatVersion", "tasks", "authorizationReceipts", "authorizationRecoveryBlockedUntil"},
                       {"formatVersion", "tasks", "authorizationReceipts"}, m));
      store.tasks = TRY(read_tasks(root, m));
      store.authorization_receipts = TRY(read_authorization_receipts(root, m));
      store.authorization_recovery_blocked_until =
          TRY(json_optional_string(root, "authorizationRecoveryBlockedUntil", m));
      break;
    }
    // Formats 3 and 4 have the same members here. They differ in the error text and in whether the
    // result counts as migrated.
    case 3:
    case 4: {
      const std::string_view m = version == 3 ? "环境操作历史幂等版文件已损坏" : "环境操作历史文件已损坏";
      TRY(only_members(root,
                       {"formatVersion", "tasks", "authorizationReceipts", "authorizationRecoveryBlockedUntil",
                        "actionIdempotencyReceipts"},
                       {"formatVersion", "tasks", "authorizationReceipts", "actionIdempotencyReceipts"}, m));
      store.tasks = TRY(read_tasks(root, m));
      store.authorization_receipts = TRY(read_authorization_receipts(root, m));
      store.authorization_recovery_blocked_until =
          TRY(json_optional_string(root, "authorizationRecoveryBlockedUntil", m));
      store.action_idempotency_receipts = TRY(read_idempotency_receipts(root, m));
      break;
    }
    default:
      return fail("环境操作历史文件版本不受支持");
  }
  // Validation accepts format 4 alone, so the number is raised first and the original version
  // lives on in the two flags. Version 3 gives migrated without legacy_layout, version 1 sets
  // both, and version 4 sets neither.
  store.format_version = 4;
  parsed.migrated = version != 4;
  parsed.legacy_layout = version == 1;
  // Older documents have to meet the current rules too, not just those of their own format.
  TRY(validate_operation_history(store));
  return parsed;
}

// Keeps the exact bytes next to the parsed store when they are good. They are moved only after
// parsing, which reads them through a view. For damaged bytes just the state is returned, without
// the text or the reason.
OperationHistoryCopy classify_operation_history_bytes(std::string bytes) {
  OperationHistoryCopy copy;
  auto parsed = parse_operation_history_bytes(bytes);
  if (!parsed) {
    copy.state = CopyState::Damaged;
    return copy;
  }
  copy.state = CopyState::Loaded;
  copy.store = std::move(parsed->store);
  copy.migrated = parsed->migrated;
  copy.legacy_layout = parsed->legacy_layout;
  copy.bytes = std::move(bytes);
  return copy;
}

// A failed read is kept apart from damage: the content of an unreadable file is unknown, so it is
// Unverifiable, and a missing file is Absent.
OperationHistoryCopy parse_operation_history(const fs::path& path) {
  auto read = read_operation_history_file(path);
  if (!read) return copy_in_state(CopyState::Unverifiable);
  if (!*read) return copy_in_state(CopyState::Absent);
  return classify_operation_history_bytes(std::move(**read));
}

namespace {

// Whole seconds from `from` to `to`, when `to` is not before `from`.
std::optional<std::int64_t> whole_seconds_between(UtcTime from, UtcTime to) {
  // An end before the start gives no value, which the callers treat as invalid. Parts of a second
  // are dropped, so 10.9 seconds counts as 10.
  if (to < from) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

bool has_control(std::string_view text) { return has_control_characters(text); }

}  // namespace

// Checks the store as a whole and changes nothing: sizes first, then authorization receipts,
// tasks, continuation links and idempotency receipts. The first broken rule decides the message.
// The order matters, since later blocks rely on facts that earlier ones have established.
Status validate_operation_history(const OperationHistoryStore& s) {
  if (s.format_version != 4 || s.tasks.size() > kMaxTasks || s.authorization_receipts.size() > kMaxReceipts ||
      s.action_idempotency_receipts.size() > kMaxReceipts)
    return fail("环境操作历史版本或数量无效");
  if (s.authorization_recovery_blocked_until && !parse_rfc3339(*s.authorization_recovery_blocked_until))
    return fail("环境操作授权恢复屏障时间无效");

  // Tasks by their exact id (the receipts name their task exactly).
  std::unordered_map<std::string_view, const ProfileOperationTask*> task_by_id;
  // Keys and pointers refer into s.tasks, so the map is good only while the store is unchanged. If
  // two tasks share an id the first one is kept here, and the task block below refuses the store.
  for (const auto& t : s.tasks) task_by_id.emplace(t.id, &t);

  {
    // One set keeps a preview token from being committed twice for the same action, the other
    // keeps a task from having two authorization receipts.
    std::unordered_set<std::string> token_pairs;
    std::unordered_set<std::string> task_ids;
    for (const auto& r : s.authorization_receipts) {
      auto committed = parse_rfc3339(r.committed_at);
      if (!committed) return fail("环境操作授权提交时间无效");
      auto expires = parse_rfc3339(r.expires_at);
      if (!expires) return fail("环境操作授权到期时间无效");
      if (!parse_uuid(r.task_id)) return fail("环境操作授权任务身份无效");
      auto lifetime = whole_seconds_between(*committed, *expires);
      // Being parseable is not enough: times and ids must also be in canonical form, so that one
      // value has one spelling. The inserts stand last in the chain and return false for a
      // duplicate, which fails the receipt.
      bool fits = is_authorization_action(r.action) && is_upper_digest(r.preview_token_sha256) &&
                  is_canonical_time(r.committed_at) && is_canonical_time(r.expires_at) && lifetime &&
                  *lifetime <= kAuthorizationLifetimeSeconds && is_canonical_uuid_v4(r.task_id) &&
                  r.target_count >= 1 && r.target_count <= kMaxTargets && r.private_inputs_omitted &&
                  token_pairs.insert(r.action + '\n' + r.preview_token_sha256).second &&
                  task_ids.insert(ascii_lower(r.task_id)).second;
      // A receipt may outlive its task, so a task that is not in the history is accepted. If the
      // task is there, both must agree: a bulk-stop receipt for 3 targets needs a desktop
      // bulk-stop task with a total of 3.
      if (fits) {
        auto it = task_by_id.find(r.task_id);
        if (it != task_by_id.end()) {
          const ProfileOperationTask& t = *it->second;
          // Retry receipts cover single and bulk tasks alike, but only those whose source is
          // "retry".
          bool kind_fits = (r.action == "bulk-stop" && t.action == "bulk-stop" && t.source == "desktop") ||
                           (r.action == "bulk-launch" && t.action == "bulk-launch" && t.source == "desktop") ||
                           (r.action == "retry-stop" && (t.action == "stop" || t.action == "bulk-stop") &&
                            t.source == "retry") ||
                           (r.action == "retry-launch" && (t.action == "launch" || t.action == "bulk-launch") &&
                            t.source == "retry");
          fits = r.target_count == t.total && kind_fits;
        }
      }
      if (!fits) return fail("环境操作授权提交收据无效或重复");
    }
  }

  {
    std::unordered_set<std::string> task_ids;
    std::unordered_set<std::string> predecessors;
    for (const auto& t : s.tasks) {
      // Ids are compared in lower case, so two spellings of one id count as a duplicate. A task
      // without items is invalid, and its total must equal the number of items.
      bool valid = parse_uuid(t.id) && task_ids.insert(ascii_lower(t.id)).second && is_task_action(t.action) &&
                   is_task_source(t.source) && is_task_status(t.status) && !t.items.empty() &&
                   t.items.size() <= kMaxTargets && t.items.size() == t.total && parse_rfc3339(t.started_at);
      if (!valid) return fail("环境操作历史包含无效任务");
      // Only a retried bulk-restart-recovered-proxy task may continue another one. It cannot
      // continue itself, and the predecessors set lets each task be continued at most once.
      if (t.continuation_of) {
        const std::string& c = *t.continuation_of;
        bool link = parse_uuid(c) && !ascii_iequals(c, t.id) && t.action == "bulk-restart-recovered-proxy" &&
                    t.source == "retry" && predecessors.insert(ascii_lower(c)).second;
        if (!link) return fail("环境操作历史包含无效或重复续跑关系");
      }
      // Declared inside the loop, so a profile may occur in many tasks but only once within one of
      // them, whatever its case.
      std::unordered_set<std::string> targets;
      for (const auto& item : t.items) {
        // A row carries a reason exactly when it failed or was cut off.
        bool settled_badly = item.status == "failed" || item.status == "interrupted";
        // Length is counted in code points, not bytes, so Chinese text gets the same room as
        // English. If the text cannot be counted, value_or supplies one more than the limit and
        // the item is refused.
        bool ok_item = is_valid_profile_id(item.profile_id) && targets.insert(ascii_lower(item.profile_id)).second &&
                       is_item_status(item.status) && settled_badly == item.error.has_value() &&
                       (!item.error || (code_point_count(*item.error).value_or(kMaxErrorChars + 1) <= kMaxErrorChars &&
                                        !has_control(*item.error)));
        if (!ok_item) return fail("环境操作历史包含无效目标");
      }
      const bool running = t.status == "running";
      const std::uint64_t pending = count_items_with_status(t.items, "pending");
      const std::uint64_t interrupted = count_items_with_status(t.items, "interrupted");
      // Interrupted items count as failed: with 3 succeeded, 1 failed and 1 interrupted, the task
      // must say succeeded 3 and failed 2. A running task has no end time, no duration and no
      // interrupted items; a finished one has both values and nothing pending.
      bool counts = t.succeeded == count_items_with_status(t.items, "succeeded") &&
                    t.failed == count_items_with_status(t.items, "failed") + interrupted &&
                    running == !t.finished_at.has_value() && running == !t.duration_ms.has_value() &&
                    (running ? interrupted == 0 : pending == 0);
      if (!counts) return fail("环境操作历史计数或状态不一致");
      // The stored flag must equal the one worked out from action, status and failures. Reading
      // finished_at is fine at this point, because the counts check has shown that a task which is
      // not running has one.
      if (t.retryable != is_retryable_outcome(t.action, t.status, t.failed) ||
          (!running && !parse_rfc3339(*t.finished_at)))
        return fail("环境操作历史计数或状态不一致");
      // No failures means "completed", 2 succeeded with 1 failed means "partial", and 0 succeeded
      // with 3 failed means "failed". An interrupted task keeps its own status whatever the counts
      // are.
      if (!running && t.status != "interrupted") {
        std::string_view expected = t.failed == 0 ? "completed" : (t.succeeded > 0 ? "partial" : "failed");
        if (t.status != expected) return fail("环境操作历史结果状态不一致");
      }
    }
  }

  {
    // A continuation may spell its predecessor's id in another case, so this map is keyed by
    // lower-case ids, unlike task_by_id. It comes after the task block, which has ruled out
    // duplicates in that form.
    std::unordered_map<std::string, const ProfileOperationTask*> task_by_lower_id;
    for (const auto& t : s.tasks) task_by_lower_id.emplace(ascii_lower(t.id), &t);
    for (const auto& t : s.tasks) {
      if (!t.continuation_of) continue;
      auto it = task_by_lower_id.find(ascii_lower(*t.continuation_of));
      if (it == task_by_lower_id.end()) continue;  // the resumed task has left the history
      const ProfileOperationTask& before = *it->second;
      auto started = parse_rfc3339(t.started_at);
      if (!started) return fail("环境操作续跑开始时间无效");
      // A task that is still running cannot be resumed, so the predecessor needs an end time to
      // compare with.
      if (!before.finished_at) return fail("环境操作续跑原任务缺少终态时间");
      auto finished = parse_rfc3339(*before.finished_at);
      if (!finished) return fail("环境操作续跑原任务终态时间无效");
      std::vector<std::string> keys;
      for (const auto& item : t.items) keys.push_back(ascii_lower(item.profile_id));
      // The vectors are compared element by element, so the continuation must list the interrupted
      // targets in the same order, with none added or left out. It may start at the very moment
      // the earlier task finished, but not before.
      if (!is_interrupted_recovered_proxy_batch(before) || keys != collect_interrupted_target_keys(before.items) ||
          *started < *finished)
        return fail("环境操作历史续跑关系与原任务不一致");
    }
  }

  {
    // These sets hold views into the store and no lower-case copies. That is enough because the
    // digests and ids are checked for canonical form before they are inserted.
    std::unordered_set<std::string_view> keys;
    std::unordered_set<std::string_view> task_ids;
    for (const auto& r : s.action_idempotency_receipts) {
      auto created = parse_rfc3339(r.created_at);
      if (!created) return fail("环境启停幂等记录创建时间无效");
      auto expires = parse_rfc3339(r.expires_at);
      if (!expires) return fail("环境启停幂等记录到期时间无效");
      if (!parse_uuid(r.task_id)) return fail("环境启停幂等记录任务身份无效");
      auto it = task_by_id.find(r.task_id);
      // Unlike an authorization receipt, this one may not outlive its task. Whoever removes a task
      // from the history must remove its idempotency receipt as well, or the store no longer
      // validates.
      if (it == task_by_id.end()) return fail("环境启停幂等记录缺少绑定任务");
      auto lifetime = whole_seconds_between(*created, *expires);
      // For bulk actions the profile_id field holds an upper-case digest in place of a single
      // profile's id, so it is checked by a different rule.
      bool bulk = r.action == "bulk-stop" || r.action == "bulk-launch";
      bool fits = is_upper_digest(r.key_sha256) && is_upper_digest(r.request_sha256) &&
                  is_idempotent_action(r.action) && r.source == "local-api" &&
                  (bulk ? is_upper_digest(r.profile_id) : is_valid_profile_id(r.profile_id)) &&
                  is_canonical_time(r.created_at) && is_canonical_time(r.expires_at) && lifetime &&
                  *lifetime <= kIdempotencyLifetimeSeconds &&
                  (r.state == "prepared" || r.state == "succeeded" || r.state == "failed") &&
                  is_canonical_uuid_v4(r.task_id) && r.private_inputs_omitted && keys.insert(r.key_sha256).second &&
                  task_ids.insert(r.task_id).second && idempotency_receipt_matches_task(r, *it->second);
      if (!fits) return fail("环境启停幂等记录无效、重复或与任务历史不一致");
    }
  }
  return ok();
}

namespace {

// The document's two-space indented rendering, written directly: the same text nlohmann's dump(2) gives for
// store_to_json, without building the intermediate tree (a bulk run renders the whole document per step).
class Renderer {
 public:
  // Turns false at the first text that is not valid UTF-8 and stays so. Rendering carries on
  // regardless, so the caller has to test it at the end.
  bool ok = true;
  std::string out;

  // Writes one quoted JSON string. For a"b it copies a, writes the escaped quote, moves run past
  // it and copies b after the loop. Bytes from 0x80 up are copied as they are, so non-English text
  // stays readable in the file.
  void text(std::string_view s) {
    if (!is_valid_utf8(s)) ok = false;
    out.push_back('"');
    // Runs of ordinary bytes are copied whole; only quotes, backslashes and controls are escaped.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(s, run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        }
      }
    }
    out.append(s, run, s.size() - run);
    out.push_back('"');
  }
  // An absent value is written as null, so the member itself is still present in the text.
  void optional_text(const std::optional<std::string>& s) {
    if (s) text(*s); else out += "null";
  }
  void number(std::uint64_t v) { out += std::to_string(v); }
  void boolean(bool v) { out += v ? "true" : "false"; }
  void indent(int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

  // Members of an object: the first opens it, the others follow after a comma.
  void key(int depth, std::string_view name, bool first) {
    // The depth is that of the object, and its members sit one level deeper: at depth 1 the name
    // starts after four spaces. The name is written without escaping, so it must be a plain
    // literal. Each object needs one call with first set, and close_object at the end.
    out += first ? "{\n" : ",\n";
    indent(depth + 1);
    out.push_back('"');
    out += name;
    out += "\": ";
  }
  void close_object(int depth) {
    out.push_back('\n');
    indent(depth);
    out.push_back('}');
  }
  // An empty list is written as [] on one line, as dump does. Otherwise each element is indented
  // one level below the list, and the callback gets that deeper level so that it can place its own
  // members and closing brace.
  template <class T, class F>
  void array(const std::vector<T>& items, int depth, F element) {
    if (items.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ",\n";
      indent(depth + 1);
      element(items[i], depth + 1);
    }
    out.push_back('\n');
    indent(depth);
    out.push_back(']');
  }

  // The order of the calls is the order of the members in the file. Moving one would change the
  // text and break its match with dump, even though the JSON would mean the same.
  void item(const ProfileOperationTaskItem& i, int d) {
    key(d, "profileId", true);
    text(i.profile_id);
    key(d, "status", false);
    text(i.status);
    key(d, "error", false);
    optional_text(i.error);
    close_object(d);
  }
  void task(const ProfileOperationTask& t, int d) {
    key(d, "id", true);
    text(t.id);
    key(d, "continuationOf", false);
    optional_text(t.continuation_of);
    key(d, "action", false);
    text(t.action);
    key(d, "source", false);
    text(t.source);
    key(d, "status", false);
    text(t.status);
    key(d, "total", false);
    number(t.total);
    key(d, "succeeded", false);
    number(t.succeeded);
    key(d, "failed", false);
    number(t.failed);
    key(d, "retryable", false);
    boolean(t.retryable);
    key(d, "startedAt", false);
    text(t.started_at);
    key(d, "finishedAt", false);
    optional_text(t.finished_at);
    key(d, "durationMs", false);
    // A running task has no duration yet, and 0 would read as a measured one, so null is written.
    if (t.duration_ms) number(*t.duration_ms); else out += "null";
    key(d, "items", false);
    // The list belongs to a member of the task, hence one level deeper. From the top, tasks are a
    // list at depth 1, a task is at 2, its items list at 3 and an item at 4.
    array(t.items, d + 1, [&](const ProfileOperationTaskItem& i, int dd) { item(i, dd); });
    close_object(d);
  }
  void authorization(const OperationAuthorizationReceipt& r, int d) {
    key(d, "action", true);
    text(r.action);
    key(d, "previewTokenSha256", false);
    text(r.preview_token_sha256);
    key(d, "committedAt", false);
    text(r.committed_at);
    key(d, "expiresAt", false);
    text(r.expires_at);
    key(d, "taskId", false);
    text(r.task_id);
    key(d, "targetCount", false);
    number(r.target_count);
    key(d, "privateInputsOmitted", false);
    boolean(r.private_inputs_omitted);
    close_object(d);
  }
  void idempotency(const ActionIdempotencyReceipt& r, int d) {
    key(d, "keySha256", true);
    text(r.key_sha256);
    key(d, "requestSha256", false);
    text(r.request_sha256);
    key(d, "action", false);
    text(r.action);
    key(d, "source", false);
    text(r.source);
    key(d, "profileId", false);
    text(r.profile_id);
    key(d, "createdAt", false);
    text(r.created_at);
    key(d, "expiresAt", false);
    text(r.expires_at);
    key(d, "state", false);
    text(r.state);
    key(d, "taskId", false);
    text(r.task_id);
    key(d, "privateInputsOmitted", false);
    boolean(r.private_inputs_omitted);
    close_object(d);
  }
  // Writes the whole document, including both receipt lists when they are empty. The recovery
  // barrier is written even when unset, as null, although the reader also accepts a document
  // without it.
  void store(const OperationHistoryStore& s) {
    key(0, "formatVersion", true);
    number(s.format_version);
    key(0, "tasks", false);
    array(s.tasks, 1, [&](const ProfileOperationTask& t, int d) { task(t, d); });
    key(0, "authorizationReceipts", false);
    array(s.authorization_receipts, 1, [&](const OperationAuthorizationReceipt& r, int d) { authorization(r, d); });
    key(0, "authorizationRecoveryBlockedUntil", false);
    optional_text(s.authorization_recovery_blocked_until);
    key(0, "actionIdempotencyReceipts", false);
    array(s.action_idempotency_receipts, 1, [&](const ActionIdempotencyReceipt& r, int d) { idempotency(r, d); });
    close_object(0);
  }
};

}  // namespace

// Skips validation, the encoding flag and the size limit, so the text may be one that
// parse_operation_history_bytes refuses. Callers who need a document that can be read back should
// use serialize_operation_history.
std::string render_operation_history_unchecked(const OperationHistoryStore& store) {
  Renderer r;
  r.out.reserve(64 * 1024);
  r.store(store);
  // The string is a member of the local renderer, not a local variable itself, so without the move
  // it would be copied.
  return std::move(r.out);
}

// Validates before rendering, so an inconsistent store fails without the cost of producing the
// text. The parser applies the same rules, so what is written here meets them again on reading.
Result<std::string> serialize_operation_history(const OperationHistoryStore& store) {
  TRY(validate_operation_history(store));
  Renderer r;
  // Reserving the upper limit at once spares a document within it any reallocation while it grows.
  r.out.reserve(kMaxHistoryBytes);
  r.store(store);
  // Validation does not check the encoding of every string, so the flag gathered during rendering
  // is tested here. The size is known only once the text exists, which is why that limit comes
  // last.
  if (!r.ok) return fail("环境操作历史包含无效文本");
  if (r.out.size() > kMaxHistoryBytes) return fail("环境操作历史超过体积上限");
  return std::move(r.out);
}

}  // namespace dovevid::operation_history
