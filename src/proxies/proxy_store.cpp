/*
 * Keeps the proxy library in a main JSON file with a last-good copy beside it, and decides when
 * either may be read, replaced or moved aside. inspect_proxy_store_file sorts a file into a state
 * by its kind, size, JSON and record rules, and reading, writing and start-up repair all act on
 * that state. Writing saves the previous content as the copy before it replaces the main file;
 * repair rebuilds one file from the other and can leave a marker for the user. The replaceable
 * clock is shared by every time rule. Only the start-up run takes the metadata lock here; reading
 * and writing do not.
 */
#include "proxies/proxy_store.hpp"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <unordered_set>

#include "audit/audit_log.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "platform/files.hpp"
#include "proxies/profile_link.hpp"
#include "proxies/proxy_text.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::proxies {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;
using namespace std::chrono;

namespace {

// Null stands for the real clock. Atomic, so that a test can swap it while other threads ask for
// the time.
std::atomic<UtcTime (*)()> g_clock{nullptr};

constexpr std::string_view kGeneral = "代理库包含无效、重复或越界记录";
constexpr std::string_view kMissingMain = "代理库配置文件缺失，请重新启动应用以从恢复副本重建";
constexpr std::string_view kConfigMarkerLabel = "代理库恢复告警";
constexpr std::uint64_t kConfigMarkerLimit = 8192;

// The ranges are spelled out, so the result does not depend on the locale. The accepted characters
// are one byte each, so 64 bytes are also 64 characters.
bool has_valid_id_chars(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// True when trimming would change nothing; the validator refuses untrimmed text instead of
// repairing it.
bool equals_trimmed(std::string_view text) { return trim_unicode_whitespace(text) == text; }

// The limit counts code points, not bytes, and text whose code points cannot be counted is
// refused.
bool is_short_plain_text(std::string_view text, std::size_t limit) {
  auto count = code_point_count(text);
  return count && *count <= limit && !has_control_characters(text);
}

// Brings a record read from disk into the shape the validator demands: an online one needs a
// confirmed exit address, a failed one must have neither exit address nor latency. Only the
// records in memory change; the bytes kept beside them stay as they were read.
ProxyRecord normalize_read_record(ProxyRecord r) {
  if (!r.confirmed_exit_ip && r.status == "online") r.confirmed_exit_ip = r.exit_ip;
  if (r.status == "failed") {
    r.exit_ip.reset();
    r.latency_ms.reset();
    r.country.clear();
    r.region.clear();
    r.city.clear();
  }
  return r;
}

std::string type_or_size_message(std::string_view label) { return std::string(label) + "文件类型或体积无效"; }

}  // namespace

// ----- Clock -----

UtcTime proxy_now() {
  // Loaded once, so that the null test and the call use the same pointer even if the clock is
  // swapped in between.
  auto clock = g_clock.load();
  return clock ? clock() : now_utc();
}

void set_proxy_clock_for_tests(UtcTime (*clock)()) { g_clock.store(clock); }

year_month_day proxy_local_today() {
  std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(proxy_now()));
  std::tm local{};
  // Falls back to the UTC date when the local time cannot be worked out.
  if (!localtime_r(&t, &local)) return year_month_day{floor<days>(proxy_now())};
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 stand for March 2025.
  return year_month_day{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                        day{static_cast<unsigned>(local.tm_mday)}};
}

// ----- Lock -----

GuardedLock& proxy_metadata_lock_for_tests() {
  // Built on first use and then shared, so everyone who locks through lock_proxy_metadata in this
  // process meets the same lock.
  static GuardedLock lock;
  return lock;
}

Result<ProxyMetadataGuard> lock_proxy_metadata() { return proxy_metadata_lock_for_tests().lock("代理元数据锁定失败"); }

// ----- Rules -----

const Rfc3339Options& proxy_time_options() {
  static const Rfc3339Options options{.space_separator = true};
  return options;
}

std::optional<UtcTime> parse_proxy_time(std::string_view text) { return parse_rfc3339(text, proxy_time_options()); }

Status validate_proxy_store(const std::vector<ProxyRecord>& records) {
  return validate_proxy_store_at(records, proxy_now());
}

