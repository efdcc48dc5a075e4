#pragma once
// The audit log's files, its two line formats and the hash chain that ties the lines together. Nothing here
// takes a lock or writes a file: this is what the writer, the readers and the self-test agree on.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "base/result.hpp"

namespace dovevid::audit {

inline constexpr std::string_view kCurrentLogName = "operations.jsonl";
inline constexpr std::string_view kRotatedLogName = "operations.jsonl.1";
inline constexpr std::string_view kLegacyArchiveName = "operations.legacy.jsonl";

inline constexpr std::uint64_t kChainFileCap = 2 * 1024 * 1024;      // each of the two chain files
inline constexpr std::uint64_t kLegacyArchiveCap = 8 * 1024 * 1024;  // the archive of unchained events
inline constexpr std::size_t kMaxLines = 20'000;
inline constexpr std::size_t kMaxLineBytes = 2'048;  // read limit; a written line must stay below it

inline constexpr std::size_t kActorLimit = 32;
inline constexpr std::size_t kActionLimit = 80;
inline constexpr std::size_t kTargetLimit = 128;
inline constexpr std::size_t kMessageLimit = 300;

inline constexpr std::string_view kZeroHash = "0000000000000000000000000000000000000000000000000000000000000000";

// Labels that open the parsers' messages, one per file and purpose.
inline constexpr std::string_view kLabelCurrentLog = "当前审计日志";
inline constexpr std::string_view kLabelRotatedLog = "轮换审计日志";
inline constexpr std::string_view kLabelCurrentChain = "当前审计完整性链";
inline constexpr std::string_view kLabelRotatedChain = "轮换审计完整性链";
inline constexpr std::string_view kLabelDuplicateRotation = "重复审计轮换日志";
inline constexpr std::string_view kLabelLegacyArchive = "旧版审计归档";

inline constexpr std::string_view kInvalidFieldsMessage = "审计记录字段无效";

// What callers hand to the log, what the legacy archive holds and what listings return.
struct AuditEvent {
  std::string id;
  std::string timestamp;
  std::string actor;
  std::string action;
  std::optional<std::string> target_id;
  bool success = false;
  std::string message;
  bool operator==(const AuditEvent&) const = default;
};

// One line of the two chain files.
struct AuditRecordV2 {
  std::uint8_t format_version = 2;
  std::uint64_t sequence = 0;
  std::string previous_hash;
  AuditEvent event;
  std::string entry_hash;
};

enum class AuditFileKind { Empty, Versioned, Legacy };

struct ClassifiedAuditFile {
  AuditFileKind kind = AuditFileKind::Empty;
  std::vector<AuditRecordV2> records;  // Versioned
  std::vector<AuditEvent> events;      // Legacy
  std::size_t count() const { return kind == AuditFileKind::Versioned ? records.size() : events.size(); }
};

struct AuditChainTails {
  std::vector<AuditRecordV2> rotated;
  std::vector<AuditRecordV2> current;
};

// A UUID in any usual text form (the shared reader).
using dovevid::parse_uuid_text;

// Non-empty, valid UTF-8, at most `limit` characters, no control character.
bool is_valid_audit_text(std::string_view text, std::size_t limit);

// The JSON string form shared by the hashed text and every stored line.
void append_audit_json_string(std::string& out, std::string_view text);
std::string canonical_audit_text(const AuditRecordV2& record);
Result<std::string> compute_audit_entry_hash(const AuditRecordV2& record);
// The stored line without its line feed: the canonical text with entryHash added last.
std::string audit_record_line(const AuditRecordV2& record);
// A legacy archive line without its line feed.
std::string legacy_audit_line(const AuditEvent& event);
Json audit_event_to_json(const AuditEvent& event);

Status validate_audit_event(const AuditEvent& event);
Status verify_audit_record(const AuditRecordV2& record);
AuditEvent audit_record_to_event(const AuditRecordV2& record);
// The chain rule between neighbours: sequence one more (saturating) and previousHash equal byte for byte.
bool audit_record_follows(const AuditRecordV2& previous, const AuditRecordV2& next);
std::uint64_t next_audit_sequence(std::uint64_t sequence);

// The file's bytes, none when it is absent, or a message.
Result<std::optional<std::string>> read_capped_regular_file(const std::filesystem::path& path, std::uint64_t cap);

// What a verified chain file says to the writer: how many records, and its first and last record.
struct VerifiedChain {
  std::size_t count = 0;
  AuditRecordV2 first;  // count > 0 only
  AuditRecordV2 last;   // count > 0 only
};

// Chain files as this process last verified or wrote them, keyed by their full bytes: a file whose bytes are
// exactly those needs no second parse, and anything else (another writer's append, a change behind our back,
// a file replaced with other content) is verified in full. Nothing weaker than the whole content is a key:
// never size, times or inode. The writer keeps one per root for the life of the process (under the audit
// lock) and drops it on any failed read or write; every reader keeps verifying in full.
class VerifiedChainCache {
 public:
  // The chain of exactly these bytes, when they were verified or written through this cache.
  const VerifiedChain* find(std::string_view bytes);
  void remember(std::string_view bytes, VerifiedChain chain);
  void clear() { entries_.clear(); }

 private:
  // The current and the rotated file, and the current file's last content before a write: three at most,
  // the least recently used dropped first.
  static constexpr std::size_t kEntries = 3;
  std::vector<std::pair<std::string, VerifiedChain>> entries_;
};

Result<std::vector<AuditRecordV2>> parse_audit_chain_lines(std::string_view bytes, std::string_view label);
// Verifies a chain file in full unless the cache knows these exact bytes; remembers what it verified.
Result<VerifiedChain> verify_audit_chain(std::string_view bytes, std::string_view label, VerifiedChainCache* cache);
// The join of the rotated and the current chain: the current one continues the rotated one, or starts the
// chain when there is no rotated one.
Status check_audit_chain_join(const VerifiedChain& rotated, const VerifiedChain& current);
Result<std::vector<AuditEvent>> parse_legacy_audit_lines(std::string_view bytes, std::string_view label);
Result<ClassifiedAuditFile> classify_audit_file(const std::optional<std::string>& bytes, std::string_view label);

// Both chain files read and verified in full.
Result<AuditChainTails> load_audit_chain_tails(const std::filesystem::path& root);
Result<std::vector<AuditEvent>> read_legacy_audit_archive(const std::filesystem::path& root);

}  // namespace dovevid::audit
