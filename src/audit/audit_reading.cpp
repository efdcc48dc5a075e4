/*
 * Reads the archive, the rotated file and the current file of one root, verifies them and turns
 * them into a health status or a page of events. Both root-level readers refuse a mix of old and
 * new formats and a current file that does not continue the rotated one. The workspace-level
 * functions resolve the root and read inside the audit lock, so an append in this process cannot
 * rotate the files between two reads.
 */
#include "audit/audit_reading.hpp"

#include "audit/audit_lock.hpp"
#include "base/time.hpp"
#include "cloud_account/account_workspace.hpp"

namespace dovevid::audit {
namespace fs = std::filesystem;

namespace {

struct ChainFiles {
  ClassifiedAuditFile current;
  ClassifiedAuditFile rotated;
};

// TRY returns the first failure, so when both files are damaged the error names the current one.
// Each file is verified only within itself here; the join between them is left to
// check_current_start.
Result<ChainFiles> read_chain_files(const fs::path& root) {
  ChainFiles files;
  auto current = TRY(read_capped_regular_file(root / kCurrentLogName, kChainFileCap));
  files.current = TRY(classify_audit_file(current, kLabelCurrentLog));
  auto rotated = TRY(read_capped_regular_file(root / kRotatedLogName, kChainFileCap));
  files.rotated = TRY(classify_audit_file(rotated, kLabelRotatedLog));
  return files;
}

// Only a legacy file beside a versioned one counts. A file of neither kind, such as an empty one,
// goes with both.
bool is_mixed(const ChainFiles& files) {
  auto c = files.current.kind;
  auto r = files.rotated.kind;
  return (c == AuditFileKind::Legacy && r == AuditFileKind::Versioned) ||
         (c == AuditFileKind::Versioned && r == AuditFileKind::Legacy);
}

// A versioned current file either starts the chain (nothing rotated) or continues the rotated file.
Status check_current_start(const ChainFiles& files) {
  // Without a versioned current file there is no join to test, as when only a rotated file exists.
  // The rotated file's own first record is not required to be number 1, because rotation discards
  // older segments.
  if (files.current.kind != AuditFileKind::Versioned) return ok();
  const AuditRecordV2& first = files.current.records.front();
  if (files.rotated.kind == AuditFileKind::Versioned) {
    // If the rotated file ends with record 3, the current one must begin with 4 and carry the hash
    // of 3.
    if (!audit_record_follows(files.rotated.records.back(), first)) return fail("当前与轮换审计完整性链无法衔接");
  } else if (first.sequence != 1 || first.previous_hash != kZeroHash) {
    return fail("审计完整性链起点无效或轮换文件缺失");
  }
  return ok();
}

void append_entries(std::vector<AuditEvent>& out, const ClassifiedAuditFile& file) {
  if (file.kind == AuditFileKind::Legacy) out.insert(out.end(), file.events.begin(), file.events.end());
  if (file.kind == AuditFileKind::Versioned)
    for (const auto& record : file.records) out.push_back(audit_record_to_event(record));
}

}  // namespace

Json audit_integrity_status_to_json(const AuditIntegrityStatus& status) {
  Json out = Json::object();
  out["integrity"] = status.integrity;
  out["currentRecords"] = status.current_records;
  out["rotatedRecords"] = status.rotated_records;
  out["legacyRecords"] = status.legacy_records;
  // Absent values are written as null, so readers find the same six members in every status.
  out["lastSequence"] = status.last_sequence ? Json(*status.last_sequence) : Json(nullptr);
  out["detail"] = status.detail ? Json(*status.detail) : Json(nullptr);
  return out;
}

Json audit_event_page_to_json(const AuditEventPage& page) {
  Json out = Json::object();
  out["formatVersion"] = page.format_version;
  out["generatedAt"] = page.generated_at;
  out["limit"] = page.limit;
  out["total"] = page.total;
  Json events = Json::array();
  for (const auto& event : page.events) events.push_back(audit_event_to_json(event));
  out["events"] = std::move(events);
  return out;
}

std::uint64_t clamp_audit_page_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return kDefaultPageLimit;
  if (*limit == 0) return 1;
  return *limit > kMaxPageLimit ? kMaxPageLimit : *limit;
}