// Stops at the first fault, so the order of the checks decides the message. The times are parsed
// first because later checks dereference them. allow_future lifts only the comparisons with the
// clock, which lets inspect_proxy_store_file tell a clock set back from real damage.
Status validate_proxy_store_at(const std::vector<ProxyRecord>& records, UtcTime now, bool allow_future) {
  if (records.size() > kStoreRecordLimit) return fail("代理库记录数量超过上限");
  // Five minutes of tolerance: with the clock at 12:00:00, a time of 12:05:00 passes and 12:05:01
  // does not.
  const UtcTime latest = now + seconds{300};
  auto in_future = [&](UtcTime t) { return !allow_future && t > latest; };
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> endpoints;
  auto general = [] { return fail(std::string(kGeneral)); };
  for (const ProxyRecord& r : records) {
    auto created = parse_proxy_time(r.created_at);
    if (!created) return fail("代理库包含无效创建时间");
    auto updated = parse_proxy_time(r.updated_at);
    if (!updated) return fail("代理库包含无效更新时间");
    std::optional<UtcTime> checked;
    if (r.last_checked_at) {
      checked = parse_proxy_time(*r.last_checked_at);
      if (!checked) return fail("代理库包含无效检测时间");
    }
    // Ids are unique without regard to ASCII case, so `P1` and `p1` clash; insert reports a repeat
    // through `.second`.
    if (!has_valid_id_chars(r.id) || !ids.insert(ascii_lower(r.id)).second) return general();
    if (!equals_trimmed(r.name) || !is_valid_proxy_text(r.name, 120)) return general();
    if (!equals_trimmed(r.provider) || !normalize_proxy_provider(r.provider)) return general();
    if (!equals_trimmed(r.group) || !is_short_plain_text(r.group, 64)) return general();
    auto tags = normalize_proxy_tags(r.tags);
    // Normalising must leave the list unchanged, so stored tags with blanks, repeats or outer
    // spaces refuse the library.
    if (!tags || *tags != r.tags) return general();
    if (!is_valid_proxy_notes(r.notes)) return general();
    if (r.expires_on && (!equals_trimmed(*r.expires_on) || !is_valid_proxy_expiry(*r.expires_on))) return general();
    if (r.assignment_limit < 1 || r.assignment_limit > 50) return general();
    if (r.proxy_mode != "socks5" && r.proxy_mode != "https" && r.proxy_mode != "http") return general();
    if (!is_valid_proxy_host(r.host) || r.port == 0) return general();
    // Only host and port form the key: an http and a socks5 record on the same host and port count
    // as duplicates.
    if (!endpoints.insert(proxy_endpoint_key(r)).second) return general();
    if (r.status != "online" && r.status != "failed" && r.status != "unchecked") return general();
    if (*created > *updated || in_future(*updated)) return general();
    // A check has to lie between creation and last update, so code that stores a check result must
    // also move updated_at to the check time or later.
    if (checked && (*checked < *created || *checked > *updated || in_future(*checked))) return general();
    if (r.assigned_profiles > 5000) return general();
    if (r.confirmed_exit_ip && !is_ip_address(*r.confirmed_exit_ip)) return general();
    if (!is_short_plain_text(r.country, 128) || !is_short_plain_text(r.region, 128) ||
        !is_short_plain_text(r.city, 128))
      return general();
    if (r.error_message && !is_valid_proxy_text(*r.error_message, 300)) return general();
    // The recorded route must be the one the present mode and authentication give, so a change of
    // either has to clear or renew the last check. An absent route passes.
    if (r.last_check_transport) {
      auto transport = proxy_check_transport(r);
      if (!transport || *transport != *r.last_check_transport) return general();
    }
    if (r.recent_checks.size() > 20) return general();
    // Each status allows its own set of members. confirmed_exit_ip is not tested for `unchecked`
    // and `failed`, so an address confirmed earlier may stay on such a record.
    if (r.status == "unchecked") {
      if (r.exit_ip || r.error_message || r.last_check_transport || r.last_checked_at || r.latency_ms)
        return fail("未检测代理包含不一致的健康状态");
    } else if (r.status == "online") {
      // A latency that read_latency saturated to the largest 64-bit value is far above 120000 and
      // ends here.
      if (!r.exit_ip || !is_ip_address(*r.exit_ip) || !r.confirmed_exit_ip || !is_ip_address(*r.confirmed_exit_ip) ||
          r.error_message || !r.latency_ms || *r.latency_ms > 120000 || !r.last_checked_at)
        return fail("在线代理包含不一致的健康状态");
    } else {
      // This branch is `failed`, as the status test above lets only three values through.
      // normalize_read_record has already cleared the exit address and latency of records that
      // come from disk.
      if (r.exit_ip || !r.last_checked_at || !r.error_message || r.latency_ms)
        return fail("失败代理包含不一致的健康状态");
    }
    std::optional<UtcTime> previous;
    for (const ProxyHealthSample& s : r.recent_checks) {
      auto at = parse_proxy_time(s.checked_at);
      if (!at) return fail("代理质量窗口包含无效时间");
      bool shape = (s.status == "online" && s.latency_ms && *s.latency_ms <= 120000) ||
                   (s.status == "failed" && !s.latency_ms);
      // Samples run from oldest to newest and equal times are allowed: 10:00, 10:00, 10:05 passes,
      // 10:05, 10:00 does not.
      if (!shape || in_future(*at) || (previous && *at < *previous)) return fail("代理质量窗口包含无效或乱序样本");
      previous = at;
    }
    // The newest sample must repeat the record's current state. Instants are compared, not texts,
    // so two spellings of the same moment agree. An `unchecked` record cannot have samples at all,
    // since it has no check time to match.
    if (!r.recent_checks.empty()) {
      const ProxyHealthSample& last = r.recent_checks.back();
      auto at = parse_proxy_time(last.checked_at);
      if (!at) return fail("代理质量窗口包含无效时间");
      if (!checked || *checked != *at || last.status != r.status) return fail("代理质量窗口与当前检测状态不一致");
    }
  }
  return ok();
}

