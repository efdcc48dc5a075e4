/*
 * Turns audit events into chained JSON lines and back, and refuses a log that does not verify. A
 * record's hash covers its canonical text, which includes the hash of the record before it, so an
 * edited line fails its own check or breaks the link to its neighbour. Reading goes from a
 * size-capped file to lines, strict members, fields and hashes, then links between neighbours, and
 * last the join of the rotated and current files. Lines in the legacy form carry no sequence or
 * hash and take a parallel path that stops after the field check.
 */
#include "audit/audit_format.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/files.hpp"

namespace dovevid::audit {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

namespace {

constexpr std::string_view kBadHeaderMessage = "审计完整性链版本、序号或哈希无效";
constexpr std::string_view kHashMismatchMessage = "审计完整性链哈希校验失败";

std::string labelled(std::string_view label, std::string_view text) {
  std::string out(label);
  out += ' ';
  out += text;
  return out;
}

// A missing member and one of another type both give false and leave out untouched.
bool read_string_member(const Json& object, std::string_view key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// On false the event may be partly filled, so callers must drop it.
bool read_event_members(const Json& object, AuditEvent& event) {
  if (!read_string_member(object, "id", event.id) || !read_string_member(object, "timestamp", event.timestamp) ||
      !read_string_member(object, "actor", event.actor) || !read_string_member(object, "action", event.action) ||
      !read_string_member(object, "message", event.message))
    return false;
  auto success = object.find("success");
  if (success == object.end() || !success->is_boolean()) return false;
  event.success = success->get<bool>();
  auto target = object.find("targetId");
  // A missing target and a null one read the same. They hash the same too, because the canonical
  // text writes null for both.
  if (target == object.end() || target->is_null()) {
    event.target_id.reset();
  } else if (target->is_string()) {
    event.target_id = target->get<std::string>();
  } else {
    return false;
  }
  return true;
}

std::optional<AuditRecordV2> read_record_line(std::string_view line) {
  auto parsed = parse_json_strict(line, "");
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& object = *parsed;
  // The hash is recomputed from the parsed fields, not from the line's bytes, so an extra member
  // would go unnoticed by it. The closed list of names refuses such a line here.
  if (!has_only_members(object, {"formatVersion", "sequence", "previousHash", "id", "timestamp", "actor", "action",
                                   "targetId", "success", "message", "entryHash"}))
    return std::nullopt;
  AuditRecordV2 record;
  auto version = object.find("formatVersion");
  // The range is checked before narrowing: 258 cut to 8 bits would be 2 and pass as the supported
  // version.
  if (version == object.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() > 255)
    return std::nullopt;
  record.format_version = static_cast<std::uint8_t>(version->get<std::uint64_t>());
  auto sequence = object.find("sequence");
  if (sequence == object.end() || !sequence->is_number_unsigned()) return std::nullopt;
  record.sequence = sequence->get<std::uint64_t>();
  if (!read_string_member(object, "previousHash", record.previous_hash) ||
      !read_string_member(object, "entryHash", record.entry_hash) || !read_event_members(object, record.event))
    return std::nullopt;
  return record;
}

// The two line forms exclude each other: a chained record has members this list refuses, and a
// legacy event lacks members the record reader requires.
std::optional<AuditEvent> read_event_line(std::string_view line) {
  auto parsed = parse_json_strict(line, "");
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (!has_only_members(*parsed, {"id", "timestamp", "actor", "action", "targetId", "success", "message"}))
    return std::nullopt;
  AuditEvent event;
  if (!read_event_members(*parsed, event)) return std::nullopt;
  return event;
}

// Steps shared by both parsers up to the split into lines: a torn last line, invalid UTF-8 and too many
// lines each refuse the whole file.
Result<std::vector<std::string_view>> split_audit_lines(std::string_view bytes, std::string_view label) {
  // The views point into the caller's bytes, which must outlive them.
  std::vector<std::string_view> lines;
  // An empty file is valid and has no lines.
  if (bytes.empty()) return lines;
  if (bytes.back() != '\n') return fail(labelled(label, "存在未完整提交的末行"));
  if (!is_valid_utf8(bytes)) return fail(labelled(label, "不是有效 UTF-8"));
  std::size_t count = 0;
  // The last byte is known to be a newline, so newlines and lines are equal in number: "a\nb\n"
  // has two of each.
  for (char c : bytes) count += c == '\n';
  if (count > kMaxLines) return fail(labelled(label, "记录数量超过安全上限"));
  lines.reserve(count);
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    // The search cannot miss, again because of the final newline. An empty line comes out as an
    // empty view, for the callers to refuse.
    lines.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The newline is not part of the view, so it does not count towards the limit.
bool line_length_ok(std::string_view line) { return !line.empty() && line.size() <= kMaxLineBytes; }

}  // namespace

// The limit counts characters, not bytes: 300 Chinese characters of three bytes each fit a limit
// of 300. Text that cannot be counted is refused.
bool is_valid_audit_text(std::string_view text, std::size_t limit) {
  if (text.empty()) return false;
  auto count = code_point_count(text);
  if (!count || *count > limit) return false;
  return !has_control_characters(text);
}

// These exact bytes go into the hash. Escaping one more character, or writing an escape
// differently, would make stored records that contain it fail verification.
void append_audit_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Runs of ordinary bytes are copied whole; only quotes, backslashes and controls are escaped.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and be taken for controls
    // without this cast.
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // For a"b the quote at index 1 first copies "a" and moves the run to index 2; the "b" is
    // copied after the loop.
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    }
  }
  out.append(text, run, text.size() - run);
  out.push_back('"');
}

