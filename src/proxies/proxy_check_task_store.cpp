#include "proxies/proxy_check_task_store.hpp"

#include <cerrno>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "browser/process_identity.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "storage/atomic_json.hpp"
#include "base/semantic_version.hpp"
#include "storage/data_root.hpp"
#include "storage/labeled_store.hpp"
#include "storage/plain_directory.hpp"

namespace dovevid::proxies {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;
namespace r = dovevid::record;

namespace {

constexpr std::string_view kRecordInvalid = "代理检测任务私有重试记录结构或计数无效";
constexpr std::string_view kTargetInvalid = "代理检测任务私有重试目标无效";
constexpr std::string_view kStageRelationInvalid = "代理检测任务私有重试阶段关系无效";

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_read_hook;
std::function<bool(TaskCommitStep)> g_commit_hook;

void run_read_hook(const fs::path& path) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_read_hook;
  }
  if (hook) hook(path);
}

Status run_commit_hook(TaskCommitStep step) {
  std::function<bool(TaskCommitStep)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_commit_hook;
  }
  if (hook && !hook(step)) return fail("代理检测任务提交在测试断点处停止");
  return ok();
}

std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  if (a > UINT64_MAX - b) return std::nullopt;
  return a + b;
}

bool is_proxy_id_text(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

bool is_canonical_lower_uuid(std::string_view text) {
  auto parsed = parse_uuid_text(text);
  if (!parsed) return false;
  std::string hex = hex_lower(std::span<const std::uint8_t>(parsed->data(), parsed->size()));
  std::string canonical = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                          hex.substr(16, 4) + "-" + hex.substr(20);
  return canonical == text;
}

// The canonical bytes this process rendered most recently, with their store and digest. Every commit reads
// each copy several times; the bytes of a copy are still read in full and compared byte for byte every time,
// but bytes equal to a rendering of a validated store need not be parsed and validated again (they read back
// as exactly that store). Keyed by the full bytes only; nothing here depends on the files.
struct Rendering : storage::Rendering {
  ProxyCheckTaskStore store;
};

// The store engine's parsed document of the task store.
struct TaskDocument : storage::CopyDocument {
  ProxyCheckTaskStore store;
};

class RenderingCache {
 public:
  std::shared_ptr<const Rendering> find(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
      if (e->bytes == bytes) return e;
    return nullptr;
  }
  void add(std::shared_ptr<const Rendering> entry) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& e) { return e->bytes == entry->bytes; });
    entries_.insert(entries_.begin(), std::move(entry));
    if (entries_.size() > 2) entries_.pop_back();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<const Rendering>> entries_;
};

RenderingCache& renderings() {
  static RenderingCache cache;
  return cache;
}

// ----- layout readers -----

const r::TypeRef& record_type() {
  static const r::TypeRef type = [] {
    auto spec = std::make_shared<r::RecordSpec>();
    spec->name = "ProxyCheckTaskRecord";
    spec->fields = {r::required("formatVersion", r::u8()), r::required("task", proxy_check_task_snapshot_type()),
                    r::required("retryTargetsComplete", r::boolean()),
                    r::required("failedTargets", r::array_of(proxy_check_retry_target_type()))};
    return r::record(spec);
  }();
  return type;
}

const r::TypeRef& store_type() {
  static const r::TypeRef type = [] {
    auto spec = std::make_shared<r::RecordSpec>();
    spec->name = "ProxyCheckTaskStore";
    spec->fields = {r::required("formatVersion", r::u8()), r::required("records", r::array_of(record_type())),
                    r::required("consumedRetryTaskIds", r::array_of(r::text()))};
    return r::record(spec);
  }();
  return type;
}