// `Proxy.Example` with 8080 gives `proxy.example:8080`. The duplicate check and the index share
// this form, so a change here alters both.
std::string proxy_endpoint_key(std::string_view host, std::uint16_t port) {
  return ascii_lower(host) + ":" + std::to_string(port);
}
std::string proxy_endpoint_key(const ProxyRecord& record) { return proxy_endpoint_key(record.host, record.port); }

// The pointers aim into the given vector, so the map is good only while that vector lives and is
// not resized or reordered. If an endpoint occurs twice, the later record wins.
std::unordered_map<std::string, const ProxyRecord*> index_proxies_by_endpoint(const std::vector<ProxyRecord>& records) {
  std::unordered_map<std::string, const ProxyRecord*> index;
  for (const ProxyRecord& r : records) index[proxy_endpoint_key(r)] = &r;
  return index;
}

std::string next_proxy_updated_at(std::string_view previous) {
  UtcTime now = proxy_now();
  UtcTime next = now;
  // Moves past the previous time when the clock stands still or has gone back: a previous
  // 10:00:00.000005 with the clock at 10:00:00.000001 gives 10:00:00.000006. A previous text that
  // cannot be parsed is ignored.
  if (auto prev = parse_proxy_time(previous); prev && *prev >= now) next = *prev + microseconds{1};
  auto day = floor<days>(next);
  year_month_day ymd{day};
  // duration_cast cuts towards zero, so each step takes the whole units and leaves the rest to the
  // next smaller one.
  auto since = next - day;
  auto h = duration_cast<hours>(since);
  auto m = duration_cast<minutes>(since - h);
  auto s = duration_cast<seconds>(since - h - m);
  auto us = duration_cast<microseconds>(since - h - m - s);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(), m.count(),
                     s.count(), us.count());
}

// ----- Files -----

