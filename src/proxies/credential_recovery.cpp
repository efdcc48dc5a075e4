/*
 * Keeps two small JSON files in the workspace that remember credential changes which could not be
 * completed: a marker with a running count of failed roll-backs, and a sorted queue of ids whose
 * credentials still wait for deletion. The roll-back feeds both; the settle pass works the queue
 * off at start-up or on request, and the acknowledge command removes the marker once nothing is
 * outstanding. A malformed file is refused and left in place, also by writers that add to earlier
 * content. The passes hold the metadata lock from reading the records to rewriting the queue.
 */
#include "proxies/credential_recovery.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <unordered_set>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/format.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cloud_account/account_workspace.hpp"
#include "platform/files.hpp"
#include "proxies/profile_link.hpp"
#include "proxies/proxy_store.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::proxies {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;
using access_control::AccessPermission;

namespace {

// Both limits are in bytes and cap how much of a file is read before any parsing takes place.
constexpr std::uint64_t kMarkerLimit = 4096;
constexpr std::uint64_t kQueueLimit = 65536;

// Reads a small document: absent, its bytes, or the read's failure (too large is `too_large`).
Result<std::optional<std::string>> read_small(const fs::path& path, std::uint64_t limit, std::string_view read_failure,
                                              std::string_view too_large) {
  auto read = pf::read_regular_file_bounded(path, limit);
  if (read) return std::optional<std::string>(std::move(read->bytes));
  switch (read.error().kind) {
    // An absent file is a success without a value, which lets callers treat "no marker" and "no
    // queue" as normal states and still see real read failures.
    case pf::ReadFailureKind::NotFound: return std::optional<std::string>{};
    case pf::ReadFailureKind::TooLarge: return fail(std::string(too_large));
    // These kinds carry no system error of their own here, so a fitting errno is supplied and the
    // message keeps the same form as for an I/O failure.
    case pf::ReadFailureKind::Link: return fail(with_os_error(read_failure, ELOOP));
    case pf::ReadFailureKind::NotRegular: return fail(with_os_error(read_failure, EINVAL));
    case pf::ReadFailureKind::Changed: return fail(with_os_error(read_failure, EAGAIN));
    case pf::ReadFailureKind::Io: break;
  }
  // An I/O failure that reports error number 0 is shown as EIO, since 0 would read as success.
  return fail(with_os_error(read_failure, read.error().error_number ? read.error().error_number : EIO));
}

// The three members of a marker or queue: an object with exactly these names, or an array of the three values.
Result<std::array<const Json*, 3>> three_members(const Json& value, std::array<std::string_view, 3> names,
                                                 std::string_view message) {
  // A null pointer means "not seen yet". The pointers refer into the caller's value, which must
  // outlive the returned array.
  std::array<const Json*, 3> out{};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool known = false;
      for (std::size_t i = 0; i < 3; ++i)
        if (it.key() == names[i]) out[i] = &it.value(), known = true;
      if (!known) return fail(std::string(message));
    }
  } else if (value.is_array() && value.size() == 3) {
    // In array form the position decides: for a marker [1, "time", 5] the last element is
    // failedOperations, because names lists it third.
    for (std::size_t i = 0; i < 3; ++i) out[i] = &value[i];
  } else {
    return fail(std::string(message));
  }
  // An object with fewer than three of the names passes the loop above, and its gap is caught
  // here. The array form has no gaps.
  for (const Json* member : out)
    if (!member) return fail(std::string(message));
  return out;
}

// Checks type and range only; the readers test for version 1 separately. So version 300 counts as
// damaged, while version 2 is well formed but invalid.
bool is_version_byte(const Json* v) { return v->is_number_unsigned() && v->get<std::uint64_t>() <= 255; }

bool is_canonical_uuid(std::string_view id) { return is_lower_uuid_text(id); }

}  // namespace

// ----- Recovery marker -----