r::TypeRef legacy_type(bool v2) {
  auto spec = std::make_shared<r::RecordSpec>();
  spec->name = v2 ? "ProxyCheckTaskSnapshotV2" : "ProxyCheckTaskSnapshotV1";
  spec->fields = {r::required("formatVersion", r::u8()), r::required("id", r::text()),
                  r::required("status", r::text()),       r::required("total", r::u64()),
                  r::required("completed", r::u64()),     r::required("online", r::u64()),
                  r::required("failed", r::u64())};
  if (v2) {
    spec->fields.push_back(r::required("failureBreakdownComplete", r::boolean()));
    for (const char* name : {"connectionFailed", "authenticationFailed", "handshakeFailed", "exitServiceFailed",
                             "unknownFailed"})
      spec->fields.push_back(r::required(name, r::u64()));
  }
  for (auto& f : std::vector<r::Field>{r::required("skipped", r::u64()), r::required("cancelRequested", r::boolean()),
                                       r::required("startedAt", r::text()),
                                       r::required("finishedAt", r::optional(r::text())),
                                       r::required("lastError", r::optional(r::text()))})
    spec->fields.push_back(std::move(f));
  return r::record(spec);
}

const r::TypeRef& v2_type() {
  static const r::TypeRef type = legacy_type(true);
  return type;
}
const r::TypeRef& v1_type() {
  static const r::TypeRef type = legacy_type(false);
  return type;
}

std::optional<std::string> optional_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

Result<ProxyCheckTaskRecord> record_from_normalised(const Json& v) {
  ProxyCheckTaskRecord rec;
  rec.format_version = v["formatVersion"].get<std::uint8_t>();
  rec.task = TRY(proxy_check_task_snapshot_from_value(v["task"]));
  rec.retry_targets_complete = v["retryTargetsComplete"].get<bool>();
  for (const auto& t : v["failedTargets"]) rec.failed_targets.push_back(TRY(proxy_check_retry_target_from_value(t)));
  return rec;
}

ProxyCheckTaskSnapshot snapshot_from_legacy(const Json& v, bool v2) {
  ProxyCheckTaskSnapshot s;
  s.format_version = 3;
  s.id = v["id"].get<std::string>();
  s.status = v["status"].get<std::string>();
  s.total = v["total"].get<std::uint64_t>();
  s.completed = v["completed"].get<std::uint64_t>();
  s.online = v["online"].get<std::uint64_t>();
  s.failed = v["failed"].get<std::uint64_t>();
  if (v2) {
    s.failure_breakdown_complete = v["failureBreakdownComplete"].get<bool>();
    s.connection_failed = v["connectionFailed"].get<std::uint64_t>();
    s.authentication_failed = v["authenticationFailed"].get<std::uint64_t>();
    s.handshake_failed = v["handshakeFailed"].get<std::uint64_t>();
    s.exit_service_failed = v["exitServiceFailed"].get<std::uint64_t>();
    s.unknown_failed = v["unknownFailed"].get<std::uint64_t>();
  } else {
    // The oldest layout kept no stages: every failure counts as one of unknown stage.
    s.failure_breakdown_complete = false;
    s.unknown_failed = s.failed;
  }
  s.retry_available = false;
  s.retry_target_count = 0;
  s.skipped = v["skipped"].get<std::uint64_t>();
  s.cancel_requested = v["cancelRequested"].get<bool>();
  s.started_at = v["startedAt"].get<std::string>();
  s.finished_at = optional_text(v["finishedAt"]);
  s.last_error = optional_text(v["lastError"]);
  return s;
}

Result<ParsedTaskDocument> one_record_store(ProxyCheckTaskRecord record) {
  ParsedTaskDocument doc;
  doc.store.records.push_back(std::move(record));
  doc.converted = true;
  return doc;
}

Result<ParsedTaskDocument> upgraded_legacy(const Json& v, bool v2) {
  std::uint8_t version = v["formatVersion"].get<std::uint8_t>();
  if (version != (v2 ? 2 : 1)) return fail("代理检测任务旧记录版本无效");
  ProxyCheckTaskRecord rec;
  rec.task = snapshot_from_legacy(v, v2);
  TRY(check_proxy_check_task_snapshot(rec.task));
  rec.retry_targets_complete = false;
  TRY(validate_proxy_check_task_record(rec));
  return one_record_store(std::move(rec));
}

}  // namespace

// ----- records -----

Json proxy_check_task_record_to_json(const ProxyCheckTaskRecord& rec) {
  Json j = Json::object();
  j["formatVersion"] = rec.format_version;
  j["task"] = proxy_check_task_snapshot_to_json(rec.task);
  j["retryTargetsComplete"] = rec.retry_targets_complete;
  Json targets = Json::array();
  for (const auto& t : rec.failed_targets) targets.push_back(proxy_check_retry_target_to_json(t));
  j["failedTargets"] = std::move(targets);
  return j;
}