namespace {

// Shared by the chained and the legacy form, without the braces. The target is written even when
// it is absent, which keeps the set of members fixed.
void append_event_members(std::string& out, const AuditEvent& event) {
  out += "\"id\":";
  append_audit_json_string(out, event.id);
  out += ",\"timestamp\":";
  append_audit_json_string(out, event.timestamp);
  out += ",\"actor\":";
  append_audit_json_string(out, event.actor);
  out += ",\"action\":";
  append_audit_json_string(out, event.action);
  out += ",\"targetId\":";
  if (event.target_id)
    append_audit_json_string(out, *event.target_id);
  else
    out += "null";
  out += ",\"success\":";
  out += event.success ? "true" : "false";
  out += ",\"message\":";
  append_audit_json_string(out, event.message);
}

}  // namespace

// The text that is hashed. Member order is fixed, there is no white space, and the entry hash is
// left out because it cannot cover itself. Changing any of this invalidates the hashes already
// stored.
std::string canonical_audit_text(const AuditRecordV2& record) {
  std::string out;
  out.reserve(512 + record.event.message.size() + record.event.action.size());
  out += "{\"formatVersion\":";
  out += std::to_string(static_cast<unsigned>(record.format_version));
  out += ",\"sequence\":";
  out += std::to_string(record.sequence);
  out += ",\"previousHash\":";
  append_audit_json_string(out, record.previous_hash);
  out += ',';
  append_event_members(out, record.event);
  out += '}';
  return out;
}

// Ignores the entry_hash in the record, so it serves both to fill in a new record and to check a
// stored one.
Result<std::string> compute_audit_entry_hash(const AuditRecordV2& record) {
  return sha256_upper_hex(canonical_audit_text(record));
}

// Stores the entry_hash as it stands, so it must be computed first. The line has no newline at its
// end, and the reader refuses a file whose last line lacks one.
std::string audit_record_line(const AuditRecordV2& record) {
  std::string out = canonical_audit_text(record);
  // Drops the closing brace so that the hash can follow as the last member; the bytes before it
  // remain the hashed text.
  out.pop_back();
  out += ",\"entryHash\":";
  append_audit_json_string(out, record.entry_hash);
  out += '}';
  return out;
}

std::string legacy_audit_line(const AuditEvent& event) {
  std::string out = "{";
  append_event_members(out, event);
  out += '}';
  return out;
}

// Carries the event alone, without sequence or hashes. A missing target is an explicit null.
Json audit_event_to_json(const AuditEvent& event) {
  Json out = Json::object();
  out["id"] = event.id;
  out["timestamp"] = event.timestamp;
  out["actor"] = event.actor;
  out["action"] = event.action;
  out["targetId"] = event.target_id ? Json(*event.target_id) : Json(nullptr);
  out["success"] = event.success;
  out["message"] = event.message;
  return out;
}

// One message covers every field. The id may be in any form the UUID parser accepts, which is
// wider than the canonical form.
Status validate_audit_event(const AuditEvent& event) {
  bool valid = parse_uuid_text(event.id).has_value() && parse_rfc3339(event.timestamp).has_value() &&
               is_valid_audit_text(event.actor, kActorLimit) && is_valid_audit_text(event.action, kActionLimit) &&
               is_valid_audit_text(event.message, kMessageLimit) &&
               (!event.target_id || is_valid_audit_text(*event.target_id, kTargetLimit));
  if (!valid) return fail(std::string(kInvalidFieldsMessage));
  return ok();
}

// Checks one record by itself: header, then fields, then hash. Its place in the chain is left to
// audit_record_follows.
Status verify_audit_record(const AuditRecordV2& record) {
  if (record.format_version != 2 || record.sequence == 0 || !is_hex_text(record.previous_hash, 64) ||
      !is_hex_text(record.entry_hash, 64))
    return fail(std::string(kBadHeaderMessage));
  TRY(validate_audit_event(record.event));
  std::string expected = TRY(compute_audit_entry_hash(record));
  // The comparison is exact and the computed digits are upper case, so a hash stored with
  // lower-case letters does not match.
  if (expected != record.entry_hash) return fail(std::string(kHashMismatchMessage));
  return ok();
}