Result<std::optional<std::uint64_t>> read_credential_recovery_marker(const fs::path& workspace) {
  auto bytes = TRY(read_small(workspace / kCredentialMarkerFileName, kMarkerLimit, "无法读取凭据恢复告警：{}",
                              "凭据恢复告警记录超过安全大小，现场已保留"));
  if (!bytes) return std::optional<std::uint64_t>{};
  constexpr std::string_view kDamaged = "凭据恢复告警记录损坏，现场已保留";
  Json value = TRY(parse_json_strict(*bytes, kDamaged));
  auto m = TRY(three_members(value, {"version", "detectedAt", "failedOperations"}, kDamaged));
  if (!is_version_byte(m[0]) || !m[1]->is_string() || !m[2]->is_number_unsigned()) return fail(std::string(kDamaged));
  // A count of zero is refused because record_credential_recovery_failures does not write one.
  if (m[0]->get<std::uint64_t>() != 1 || m[2]->get<std::uint64_t>() == 0)
    return fail("凭据恢复告警记录无效，现场已保留");
  return std::optional<std::uint64_t>(m[2]->get<std::uint64_t>());
}

// Adds to the stored count instead of replacing it: with 3 on file and n = 2 the marker becomes 5,
// and detectedAt moves to the present time.
Status record_credential_recovery_failures(const fs::path& workspace, std::uint64_t n) {
  if (n == 0) return fail("凭据恢复告警必须包含至少一条失败操作");
  // A damaged marker ends the call here, before anything is written, so it is not replaced by a
  // fresh count.
  auto previous = TRY(read_credential_recovery_marker(workspace)).value_or(0);
  // Tests the sum by subtraction, since previous + n itself would wrap round unnoticed.
  if (previous > std::numeric_limits<std::uint64_t>::max() - n) return fail("凭据恢复失败数量溢出");
  Json marker = Json::object();
  marker["version"] = 1;
  marker["detectedAt"] = format_rfc3339(proxy_now());
  marker["failedOperations"] = previous + n;
  auto text = dump_json_pretty(marker);
  if (!text) return fail("无法生成凭据恢复告警：" + text.error());
  if (auto made = pf::create_directories_private(workspace); !made)
    return fail(with_os_error("无法持久化凭据恢复告警：{}", made.error()));
  if (auto w = storage::write_json_atomically(workspace / kCredentialMarkerFileName, *text); !w)
    return fail("无法持久化凭据恢复告警：" + w.error());
  return ok();
}

// Returns true if a marker was removed and false if none existed. The marker's content is not
// read, so the acknowledge command has to validate it first.
Result<bool> clear_credential_recovery_marker(const fs::path& workspace) {
  auto removed = pf::remove_file(workspace / kCredentialMarkerFileName);
  if (removed) {
    (void)pf::sync_directory(workspace);
    return true;
  }
  if (removed.error() == ENOENT) return false;
  return fail(with_os_error("无法清除凭据恢复告警：{}", removed.error()));
}

// ----- Orphan queue -----

Result<std::vector<std::string>> read_proxy_credential_cleanup_queue(const fs::path& workspace) {
  auto bytes = TRY(read_small(workspace / kCleanupQueueFileName, kQueueLimit, "无法读取代理凭据清理队列：{}",
                              "代理凭据清理队列超过安全大小，现场已保留"));
  if (!bytes) return std::vector<std::string>{};
  constexpr std::string_view kDamaged = "代理凭据清理队列损坏，现场已保留";
  constexpr std::string_view kInvalid = "代理凭据清理队列无效，现场已保留";
  Json value = TRY(parse_json_strict(*bytes, kDamaged));
  auto m = TRY(three_members(value, {"version", "updatedAt", "proxyIds"}, kDamaged));
  if (!is_version_byte(m[0]) || !m[1]->is_string() || !m[2]->is_array()) return fail(std::string(kDamaged));
  std::vector<std::string> ids;
  for (const Json& id : *m[2]) {
    if (!id.is_string()) return fail(std::string(kDamaged));
    ids.push_back(id.get<std::string>());
  }
  // Unlike the marker, whose time is only checked to be a string, the queue must hold a time that
  // parses. An empty list is invalid because the writer removes the file instead of storing one.
  if (m[0]->get<std::uint64_t>() != 1 || !parse_proxy_time(m[1]->get<std::string>()) || ids.empty() ||
      ids.size() > kCleanupQueueCapacity)
    return fail(std::string(kInvalid));
  // Requiring each id to be greater than the one before proves order and uniqueness in one pass;
  // two equal neighbours fail the comparison.
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (!is_canonical_uuid(ids[i]) || (i > 0 && !(ids[i - 1] < ids[i]))) return fail(std::string(kInvalid));
  return ids;
}