Json proxy_check_task_store_to_json(const ProxyCheckTaskStore& store) {
  Json j = Json::object();
  j["formatVersion"] = store.format_version;
  Json records = Json::array();
  for (const auto& rec : store.records) records.push_back(proxy_check_task_record_to_json(rec));
  j["records"] = std::move(records);
  j["consumedRetryTaskIds"] = store.consumed_retry_task_ids;
  return j;
}

Status validate_proxy_check_task_record(const ProxyCheckTaskRecord& rec) {
  const ProxyCheckTaskSnapshot& s = rec.task;
  TRY(check_proxy_check_task_snapshot(s));
  const std::uint64_t n = rec.failed_targets.size();
  bool active = is_active_proxy_check_status(s.status);
  bool counts = rec.format_version == 4 && n <= 1000 && (rec.retry_targets_complete ? n == s.failed : n == 0) &&
                n == s.retry_target_count && (active ? !s.retry_available : s.retry_available == (n > 0));
  if (!counts) return fail(std::string(kRecordInvalid));
  std::unordered_set<std::string> seen;
  std::uint64_t per_stage[5] = {0, 0, 0, 0, 0};
  for (const auto& t : rec.failed_targets) {
    if (!is_proxy_id_text(t.proxy_id) || !parse_rfc3339(t.expected_updated_at) ||
        !seen.insert(ascii_lower(t.proxy_id)).second)
      return fail(std::string(kTargetInvalid));
    ++per_stage[static_cast<std::size_t>(t.stage)];
  }
  if (rec.retry_targets_complete &&
      (per_stage[0] != s.connection_failed || per_stage[1] != s.authentication_failed ||
       per_stage[2] != s.handshake_failed || per_stage[3] != s.exit_service_failed ||
       per_stage[4] != s.unknown_failed))
    return fail(std::string(kStageRelationInvalid));
  return ok();
}

Status validate_proxy_check_task_history(const ProxyCheckTaskStore& store) {
  if (store.format_version != 1 || store.records.empty() || store.records.size() > kTaskStoreMaxRecords)
    return fail("代理检测任务历史结构或数量无效");
  std::unordered_set<std::string> ids;
  std::optional<UtcTime> previous;
  for (std::size_t i = 0; i < store.records.size(); ++i) {
    const auto& rec = store.records[i];
    TRY(validate_proxy_check_task_record(rec));
    if (!ids.insert(ascii_lower(rec.task.id)).second || (i > 0 && is_active_proxy_check_status(rec.task.status)))
      return fail("代理检测任务历史身份或活动状态无效");
    auto started = parse_rfc3339(rec.task.started_at);
    if (!started) return fail("代理检测任务历史时间无效");
    if (previous && *started > *previous) return fail("代理检测任务历史顺序无效");
    if (rec.task.finished_at) {
      auto finished = parse_rfc3339(*rec.task.finished_at);
      if (finished && *finished < *started) return fail("代理检测任务历史结束时间无效");
    }
    previous = started;
  }
  constexpr std::string_view kConsumedInvalid = "代理检测任务历史重试消费记录无效";
  if (store.consumed_retry_task_ids.size() > store.records.size()) return fail(std::string(kConsumedInvalid));
  std::unordered_set<std::string_view> consumed;
  for (const auto& id : store.consumed_retry_task_ids) {
    if (!is_canonical_lower_uuid(id) || !consumed.insert(id).second || store.records.size() < 2)
      return fail(std::string(kConsumedInvalid));
    bool named = false;
    for (std::size_t i = 1; i < store.records.size(); ++i) {
      const auto& rec = store.records[i];
      if (rec.task.id == id && rec.retry_targets_complete && !rec.failed_targets.empty()) named = true;
    }
    if (!named) return fail(std::string(kConsumedInvalid));
  }
  std::vector<std::string_view> in_order;
  for (std::size_t i = 1; i < store.records.size(); ++i)
    if (consumed.contains(store.records[i].task.id)) in_order.push_back(store.records[i].task.id);
  if (in_order.size() != store.consumed_retry_task_ids.size() ||
      !std::equal(in_order.begin(), in_order.end(), store.consumed_retry_task_ids.begin()))
    return fail("代理检测任务历史重试消费顺序无效");
  return ok();
}

