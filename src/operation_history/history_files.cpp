#include "operation_history/history_files.hpp"

#include <cerrno>
#include <memory>
#include <mutex>

#include "base/digest.hpp"
#include "browser/process_identity.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "config/app_config.hpp"
#include "operation_history/history_internal.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::operation_history {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

Result<GuardedLock::Locked> lock_history_state(OperationHistoryState& state) {
  return state.lock.lock(kStateLockMessage);
}

fs::path main_copy_path(const fs::path& root) { return root / kMainCopyName; }
fs::path second_copy_path(const fs::path& root) { return root / kSecondCopyName; }

Result<std::string> operation_history_writer_lock_name(const fs::path& root) {
  auto canonical = pf::final_path(root);
  if (!canonical) return fail("无法规范化环境操作历史目录");
  // Keyed by a path inside the workspace that is never created: the lock itself lives in the runtime folder.
  auto key = pf::instance_key_for_path(*canonical / kWriterLockName);
  if (!key) return fail("无法规范化环境操作历史目录");
  return pf::named_lock_name(*key);
}

Result<OperationHistoryWriterGuard> acquire_operation_history_writer(const fs::path& root) {
  if (auto created = pf::create_directories_private(root); !created)
    return fail(with_os_error("无法创建应用数据目录：{}", created.error()));
  TRY(ensure_plain_directory(root, "应用数据根"));
  std::string name = TRY(operation_history_writer_lock_name(root));
  auto attempt = pf::try_acquire_named_lock(name);
  if (attempt.state != pf::LockAttempt::Acquired) return fail(std::string(kWriterActiveMessage));
  return OperationHistoryWriterGuard(std::move(attempt.lock));
}

// ---- semantic versions -------------------------------------------------------------------------------