ProxyFileReading inspect_proxy_store_file(const fs::path& path, std::string_view label) {
  // A missing file returns this object untouched, so the callers' test for NotFound rests on the
  // default state of the struct.
  ProxyFileReading out;
  auto info = pf::stat_no_follow(path);
  if (!info) {
    if (info.error() == ENOENT) return out;
    out.state = ProxyFileState::Unreadable;
    out.message = with_os_error("无法读取代理库：{}", info.error());
    return out;
  }
  // The stat does not follow links, so a link is seen as itself. NotPlain makes the repair leave
  // the entry alone.
  if (info->kind != pf::FileKind::Regular || info->is_reparse_point) {
    out.state = ProxyFileState::NotPlain;
    out.message = type_or_size_message(label);
    return out;
  }
  // Too large counts as Damaged, not NotPlain: it is still a plain file, which the repair may move
  // aside.
  if (info->size > kStoreByteLimit) {
    out.state = ProxyFileState::Damaged;
    out.message = type_or_size_message(label);
    return out;
  }
  // The entry can change after the stat, so kind and size can still fail here and are mapped to
  // the same states as above.
  auto read = pf::read_regular_file_bounded(path, kStoreByteLimit);
  if (!read) {
    switch (read.error().kind) {
      case pf::ReadFailureKind::NotRegular:
      case pf::ReadFailureKind::Link:
        out.state = ProxyFileState::NotPlain;
        out.message = type_or_size_message(label);
        return out;
      case pf::ReadFailureKind::TooLarge:
        out.state = ProxyFileState::Damaged;
        out.message = type_or_size_message(label);
        return out;
      // A file that changed while it was read says nothing about its content, so it becomes
      // Unreadable, which keeps the repair from moving it.
      case pf::ReadFailureKind::Changed:
        out.state = ProxyFileState::Unreadable;
        out.message = with_os_error("无法读取代理库：{}", EAGAIN);
        return out;
      // A file that vanishes between stat and read ends as Unreadable, not NotFound. It was there
      // a moment ago and must not pass for an absent library.
      case pf::ReadFailureKind::NotFound:
      case pf::ReadFailureKind::Io: break;
    }
    out.state = ProxyFileState::Unreadable;
    out.message = with_os_error("无法读取代理库：{}", read.error().error_number ? read.error().error_number : EIO);
    return out;
  }
  auto records = parse_proxy_records(read->bytes);
  if (!records) {
    out.state = ProxyFileState::Damaged;
    out.message = std::string(label) + "已损坏：" + records.error();
    return out;
  }
  // Has to run before the validation, which would refuse a failed record that still carries an
  // exit address.
  for (ProxyRecord& r : *records) r = normalize_read_record(std::move(r));
  // One reading of the clock serves both validations, so the second differs from the first only in
  // allow_future.
  UtcTime now = proxy_now();
  if (auto valid = validate_proxy_store_at(*records, now); !valid) {
    // A file whose only faults lie ahead of the clock was most likely written before the clock went back.
    out.state = validate_proxy_store_at(*records, now, true) ? ProxyFileState::FutureTimesOnly : ProxyFileState::Damaged;
    out.message = valid.error();
    return out;
  }
  out.state = ProxyFileState::Valid;
  // The bytes are kept along with the records because writing and repair pass on the text as it
  // was read, not a new serialization.
  out.file = ProxyStoreFile{std::move(*records), std::move(read->bytes)};
  return out;
}

// Unlike read_proxy_store, this treats a missing file as an error. NotFound carries no message of
// its own, so one is made here.
Result<ProxyStoreFile> read_proxy_store_file(const fs::path& path, std::string_view label) {
  ProxyFileReading reading = inspect_proxy_store_file(path, label);
  if (reading.state == ProxyFileState::Valid) return std::move(reading.file);
  if (reading.state == ProxyFileState::NotFound) return fail(with_os_error("无法读取代理库：{}", ENOENT));
  return fail(std::move(reading.message));
}

namespace {

// An absent proxies.json: empty, unless the last-good copy shows that a library existed.
Status check_absent_store(const fs::path& workspace) {
  // A damaged or unreadable copy also counts as a sign of an earlier library. Taking it for an
  // empty one would let the next write replace what may be the last trace of the records.
  ProxyFileReading copy = inspect_proxy_store_file(workspace / kLastGoodFileName, "代理库恢复副本");
  if (copy.state == ProxyFileState::NotFound) return ok();
  if (copy.state == ProxyFileState::Valid && copy.file.records.empty()) return ok();
  return fail(std::string(kMissingMain));
}

}  // namespace