Result<ParsedTaskDocument> parse_proxy_check_task_document(std::string_view bytes) {
  // Each layout's reader refuses unknown, repeated and missing members, so the first that accepts decides;
  // a later failure of the accepted layout refuses the document without trying the others.
  if (auto v = r::read_record_from_text(store_type(), bytes)) {
    ParsedTaskDocument doc;
    doc.store.format_version = (*v)["formatVersion"].get<std::uint8_t>();
    for (const auto& rec : (*v)["records"]) doc.store.records.push_back(TRY(record_from_normalised(rec)));
    for (const auto& id : (*v)["consumedRetryTaskIds"]) doc.store.consumed_retry_task_ids.push_back(id.get<std::string>());
    return doc;
  }
  if (auto v = r::read_record_from_text(record_type(), bytes)) {
    ProxyCheckTaskRecord rec = TRY(record_from_normalised(*v));
    TRY(validate_proxy_check_task_record(rec));
    return one_record_store(std::move(rec));
  }
  if (auto v = r::read_record_from_text(v2_type(), bytes)) return upgraded_legacy(*v, true);
  if (auto v = r::read_record_from_text(v1_type(), bytes)) return upgraded_legacy(*v, false);
  return fail("代理检测任务记录 JSON 或版本无效");
}

// ----- safe read -----

void set_task_file_read_hook_for_tests(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_read_hook = std::move(hook);
}

// Linux has no share modes; the engine's bounded read compares identity, size and times over two descriptors
// and the path, before and after the read.
Result<std::optional<std::string>> read_proxy_check_task_file(const fs::path& path) {
  return storage::read_store_file(proxy_check_task_store_declaration().texts, path, kTaskStoreMaxBytes, run_read_hook);
}

namespace {

ProxyCheckTaskStoreRead task_read_of(storage::StoredCopy copy) {
  ProxyCheckTaskStoreRead out;
  switch (copy.state) {
    case storage::CopyState::Absent: return out;
    case storage::CopyState::Unreadable: out.outcome = TaskCopyOutcome::Unreadable; return out;
    case storage::CopyState::Damaged: out.outcome = TaskCopyOutcome::Invalid; return out;
    case storage::CopyState::Sound: break;
  }
  out.outcome = TaskCopyOutcome::Loaded;
  out.store = static_cast<const TaskDocument&>(*copy.document).store;
  out.converted = copy.document->converted;
  out.bytes = std::move(copy.bytes);
  return out;
}

storage::StoredCopy stored_copy_of(const ProxyCheckTaskStoreRead& read) {
  storage::StoredCopy out;
  switch (read.outcome) {
    case TaskCopyOutcome::Missing: out.state = storage::CopyState::Absent; return out;
    case TaskCopyOutcome::Unreadable: out.state = storage::CopyState::Unreadable; return out;
    case TaskCopyOutcome::Invalid: out.state = storage::CopyState::Damaged; return out;
    case TaskCopyOutcome::Loaded: break;
  }
  auto doc = std::make_shared<TaskDocument>();
  doc->store = read.store;
  doc->converted = read.converted;
  out.state = storage::CopyState::Sound;
  out.bytes = read.bytes;
  out.document = std::move(doc);
  return out;
}

}  // namespace

ProxyCheckTaskStoreRead read_proxy_check_task_store(const fs::path& path) {
  return task_read_of(storage::read_store_copy(proxy_check_task_store_declaration(), path, run_read_hook));
}

// ----- canonical bytes -----

Result<std::string> render_proxy_check_task_store(const ProxyCheckTaskStore& store) {
  return dump_json_pretty(proxy_check_task_store_to_json(store));
}

