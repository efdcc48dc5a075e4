#include "audit/audit_log.hpp"

#include <cerrno>
#include <map>
#include <mutex>
#include <unordered_set>

#include "audit/audit_event.hpp"
#include "audit/audit_lock.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "cloud_account/account_workspace.hpp"
#include "platform/files.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::audit {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

namespace {

constexpr std::string_view kMixedFormatsMessage = "审计日志出现无法安全迁移的新旧格式混合状态，现场已保留";
constexpr std::string_view kOversizedRecordMessage = "审计记录超过单行或文件体积上限";

Status remove_if_present(const fs::path& path, std::string_view message_template) {
  auto removed = pf::remove_file(path);
  if (!removed && removed.error() != ENOENT) return fail(with_os_error(message_template, removed.error()));
  return ok();
}

std::string prefixed(std::string_view prefix, const std::string& error) { return std::string(prefix) + error; }

// Bytes that one character of a string value takes in the stored line.
std::size_t escaped_size(std::string_view character) {
  if (character == "\"" || character == "\\") return 2;
  return character.size();
}

// A record that keeps within the field limits can still make a line of 2,048 bytes or more when its texts
// are mostly multi-byte characters. Rather than lose the event, its message gives up characters from the
// end until the line fits; the record is hashed again afterwards.
Result<std::string> fit_record_line(AuditRecordV2& record) {
  std::string line = audit_record_line(record);
  if (line.size() < kMaxLineBytes) return line;
  std::size_t excess = line.size() - (kMaxLineBytes - 1);
  std::string& message = record.event.message;
  std::size_t dropped = 0;
  std::size_t end = message.size();
  while (dropped < excess && end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(message[start]) & 0xC0) == 0x80) --start;
    dropped += escaped_size(std::string_view(message).substr(start, end - start));
    end = start;
  }
  if (end == 0) return fail(std::string(kOversizedRecordMessage));
  message.resize(end);
  record.entry_hash = TRY(compute_audit_entry_hash(record));
  TRY(verify_audit_record(record));
  line = audit_record_line(record);
  if (line.size() >= kMaxLineBytes) return fail(std::string(kOversizedRecordMessage));
  return line;
}

}  // namespace

GuardedLock& audit_lock() {
  static GuardedLock lock;
  return lock;
}

std::vector<AuditEvent> dedupe_audit_events_by_id(const std::vector<AuditEvent>& events) {
  std::vector<AuditEvent> out;
  std::unordered_set<std::string> seen;
  out.reserve(events.size());
  seen.reserve(events.size());
  for (const auto& event : events)
    if (seen.insert(ascii_lower(event.id)).second) out.push_back(event);
  return out;
}

Result<std::string> serialize_legacy_audit_archive(const std::vector<AuditEvent>& events) {
  // More lines than a reader accepts would leave an archive that no later read could open.
  if (events.size() > kMaxLines) return fail("旧审计记录合并后超过安全体积上限");
  std::string text;
  for (const auto& event : events) {
    TRY(validate_audit_event(event));
    std::string line = legacy_audit_line(event);
    if (line.size() > kMaxLineBytes) return fail("旧审计记录超过单行上限");
    text += line;
    text.push_back('\n');
    if (text.size() > kLegacyArchiveCap) return fail("旧审计记录合并后超过安全体积上限");
  }
  return text;
}

