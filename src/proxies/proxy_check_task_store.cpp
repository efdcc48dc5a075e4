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
#include "storage/data_root.hpp"
#include "storage/plain_directory.hpp"

namespace dovevid::proxies {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;
namespace r = dovevid::record;

namespace {

constexpr std::string_view kRecordInvalid = "代理检测任务私有重试记录结构或计数无效";
constexpr std::string_view kTargetInvalid = "代理检测任务私有重试目标无效";
constexpr std::string_view kStageRelationInvalid = "代理检测任务私有重试阶段关系无效";
constexpr std::string_view kChangedDuringRead = "代理检测任务文件在读取期间发生变化";
constexpr std::string_view kOpenRefused = "代理检测任务文件正在变化或无法安全打开";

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

// The instant printed again in the offset the text carries: upper-case T, seconds, the fewest of 3, 6 or 9
// fraction digits, and +HH:MM / -HH:MM (never Z).
bool is_canonical_offset_time(std::string_view text) {
  auto instant = parse_rfc3339(text);
  if (!instant || text.size() < 6) return false;
  std::string_view suffix = text.substr(text.size() - 6);
  if (suffix[0] != '+' && suffix[0] != '-') return false;
  if (suffix == "+00:00") return format_rfc3339(*instant) == text;
  int minutes = ((suffix[1] - '0') * 10 + (suffix[2] - '0')) * 60 + (suffix[4] - '0') * 10 + (suffix[5] - '0');
  if (suffix[0] == '-') minutes = -minutes;
  std::string local = format_rfc3339(*instant + std::chrono::minutes(minutes));
  local.replace(local.size() - 6, 6, suffix);
  return local == text;
}

bool same_file_observation(const pf::FileInfo& a, const pf::FileInfo& b) {
  return a.same_file(b) && a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

// The canonical bytes this process rendered most recently, with their store and digest. Every commit reads
// each copy several times; the bytes of a copy are still read in full and compared byte for byte every time,
// but bytes equal to a rendering of a validated store need not be parsed and validated again (they read back
// as exactly that store). Keyed by the full bytes only; nothing here depends on the files.
struct Rendering {
  std::string bytes;
  ProxyCheckTaskStore store;
  std::string sha256;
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

// Linux has no share modes: a writer elsewhere cannot be kept out while we read. What stands in for them is
// the comparison of identity, size and times over two descriptors and the path, before and after the read;
// writers always replace the file by rename, so a reader sees the old or the new file, never a torn one.
Result<std::optional<std::string>> read_proxy_check_task_file(const fs::path& path) {
  auto first = pf::stat_no_follow(path);
  if (!first) {
    if (first.error() == ENOENT) return std::optional<std::string>{};
    return fail("无法读取代理检测任务文件属性");
  }
  if (first->is_reparse_point || first->kind != pf::FileKind::Regular || first->size > kTaskStoreMaxBytes)
    return fail("代理检测任务文件不是安全的有界普通文件");
  auto fd = pf::open_read_no_follow(path);
  if (!fd) return fail(std::string(kOpenRefused));
  auto opened = pf::stat_fd(fd->get());
  if (!opened) return fail("无法读取代理检测任务文件身份");
  if (opened->link_count != 1) return fail("代理检测任务文件必须是单硬链接普通文件");
  if (opened->kind != pf::FileKind::Regular || opened->size != first->size)
    return fail("代理检测任务文件打开前身份发生变化");
  auto content = pf::read_fd_bounded(fd->get(), kTaskStoreMaxBytes);
  if (!content) {
    if (content.error().kind == pf::ReadFailureKind::Io) return fail("无法稳定读取代理检测任务文件");
    return fail(std::string(kChangedDuringRead));
  }
  run_read_hook(path);
  auto after = pf::stat_fd(fd->get());
  if (!after) return fail("无法复核代理检测任务句柄属性");
  auto path_again = pf::stat_no_follow(path);
  if (!path_again) return fail("代理检测任务文件读取后无法复核");
  auto second_fd = pf::open_read_no_follow(path);
  if (!second_fd) return fail(std::string(kOpenRefused));
  auto second = pf::stat_fd(second_fd->get());
  if (!second) return fail("无法读取代理检测任务文件身份");
  const std::uint64_t size = first->size;
  bool agree = content->bytes.size() == size && after->size == size && same_file_observation(*opened, *after) &&
               path_again->kind == pf::FileKind::Regular && !path_again->is_reparse_point && path_again->size == size &&
               opened->same_file(*path_again) && opened->same_file(*second) && after->link_count == 1 &&
               second->link_count == 1;
  if (!agree) return fail(std::string(kChangedDuringRead));
  return std::optional<std::string>(std::move(content->bytes));
}

ProxyCheckTaskStoreRead read_proxy_check_task_store(const fs::path& path) {
  ProxyCheckTaskStoreRead out;
  auto read = read_proxy_check_task_file(path);
  if (!read) {
    out.outcome = TaskCopyOutcome::Unreadable;
    return out;
  }
  if (!*read) return out;
  if (auto known = renderings().find(**read)) {
    out.outcome = TaskCopyOutcome::Loaded;
    out.store = known->store;
    out.bytes = std::move(**read);
    return out;
  }
  auto doc = parse_proxy_check_task_document(**read);
  // An older layout is loaded without the history rules (they run when it is written again).
  if (!doc || (!doc->converted && !validate_proxy_check_task_history(doc->store))) {
    out.outcome = TaskCopyOutcome::Invalid;
    return out;
  }
  out.outcome = TaskCopyOutcome::Loaded;
  out.store = std::move(doc->store);
  out.converted = doc->converted;
  out.bytes = std::move(**read);
  return out;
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

// The digest of a loaded copy's canonical bytes.
Result<std::string> canonical_digest(const ProxyCheckTaskStoreRead& read) {
  if (!read.converted)
    if (auto known = renderings().find(read.bytes)) return known->sha256;
  return TRY(rendering_of(read.store))->sha256;
}

}  // namespace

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
  Json j = Json::object();
  j["formatVersion"] = i.format_version;
  j["intentId"] = i.intent_id;
  j["appVersion"] = i.app_version;
  j["createdAt"] = i.created_at;
  j["writerPid"] = i.writer_pid;
  j["writerCreationTime"] = i.writer_creation_time;
  j["phase"] = i.phase;
  j["oldStoreSha256"] = i.old_store_sha256 ? Json(*i.old_store_sha256) : Json(nullptr);
  j["newStoreSha256"] = i.new_store_sha256;
  j["newStoreBytes"] = i.new_store_bytes;
  j["privateInputsOmitted"] = i.private_inputs_omitted;
  return j;
}

Result<ProxyCheckTaskCommitIntent> proxy_check_task_commit_intent_from_bytes(std::string_view bytes) {
  static const r::TypeRef type = [] {
    auto spec = std::make_shared<r::RecordSpec>();
    spec->name = "ProxyCheckTaskCommitIntent";
    spec->fields = {r::required("formatVersion", r::u8()),
                    r::required("intentId", r::text()),
                    r::required("appVersion", r::text()),
                    r::required("createdAt", r::text()),
                    r::required("writerPid", r::u32()),
                    r::required("writerCreationTime", r::u64()),
                    r::required("phase", r::text()),
                    r::required("oldStoreSha256", r::optional(r::text())),
                    r::required("newStoreSha256", r::text()),
                    r::required("newStoreBytes", r::u64()),
                    r::required("privateInputsOmitted", r::boolean())};
    return r::record(spec);
  }();
  Json v = TRY(r::read_record_from_text(type, bytes));
  ProxyCheckTaskCommitIntent i;
  i.format_version = v["formatVersion"].get<std::uint8_t>();
  i.intent_id = v["intentId"].get<std::string>();
  i.app_version = v["appVersion"].get<std::string>();
  i.created_at = v["createdAt"].get<std::string>();
  i.writer_pid = v["writerPid"].get<std::uint32_t>();
  i.writer_creation_time = v["writerCreationTime"].get<std::uint64_t>();
  i.phase = v["phase"].get<std::string>();
  i.old_store_sha256 = optional_text(v["oldStoreSha256"]);
  i.new_store_sha256 = v["newStoreSha256"].get<std::string>();
  i.new_store_bytes = v["newStoreBytes"].get<std::uint64_t>();
  i.private_inputs_omitted = v["privateInputsOmitted"].get<bool>();
  return i;
}

namespace {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool numeric_part(std::string_view t, std::uint64_t& out) {
  if (t.empty() || (t.size() > 1 && t[0] == '0')) return false;
  out = 0;
  for (char c : t) {
    if (c < '0' || c > '9' || out > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

std::vector<std::string_view> split(std::string_view t, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = t.find(sep, start);
    parts.push_back(t.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool identifier(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

bool digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<SemVer> parse_semver(std::string_view text) {
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    for (auto p : split(core.substr(plus + 1), '.'))
      if (!identifier(p)) return std::nullopt;
    core = core.substr(0, plus);
  }
  SemVer v;
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto p : split(core.substr(dash + 1), '.')) {
      std::uint64_t ignored;
      if (!identifier(p) || (digits(p) && !numeric_part(p, ignored))) return std::nullopt;
      v.pre.emplace_back(p);
    }
    core = core.substr(0, dash);
  }
  auto n = split(core, '.');
  if (n.size() != 3 || !numeric_part(n[0], v.major) || !numeric_part(n[1], v.minor) || !numeric_part(n[2], v.patch))
    return std::nullopt;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    bool an = digits(a.pre[i]), bn = digits(b.pre[i]);
    if (an && bn) {
      std::uint64_t x = 0, y = 0;
      numeric_part(a.pre[i], x);
      numeric_part(b.pre[i], y);
      if (int c = cmp(x, y)) return c;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (int c = a.pre[i].compare(b.pre[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace

std::optional<int> compare_semantic_version_texts(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  return compare_semver(*x, *y);
}

Status validate_proxy_check_task_commit_intent(const ProxyCheckTaskCommitIntent& i) {
  auto id = parse_uuid_text(i.intent_id);
  if (!id) return fail("代理检测任务提交意图身份无效");
  auto version = parse_semver(i.app_version);
  if (!version) return fail("代理检测任务提交意图来源版本无效");
  auto created = parse_rfc3339(i.created_at);
  if (!created) return fail("代理检测任务提交意图时间无效");
  static const SemVer kOldest = *parse_semver(kOldestIntentVersion);
  static const SemVer kOwn = *parse_semver(config::kAppVersion);
  bool fields = i.format_version == 1 && ((*id)[6] >> 4) == 4 && is_canonical_lower_uuid(i.intent_id) &&
                compare_semver(*version, kOldest) >= 0 && compare_semver(*version, kOwn) <= 0 &&
                is_canonical_offset_time(i.created_at) && *created <= now_utc() + std::chrono::seconds(300) &&
                i.writer_pid != 0 && i.writer_creation_time != 0 && i.phase == "prepared" &&
                (!i.old_store_sha256 || is_upper_hex_text(*i.old_store_sha256, 64)) &&
                is_upper_hex_text(i.new_store_sha256, 64) && i.new_store_bytes >= 1 &&
                i.new_store_bytes <= kTaskStoreMaxBytes && i.private_inputs_omitted;
  if (!fields) return fail("代理检测任务提交意图字段无效");
  return ok();
}

ProxyCheckTaskCommitIntentRead read_proxy_check_task_commit_intent(const fs::path& dir) {
  ProxyCheckTaskCommitIntentRead out;
  auto read = read_proxy_check_task_file(dir / kTaskIntentName);
  if (!read) {
    out.outcome = TaskIntentOutcome::Unreadable;
    return out;
  }
  if (!*read) return out;
  if ((*read)->size() > kTaskIntentMaxBytes) {
    out.outcome = TaskIntentOutcome::Damaged;
    return out;
  }
  auto intent = proxy_check_task_commit_intent_from_bytes(**read);
  if (!intent || !validate_proxy_check_task_commit_intent(*intent)) {
    out.outcome = TaskIntentOutcome::Damaged;
    return out;
  }
  out.outcome = TaskIntentOutcome::Present;
  out.intent = std::move(*intent);
  out.bytes = std::move(**read);
  return out;
}

Status clear_proxy_check_task_commit_intent(const fs::path& dir, std::string_view expected_bytes) {
  auto before = read_proxy_check_task_commit_intent(dir);
  if (before.outcome != TaskIntentOutcome::Present || before.bytes != expected_bytes)
    return fail("代理检测任务提交意图清理前身份漂移");
  if (auto removed = pf::remove_file(dir / kTaskIntentName); !removed)
    return fail(with_os_error("无法清理代理检测任务提交意图：{}", removed.error()));
  (void)pf::sync_directory(dir);
  if (read_proxy_check_task_commit_intent(dir).outcome != TaskIntentOutcome::Absent)
    return fail("代理检测任务提交意图清理后仍然存在");
  return ok();
}

bool proxy_check_intent_writer_is_alive(const ProxyCheckTaskCommitIntent& intent) {
  if (intent.writer_pid == 0) return false;
  auto process = pf::read_live_process(intent.writer_pid);
  if (process) return process->creation_time == intent.writer_creation_time;
  switch (process.error().kind) {
    case pf::ProcessReadError::NoSuchProcess:
    case pf::ProcessReadError::Exited: return false;
    default:
      // A process we may not look at: a writer of an earlier boot is gone whatever holds its id now;
      // otherwise it cannot be told and counts as alive.
      return !pf::created_in_another_boot(intent.writer_creation_time);
  }
}

// ----- writes -----

Result<ProxyCheckTaskWriterGuard> lock_proxy_check_task_writer(const fs::path& dir) {
  TRY(storage::ensure_app_data_dir(dir));
  auto canonical = pf::final_path(dir);
  if (!canonical) return fail(with_os_error("无法规范化代理检测任务目录：{}", canonical.error()));
  auto key = pf::instance_key_for_path(*canonical / kTaskWriterLockName);
  if (!key) return fail(with_os_error("无法规范化代理检测任务目录：{}", key.error()));
  auto attempt = pf::try_acquire_named_lock(pf::named_lock_name(*key));
  if (attempt.state != pf::LockAttempt::Acquired) return fail(std::string(kTaskWriterActiveMessage));
  return ProxyCheckTaskWriterGuard(std::move(attempt.lock));
}

void set_task_commit_hook_for_tests(std::function<bool(TaskCommitStep)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_commit_hook = std::move(hook);
}

Status write_proxy_check_task_copy(const fs::path& path, const ProxyCheckTaskStore& store, std::string_view bytes) {
  auto now = read_proxy_check_task_store(path);
  if (now.outcome == TaskCopyOutcome::Invalid || now.outcome == TaskCopyOutcome::Unreadable)
    return fail("代理检测任务副本不是安全的可写普通文件");
  if (auto written = storage::write_json_atomically(path, bytes); !written)
    return fail("无法保存代理检测任务副本：" + written.error());
  auto after = read_proxy_check_task_store(path);
  if (!after.loaded() || after.store != store || after.bytes != bytes || after.converted)
    return fail("代理检测任务副本写后复核未收敛");
  return ok();
}

Status write_proxy_check_task_copies(const fs::path& dir, const ProxyCheckTaskStore& store) {
  std::string bytes = TRY(serialize_proxy_check_task_store(store));
  TRY(write_proxy_check_task_copy(dir / kTaskStoreName, store, bytes));
  return write_proxy_check_task_copy(dir / kTaskLastGoodName, store, bytes);
}

Status write_proxy_check_task_store(const fs::path& dir, const ProxyCheckTaskStore& store) {
  if (read_proxy_check_task_commit_intent(dir).outcome != TaskIntentOutcome::Absent)
    return fail(std::string(kTaskPendingIntentMessage));
  auto primary = read_proxy_check_task_store(dir / kTaskStoreName);
  auto last_good = read_proxy_check_task_store(dir / kTaskLastGoodName);
  bool none = primary.outcome == TaskCopyOutcome::Missing && last_good.outcome == TaskCopyOutcome::Missing;
  bool equal = primary.loaded() && last_good.loaded() && primary.store == last_good.store;
  if (!none && !equal) return fail("代理检测任务主副本未处于一致可写状态，请重启应用并运行系统诊断");
  std::optional<std::string> old_digest;
  if (equal) old_digest = TRY(canonical_digest(primary));
  auto rendered = TRY(rendering_of(store));
  const std::string& bytes = rendered->bytes;
  const std::string& digest = rendered->sha256;
  if (old_digest && *old_digest == digest) return write_proxy_check_task_copies(dir, store);

  auto self = TRY(browser::read_process_identity(pf::current_pid()));
  if (self.pid != pf::current_pid() || self.creationTime == 0) return fail("无法确认代理检测任务写入进程身份");
  ProxyCheckTaskCommitIntent intent;
  intent.intent_id = new_uuid_v4();
  intent.app_version = std::string(config::kAppVersion);
  intent.created_at = format_rfc3339(now_utc());
  intent.writer_pid = self.pid;
  intent.writer_creation_time = self.creationTime;
  intent.phase = "prepared";
  intent.old_store_sha256 = old_digest;
  intent.new_store_sha256 = digest;
  intent.new_store_bytes = bytes.size();
  if (read_proxy_check_task_commit_intent(dir).outcome != TaskIntentOutcome::Absent)
    return fail("代理检测任务提交意图已存在，必须先运行启动恢复");
  TRY(validate_proxy_check_task_commit_intent(intent));
  std::string intent_bytes = TRY(dump_json_pretty(proxy_check_task_commit_intent_to_json(intent)));
  if (intent_bytes.empty() || intent_bytes.size() > kTaskIntentMaxBytes)
    return fail("代理检测任务提交意图超过 4 KiB 上限");
  if (auto written = storage::write_json_atomically(dir / kTaskIntentName, intent_bytes); !written)
    return fail("无法保存代理检测任务提交意图：" + written.error());
  auto back = read_proxy_check_task_commit_intent(dir);
  if (back.outcome != TaskIntentOutcome::Present || back.intent != intent || back.bytes != intent_bytes)
    return fail("代理检测任务提交意图写后复核未收敛");
  // From here a failure leaves the intent for the start-up recovery to settle.
  TRY(run_commit_hook(TaskCommitStep::IntentWritten));
  TRY(write_proxy_check_task_copy(dir / kTaskStoreName, store, bytes));
  TRY(run_commit_hook(TaskCommitStep::PrimaryWritten));
  TRY(write_proxy_check_task_copy(dir / kTaskLastGoodName, store, bytes));
  TRY(run_commit_hook(TaskCommitStep::LastGoodWritten));
  return clear_proxy_check_task_commit_intent(dir, intent_bytes);
}

Status save_proxy_check_task_records(const fs::path& dir, const std::vector<ProxyCheckTaskRecord>& records,
                                     const std::vector<std::string>& consumed) {
  ProxyCheckTaskStore store;
  store.records = records;
  store.consumed_retry_task_ids = consumed;
  return write_proxy_check_task_store(dir, store);
}

Status keep_damaged_proxy_check_task_copy(const fs::path& dir, const fs::path& source, std::string_view prefix) {
  auto before = TRY(read_proxy_check_task_file(source));
  if (!before) return fail("损坏的代理检测任务记录已消失");
  fs::path target = dir / (std::string(prefix) + new_uuid_v4() + ".json");
  if (auto moved = pf::rename_no_replace(source, target); !moved)
    return fail(with_os_error("无法保留损坏的代理检测任务记录：{}", moved.error()));
  (void)pf::sync_directory(dir);
  auto after = TRY(read_proxy_check_task_file(target));
  if (!after) return fail("损坏的代理检测任务现场保留后消失");
  if (*after != *before) return fail("损坏的代理检测任务现场在保留期间发生变化");
  return ok();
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
  switch (read.outcome) {
    case TaskCopyOutcome::Missing: return TaskCopyState::Absent;
    case TaskCopyOutcome::Invalid: return TaskCopyState::Damaged;
    case TaskCopyOutcome::Unreadable: return TaskCopyState::Unreadable;
    case TaskCopyOutcome::Loaded: break;
  }
  auto rendered = rendering_of(read.store);
  if (!rendered) return TaskCopyState::Damaged;
  const std::string& digest = (*rendered)->sha256;
  const std::string& bytes = (*rendered)->bytes;
  if (intent.old_store_sha256 && digest == *intent.old_store_sha256) return TaskCopyState::Old;
  if (digest == intent.new_store_sha256 && bytes.size() == intent.new_store_bytes &&
      read.bytes.size() == intent.new_store_bytes && read.bytes == bytes && !read.converted)
    return TaskCopyState::New;
  return TaskCopyState::Other;
}

TaskCommitDecision decide_proxy_check_task_commit_recovery(const ProxyCheckTaskCommitIntent& intent,
                                                           const ProxyCheckTaskStoreRead& primary,
                                                           const ProxyCheckTaskStoreRead& last_good) {
  TaskCopyState p = classify_proxy_check_task_copy(primary, intent);
  TaskCopyState l = classify_proxy_check_task_copy(last_good, intent);
  using S = TaskCopyState;
  if (p == S::Unreadable || l == S::Unreadable) return TaskCommitDecision::Unreadable;
  if (p == S::Damaged || l == S::Damaged) return TaskCommitDecision::Damaged;
  if (!intent.old_store_sha256) {
    if (p == S::Absent && l == S::Absent) return TaskCommitDecision::NotStarted;
    if (p == S::New && l == S::Absent) return TaskCommitDecision::HalfDone;
    if (p == S::New && l == S::New) return TaskCommitDecision::Complete;
  } else {
    if (p == S::Old && l == S::Old) return TaskCommitDecision::NotStarted;
    if (p == S::New && l == S::Old) return TaskCommitDecision::HalfDone;
    if (p == S::New && l == S::New) return TaskCommitDecision::Complete;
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