namespace {

bool parse_numeric_identifier(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

bool is_identifier_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  std::string_view core = text;
  std::string_view pre;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    for (auto part : split_dots(core.substr(plus + 1)))
      if (!is_identifier_text(part)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  auto numbers = split_dots(core);
  if (numbers.size() != 3) return std::nullopt;
  SemanticVersion v;
  if (!parse_numeric_identifier(numbers[0], v.major) || !parse_numeric_identifier(numbers[1], v.minor) ||
      !parse_numeric_identifier(numbers[2], v.patch))
    return std::nullopt;
  if (!pre.empty()) {
    for (auto part : split_dots(pre)) {
      if (!is_identifier_text(part)) return std::nullopt;
      std::uint64_t ignored;
      if (all_digits(part) && !parse_numeric_identifier(part, ignored)) return std::nullopt;
      v.prerelease.emplace_back(part);
    }
  }
  return v;
}

int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A pre-release ranks below its release.
  if (a.prerelease.empty() || b.prerelease.empty())
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    const auto& x = a.prerelease[i];
    const auto& y = b.prerelease[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      std::uint64_t xv = 0, yv = 0;
      parse_numeric_identifier(x, xv);
      parse_numeric_identifier(y, yv);
      if (int c = cmp(xv, yv)) return c;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return cmp(a.prerelease.size(), b.prerelease.size());
}

// ---- commit intent -------------------------------------------------------------------------------------

Json commit_intent_to_json(const OperationHistoryCommitIntent& i) {
  Json out = Json::object();
  out["formatVersion"] = i.format_version;
  out["intentId"] = i.intent_id;
  out["appVersion"] = i.app_version;
  out["createdAt"] = i.created_at;
  out["writerPid"] = i.writer_pid;
  out["writerCreationTime"] = i.writer_creation_time;
  out["phase"] = i.phase;
  out["oldStoreSha256"] = i.old_store_sha256 ? Json(*i.old_store_sha256) : Json(nullptr);
  out["newStoreSha256"] = i.new_store_sha256;
  out["newStoreBytes"] = i.new_store_bytes;
  out["privateInputsOmitted"] = i.private_inputs_omitted;
  return out;
}

namespace {

Result<OperationHistoryCommitIntent> commit_intent_from_bytes(std::string_view bytes) {
  constexpr std::string_view m = "环境操作历史提交意图无效";
  // The strict reader refuses a repeated member and anything but white space after the object.
  Json v = TRY(parse_json_strict(bytes, m, StrictJsonLimits{kMaxIntentBytes, 8}));
  if (!v.is_object()) return fail(std::string(m));
  static constexpr std::string_view kNames[] = {"formatVersion", "intentId",         "appVersion",     "createdAt",
                                                "writerPid",     "writerCreationTime", "phase",        "oldStoreSha256",
                                                "newStoreSha256", "newStoreBytes",   "privateInputsOmitted"};
  for (auto it = v.begin(); it != v.end(); ++it) {
    bool known = false;
    for (auto name : kNames) known = known || name == it.key();
    if (!known) return fail(std::string(m));
  }
  OperationHistoryCommitIntent i;
  i.format_version = TRY(json_u64(v, "formatVersion", m));
  if (i.format_version > 255) return fail(std::string(m));
  i.intent_id = TRY(json_string(v, "intentId", m));
  i.app_version = TRY(json_string(v, "appVersion", m));
  i.created_at = TRY(json_string(v, "createdAt", m));
  i.writer_pid = TRY(json_u64(v, "writerPid", m));
  if (i.writer_pid > UINT32_MAX) return fail(std::string(m));
  i.writer_creation_time = TRY(json_u64(v, "writerCreationTime", m));
  i.phase = TRY(json_string(v, "phase", m));
  i.old_store_sha256 = TRY(json_optional_string(v, "oldStoreSha256", m));
  i.new_store_sha256 = TRY(json_string(v, "newStoreSha256", m));
  i.new_store_bytes = TRY(json_u64(v, "newStoreBytes", m));
  i.private_inputs_omitted = TRY(json_bool(v, "privateInputsOmitted", m));
  return i;
}

}  // namespace

Status validate_operation_history_commit_intent(const OperationHistoryCommitIntent& i) {
  auto id = parse_uuid(i.intent_id);
  if (!id) return fail("环境操作历史提交意图身份无效");
  auto version = parse_semantic_version(i.app_version);
  if (!version) return fail("环境操作历史提交意图来源版本无效");
  auto created = parse_rfc3339(i.created_at);
  if (!created) return fail("环境操作历史提交意图时间无效");
  static const SemanticVersion kOldest = *parse_semantic_version("10.388.0");
  static const SemanticVersion kRunning = *parse_semantic_version(config::kAppVersion);
  bool fields = i.format_version == 1 && is_canonical_uuid_v4(i.intent_id) &&
                compare_semantic_versions(*version, kOldest) >= 0 &&
                compare_semantic_versions(*version, kRunning) <= 0 && is_canonical_time(i.created_at) &&
                *created <= now_utc() + std::chrono::seconds(300) && i.writer_pid != 0 &&
                i.writer_creation_time != 0 && i.phase == "prepared" &&
                (!i.old_store_sha256 || is_upper_digest(*i.old_store_sha256)) && is_upper_digest(i.new_store_sha256) &&
                i.new_store_bytes >= 1 && i.new_store_bytes <= kMaxHistoryBytes && i.private_inputs_omitted;
  if (!fields) return fail("环境操作历史提交意图字段无效");
  return ok();
}

IntentReading read_operation_history_commit_intent(const fs::path& root) {
  IntentReading reading;
  auto read = read_operation_history_file(root / kCommitIntentName);
  if (!read) {
    reading.state = IntentState::Unreadable;
    return reading;
  }
  if (!*read) return reading;
  std::string& bytes = **read;
  auto intent = bytes.size() > kMaxIntentBytes ? Result<OperationHistoryCommitIntent>(fail(""))
                                               : commit_intent_from_bytes(bytes);
  if (!intent || !validate_operation_history_commit_intent(*intent)) {
    reading.state = IntentState::Damaged;
    return reading;
  }
  reading.state = IntentState::Valid;
  reading.intent = std::move(*intent);
  reading.bytes = std::move(bytes);
  return reading;
}

Status clear_operation_history_commit_intent(const fs::path& root, std::string_view expected_bytes) {
  auto before = read_operation_history_commit_intent(root);
  if (before.state != IntentState::Valid || before.bytes != expected_bytes)
    return fail("环境操作历史提交意图清理前身份漂移");
  if (auto removed = pf::remove_file(root / kCommitIntentName); !removed)
    return fail(with_os_error("无法清理环境操作历史提交意图：{}", removed.error()));
  (void)pf::sync_directory(root);
  if (read_operation_history_commit_intent(root).state != IntentState::None)
    return fail("环境操作历史提交意图清理后仍然存在");
  return ok();
}

bool intent_writer_is_alive(const OperationHistoryCommitIntent& intent) {
  if (intent.writer_pid == 0 || intent.writer_pid > UINT32_MAX) return false;
  auto process = pf::read_live_process(static_cast<std::uint32_t>(intent.writer_pid));
  if (process) return process->creation_time == intent.writer_creation_time;
  switch (process.error().kind) {
    case pf::ProcessReadError::NoSuchProcess:
    case pf::ProcessReadError::Exited: return false;
    default:
      // The id cannot be looked at (after a reboot it often belongs to another user's process). The creation
      // time carries the boot it was taken in: a writer of an earlier boot is gone, whatever holds its id now.
      // Otherwise it cannot be told, and counts as alive.
      return !pf::created_in_another_boot(intent.writer_creation_time);
  }
}

// ---- copies --------------------------------------------------------------------------------------------

namespace {

// The two most recent outcomes: the document before and after the last change.
class ClassificationCache {
 public:
  std::shared_ptr<const ClassifiedCopy> find(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries_)
      if (e->bytes == bytes) return e;
    return nullptr;
  }
  void add(std::shared_ptr<const ClassifiedCopy> entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(entries_, [&](const auto& e) { return e->bytes == entry->bytes; });
    entries_.insert(entries_.begin(), std::move(entry));
    if (entries_.size() > 2) entries_.pop_back();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<const ClassifiedCopy>> entries_;
};

ClassificationCache& classification_cache() {
  static ClassificationCache cache;
  return cache;
}

}  // namespace

CopyLook CopyClassifier::look(const fs::path& path) {
  auto read = read_operation_history_file(path);
  if (!read) {
    forget_all();
    return CopyLook{CopyState::Unverifiable, nullptr};
  }
  if (!*read) return CopyLook{CopyState::Absent, nullptr};
  auto known = classification_cache().find(**read);
  if (!known) {
    auto entry = std::make_shared<ClassifiedCopy>();
    entry->copy = classify_operation_history_bytes(**read);
    entry->copy.bytes.clear();
    entry->bytes = std::move(**read);
    classification_cache().add(entry);
    known = std::move(entry);
  }
  return CopyLook{known->copy.state, known->copy.loaded() ? known : nullptr};
}

OperationHistoryCopy CopyClassifier::classify(const fs::path& path) {
  CopyLook seen = look(path);
  if (!seen.loaded()) return copy_in_state(seen.state);
  OperationHistoryCopy copy = seen.entry->copy;
  copy.bytes = seen.entry->bytes;
  return copy;
}

void CopyClassifier::remember_rendering(const std::string& bytes, const OperationHistoryStore& store,
                                        std::string sha256) {
  auto entry = std::make_shared<ClassifiedCopy>();
  entry->bytes = bytes;
  entry->sha256 = std::move(sha256);
  entry->copy.state = CopyState::Loaded;
  entry->copy.store = store;
  entry->rendering = true;
  classification_cache().add(std::move(entry));
}

bool CopyClassifier::is_known_rendering(const OperationHistoryCopy& copy) {
  if (!copy.loaded() || copy.migrated) return false;
  auto known = classification_cache().find(copy.bytes);
  return known && known->rendering;
}

void CopyClassifier::forget_all() { classification_cache().clear(); }

namespace {

// Two loaded copies hold the same document: the same bytes classify alike, so only different bytes need the
// documents compared.
bool same_document(const CopyLook& a, const CopyLook& b) {
  return a.entry == b.entry || a.bytes() == b.bytes() || a.store() == b.store();
}

// The copy as written, compared byte for byte with what was meant to be there; the bytes are a rendering of
// the validated document, so equal bytes are the equal document.
Status check_written_copy(const fs::path& path, std::string_view bytes) {
  auto read = read_operation_history_file(path);
  if (!read || !*read || **read != bytes) return fail("环境操作历史副本写后复核未收敛");
  return ok();
}

Status write_checked_copy(const fs::path& path, std::string_view bytes) {
  if (auto written = storage::write_json_atomically(path, bytes); !written) {
    CopyClassifier::forget_all();
    return fail(format_message("无法保存环境操作历史副本：{}", written.error()));
  }
  if (auto checked = check_written_copy(path, bytes); !checked) {
    CopyClassifier::forget_all();
    return checked;
  }
  return ok();
}

}  // namespace

Status write_operation_history_copy(const fs::path& path, const OperationHistoryStore& store, std::string_view bytes) {
  CopyClassifier classifier;
  return write_operation_history_copy(path, store, bytes, classifier);
}

Status write_operation_history_copy(const fs::path& path, const OperationHistoryStore& store, std::string_view bytes,
                                    CopyClassifier& classifier) {
  auto now = classifier.classify(path);
  if (now.state == CopyState::Damaged || now.state == CopyState::Unverifiable)
    return fail("环境操作历史副本不是安全的可写普通文件");
  if (auto written = storage::write_json_atomically(path, bytes); !written)
    return fail(format_message("无法保存环境操作历史副本：{}", written.error()));
  auto after = classifier.classify(path);
  if (!after.loaded() || after.store != store || after.bytes != bytes || after.migrated)
    return fail("环境操作历史副本写后复核未收敛");
  return ok();
}

Status write_operation_history_copies(const fs::path& root, const OperationHistoryStore& store) {
  CopyClassifier classifier;
  return write_operation_history_copies(root, store, classifier);
}

namespace {

// Both copies from one rendering that the caller just made, each compared byte for byte after its write.
// Each target is first checked to be a copy that may be replaced, unless the caller has just classified both
// under the same writer lock.
Status write_rendered_copies(const fs::path& root, std::string_view bytes, CopyClassifier& classifier,
                             bool targets_checked = false) {
  for (const fs::path& path : {main_copy_path(root), second_copy_path(root)}) {
    if (!targets_checked) {
      auto now = classifier.look(path);
      if (now.state == CopyState::Damaged || now.state == CopyState::Unverifiable)
        return fail("环境操作历史副本不是安全的可写普通文件");
    }
    TRY(write_checked_copy(path, bytes));
  }
  return ok();
}

}  // namespace

Status write_operation_history_copies(const fs::path& root, const OperationHistoryStore& store,
                                      CopyClassifier& classifier) {
  std::string bytes = TRY(serialize_operation_history(store));
  CopyClassifier::remember_rendering(bytes, store);
  return write_rendered_copies(root, bytes, classifier);
}

Result<CurrentWriter> read_own_writer_identity() {
  browser::ProcessIdentity self = TRY(browser::read_process_identity(pf::current_pid()));
  if (self.pid != pf::current_pid() || self.creationTime == 0) return fail("无法确认环境操作历史写入进程身份");
  return CurrentWriter{self.pid, self.creationTime};
}

Status write_operation_history(const fs::path& root, const OperationHistoryStore& store) {
  CopyClassifier classifier;
  return write_operation_history(root, store, classifier);
}

Status write_operation_history(const fs::path& root, const OperationHistoryStore& store, CopyClassifier& classifier,
                               bool after_load) {
  if (read_operation_history_commit_intent(root).state != IntentState::None)
    return fail(std::string(kPendingIntentMessage));
  CopyLook main, second;
  if (after_load && classifier.loaded) {
    main = classifier.loaded->main;
    second = classifier.loaded->second;
  } else {
    main = classifier.look(main_copy_path(root));
    second = classifier.look(second_copy_path(root));
  }
  classifier.loaded.reset();
  bool no_old = main.state == CopyState::Absent && second.state == CopyState::Absent;
  bool equal_old = main.loaded() && second.loaded() && same_document(main, second);
  if (!no_old && !equal_old)
    return fail("环境操作历史主副本未处于一致可写状态，请重启应用并运行系统诊断");

  std::optional<std::string> old_digest;
  if (equal_old) {
    if (!main.entry->rendering)
      old_digest = sha256_upper_hex(TRY(serialize_operation_history(main.store())));
    else
      old_digest = main.entry->sha256.empty() ? sha256_upper_hex(main.bytes()) : main.entry->sha256;
  }
  std::string new_bytes = TRY(serialize_operation_history(store));
  std::string new_digest = sha256_upper_hex(new_bytes);
  CopyClassifier::remember_rendering(new_bytes, store, new_digest);
  if (old_digest && *old_digest == new_digest) return write_rendered_copies(root, new_bytes, classifier, true);

  CurrentWriter writer = TRY(read_own_writer_identity());
  OperationHistoryCommitIntent intent;
  intent.intent_id = new_uuid_v4();
  intent.app_version = std::string(config::kAppVersion);
  intent.created_at = format_rfc3339(now_utc());
  intent.writer_pid = writer.pid;
  intent.writer_creation_time = writer.creation_time;
  intent.phase = "prepared";
  intent.old_store_sha256 = old_digest;
  intent.new_store_sha256 = new_digest;
  intent.new_store_bytes = new_bytes.size();

  if (read_operation_history_commit_intent(root).state != IntentState::None)
    return fail("环境操作历史提交意图已存在，必须先运行启动恢复");
  TRY(validate_operation_history_commit_intent(intent));
  std::string intent_bytes = TRY(dump_json_pretty(commit_intent_to_json(intent)));
  if (intent_bytes.size() > kMaxIntentBytes) return fail("环境操作历史提交意图超过 4 KiB 上限");
  if (auto written = storage::write_json_atomically(root / kCommitIntentName, intent_bytes); !written)
    return fail(format_message("无法保存环境操作历史提交意图：{}", written.error()));
  auto back = read_operation_history_commit_intent(root);
  if (back.state != IntentState::Valid || back.intent != intent || back.bytes != intent_bytes)
    return fail("环境操作历史提交意图写后复核未收敛");

  // From here a failure leaves the intent in place for the start-up repair to find.
  // Both copies were classified above (both loaded or both absent), under the writer lock held throughout.
  TRY(write_rendered_copies(root, new_bytes, classifier, true));
  return clear_operation_history_commit_intent(root, intent_bytes);
}

Result<OperationHistoryStore> load_operation_history(const fs::path& root) {
  CopyClassifier classifier;
  return load_operation_history(root, classifier);
}

Result<OperationHistoryStore> load_operation_history(const fs::path& root, CopyClassifier& classifier) {
  if (read_operation_history_commit_intent(root).state != IntentState::None)
    return fail(std::string(kPendingIntentMessage));
  classifier.loaded.reset();
  auto main = classifier.look(main_copy_path(root));
  auto second = classifier.look(second_copy_path(root));
  if (main.loaded() && second.loaded()) {
    if (!same_document(main, second)) return fail("环境操作历史主副本有效但内容分歧，已失败关闭");
    classifier.loaded = CopyClassifier::LoadedCopies{main, second};
    return main.store();
  }
  if (main.state == CopyState::Absent && second.state == CopyState::Absent) {
    classifier.loaded = CopyClassifier::LoadedCopies{main, second};
    return OperationHistoryStore{};
  }
  if (main.state == CopyState::Unverifiable || second.state == CopyState::Unverifiable)
    return fail("环境操作历史文件身份或并发状态无法确认");
  return fail("环境操作历史副本缺失或损坏，请重启应用并运行系统诊断");
}

Result<std::vector<ProfileOperationTask>> load_operation_tasks(const fs::path& root, OperationHistoryState& state) {
  auto guard = TRY(lock_history_state(state));
  OperationHistoryStore store = TRY(load_operation_history(root));
  return std::move(store.tasks);
}

}  // namespace dovevid::operation_history