// Changes nothing on disk: a lost main file beside a copy with records is reported as an error and
// left to the start-up repair.
Result<std::vector<ProxyRecord>> read_proxy_store(const fs::path& workspace) {
  ProxyFileReading reading = inspect_proxy_store_file(workspace / kStoreFileName, "代理库配置");
  if (reading.state == ProxyFileState::NotFound) {
    TRY(check_absent_store(workspace));
    return std::vector<ProxyRecord>{};
  }
  if (reading.state != ProxyFileState::Valid) return fail(std::move(reading.message));
  return std::move(reading.file.records);
}

Status write_proxy_store(const fs::path& workspace, const std::vector<ProxyRecord>& records) {
  // Validation and serialization come before either file is touched, so a refused library leaves
  // both as they were.
  TRY(validate_proxy_store(records));
  if (auto made = pf::create_directories_private(workspace); !made)
    return fail(with_os_error("无法创建应用数据目录：{}", made.error()));
  std::string document = TRY(serialize_proxy_records(records));
  // The same limit as in inspect_proxy_store_file, so a library is not saved that the next read
  // would turn away for its size.
  if (document.size() > kStoreByteLimit) return fail("代理库序列化后超过体积上限");
  const fs::path main = workspace / kStoreFileName;
  ProxyFileReading current = inspect_proxy_store_file(main, "当前代理库配置");
  std::string last_good;
  if (current.state == ProxyFileState::NotFound) {
    if (auto absent = check_absent_store(workspace); !absent) return fail(absent.error() + "；已拒绝覆盖，请先运行恢复");
    // On a first write there is no earlier content, so the new document goes into both files.
    last_good = document;
  } else if (current.state == ProxyFileState::Valid) {
    last_good = std::move(current.file.bytes);
  } else {
    return fail(current.message + "；已拒绝覆盖，请先运行恢复");
  }
  // The copy goes first. If the main file then fails, it still holds the old content, which the
  // copy now repeats. If a first write stops between the two, only the copy exists and
  // recover_proxy_store rebuilds the main file from it.
  if (auto w = storage::write_json_atomically(workspace / kLastGoodFileName, last_good); !w)
    return fail("无法更新代理库最后已知良好副本：" + w.error());
  if (auto w = storage::write_json_atomically(main, document); !w) return fail("无法保存代理库：" + w.error());
  return ok();
}

// The returned views point into the given text, which has to outlive them. The size test comes
// before the byte order mark is removed, so its three bytes count.
Result<std::vector<std::string_view>> split_proxy_file_lines(std::string_view text) {
  if (text.size() > 1048576) return fail("代理文件不能超过 1 MiB");
  if (text.find('\0') != std::string_view::npos) return fail("代理文件包含无效的空字符");
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // A final line feed adds no line: `a` plus one line feed gives one line, plus two gives two, the
  // second empty. Empty lines are kept and count towards the 1000.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A carriage return is dropped only in front of a line feed; on a last line without one it
    // stays part of the text.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (lines.size() > 1000) return fail("单次最多导入 1000 个代理");
  for (std::string_view line : lines)
    if (line.size() > 4096) return fail("代理文件存在超过 4096 字节的异常行");
  return lines;
}

// ----- Start-up repair -----

namespace {

// Must keep to the pattern of is_valid_preserved_proxy_file_name, or the marker that carries this
// name could not be read back.
std::string new_preserved_name() { return "proxies.invalid-" + new_uuid_v4() + ".json"; }

// Each use in recover_proxy_store comes before that run has written or moved a file, so this
// outcome means the files are as they were found.
ProxyStoreRecoveryOutcome manual() {
  ProxyStoreRecoveryOutcome out;
  out.manual_action_required = true;
  return out;
}

// True when the entry is still a plain file that may be moved aside.
Result<bool> movable(const fs::path& path, std::string_view failure) {
  // Looks again just before the move, as the entry may have been exchanged since it was inspected.
  // False leads to manual action, a failed stat to an error.
  auto info = pf::stat_no_follow(path);
  if (!info) return fail(with_os_error(failure, info.error()));
  return info->kind == pf::FileKind::Regular && !info->is_reparse_point;
}

Result<std::string> move_aside(const fs::path& workspace, const fs::path& path, std::string_view failure) {
  std::string name = new_preserved_name();
  // Refuses to replace an existing entry, so a file preserved earlier cannot be overwritten.
  if (auto moved = pf::rename_no_replace(path, workspace / name); !moved)
    return fail(with_os_error(failure, moved.error()));
  (void)pf::sync_directory(workspace);
  return name;
}

}  // namespace