// Takes the ids by value, then sorts and deduplicates them into the form the reader insists on.
// Callers may pass them in any order and with repeats.
Status write_proxy_credential_cleanup_queue(const fs::path& workspace, std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > kCleanupQueueCapacity) return fail("代理凭据清理队列数量或标识无效");
  for (const auto& id : ids)
    if (!is_canonical_uuid(id)) return fail("代理凭据清理队列数量或标识无效");
  const fs::path path = workspace / kCleanupQueueFileName;
  // An empty queue is represented by the absence of the file. A file that is already gone counts
  // as done, so clearing twice succeeds.
  if (ids.empty()) {
    auto removed = pf::remove_file(path);
    if (!removed && removed.error() != ENOENT) return fail(with_os_error("无法清除代理凭据清理队列：{}", removed.error()));
    if (removed) (void)pf::sync_directory(workspace);
    return ok();
  }
  if (auto made = pf::create_directories_private(workspace); !made)
    return fail(with_os_error("无法创建应用数据目录：{}", made.error()));
  Json queue = Json::object();
  queue["version"] = 1;
  queue["updatedAt"] = format_rfc3339(proxy_now());
  queue["proxyIds"] = ids;
  auto text = dump_json_pretty(queue);
  if (!text) return fail("无法生成代理凭据清理队列：" + text.error());
  // Applies the reader's own limit before saving; a larger file would be written well and then
  // refused on every later read.
  if (text->size() > kQueueLimit) return fail("代理凭据清理队列超过 64 KiB 安全大小");
  if (auto w = storage::write_json_atomically(path, *text); !w) return fail("无法保存代理凭据清理队列：" + w.error());
  return ok();
}

Result<std::uint64_t> count_proxy_credential_cleanup_queue(const fs::path& workspace) {
  // An absent queue yields an empty vector and so counts as 0, while a damaged one is a failure,
  // not a count.
  return TRY(read_proxy_credential_cleanup_queue(workspace)).size();
}

// Asks in advance whether n more ids would fit. With 990 queued, n = 10 reaches exactly 1000 and
// passes, and n = 11 is refused. It reserves nothing, so the answer holds only while the queue
// stays unchanged.
Status check_proxy_credential_cleanup_capacity(const fs::path& workspace, std::uint64_t n) {
  std::uint64_t q = TRY(count_proxy_credential_cleanup_queue(workspace));
  if (n > std::numeric_limits<std::uint64_t>::max() - q) return fail("代理凭据清理容量计算溢出");
  if (n + q <= kCleanupQueueCapacity) return ok();
  return fail(fmt::format("本次操作最多可能产生 {} 条待清理凭据，现有队列 {} 条，超过 1000 条安全容量；请先在诊断页完成孤儿凭据清理",
                          n, q));
}

Json orphan_cleanup_summary_to_json(const OrphanProxyCredentialCleanupSummary& s) {
  Json j = Json::object();
  j["attempted"] = s.attempted;
  j["cleaned"] = s.cleaned;
  j["protected"] = s.protected_;
  j["remaining"] = s.remaining;
  return j;
}