namespace {

// The canonical bytes of a validated store with their digest, rendered once per distinct store.
Result<std::shared_ptr<const Rendering>> rendering_of(const ProxyCheckTaskStore& store) {
  TRY(validate_proxy_check_task_history(store));
  std::string bytes = TRY(render_proxy_check_task_store(store));
  if (bytes.size() > kTaskStoreMaxBytes) return fail("代理检测任务历史超过体积上限");
  if (auto known = renderings().find(bytes)) return known;
  auto entry = std::make_shared<Rendering>();
  entry->sha256 = sha256_upper_hex(bytes);
  entry->bytes = std::move(bytes);
  entry->store = store;
  renderings().add(entry);
  return std::shared_ptr<const Rendering>(std::move(entry));
}

}  // namespace

namespace {

storage::StoreDeclaration make_declaration() {
  storage::StoreDeclaration d;
  d.main_name = std::string(kTaskStoreName);
  d.copy_name = std::string(kTaskLastGoodName);
  d.intent_name = std::string(kTaskIntentName);
  d.writer_key_name = std::string(kTaskWriterLockName);
  d.main_quarantine = std::string(kTaskInvalidPrefix) + "{uuid}.json";
  d.copy_quarantine = std::string(kTaskLastGoodInvalidPrefix) + "{uuid}.json";
  d.max_bytes = kTaskStoreMaxBytes;
  d.max_intent_bytes = kTaskIntentMaxBytes;
  d.oldest_intent_version = std::string(kOldestIntentVersion);
  d.codec.parse = [](std::string_view bytes) -> std::shared_ptr<const storage::CopyDocument> {
    auto doc = std::make_shared<TaskDocument>();
    if (auto known = renderings().find(bytes)) {
      doc->store = known->store;
      return doc;
    }
    auto parsed = parse_proxy_check_task_document(bytes);
    // An older layout is loaded without the history rules (they run when it is written again).
    if (!parsed || (!parsed->converted && !validate_proxy_check_task_history(parsed->store))) return nullptr;
    doc->store = std::move(parsed->store);
    doc->converted = parsed->converted;
    return doc;
  };
  d.codec.render = [](const storage::CopyDocument& doc) -> Result<std::shared_ptr<const storage::Rendering>> {
    return TRY(rendering_of(static_cast<const TaskDocument&>(doc).store));
  };
  d.codec.same = [](const storage::CopyDocument& a, const storage::CopyDocument& b) {
    return static_cast<const TaskDocument&>(a).store == static_cast<const TaskDocument&>(b).store;
  };
  storage::StoreTexts t = storage::StoreTexts::labelled("代理检测任务", std::string(kTaskWriterActiveMessage));
  t.stat_failed = "无法读取代理检测任务文件属性";
  t.path_changed = "代理检测任务文件在读取期间发生变化";
  t.not_plain_or_too_large = "代理检测任务文件不是安全的有界普通文件";
  t.open_refused = "代理检测任务文件正在变化或无法安全打开";
  t.identity_unreadable = "无法读取代理检测任务文件身份";
  t.second_identity_unreadable = "无法读取代理检测任务文件身份";
  t.not_single_link = "代理检测任务文件必须是单硬链接普通文件";
  t.changed_after_open = "代理检测任务文件打开前身份发生变化";
  t.read_not_regular = "代理检测任务文件在读取期间发生变化";
  t.read_io = "无法稳定读取代理检测任务文件";
  t.changed_during_read = "代理检测任务文件在读取期间发生变化";
  t.handle_recheck_failed = "无法复核代理检测任务句柄属性";
  t.path_recheck_failed = "代理检测任务文件读取后无法复核";
  t.lock_path_failed = "无法规范化代理检测任务目录：{error}";
  t.quarantine_vanished = "损坏的代理检测任务记录已消失";
  t.quarantine_failed = "无法保留损坏的代理检测任务记录：{error}";
  t.quarantine_lost = "损坏的代理检测任务现场保留后消失";
  t.quarantine_changed = "损坏的代理检测任务现场在保留期间发生变化";
  d.texts = std::move(t);
  // Without a sound copy the damage stays in place for the diagnostics and the task store does not start.
  d.damaged_alone = storage::DamagedAloneRule::KeepAndStop;
  // An intent dated more than five minutes ahead is damaged, not settled by its digests.
  d.future_intent = storage::FutureIntentRule::Damaged;
  // The other decisions are the engine's defaults: a missing main copy is restored from a sound last-good copy at
  // start-up and refused at run time; no files read as the empty store.
  return d;
}

}  // namespace