// A failure in any of the three files fails the whole inspection, so counts are returned only for
// a log that passed every check.
Result<AuditIntegrityStatus> inspect_audit_log(const fs::path& root) {
  std::vector<AuditEvent> archive = TRY(read_legacy_audit_archive(root));
  ChainFiles files = TRY(read_chain_files(root));
  if (is_mixed(files)) return fail("审计日志出现无法安全验证的新旧格式混合状态");

  AuditIntegrityStatus status;
  status.legacy_records = archive.size();
  status.current_records = files.current.count();
  status.rotated_records = files.rotated.count();
  bool any_versioned =
      files.current.kind == AuditFileKind::Versioned || files.rotated.kind == AuditFileKind::Versioned;
  if (any_versioned) {
    TRY(check_current_start(files));
    status.integrity = "verified";
    // The current file holds the newer records; the rotated file's last one counts only when the
    // current file has no chain.
    status.last_sequence = files.current.kind == AuditFileKind::Versioned ? files.current.records.back().sequence
                                                                           : files.rotated.records.back().sequence;
  } else if (files.current.kind == AuditFileKind::Legacy || files.rotated.kind == AuditFileKind::Legacy ||
             !archive.empty()) {
    status.integrity = "legacy";
  } else {
    status.integrity = "empty";
  }
  return status;
}

// Everything is read and verified before the page is cut, so even a limit of 1 fails on damage in
// an old record.
Result<std::vector<AuditEvent>> read_audit_page(const fs::path& root, std::uint64_t limit) {
  std::vector<AuditEvent> events = TRY(read_legacy_audit_archive(root));
  ChainFiles files = TRY(read_chain_files(root));
  if (is_mixed(files)) return fail("审计日志出现无法安全读取的新旧格式混合状态");
  TRY(check_current_start(files));
  // The archive is already in the vector, and rotated must come before current to keep the events
  // oldest first.
  append_entries(events, files.rotated);
  append_entries(events, files.current);
  std::uint64_t keep = clamp_audit_page_limit(limit);
  // Drops from the front: 70 events with a limit of 50 lose the oldest 20. Without the size check
  // a short history would put the iterator before the beginning.
  if (events.size() > keep) events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(keep));
  return events;
}

AuditIntegrityStatus get_audit_health() {
  auto inspected = with_audit_lock([&]() -> Result<AuditIntegrityStatus> {
    fs::path root = TRY(cloud_account::resolve_workspace_dir());
    return inspect_audit_log(root);
  });
  if (inspected) return *inspected;
  // The cause stays out of the pages; the diagnostic report inspects the log itself and shows it.
  AuditIntegrityStatus damaged;
  damaged.integrity = "damaged";
  damaged.detail = std::string(kDamagedDetail);
  return damaged;
}

Result<AuditEventPage> list_audit_events(std::optional<std::uint64_t> limit) {
  AuditEventPage page;
  // Clamped here as well so that the page reports the limit really applied; clamping it again in
  // read_audit_page changes nothing.
  page.limit = clamp_audit_page_limit(limit);
  page.events = TRY(with_audit_lock([&]() -> Result<std::vector<AuditEvent>> {
    fs::path root = TRY(cloud_account::resolve_workspace_dir());
    return read_audit_page(root, page.limit);
  }));
  page.generated_at = format_rfc3339(now_utc());
  // Counts the events in this page, not the whole history.
  page.total = page.events.size();
  return page;
}

// Returns the plain events or the real cause of a failure. The limit is still clamped, so a
// request for 1,000 yields at most 200.
Result<std::vector<AuditEvent>> read_audit_events_for_support(std::uint64_t limit) {
  return with_audit_lock([&]() -> Result<std::vector<AuditEvent>> {
    fs::path root = TRY(cloud_account::resolve_workspace_dir());
    return read_audit_page(root, limit);
  });
}

}  // namespace dovevid::audit