// Records and queue are both read before the first deletion, so an unreadable file of either kind
// stops the pass with no credential touched.
Result<OrphanProxyCredentialCleanupSummary> settle_orphan_proxy_credentials(const fs::path& workspace) {
  auto records = TRY(read_proxy_store(workspace));
  std::unordered_set<std::string> referenced;
  for (const auto& r : records)
    if (r.has_authentication) referenced.insert(r.id);
  auto queue = TRY(read_proxy_credential_cleanup_queue(workspace));
  OrphanProxyCredentialCleanupSummary summary;
  summary.attempted = queue.size();
  std::vector<std::string> kept;
  for (const auto& id : queue) {
    // A stored record with authentication still uses this credential. The id is dropped from the
    // queue and the credential stays, because deleting it would break that record.
    if (referenced.contains(id)) {
      ++summary.protected_;
      continue;
    }
    if (!delete_proxy_credential(id)) kept.push_back(id);
  }
  // Rewriting comes after the deletions, so an id stays listed until its deletion has succeeded or
  // a record claims it. If this write fails, the pass reports failure although some credentials
  // may already be gone.
  TRY(write_proxy_credential_cleanup_queue(workspace, kept));
  summary.remaining = kept.size();
  // With 5 attempted, 1 protected and 2 remaining, gone is 3 and cleaned is 2. The comparison
  // below keeps the unsigned subtraction from wrapping.
  std::uint64_t gone = summary.remaining + summary.protected_;
  summary.cleaned = summary.attempted > gone ? summary.attempted - gone : 0;
  return summary;
}

void run_orphan_credential_startup_pass(const fs::path& workspace) {
  // A placeholder failure, needed because the value is assigned inside the block below; both
  // branches there replace it.
  Result<OrphanProxyCredentialCleanupSummary> summary = fail("");
  {
    // The block ends the guard's life before the audit event is appended, so the metadata lock is
    // not held during that write.
    auto guard = lock_proxy_metadata();
    if (guard) summary = settle_orphan_proxy_credentials(workspace);
    else summary = fail(guard.error());
  }
  constexpr std::string_view kAction = "retry-orphan-proxy-credentials";
  if (!summary) {
    (void)audit::append_audit_event("startup", kAction, std::nullopt, false,
                                    "孤儿代理凭据清理队列无法安全读取或更新，现场已保留");
    return;
  }
  // An empty queue is the normal case at start-up and leaves no audit entry.
  if (summary->attempted == 0) return;
  (void)audit::append_audit_event(
      "startup", kAction, std::nullopt, summary->remaining == 0,
      fmt::format("启动时尝试清理 {} 条孤儿代理凭据；成功 {}；保护当前引用 {}；仍待处理 {}", summary->attempted,
                  summary->cleaned, summary->protected_, summary->remaining));
}

// ----- Roll-back -----

std::string rollback_proxy_credentials(std::string_view failure, const fs::path& workspace,
                                       std::vector<CredentialJournalEntry>& journal) {
  std::uint64_t failed = 0;
  std::vector<std::string> orphans;
  // Newest first matters when one id occurs twice. For entries (A, none) and then (A, X), the
  // credential first goes back to X and then to none, which is the state before the operation.
  for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
    if (restore_proxy_credential(it->proxy_id, it->previous)) continue;
    ++failed;
    // Only an entry the operation created is an orphan. Where an earlier credential failed to come
    // back there is nothing to delete, so it counts as failed but is not queued.
    if (!it->previous) orphans.push_back(it->proxy_id);
  }
  journal.clear();  // wipes the kept credentials
  if (failed == 0) return std::string(failure);
  std::string note;
  if (!orphans.empty()) {
    std::size_t queued = 0;
    // A single id that is not a lower-case UUID would make the queue write fail, so in that case
    // queuing is not attempted.
    bool all_uuid = std::all_of(orphans.begin(), orphans.end(), [](const std::string& id) { return is_canonical_uuid(id); });
    if (all_uuid) {
      if (auto queue = read_proxy_credential_cleanup_queue(workspace)) {
        std::vector<std::string> joined = *queue;
        joined.insert(joined.end(), orphans.begin(), orphans.end());
        std::sort(joined.begin(), joined.end());
        joined.erase(std::unique(joined.begin(), joined.end()), joined.end());
        // Queuing is all or nothing: for 3 orphans the note reports either all queued or 0/3. A
        // full, damaged or unwritable queue gives the second form and does not stop the roll-back.
        if (joined.size() <= kCleanupQueueCapacity && write_proxy_credential_cleanup_queue(workspace, joined))
          queued = orphans.size();
      }
    }
    note = queued == orphans.size() ? fmt::format("；{} 条孤儿代理凭据已加入自动清理队列", orphans.size())
                                    : fmt::format("；严重：仅 {}/{} 条孤儿代理凭据加入自动清理队列", queued, orphans.size());
  }
  // The marker is raised for every failed entry, queued orphans included. If it cannot be written
  // either, the message carries that reason, as the returned text is then the remaining record of
  // the loss.
  if (auto recorded = record_credential_recovery_failures(workspace, failed); !recorded)
    return fmt::format("{}；严重：{} 条系统凭据未能回滚，且{}{}；请立即重新导入原凭据", failure, failed, recorded.error(), note);
  return fmt::format("{}；严重：{} 条系统凭据未能回滚，恢复告警已写入诊断{}；请立即重新导入原凭据", failure, failed, note);
}