AuditEvent audit_record_to_event(const AuditRecordV2& record) { return record.event; }

// The largest value stays where it is instead of wrapping to 0, a sequence that
// verify_audit_record refuses.
std::uint64_t next_audit_sequence(std::uint64_t sequence) {
  return sequence == std::numeric_limits<std::uint64_t>::max() ? sequence : sequence + 1;
}

// After a record with sequence 7 comes one with 8 whose previous_hash is the entry_hash of 7. Both
// conditions are needed: the number shows a gap, the hash a replaced record.
bool audit_record_follows(const AuditRecordV2& previous, const AuditRecordV2& next) {
  return next.sequence == next_audit_sequence(previous.sequence) && next.previous_hash == previous.entry_hash;
}

// Has three outcomes: no value for an absent file, the bytes, or a failure. Callers treat absence
// as an empty log, so other troubles must not be reported that way.
Result<std::optional<std::string>> read_capped_regular_file(const fs::path& path, std::uint64_t cap) {
  using Absent = std::optional<std::string>;
  auto info = pf::stat_no_follow(path);
  if (!info) {
    // Only a name that is not there is absent. Any other failure to look at it is reported: taking an
    // unreadable file for an empty one would let the next write replace the segment it holds.
    if (info.error() == ENOENT || info.error() == ENOTDIR) return Absent{};
    return fail(with_os_error("无法读取审计日志属性：{}", info.error()));
  }
  if (info->kind == pf::FileKind::Symlink) {
    std::error_code ec;
    // A link that leads nowhere holds nothing; the next write replaces the link itself, never its target.
    if (fs::status(path, ec).type() == fs::file_type::not_found) return Absent{};
    return fail("审计日志不是安全的普通文件");
  }
  // Folders, and on this system also sockets, pipes and devices, are never read as a log.
  if (info->kind != pf::FileKind::Regular) return fail("审计日志不是安全的普通文件");
  // Refuses a large file before reading it. The read gets the same cap, because the file can grow
  // in between.
  if (info->size > cap) return fail("审计日志超过安全体积上限");
  auto read = pf::read_regular_file_bounded(path, cap);
  if (!read) {
    switch (read.error().kind) {
      // The file can also vanish after the first look, which counts as absent too.
      case pf::ReadFailureKind::NotFound: return Absent{};
      case pf::ReadFailureKind::Link:
      case pf::ReadFailureKind::NotRegular: return fail("审计日志不是安全的普通文件");
      case pf::ReadFailureKind::TooLarge: return fail("审计日志超过安全体积上限");
      case pf::ReadFailureKind::Changed: return fail("无法读取审计日志：文件在读取期间发生变化");
      case pf::ReadFailureKind::Io: return fail(with_os_error("无法读取审计日志：{}", read.error().error_number));
    }
    // Reached only for a failure kind that the switch does not name.
    return fail(with_os_error("无法读取审计日志：{}", EIO));
  }
  return Absent(std::move(read->bytes));
}

// Works in three passes over the file: parse the lines, verify the records, compare neighbours. A
// damaged line near the end is therefore reported before a wrong hash near the start.
Result<std::vector<AuditRecordV2>> parse_audit_chain_lines(std::string_view bytes, std::string_view label) {
  auto lines = TRY(split_audit_lines(bytes, label));
  std::vector<AuditRecordV2> records;
  records.reserve(lines.size());
  for (auto line : lines) {
    if (!line_length_ok(line)) return fail(labelled(label, "包含空行或超长记录"));
    auto record = read_record_line(line);
    if (!record) return fail(labelled(label, "包含损坏或未知字段"));
    records.push_back(std::move(*record));
  }
  for (const auto& record : records) TRY(verify_audit_record(record));
  // Starts at the second record, so an empty or one-record file passes. What the first record must
  // follow is settled by check_audit_chain_join.
  for (std::size_t i = 1; i < records.size(); ++i)
    if (!audit_record_follows(records[i - 1], records[i])) return fail(labelled(label, "序号或前序哈希不连续"));
  return records;
}

// There are no hashes or sequences to compare, so a changed but well-formed event is not noticed
// here.
Result<std::vector<AuditEvent>> parse_legacy_audit_lines(std::string_view bytes, std::string_view label) {
  auto lines = TRY(split_audit_lines(bytes, label));
  std::vector<AuditEvent> events;
  events.reserve(lines.size());
  for (auto line : lines) {
    if (!line_length_ok(line)) return fail(labelled(label, "包含空行或超长记录"));
    auto event = read_event_line(line);
    if (!event) return fail(labelled(label, "包含损坏或未知字段"));
    events.push_back(std::move(*event));
  }
  for (const auto& event : events) TRY(validate_audit_event(event));
  return events;
}