const storage::StoreDeclaration& proxy_check_task_store_declaration() {
  static const storage::StoreDeclaration declaration = make_declaration();
  return declaration;
}

const ProxyCheckTaskStore& proxy_check_task_store_of(const storage::CopyDocument& document) {
  return static_cast<const TaskDocument&>(document).store;
}

Result<std::string> serialize_proxy_check_task_store(const ProxyCheckTaskStore& store) {
  return TRY(rendering_of(store))->bytes;
}

bool is_byte_exact(const ProxyCheckTaskStoreRead& read) {
  if (!read.loaded() || read.converted) return false;
  if (renderings().find(read.bytes)) return true;
  auto rendered = rendering_of(read.store);
  return rendered && (*rendered)->bytes == read.bytes;
}

// ----- commit intent -----

Json proxy_check_task_commit_intent_to_json(const ProxyCheckTaskCommitIntent& i) {
  return storage::commit_intent_to_json(i);
}

Result<ProxyCheckTaskCommitIntent> proxy_check_task_commit_intent_from_bytes(std::string_view bytes) {
  return storage::commit_intent_from_bytes(bytes);
}

std::optional<int> compare_semantic_version_texts(std::string_view a, std::string_view b) {
  auto x = parse_semantic_version(a), y = parse_semantic_version(b);
  if (!x || !y) return std::nullopt;
  return compare_semantic_versions(*x, *y);
}

Status validate_proxy_check_task_commit_intent(const ProxyCheckTaskCommitIntent& i) {
  return storage::validate_commit_intent(proxy_check_task_store_declaration(), i);
}

ProxyCheckTaskCommitIntentRead read_proxy_check_task_commit_intent(const fs::path& dir) {
  auto read = storage::read_commit_intent(proxy_check_task_store_declaration(), dir);
  ProxyCheckTaskCommitIntentRead out;
  switch (read.state) {
    case storage::IntentState::None: return out;
    case storage::IntentState::Unreadable: out.outcome = TaskIntentOutcome::Unreadable; return out;
    case storage::IntentState::Damaged: out.outcome = TaskIntentOutcome::Damaged; return out;
    case storage::IntentState::Valid: break;
  }
  out.outcome = TaskIntentOutcome::Present;
  out.intent = std::move(read.intent);
  out.bytes = std::move(read.bytes);
  return out;
}

Status clear_proxy_check_task_commit_intent(const fs::path& dir, std::string_view expected_bytes) {
  return storage::clear_commit_intent(proxy_check_task_store_declaration(), dir, expected_bytes);
}

bool proxy_check_intent_writer_is_alive(const ProxyCheckTaskCommitIntent& intent) {
  return storage::intent_writer_is_alive(intent);
}

// ----- writes -----

Result<ProxyCheckTaskWriterGuard> lock_proxy_check_task_writer(const fs::path& dir) {
  auto writer = TRY(storage::acquire_store_writer(proxy_check_task_store_declaration(), dir));
  return ProxyCheckTaskWriterGuard(writer.take());
}

void set_task_commit_hook_for_tests(std::function<bool(TaskCommitStep)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_commit_hook = std::move(hook);
}

Status write_proxy_check_task_copy(const fs::path& path, const ProxyCheckTaskStore& store, std::string_view bytes) {
  TRY(storage::write_store_copy(proxy_check_task_store_declaration(), path, bytes));
  // The bytes read back are the caller's; they must also be this store.
  auto after = read_proxy_check_task_store(path);
  if (!after.loaded() || after.store != store || after.converted) return fail("代理检测任务副本写后复核未收敛");
  return ok();
}

Status write_proxy_check_task_copies(const fs::path& dir, const ProxyCheckTaskStore& store) {
  std::string bytes = TRY(serialize_proxy_check_task_store(store));
  return storage::write_store_copies(proxy_check_task_store_declaration(), dir, bytes);
}