// ----- Commands -----

namespace {

// Stops at the maximum instead of wrapping, because a wrapped sum of 0 would let the
// acknowledgement through.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

Result<bool> acknowledge_proxy_credential_recovery(command::AppContext& app, std::string_view confirmation) {
  TRY(access_control::require_access_permission(app, AccessPermission::Governance));
  if (confirmation != kCredentialRecoveryConfirmation) return fail("恢复确认内容无效");
  fs::path workspace = TRY(cloud_account::resolve_workspace_dir());
  // The profile lock is taken before the metadata lock, here and in
  // retry_orphan_proxy_credentials. Keeping one order prevents the two commands from waiting on
  // each other.
  auto profile_lock = TRY(acquire_profile_operation_lock(app));
  auto guard = TRY(lock_proxy_metadata());
  // Without a marker there is nothing to acknowledge: the command answers false before it reads
  // the store and writes no audit event.
  if (!TRY(read_credential_recovery_marker(workspace))) return false;
  auto records = TRY(read_proxy_store(workspace));
  ProxyCredentialCounts proxy = count_proxy_credentials(records);
  ProfileCredentialOutstanding profile = TRY(read_profile_credential_outstanding(workspace));
  std::uint64_t proxy_queue = TRY(count_proxy_credential_cleanup_queue(workspace));
  std::uint64_t outstanding = 0;
  // The six parts cover missing and unusable credentials of proxies and profiles plus both
  // deletion queues. One non-zero part is enough to keep the marker.
  for (std::uint64_t part : {proxy.missing, proxy.invalid, profile.missing, profile.unreadable, profile.queued, proxy_queue})
    outstanding = saturating_add(outstanding, part);
  if (outstanding > 0)
    return fail(fmt::format("仍有 {} 条已知代理凭据缺失、不可读取或等待孤儿清理；请先在代理中心、对应环境或诊断页完成修复，全部通过后再确认恢复",
                            outstanding));
  bool removed = TRY(clear_credential_recovery_marker(workspace));
  (void)audit::append_audit_event("desktop", "acknowledge-proxy-credential-recovery", std::nullopt, true,
                                  removed ? "用户确认已恢复代理凭据，告警已清除" : "用户确认代理凭据无需恢复，当前没有告警");
  return removed;
}

Result<OrphanProxyCredentialCleanupSummary> retry_orphan_proxy_credentials(command::AppContext& app) {
  TRY(access_control::require_access_permission(app, AccessPermission::Governance));
  auto profile_lock = TRY(acquire_profile_operation_lock(app));
  fs::path workspace = TRY(cloud_account::resolve_workspace_dir());
  auto guard = TRY(lock_proxy_metadata());
  auto summary = TRY(settle_orphan_proxy_credentials(workspace));
  (void)audit::append_audit_event(
      "desktop", "retry-orphan-proxy-credentials", std::nullopt, summary.remaining == 0,
      fmt::format("尝试清理 {} 条孤儿代理凭据；成功 {}；保护当前引用 {}；仍待处理 {}", summary.attempted, summary.cleaned,
                  summary.protected_, summary.remaining));
  // Ids that remain do not make the command fail. The audit event is marked unsuccessful and the
  // page sees the number in the summary.
  return summary;
}

}  // namespace dovevid::proxies