Result<ProxyStoreRecoveryOutcome> recover_proxy_store(const fs::path& workspace) {
  if (auto made = pf::create_directories_private(workspace); !made)
    return fail(with_os_error("无法创建应用数据目录：{}", made.error()));
  const fs::path main = workspace / kStoreFileName;
  const fs::path copy = workspace / kLastGoodFileName;
  ProxyFileReading current = inspect_proxy_store_file(main, "代理库配置");
  ProxyStoreRecoveryOutcome out;
  switch (current.state) {
    case ProxyFileState::NotFound: {
      ProxyFileReading good = inspect_proxy_store_file(copy, "代理库恢复副本");
      // Neither file exists: there is nothing to repair, and the outcome stays without any flag.
      if (good.state == ProxyFileState::NotFound) return out;
      if (good.state != ProxyFileState::Valid) return manual();
      if (auto w = storage::write_json_atomically(main, good.file.bytes); !w)
        return fail("无法从恢复副本重建代理库：" + w.error());
      // No name is recorded, because there was no damaged original to keep.
      TRY(write_proxy_config_recovery_marker(workspace, std::nullopt));
      out.restored = out.recovery_alert_recorded = true;
      return out;
    }
    case ProxyFileState::Unreadable:
    case ProxyFileState::NotPlain:
    case ProxyFileState::FutureTimesOnly:
      // Nothing here may be replaced safely: a file we cannot read, a link or folder, or a library whose only
      // fault is a clock set back. It stays as it is for the user to look at.
      return manual();
    case ProxyFileState::Damaged: {
      if (!TRY(movable(main, "无法检查损坏的代理库配置：{}"))) return manual();
      // The copy is judged before the main file is moved. Without a valid copy the move would
      // leave no main file at all, so the damaged one stays in place.
      ProxyFileReading good = inspect_proxy_store_file(copy, "代理库恢复副本");
      if (good.state != ProxyFileState::Valid) return manual();
      // Move, rewrite, then marker. If the run stops after the move, the next one finds no main
      // file but a valid copy and restores from it.
      std::string name = TRY(move_aside(workspace, main, "无法保留损坏的代理库配置：{}"));
      if (auto w = storage::write_json_atomically(main, good.file.bytes); !w)
        return fail("无法恢复代理库配置：" + w.error());
      TRY(write_proxy_config_recovery_marker(workspace, name));
      out.restored = out.damaged_file_preserved = out.recovery_alert_recorded = true;
      return out;
    }
    case ProxyFileState::Valid: break;
  }
  ProxyFileReading good = inspect_proxy_store_file(copy, "代理库恢复副本");
  switch (good.state) {
    case ProxyFileState::Valid: return out;
    case ProxyFileState::Unreadable:
    case ProxyFileState::NotPlain: return manual();
    // Here future times are treated like damage, unlike in the main file: a valid main file can
    // refill the copy, and the old copy is kept under a new name.
    case ProxyFileState::Damaged:
    case ProxyFileState::FutureTimesOnly: {
      if (!TRY(movable(copy, "无法检查代理库恢复副本：{}"))) return manual();
      std::string name = TRY(move_aside(workspace, copy, "无法保留损坏的代理库恢复副本：{}"));
      TRY(write_proxy_config_recovery_marker(workspace, name));
      out.damaged_file_preserved = out.recovery_alert_recorded = true;
      break;
    }
    case ProxyFileState::NotFound: break;
  }
  // Reached with a valid main file and no copy, either because there was none or because it was
  // just moved aside.
  if (auto w = storage::write_json_atomically(copy, current.file.bytes); !w)
    return fail("无法初始化代理库恢复副本：" + w.error());
  out.last_good_initialized = true;
  return out;
}