Status write_proxy_check_task_store(const fs::path& dir, const ProxyCheckTaskStore& store) {
  storage::CommitOptions options;
  options.after_step = [](storage::CommitStep step) {
    switch (step) {
      case storage::CommitStep::IntentWritten: return run_commit_hook(TaskCommitStep::IntentWritten);
      case storage::CommitStep::MainWritten: return run_commit_hook(TaskCommitStep::PrimaryWritten);
      case storage::CommitStep::CopyWritten: break;
    }
    return run_commit_hook(TaskCommitStep::LastGoodWritten);
  };
  auto render = [&]() -> Result<std::shared_ptr<const storage::Rendering>> { return TRY(rendering_of(store)); };
  return storage::commit_store(proxy_check_task_store_declaration(), dir, render, options);
}

Status save_proxy_check_task_records(const fs::path& dir, const std::vector<ProxyCheckTaskRecord>& records,
                                     const std::vector<std::string>& consumed) {
  ProxyCheckTaskStore store;
  store.records = records;
  store.consumed_retry_task_ids = consumed;
  return write_proxy_check_task_store(dir, store);
}

Status keep_damaged_proxy_check_task_copy(const fs::path& dir, const fs::path& source, std::string_view prefix) {
  return storage::quarantine_store_copy(proxy_check_task_store_declaration(), dir, source,
                                        std::string(prefix) + "{uuid}.json");
}

void finalize_proxy_check_task_status(ProxyCheckTaskRecord& rec, std::string_view finished_at, bool cancelled,
                                      bool save_failed) {
  ProxyCheckTaskSnapshot& s = rec.task;
  s.finished_at = std::string(finished_at);
  if (save_failed) {
    s.status = "failed";
    s.last_error = "代理检测任务未能保存最新状态，请运行系统诊断";
  } else if (cancelled || s.cancel_requested) {
    if (s.completed < s.total) {
      s.skipped += s.total - s.completed;
      s.completed = s.total;
    }
    s.status = "cancelled";
  } else if (s.completed != s.total) {
    s.status = "failed";
    s.last_error = "代理检测任务提前结束，请重新检测未完成项目";
  } else {
    s.status = "completed";
  }
}

// ----- recovery decisions -----

TaskCopyState classify_proxy_check_task_copy(const ProxyCheckTaskStoreRead& read,
                                             const ProxyCheckTaskCommitIntent& intent) {
  using C = storage::CopyAgainstIntent;
  switch (storage::classify_copy_against_intent(proxy_check_task_store_declaration(), stored_copy_of(read), intent)) {
    case C::Absent: return TaskCopyState::Absent;
    case C::Unreadable: return TaskCopyState::Unreadable;
    case C::Damaged: return TaskCopyState::Damaged;
    case C::Old: return TaskCopyState::Old;
    case C::New: return TaskCopyState::New;
    case C::Other: break;
  }
  return TaskCopyState::Other;
}

TaskCommitDecision decide_proxy_check_task_commit_recovery(const ProxyCheckTaskCommitIntent& intent,
                                                           const ProxyCheckTaskStoreRead& primary,
                                                           const ProxyCheckTaskStoreRead& last_good) {
  using P = storage::CommitProgress;
  switch (storage::commit_progress(proxy_check_task_store_declaration(), stored_copy_of(primary),
                                   stored_copy_of(last_good), intent)) {
    case P::Unreadable: return TaskCommitDecision::Unreadable;
    case P::Damaged: return TaskCommitDecision::Damaged;
    case P::NothingDone: return TaskCommitDecision::NotStarted;
    case P::HalfDone: return TaskCommitDecision::HalfDone;
    case P::Done: return TaskCommitDecision::Complete;
    case P::Inconsistent: break;
  }
  return TaskCommitDecision::Inconsistent;
}

// ----- inspection -----