namespace {

// The two chain files as the last step of the settling left them, with what their chains say.
struct SettledAuditFiles {
  std::optional<std::string> current;
  std::optional<std::string> rotated;
  VerifiedChain current_chain;
  VerifiedChain rotated_chain;
};

enum class ChainOrLegacy { Empty, Versioned, Legacy };

// A chain file's kind: verified as a chain first (through the cache), else read as legacy lines; a file that
// is neither fails with the chain's message, as the full classification does.
Result<ChainOrLegacy> kind_of_audit_file(const std::optional<std::string>& bytes, std::string_view label,
                                         VerifiedChainCache& cache, VerifiedChain& chain,
                                         std::vector<AuditEvent>& legacy_events) {
  if (!bytes || bytes->empty()) return ChainOrLegacy::Empty;
  auto verified = verify_audit_chain(*bytes, label, &cache);
  if (verified) {
    chain = std::move(*verified);
    return ChainOrLegacy::Versioned;
  }
  auto legacy = parse_legacy_audit_lines(*bytes, label);
  if (!legacy) return fail(verified.error());
  legacy_events = std::move(*legacy);
  return ChainOrLegacy::Legacy;
}

// Takes older unchained files over into the legacy archive and repairs a rotation cut short; returns the
// files as they are afterwards. Each file is read once unless this step rewrote it.
Result<SettledAuditFiles> settle_audit_log_files(const fs::path& root, VerifiedChainCache& cache) {
  if (auto created = pf::create_directories_private(root); !created)
    return fail(with_os_error("无法创建审计目录：{}", created.error()));
  const fs::path current_path = root / kCurrentLogName;
  const fs::path rotated_path = root / kRotatedLogName;

  SettledAuditFiles files;
  files.current = TRY(read_capped_regular_file(current_path, kChainFileCap));
  files.rotated = TRY(read_capped_regular_file(rotated_path, kChainFileCap));
  std::vector<AuditEvent> current_events, rotated_events;
  auto current = TRY(kind_of_audit_file(files.current, kLabelCurrentLog, cache, files.current_chain, current_events));
  auto rotated = TRY(kind_of_audit_file(files.rotated, kLabelRotatedLog, cache, files.rotated_chain, rotated_events));

  bool current_legacy = current == ChainOrLegacy::Legacy;
  bool rotated_legacy = rotated == ChainOrLegacy::Legacy;
  if ((current_legacy && rotated == ChainOrLegacy::Versioned) ||
      (rotated_legacy && current == ChainOrLegacy::Versioned))
    return fail(std::string(kMixedFormatsMessage));

  if (current_legacy || rotated_legacy) {
    std::vector<AuditEvent> merged = TRY(read_legacy_audit_archive(root));
    if (rotated_legacy) merged.insert(merged.end(), rotated_events.begin(), rotated_events.end());
    if (current_legacy) merged.insert(merged.end(), current_events.begin(), current_events.end());
    std::string archive = TRY(serialize_legacy_audit_archive(dedupe_audit_events_by_id(merged)));
    if (auto written = storage::write_json_atomically(root / kLegacyArchiveName, archive); !written)
      return fail(prefixed("无法迁移旧版审计日志：", written.error()));
    if (rotated_legacy) TRY(remove_if_present(rotated_path, "无法完成旧轮换审计日志迁移：{}"));
    if (current_legacy) TRY(remove_if_present(current_path, "无法完成旧审计日志迁移：{}"));
    // Both chain files are empty or gone now; read them again as they are.
    files = SettledAuditFiles{};
    files.current = TRY(read_capped_regular_file(current_path, kChainFileCap));
    files.rotated = TRY(read_capped_regular_file(rotated_path, kChainFileCap));
    if (files.current) files.current_chain = TRY(verify_audit_chain(*files.current, kLabelCurrentChain, &cache));
    if (files.rotated) files.rotated_chain = TRY(verify_audit_chain(*files.rotated, kLabelRotatedChain, &cache));
  }

  // Both files equal and not empty: a rotation copied the current file aside and stopped before it could
  // start the new one. The copy is kept; the current file starts over empty.
  if (files.current && files.rotated && !files.current->empty() && *files.current == *files.rotated) {
    TRY(verify_audit_chain(*files.current, kLabelDuplicateRotation, &cache));
    if (auto emptied = storage::write_json_atomically(current_path, ""); !emptied)
      return fail(prefixed("无法恢复中断的审计日志轮换：", emptied.error()));
    files.current = std::string();
    files.current_chain = VerifiedChain{};
  }
  return files;
}

Status write_audit_record_with(const fs::path& root, const AuditEvent& event, VerifiedChainCache& cache) {
  SettledAuditFiles files = TRY(settle_audit_log_files(root, cache));
  if (!validate_audit_event(event)) return fail(std::string(kInvalidFieldsMessage));
  // The chains as the writer extends them (labels of the chain check; the bytes were verified above).
  const VerifiedChain rotated =
      files.rotated ? TRY(verify_audit_chain(*files.rotated, kLabelRotatedChain, &cache)) : VerifiedChain{};
  const VerifiedChain current =
      files.current ? TRY(verify_audit_chain(*files.current, kLabelCurrentChain, &cache)) : VerifiedChain{};
  TRY(check_audit_chain_join(rotated, current));

  AuditRecordV2 record;
  record.format_version = 2;
  const AuditRecordV2* predecessor = current.count > 0 ? &current.last : rotated.count > 0 ? &rotated.last : nullptr;
  if (predecessor) {
    record.sequence = next_audit_sequence(predecessor->sequence);
    record.previous_hash = predecessor->entry_hash;
  } else {
    record.sequence = 1;
    record.previous_hash = std::string(kZeroHash);
  }
  record.event = event;
  record.entry_hash = TRY(compute_audit_entry_hash(record));
  TRY(verify_audit_record(record));
  std::string line = TRY(fit_record_line(record));
  line.push_back('\n');

  const fs::path current_path = root / kCurrentLogName;
  std::string content = files.current.value_or(std::string());
  if (content.size() + line.size() <= kChainFileCap) {
    content += line;
    if (auto written = storage::write_json_atomically(current_path, content); !written)
      return fail(prefixed("无法原子写入审计日志：", written.error()));
    // What we wrote is the verified chain plus the one record built and verified here.
    VerifiedChain extended = current;
    if (extended.count == 0) extended.first = record;
    extended.last = record;
    ++extended.count;
    cache.remember(content, std::move(extended));
    return ok();
  }
  // Full: the current segment becomes the one previous segment (the older one is dropped), and the new
  // record, already chained to the segment's last record, starts the current file.
  if (auto moved = storage::write_json_atomically(root / kRotatedLogName, content); !moved)
    return fail(prefixed("无法原子轮换审计日志：", moved.error()));
  if (auto started = storage::write_json_atomically(current_path, line); !started)
    return fail(prefixed("无法提交轮换后的审计日志：", started.error()));
  cache.remember(line, VerifiedChain{1, record, record});
  return ok();
}

}  // namespace