Status run_proxy_store_startup_recovery(const fs::path& workspace) {
  ProxyStoreRecoveryOutcome outcome;
  {
    // The guard ends with this block, so the repair runs under the lock and the audit event is
    // written after its release.
    auto guard = TRY(lock_proxy_metadata());
    outcome = TRY(recover_proxy_store(workspace));
  }
  // An ordinary start sets no flag and leaves no audit event.
  if (!outcome.restored && !outcome.last_good_initialized && !outcome.damaged_file_preserved &&
      !outcome.manual_action_required)
    return ok();
  auto word = [](bool v) { return v ? "true" : "false"; };
  // A need for manual action counts as failure, and so would a restore whose alert was not
  // recorded.
  bool success = !outcome.manual_action_required && !(outcome.restored && !outcome.recovery_alert_recorded);
  std::string message = fmt::format("恢复代理库 {}；初始化恢复副本 {}；保留损坏原件 {}；待人工处理 {}；恢复告警已记录 {}",
                                    word(outcome.restored), word(outcome.last_good_initialized),
                                    word(outcome.damaged_file_preserved), word(outcome.manual_action_required),
                                    word(outcome.recovery_alert_recorded));
  (void)audit::append_audit_event("startup", "recover-proxy-config", std::nullopt, success, message);
  // The audit result is dropped, so a log that cannot be written does not turn a finished repair
  // into an error.
  return ok();
}

Status write_proxy_config_recovery_marker(const fs::path& workspace, const std::optional<std::string>& preserved) {
  Json marker = Json::object();
  marker["version"] = 1;
  marker["detectedAt"] = format_rfc3339(proxy_now());
  // Written as null when nothing was kept; the reader treats null and a missing member alike.
  marker["preservedFile"] = preserved ? Json(*preserved) : Json(nullptr);
  std::string text = TRY(dump_json_pretty(marker));
  if (auto w = storage::write_json_atomically(workspace / kConfigMarkerFileName, text); !w)
    return fail("无法记录代理库恢复告警：" + w.error());
  return ok();
}

bool is_valid_preserved_proxy_file_name(std::string_view text) {
  // The prefix alone is 16 bytes long, and the shortest accepted name is `proxies.invalid-.json`.
  // Path separators are not among the allowed characters, so the name stays a single entry in a
  // folder.
  if (text.size() < 16 || !text.starts_with("proxies.invalid-") || !text.ends_with(".json")) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

// An empty optional means there is no marker. A marker without a preserved file gives a fixed text
// instead, so the alert can still be told from no alert; a marker that cannot be read or
// understood is an error.
Result<std::optional<std::string>> read_proxy_config_recovery_marker(const fs::path& workspace) {
  const fs::path path = workspace / kConfigMarkerFileName;
  auto info = pf::stat_no_follow(path);
  if (!info) {
    if (info.error() == ENOENT) return std::optional<std::string>{};
    return fail(with_os_error("无法读取代理库恢复告警：{}", info.error()));
  }
  const std::string kind_message = std::string(kConfigMarkerLabel) + "文件类型或体积无效";
  if (info->kind != pf::FileKind::Regular || info->is_reparse_point || info->size > kConfigMarkerLimit)
    return fail(kind_message);
  auto read = pf::read_regular_file_bounded(path, kConfigMarkerLimit);
  if (!read) {
    switch (read.error().kind) {
      case pf::ReadFailureKind::NotRegular:
      case pf::ReadFailureKind::Link:
      case pf::ReadFailureKind::TooLarge: return fail(kind_message);
      case pf::ReadFailureKind::Changed: return fail(with_os_error("无法读取代理库恢复告警：{}", EAGAIN));
      case pf::ReadFailureKind::NotFound:
      case pf::ReadFailureKind::Io: break;
    }
    return fail(with_os_error("无法读取代理库恢复告警：{}", read.error().error_number ? read.error().error_number : EIO));
  }
  constexpr std::string_view kStructure = "代理库恢复告警结构无效";
  constexpr std::string_view kContent = "代理库恢复告警内容无效";
  Json value = TRY(parse_json_strict(read->bytes, kStructure));
  // These point into `value`, which has to stay alive until the end. Null means the member did not
  // occur.
  const Json* version = nullptr;
  const Json* detected = nullptr;
  const Json* preserved = nullptr;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "version") version = &it.value();
      else if (it.key() == "detectedAt") detected = &it.value();
      else if (it.key() == "preservedFile") preserved = &it.value();
      else return fail(std::string(kStructure));
    }
  } else if (value.is_array() && (value.size() == 2 || value.size() == 3)) {
    version = &value[0];
    detected = &value[1];
    if (value.size() == 3) preserved = &value[2];
  } else {
    return fail(std::string(kStructure));
  }
  // The null tests come first because the rest dereferences the pointers. Version 256 or a version
  // given as a string fails here as structure; version 2 passes and fails below as content.
  if (!version || !detected || !version->is_number_unsigned() || version->get<std::uint64_t>() > 255 ||
      !detected->is_string() || (preserved && !preserved->is_null() && !preserved->is_string()))
    return fail(std::string(kStructure));
  if (version->get<std::uint64_t>() != 1 || !parse_proxy_time(detected->get<std::string>()))
    return fail(std::string(kContent));
  if (!preserved || preserved->is_null()) return std::optional<std::string>("未保留原件");
  std::string name = preserved->get<std::string>();
  // The name comes from a file on disk, so it must fit the pattern before a caller can join it to
  // a path.
  if (!is_valid_preserved_proxy_file_name(name)) return fail(std::string(kContent));
  return std::optional<std::string>(std::move(name));
}