Result<ProxyCheckTaskInspection> inspect_proxy_check_task_store(const fs::path& dir) {
  TRY(storage::ensure_plain_directory(dir, "应用数据根"));
  auto primary = read_proxy_check_task_store(dir / kTaskStoreName);
  auto last_good = read_proxy_check_task_store(dir / kTaskLastGoodName);

  ProxyCheckTaskInspection out;
  {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail("无法扫描代理检测任务恢复现场");
    std::uint64_t entries = 0;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (++entries > 10000) return fail("应用数据根目录项超过代理检测任务恢复扫描上限");
      std::string name = it->path().filename().string();
      if (!is_valid_utf8(name)) return fail("代理检测任务恢复现场名称无效");
      bool kept = (name.size() >= 25 && name.starts_with(kTaskInvalidPrefix)) ||
                  (name.size() >= 35 && name.starts_with(kTaskLastGoodInvalidPrefix));
      if (!kept) continue;
      auto read = read_proxy_check_task_file(it->path());
      if (!read || !*read) return fail("代理检测任务恢复现场不是安全的单链接普通文件");
      if (out.preserved_damage == 64) return fail("代理检测任务恢复现场超过 64 项上限");
      ++out.preserved_damage;
    }
    if (ec && ec != std::errc::no_such_file_or_directory) return fail("无法扫描代理检测任务恢复现场");
  }

  using O = TaskCopyOutcome;
  const ProxyCheckTaskStoreRead* summary = nullptr;
  std::string state;
  if (primary.outcome == O::Unreadable || last_good.outcome == O::Unreadable) {
    state = "unverifiable";
  } else if (primary.outcome == O::Missing) {
    if (last_good.outcome == O::Missing) state = "empty";
    else if (last_good.loaded()) state = "recovery-required", summary = &last_good;
    else state = "damaged";
  } else if (primary.loaded()) {
    if (last_good.outcome == O::Missing || last_good.outcome == O::Invalid) {
      state = "recovery-required";
      summary = &primary;
    } else if (primary.store != last_good.store) {
      state = "divergent";
    } else {
      TRY(serialize_proxy_check_task_store(primary.store));
      state = is_byte_exact(primary) && is_byte_exact(last_good) ? "healthy" : "recovery-required";
      summary = &primary;
    }
  } else {
    if (last_good.loaded()) state = "recovery-required", summary = &last_good;
    else state = "damaged";
  }

  auto intent = read_proxy_check_task_commit_intent(dir);
  switch (intent.outcome) {
    case TaskIntentOutcome::Absent: break;
    case TaskIntentOutcome::Damaged: state = "damaged", summary = nullptr; break;
    case TaskIntentOutcome::Unreadable: state = "unverifiable", summary = nullptr; break;
    case TaskIntentOutcome::Present:
      switch (decide_proxy_check_task_commit_recovery(intent.intent, primary, last_good)) {
        case TaskCommitDecision::Unreadable: state = "unverifiable", summary = nullptr; break;
        case TaskCommitDecision::Damaged: state = "damaged", summary = nullptr; break;
        case TaskCommitDecision::Inconsistent: state = "divergent", summary = nullptr; break;
        default: state = "recovery-required", summary = primary.loaded() ? &primary : nullptr; break;
      }
      break;
  }
  out.state = state;
  out.strictly_verified = state == "healthy";
  if (summary) {
    const auto& store = summary->store;
    out.history_tasks = store.records.size();
    out.consumed_retry_tasks = store.consumed_retry_task_ids.size();
    for (const auto& rec : store.records) {
      if (rec.task.retry_available) ++out.retryable_tasks;
      if (is_active_proxy_check_status(rec.task.status)) ++out.active_tasks;
    }
    if (!store.records.empty()) out.latest_task = store.records.front().task;
  }
  if (out.retryable_tasks + out.consumed_retry_tasks > out.history_tasks || out.history_tasks > 20 ||
      out.active_tasks > 1)
    return fail("代理检测任务历史健康计数关系无效");
  return out;
}

Json proxy_check_task_inspection_to_json(const ProxyCheckTaskInspection& i) {
  Json j = Json::object();
  j["state"] = i.state;
  j["latestTask"] = i.latest_task ? proxy_check_task_snapshot_to_json(*i.latest_task) : Json(nullptr);
  j["historyTasks"] = i.history_tasks;
  j["retryableTasks"] = i.retryable_tasks;
  j["consumedRetryTasks"] = i.consumed_retry_tasks;
  j["activeTasks"] = i.active_tasks;
  j["preservedDamage"] = i.preserved_damage;
  j["strictlyVerified"] = i.strictly_verified;
  j["readOnly"] = i.read_only;
  j["privateInputsOmitted"] = i.private_inputs_omitted;
  return j;
}

}  // namespace dovevid::proxies