Status prepare_audit_log_files(const fs::path& root) {
  VerifiedChainCache cache;
  TRY(settle_audit_log_files(root, cache));
  return ok();
}

Status write_audit_record(const fs::path& root, const AuditEvent& event, VerifiedChainCache* cache) {
  VerifiedChainCache own_cache;
  return write_audit_record_with(root, event, cache ? *cache : own_cache);
}

Result<bool> write_audit_chain_start(const fs::path& root, VerifiedChainCache* cache) {
  VerifiedChainCache own_cache;
  VerifiedChainCache& used = cache ? *cache : own_cache;
  SettledAuditFiles files = TRY(settle_audit_log_files(root, used));
  TRY(check_audit_chain_join(files.rotated_chain, files.current_chain));
  if (files.current_chain.count > 0 || files.rotated_chain.count > 0) return false;
  AuditEvent start = build_audit_event("startup", "initialize-audit-chain", std::nullopt, true,
                                       "版本化审计完整性链已初始化");
  TRY(write_audit_record_with(root, start, used));
  return true;
}

namespace {

// The writer's verified chains per workspace root, for the life of the process; used only under the audit
// lock. A root whose operation failed is forgotten, so that its next append verifies everything again.
VerifiedChainCache& process_chain_cache(const fs::path& root) {
  static std::map<fs::path, VerifiedChainCache> caches;
  return caches[root];
}

template <class T>
Result<T> through_process_cache(const fs::path& root, Result<T> outcome) {
  if (!outcome) process_chain_cache(root).clear();
  return outcome;
}

}  // namespace

namespace {

std::mutex g_observer_mutex;
std::function<void()> g_append_observer;

}  // namespace

void set_audit_append_observer(std::function<void()> observer) {
  std::lock_guard lock(g_observer_mutex);
  g_append_observer = std::move(observer);
}

Status append_audit_event(std::string_view actor, std::string_view action, std::optional<std::string_view> target,
                          bool success, std::string_view message) {
  Status appended = with_audit_lock([&]() -> Status {
    fs::path root = TRY(cloud_account::resolve_workspace_dir());
    AuditEvent event = build_audit_event(actor, action, target, success, message);
    return through_process_cache(root, write_audit_record(root, event, &process_chain_cache(root)));
  });
  if (appended) {
    std::function<void()> observer;
    {
      std::lock_guard lock(g_observer_mutex);
      observer = g_append_observer;
    }
    if (observer) observer();
  }
  return appended;
}

Result<bool> initialize_audit_log() {
  return with_audit_lock([&]() -> Result<bool> {
    fs::path root = TRY(cloud_account::resolve_workspace_dir());
    // The start-up verifies the files in full: whatever this process knew of them is dropped first.
    process_chain_cache(root).clear();
    return through_process_cache(root, write_audit_chain_start(root, &process_chain_cache(root)));
  });
}

}  // namespace dovevid::audit