// ----- Views -----

bool proxy_check_is_fresh(const ProxyRecord& r) {
  if (r.status != "online") return false;
  auto transport = proxy_check_transport(r);
  // A check made over another route than the present settings give does not count, however recent
  // it is.
  if (!transport || !r.last_check_transport || *transport != *r.last_check_transport) return false;
  if (!r.last_checked_at) return false;
  auto checked = parse_proxy_time(*r.last_checked_at);
  if (!checked) return false;
  auto elapsed = proxy_now() - *checked;
  // Negative when the check lies ahead of the clock; the same 300 seconds are allowed as in the
  // validator. Exactly 24 hours is still fresh, one second more is not.
  return elapsed >= -seconds{300} && elapsed <= seconds{86400};
}

ProxyRecord mark_stale_proxy_status(ProxyRecord record) {
  // `stale` exists for display only. validate_proxy_store_at does not know it, so a record changed
  // here must not be handed to write_proxy_store.
  if (record.status == "online" && !proxy_check_is_fresh(record)) record.status = "stale";
  return record;
}

void fill_proxy_assignment_counts(const fs::path& workspace, std::vector<ProxyRecord>& records) {
  // Profiles are counted once for the whole list. The stored number is overwritten, and a record
  // nobody uses gets 0.
  ProxyUsage usage = count_profiles_by_proxy(workspace);
  for (ProxyRecord& r : records) {
    auto it = usage.find(r.id);
    r.assigned_profiles = it == usage.end() ? 0 : it->second;
  }
}

ProxyRecord prepare_proxy_for_display(const fs::path& workspace, ProxyRecord record) {
  // Wrapped in a vector of one, so that the single record goes through the same counting as the
  // list.
  std::vector<ProxyRecord> one{mark_stale_proxy_status(std::move(record))};
  fill_proxy_assignment_counts(workspace, one);
  return std::move(one.front());
}

Result<std::vector<ProxyRecord>> load_sorted_proxy_records(const fs::path& workspace) {
  std::vector<ProxyRecord> records = TRY(read_proxy_store(workspace));
  for (ProxyRecord& r : records) r = mark_stale_proxy_status(std::move(r));
  fill_proxy_assignment_counts(workspace, records);
  // Stable, so records with the same name keep their order in the file. Names compare byte by
  // byte, which puts `B` before `a`.
  std::stable_sort(records.begin(), records.end(),
                   [](const ProxyRecord& a, const ProxyRecord& b) { return a.name < b.name; });
  return records;
}

}  // namespace dovevid::proxies