// Matches on the full bytes, so a changed file is a miss. The pointer is good only until the next
// call, as a later hit or addition can move the entries.
const VerifiedChain* VerifiedChainCache::find(std::string_view bytes) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first != bytes) continue;
    // Most recently used last, so that the eviction keeps what every append looks at.
    if (i + 1 != entries_.size()) std::rotate(entries_.begin() + static_cast<std::ptrdiff_t>(i),
                                              entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1, entries_.end());
    return &entries_.back().second;
  }
  return nullptr;
}

void VerifiedChainCache::remember(std::string_view bytes, VerifiedChain chain) {
  // Prevents duplicates; the lookup also marks the existing entry as the latest used.
  if (find(bytes)) return;
  // The front entry is the one unused for longest, and it goes before the new one is added.
  if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
  entries_.emplace_back(std::string(bytes), std::move(chain));
}

namespace {

// For no records, first and last keep their defaults, so callers must look at count before using
// them.
VerifiedChain summary_of(const std::vector<AuditRecordV2>& records) {
  VerifiedChain chain;
  chain.count = records.size();
  if (!records.empty()) {
    chain.first = records.front();
    chain.last = records.back();
  }
  return chain;
}

}  // namespace

// The cache may be null. The label is no part of the key, since it appears only in failures.
Result<VerifiedChain> verify_audit_chain(std::string_view bytes, std::string_view label, VerifiedChainCache* cache) {
  if (cache)
    if (const auto* known = cache->find(bytes)) return *known;
  VerifiedChain chain = summary_of(TRY(parse_audit_chain_lines(bytes, label)));
  // Only a chain that verified is remembered; a bad file is parsed again on each call.
  if (cache) cache->remember(bytes, chain);
  return chain;
}

// If the rotated file ends at sequence 40, the current one must begin at 41 with the hash of 40.
// Without rotated records it must begin at 1 with the zero hash, so a current file that starts at
// 41 is refused. An empty current file joins to anything.
Status check_audit_chain_join(const VerifiedChain& rotated, const VerifiedChain& current) {
  if (current.count == 0) return ok();
  if (rotated.count > 0) {
    if (!audit_record_follows(rotated.last, current.first)) return fail("当前与轮换审计完整性链无法衔接");
  } else if (current.first.sequence != 1 || current.first.previous_hash != kZeroHash) {
    return fail("审计完整性链起点无效或轮换文件缺失");
  }
  return ok();
}

// A missing or empty file returns the default classification with no records or events.
Result<ClassifiedAuditFile> classify_audit_file(const std::optional<std::string>& bytes, std::string_view label) {
  ClassifiedAuditFile out;
  if (!bytes || bytes->empty()) return out;
  auto versioned = parse_audit_chain_lines(*bytes, label);
  if (versioned) {
    out.kind = AuditFileKind::Versioned;
    out.records = std::move(*versioned);
    return out;
  }
  auto legacy = parse_legacy_audit_lines(*bytes, label);
  if (legacy) {
    out.kind = AuditFileKind::Legacy;
    out.events = std::move(*legacy);
    return out;
  }
  // Both readings failed; the fault from the chained one is reported.
  return fail(versioned.error());
}

// Returns all records of both files. A missing file leaves its list empty, and whether that is
// allowed is decided by the join check at the end.
Result<AuditChainTails> load_audit_chain_tails(const fs::path& root) {
  AuditChainTails tails;
  auto rotated = TRY(read_capped_regular_file(root / kRotatedLogName, kChainFileCap));
  if (rotated) tails.rotated = TRY(parse_audit_chain_lines(*rotated, kLabelRotatedChain));
  auto current = TRY(read_capped_regular_file(root / kCurrentLogName, kChainFileCap));
  if (current) tails.current = TRY(parse_audit_chain_lines(*current, kLabelCurrentChain));
  TRY(check_audit_chain_join(summary_of(tails.rotated), summary_of(tails.current)));
  return tails;
}

// A missing archive is an empty history, not a failure.
Result<std::vector<AuditEvent>> read_legacy_audit_archive(const fs::path& root) {
  auto bytes = TRY(read_capped_regular_file(root / kLegacyArchiveName, kLegacyArchiveCap));
  if (!bytes) return std::vector<AuditEvent>{};
  return parse_legacy_audit_lines(*bytes, kLabelLegacyArchive);
}

}  // namespace dovevid::audit
