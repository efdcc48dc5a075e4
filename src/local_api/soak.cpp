/*
 * Repeats the transport stress test until a time budget or a number of rounds is used up, and can
 * continue after being interrupted. The progress lives in one checkpoint that is written twice, as
 * a primary and a last-good copy, after each round. A start reads both copies, settles on one
 * state, clears folders left by interrupted rounds and only then enters the loop. Reading and
 * writing share one validation, so a state that could not be read back is not written. When the
 * run ends normally, both copies are deleted and the root is checked for leftovers.
 */
#include "local_api/soak.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "platform/tree.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::local_api {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

namespace {

// Seconds, so one day at most; the pause limit below is in milliseconds.
constexpr std::uint64_t kLongestDuration = 86400;
constexpr std::uint32_t kMostRounds = 100000;
constexpr std::uint64_t kLongestPause = 5000;
constexpr std::uint32_t kRoundsWithoutFullPause = 40;
constexpr std::uint32_t kMostInterruptedRounds = 1000;
constexpr std::uint64_t kCheckpointLimit = 65536;
// This bound and the next hold for each leftover folder on its own, not for all of them together.
constexpr std::size_t kLeftoverPathLimit = 256;
constexpr std::uint64_t kLeftoverByteLimit = 4 * 1024 * 1024;
// One message serves malformed JSON, missing or extra members and wrong types alike.
constexpr std::string_view kParseFailure = "API soak 检查点 JSON 或字段无效";

// Ties one running total to its JSON member, to the exact amount that a round must add, and to the
// words used when the sum overflows.
struct TotalRule {
  const char* member;
  std::uint64_t per_round;
  const char* label;
};
// The position in this table is the index into `totals`, so the order must match `round_counts`.
// The amounts are exact: after 3 rounds totalGlobalConnections must be 192. A new total also has
// to be added to the member list in `parse_checkpoint`, or written checkpoints would no longer be
// readable.
constexpr std::array<TotalRule, kSoakTotals> kTotalRules{{
    {"totalGlobalConnections", 64, "全局连接"},
    {"totalGlobalAccepted", 32, "全局接受"},
    {"totalGlobalRejected", 32, "全局拒绝"},
    {"totalClientConnections", 32, "客户端连接"},
    {"totalClientAccepted", 16, "客户端接受"},
    {"totalClientRejected", 16, "客户端拒绝"},
    {"totalRateAccepted", 80, "速率接受"},
    {"totalRateRejected", 4, "速率拒绝"},
    {"totalUnauthorizedRejected", 4, "未授权拒绝"},
    {"totalOriginRejected", 4, "Origin 拒绝"},
    {"totalInvalidHostRejected", 4, "Host 拒绝"},
    {"totalTruncatedRejected", 16, "截断请求拒绝"},
    {"totalAbruptDisconnects", 16, "主动断连"},
}};

// The order here is that of `kTotalRules`. All entries have the same type, so the compiler would
// not notice two swapped ones.
std::array<std::uint64_t, kSoakTotals> round_counts(const LocalApiTransportStressReport& r) {
  return {r.global_wave_connections,     r.global_connections_accepted, r.global_connections_rejected,
          r.client_wave_connections,     r.client_concurrency_accepted, r.client_concurrency_rejected,
          r.rate_accepted_before_limit,  r.rate_rejected,               r.unauthorized_rejected,
          r.origin_rejected,             r.invalid_host_rejected,       r.truncated_requests_rejected,
          r.abrupt_disconnects_completed};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// The test for zero comes first because the overflow check divides by `b`.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

Result<std::uint32_t> u32_member(const Json& object, std::string_view key) {
  const std::uint64_t value = TRY(json_u64(object, key, kParseFailure));
  // Refuses instead of truncating: 4294967297 would otherwise become 1 and look like a plausible
  // count.
  if (value > UINT32_MAX) return fail(std::string(kParseFailure));
  return static_cast<std::uint32_t>(value);
}

Result<LocalApiSoakCheckpoint> parse_checkpoint(std::string_view bytes) {
  const Json doc = TRY(parse_json_strict(bytes, kParseFailure));
  if (!doc.is_object()) return fail(std::string(kParseFailure));
  // Both missing and unknown members are refused. Whether the values make sense together is left
  // to `validate_soak_checkpoint`.
  TRY(require_exact_members(doc,
                            {"formatVersion", "appVersion", "requestedDurationSeconds", "maxRounds", "pauseMillis",
                             "startedAt", "elapsedMs", "completedRounds", "interruptedRoundsRecovered",
                             "totalGlobalConnections", "totalGlobalAccepted", "totalGlobalRejected",
                             "totalClientConnections", "totalClientAccepted", "totalClientRejected",
                             "totalRateAccepted", "totalRateRejected", "totalUnauthorizedRejected",
                             "totalOriginRejected", "totalInvalidHostRejected", "totalTruncatedRejected",
                             "totalAbruptDisconnects", "peakRoundDurationMs"},
                            kParseFailure));
  LocalApiSoakCheckpoint c;
  c.format_version = TRY(u32_member(doc, "formatVersion"));
  c.app_version = TRY(json_string(doc, "appVersion", kParseFailure));
  c.requested_duration_seconds = TRY(json_u64(doc, "requestedDurationSeconds", kParseFailure));
  c.max_rounds = TRY(u32_member(doc, "maxRounds"));
  c.pause_millis = TRY(json_u64(doc, "pauseMillis", kParseFailure));
  c.started_at = TRY(json_string(doc, "startedAt", kParseFailure));
  c.elapsed_ms = TRY(json_u64(doc, "elapsedMs", kParseFailure));
  c.completed_rounds = TRY(u32_member(doc, "completedRounds"));
  c.interrupted_rounds_recovered = TRY(u32_member(doc, "interruptedRoundsRecovered"));
  for (std::size_t i = 0; i < kSoakTotals; ++i) c.totals[i] = TRY(json_u64(doc, kTotalRules[i].member, kParseFailure));
  c.peak_round_duration_ms = TRY(json_u64(doc, "peakRoundDurationMs", kParseFailure));
  return c;
}

// Moves a damaged file aside under a name of its own, so it is kept as evidence and never read again.
Result<std::uint64_t> preserve_damaged_soak_checkpoint(const fs::path& path) {
  auto info = pf::stat_no_follow(path);
  if (!info) {
    // The file may have vanished since it was read; then nothing was kept and the count is 0.
    if (info.error() == ENOENT) return 0;
    return fail("无法读取待保留 API soak 现场：" + os_error_text(info.error()));
  }
  if (info->kind == pf::FileKind::Directory || info->is_reparse_point)
    return fail("拒绝移动非普通或重解析点 API soak 现场");
  const std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return fail("API soak 现场文件名无效");
  // The new name stays in the same folder, so the rename does not cross file systems, and the
  // fresh UUID keeps it from replacing evidence saved earlier.
  const fs::path aside = path.parent_path() / (name + ".damaged-" + new_uuid_v4());
  if (::rename(path.c_str(), aside.c_str()) != 0) return fail("无法保留 API soak 现场：" + os_error_text(errno));
  return 1;
}

// Validates the state in full before comparing it with the arguments of this run, so a broken
// state is reported as such and not as a change of parameters.
Status check_soak_parameters_unchanged(const LocalApiSoakCheckpoint& c, std::uint64_t duration, std::uint32_t rounds,
                                       std::uint64_t pause) {
  TRY(validate_soak_checkpoint(c));
  if (c.requested_duration_seconds != duration || c.max_rounds != rounds || c.pause_millis != pause)
    return fail("API soak 参数与未完成检查点不一致");
  return ok();
}

struct Measured {
  std::size_t paths = 0;
  std::uint64_t bytes = 0;
};

// Walks one leftover round folder without following anything, within the path and byte bounds.
Status measure_leftover(const fs::path& candidate) {
  Measured measured;
  // An explicit stack replaces recursion, so a deeply nested folder cannot exhaust the call stack.
  std::vector<fs::path> stack{candidate};
  while (!stack.empty()) {
    const fs::path path = std::move(stack.back());
    stack.pop_back();
    auto info = pf::stat_no_follow(path);
    if (!info) return fail("无法读取中断 soak 轮次：" + os_error_text(info.error()));
    if (info->is_reparse_point) return fail("中断 soak 轮次含符号链接或重解析点");
    // The folder itself counts as the first path, so a folder with 255 entries below it still
    // passes and one with 256 does not.
    if (++measured.paths > kLeftoverPathLimit) return fail("中断 soak 轮次超过条目上限");
    if (info->kind == pf::FileKind::Directory) {
      std::error_code ec;
      fs::directory_iterator it(path, ec);
      if (ec) return fail("无法枚举中断 soak 轮次：" + ec.message());
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail("无法读取中断 soak 轮次条目：" + ec.message());
        stack.push_back(it->path());
      }
      // A failed increment turns the iterator into the end iterator and leaves the loop, so the
      // error has to be looked at here as well.
      if (ec) return fail("无法读取中断 soak 轮次条目：" + ec.message());
      continue;
    }
    // Checked before the addition, because a wrapped sum would be small and would slip under the
    // byte limit.
    if (measured.bytes > UINT64_MAX - info->size) return fail("中断 soak 轮次体积溢出");
    measured.bytes += info->size;
    if (measured.bytes > kLeftoverByteLimit) return fail("中断 soak 轮次超过体积上限");
  }
  return ok();
}

// Deletes both copies and tells whether they are gone. A copy that is already absent is fine,
// since a run that ends without writing one of them again has nothing to remove.
Result<bool> remove_soak_checkpoints(const fs::path& root) {
  for (std::string_view name : {kSoakCheckpointName, kSoakLastGoodName}) {
    const fs::path path = root / std::string(name);
    auto info = pf::stat_no_follow(path);
    if (!info) {
      if (info.error() == ENOENT) continue;
      return fail("无法读取待清理 API soak 检查点：" + os_error_text(info.error()));
    }
    if (info->kind == pf::FileKind::Directory || info->is_reparse_point)
      return fail("API soak 检查点清理拒绝非普通或重解析点文件");
    if (::unlink(path.c_str()) != 0) return fail("无法清理 API soak 检查点：" + os_error_text(errno));
  }
  // A second look after the deletions: a copy that exists again gives false, which the run reports
  // as a failure.
  for (std::string_view name : {kSoakCheckpointName, kSoakLastGoodName}) {
    auto info = pf::stat_no_follow(root / std::string(name));
    if (info) return false;
  }
  return true;
}

// Looks at the direct entries of the root only, by name prefix, as
// `recover_interrupted_soak_rounds` does.
Result<bool> has_leftover_stress_directory(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return fail("无法复核 API soak 清理状态：" + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (to_valid_utf8_lossy(it->path().filename().string()).starts_with(kStressRoundPrefix)) return true;
  }
  return false;
}

// Starts with no rounds and no elapsed time. The format version is not set here and keeps the
// default of the struct, which validation requires to be 1.
LocalApiSoakCheckpoint new_soak_checkpoint(std::uint64_t duration, std::uint32_t rounds, std::uint64_t pause) {
  LocalApiSoakCheckpoint c;
  c.app_version = std::string(config::kAppVersion);
  c.requested_duration_seconds = duration;
  c.max_rounds = rounds;
  c.pause_millis = pause;
  c.started_at = format_rfc3339(now_utc());
  return c;
}

}  // namespace

// Writes exactly the members that `parse_checkpoint` demands, with the totals named by the shared
// table.
Json soak_checkpoint_to_json(const LocalApiSoakCheckpoint& c) {
  Json out = Json::object();
  out["formatVersion"] = c.format_version;
  out["appVersion"] = c.app_version;
  out["requestedDurationSeconds"] = c.requested_duration_seconds;
  out["maxRounds"] = c.max_rounds;
  out["pauseMillis"] = c.pause_millis;
  out["startedAt"] = c.started_at;
  out["elapsedMs"] = c.elapsed_ms;
  out["completedRounds"] = c.completed_rounds;
  out["interruptedRoundsRecovered"] = c.interrupted_rounds_recovered;
  for (std::size_t i = 0; i < kSoakTotals; ++i) out[kTotalRules[i].member] = c.totals[i];
  out["peakRoundDurationMs"] = c.peak_round_duration_ms;
  return out;
}

Status validate_soak_parameters(std::uint64_t duration, std::uint32_t rounds, std::uint64_t pause) {
  if (duration == 0 || duration > kLongestDuration)
    return fail(format_message("API soak 时长必须在 1—{} 秒之间", kLongestDuration));
  if (rounds == 0 || rounds > kMostRounds) return fail(format_message("API soak 轮数必须在 1—{} 之间", kMostRounds));
  if (pause > kLongestPause) return fail(format_message("API soak 轮间暂停不能超过 {} 毫秒", kLongestPause));
  // A longer pause was refused above, so this demands exactly 5000 ms once there are more than 40
  // rounds: 40 rounds may run without a pause, 41 may not.
  if (rounds > kRoundsWithoutFullPause && pause != kLongestPause)
    return fail(format_message("API soak 超过 {} 轮时必须使用至少 {} 毫秒的轮间暂停，以避免耗尽 Windows 临时 TCP 端口",
                               kRoundsWithoutFullPause, kLongestPause));
  return ok();
}

Status validate_soak_checkpoint(const LocalApiSoakCheckpoint& c) {
  // A checkpoint of another application version is refused too, so an unfinished soak is not
  // continued across an update.
  if (c.format_version != 1 || c.app_version != config::kAppVersion) return fail("API soak 检查点版本不受支持");
  TRY(validate_soak_parameters(c.requested_duration_seconds, c.max_rounds, c.pause_millis));
  // The last round may run past the budget, so 60 seconds are allowed on top: a duration of 10
  // seconds permits 70000 ms.
  const std::uint64_t latest = saturating_add(saturating_mul(c.requested_duration_seconds, 1000), 60000);
  // The peak can never exceed the elapsed time, because each round's duration is added to the
  // elapsed time as well.
  const bool fields_sound = c.started_at.size() <= 64 && parse_rfc3339(c.started_at).has_value() &&
                            c.completed_rounds <= c.max_rounds &&
                            c.interrupted_rounds_recovered <= kMostInterruptedRounds && c.elapsed_ms <= latest &&
                            c.peak_round_duration_ms <= c.elapsed_ms;
  if (!fields_sound) return fail("API soak 检查点字段或计数无效");
  for (std::size_t i = 0; i < kSoakTotals; ++i)
    if (c.totals[i] != saturating_mul(kTotalRules[i].per_round, c.completed_rounds))
      return fail("API soak 检查点聚合计数不一致");
  if (c.completed_rounds == 0 && c.peak_round_duration_ms != 0) return fail("API soak 检查点聚合计数不一致");
  return ok();
}

// Sorts a file into absent, damaged or usable and does not fail outright, so that the caller can
// still fall back on the other copy.
SoakCheckpointRead read_soak_checkpoint(const fs::path& path) {
  auto info = pf::stat_no_follow(path);
  if (!info) {
    if (info.error() == ENOENT) return SoakCheckpointAbsent{};
    return SoakCheckpointDamaged{"无法读取 API soak 检查点元数据：" + os_error_text(info.error())};
  }
  // An empty file counts as damaged, not as absent; otherwise a lost state would quietly start a
  // new soak.
  if (info->kind == pf::FileKind::Directory || info->is_reparse_point || info->size == 0 ||
      info->size > kCheckpointLimit)
    return SoakCheckpointDamaged{"API soak 检查点不是安全的有界普通文件"};
  // The read has its own bound, because the file may have grown since its size was taken.
  auto read = pf::read_regular_file_bounded(path, kCheckpointLimit);
  if (!read) {
    const int error = read.error().kind == pf::ReadFailureKind::Io ? read.error().error_number : EINVAL;
    return SoakCheckpointDamaged{"无法读取 API soak 检查点：" + os_error_text(error)};
  }
  auto parsed = parse_checkpoint(read->bytes);
  if (!parsed) return SoakCheckpointDamaged{std::string(kParseFailure)};
  if (auto valid = validate_soak_checkpoint(*parsed); !valid) return SoakCheckpointDamaged{valid.error()};
  return std::move(*parsed);
}

// Validates first, so each copy on disk passes the same rules when it is read again. If only the
// second write fails, the primary is already newer, and the next start brings the copies together.
Status write_soak_checkpoint(const fs::path& root, const LocalApiSoakCheckpoint& checkpoint) {
  TRY(validate_soak_checkpoint(checkpoint));
  const std::string bytes = TRY(dump_json_pretty(soak_checkpoint_to_json(checkpoint)));
  if (bytes.empty() || bytes.size() > kCheckpointLimit) return fail("API soak 检查点超过体积上限");
  // The primary first: it is never older than the last-good copy.
  if (auto written = storage::write_json_atomically(root / std::string(kSoakCheckpointName), bytes); !written)
    return fail("无法提交 API soak 检查点：" + written.error());
  if (auto written = storage::write_json_atomically(root / std::string(kSoakLastGoodName), bytes); !written)
    return fail("无法提交 API soak 最后良好副本：" + written.error());
  return ok();
}

// Removes the folders of rounds that did not finish and returns how many there were. It must run
// before the first round, because it picks folders by name and could not tell a running round from
// a dead one.
Result<std::uint32_t> recover_interrupted_soak_rounds(const fs::path& root) {
  std::vector<fs::path> candidates;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return fail("无法枚举 API soak 根目录：" + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("无法读取 API soak 根目录条目：" + ec.message());
    if (to_valid_utf8_lossy(it->path().filename().string()).starts_with(kStressRoundPrefix))
      candidates.push_back(it->path());
  }
  if (ec) return fail("无法读取 API soak 根目录条目：" + ec.message());
  if (candidates.size() > kMostInterruptedRounds) return fail("中断 API soak 轮次数量超过恢复上限");
  // Every candidate is measured before any is removed.
  for (const fs::path& candidate : candidates) TRY(measure_leftover(candidate));
  for (const fs::path& candidate : candidates)
    if (auto removed = pf::remove_tree_no_follow(candidate); !removed)
      return fail("无法清理中断 API soak 轮次：" + os_error_text(removed.error()));
  return static_cast<std::uint32_t>(candidates.size());
}

// Adds one finished round to the state. A failure can leave the state partly changed; the run then
// returns without writing it, so the checkpoint on disk still describes the round before.
Status accumulate_soak_round(LocalApiSoakCheckpoint& c, const LocalApiTransportStressReport& round) {
  // Every one of these flags must hold: correct counts alone do not make a round pass.
  if (!round.retry_after_consistent || !round.request_ids_unique || !round.security_headers_valid ||
      !round.server_threads_joined || !round.temporary_data_cleaned)
    return fail("API soak 单轮安全或清理断言失败");
  c.completed_rounds += 1;
  const auto counts = round_counts(round);
  for (std::size_t i = 0; i < kSoakTotals; ++i) {
    if (c.totals[i] > UINT64_MAX - counts[i]) return fail(std::string(kTotalRules[i].label) + " 聚合计数溢出");
    c.totals[i] += counts[i];
  }
  const std::uint64_t duration = round.elapsed_ms;
  c.peak_round_duration_ms = std::max(c.peak_round_duration_ms, duration);
  if (c.elapsed_ms > UINT64_MAX - duration) return fail("API soak 累计耗时溢出");
  c.elapsed_ms += duration;
  return ok();
}

Json soak_report_to_json(const LocalApiSoakReport& r) {
  const LocalApiSoakCheckpoint& c = r.final_state;
  Json out = Json::object();
  out["appVersion"] = std::string(config::kAppVersion);
  out["requestedDurationSeconds"] = c.requested_duration_seconds;
  out["maxRounds"] = c.max_rounds;
  out["pauseMillis"] = c.pause_millis;
  out["resumed"] = r.resumed;
  out["checkpointRecovered"] = r.checkpoint_recovered;
  out["checkpointReconciled"] = r.checkpoint_reconciled;
  out["preservedEvidence"] = r.preserved_evidence;
  out["completedRounds"] = c.completed_rounds;
  out["interruptedRoundsRecovered"] = c.interrupted_rounds_recovered;
  out["elapsedMs"] = c.elapsed_ms;
  out["terminationReason"] = r.termination_reason;
  for (std::size_t i = 0; i < kSoakTotals; ++i) out[kTotalRules[i].member] = c.totals[i];
  out["peakRoundDurationMs"] = c.peak_round_duration_ms;
  // Constants, because a run returns its report only after both copies and all round folders are
  // gone, and `accumulate_soak_round` refuses a round whose threads were not joined or whose data
  // remained.
  out["checkpointCleaned"] = true;
  out["serverThreadsJoined"] = true;
  out["temporaryDataCleaned"] = true;
  return out;
}

Result<LocalApiSoakReport> run_local_api_transport_soak_test(const fs::path& root, std::uint64_t duration,
                                                             std::uint32_t rounds, std::uint64_t pause) {
  TRY(validate_soak_parameters(duration, rounds, pause));
  if (auto made = pf::create_directories_private(root); !made)
    return fail("无法创建 API soak 根目录：" + os_error_text(made.error()));
  // The root is examined after creation and without following links, since an existing link to a
  // folder would otherwise be accepted.
  auto root_info = pf::stat_no_follow(root);
  if (!root_info) return fail("无法读取 API soak 根目录：" + os_error_text(root_info.error()));
  if (root_info->kind != pf::FileKind::Directory || root_info->is_reparse_point)
    return fail("API soak 根目录不是安全的普通目录");
  const fs::path primary_path = root / std::string(kSoakCheckpointName);
  const fs::path last_good_path = root / std::string(kSoakLastGoodName);
  SoakCheckpointRead primary = read_soak_checkpoint(primary_path);
  SoakCheckpointRead last_good = read_soak_checkpoint(last_good_path);
  // Both copies are compared with the arguments before anything is written, moved or removed, so a
  // call with other parameters leaves the unfinished soak as it was.
  for (const SoakCheckpointRead* read : {&primary, &last_good})
    if (const auto* valid = std::get_if<LocalApiSoakCheckpoint>(read))
      if (valid->requested_duration_seconds != duration || valid->max_rounds != rounds || valid->pause_millis != pause)
        return fail("API soak 参数与未完成检查点不一致");

  LocalApiSoakReport report;
  LocalApiSoakCheckpoint state;
  const auto* p = std::get_if<LocalApiSoakCheckpoint>(&primary);
  const auto* g = std::get_if<LocalApiSoakCheckpoint>(&last_good);
  const bool p_damaged = std::holds_alternative<SoakCheckpointDamaged>(primary);
  const bool g_damaged = std::holds_alternative<SoakCheckpointDamaged>(last_good);
  if (p && g) {
    state = *p;
    report.resumed = true;
    if (!(*p == *g)) {
      // More rounds win, then more elapsed time. With 5 rounds in the primary and 4 in the
      // last-good copy, as after a stop between the two writes, the primary stays; with equal
      // rounds and 9000 against 9500 ms the last-good copy is taken.
      const bool last_good_ahead = p->completed_rounds < g->completed_rounds ||
                                   (p->completed_rounds == g->completed_rounds && p->elapsed_ms < g->elapsed_ms);
      if (last_good_ahead) state = *g;
      report.checkpoint_reconciled = true;
      TRY(write_soak_checkpoint(root, state));
    }
  } else if (p || g) {
    // One usable copy: a damaged other one is kept aside as evidence, then both are written again.
    state = p ? *p : *g;
    report.resumed = true;
    // True only when the state came from the last-good copy; a missing or damaged last-good copy
    // counts as reconciled alone.
    report.checkpoint_recovered = !p;
    report.checkpoint_reconciled = true;
    // An absent copy needs no move. A damaged one must be moved before the write below, which
    // would replace the evidence.
    if (p ? g_damaged : p_damaged)
      report.preserved_evidence = TRY(preserve_damaged_soak_checkpoint(p ? last_good_path : primary_path));
    TRY(write_soak_checkpoint(root, state));
  } else if (!p_damaged && !g_damaged) {
    state = new_soak_checkpoint(duration, rounds, pause);
  } else {
    // At least one copy is damaged and none is usable, so the run stops instead of starting from
    // zero. The damaged files have been moved aside by then, so a later call finds no checkpoint
    // and begins a new soak.
    std::uint64_t moved = 0;
    if (p_damaged) moved += TRY(preserve_damaged_soak_checkpoint(primary_path));
    if (g_damaged) moved += TRY(preserve_damaged_soak_checkpoint(last_good_path));
    return fail(format_message("API soak 检查点无法恢复；已保留 {} 份现场", moved));
  }

  const std::uint32_t recovered = TRY(recover_interrupted_soak_rounds(root));
  state.interrupted_rounds_recovered =
      state.interrupted_rounds_recovered > UINT32_MAX - recovered ? UINT32_MAX : state.interrupted_rounds_recovered + recovered;
  // Written before the first round, so the recovered count survives another interruption even
  // though its folders are already gone.
  TRY(write_soak_checkpoint(root, state));

  const std::uint64_t budget = saturating_mul(state.requested_duration_seconds, 1000);
  while (true) {
    // Tested before the rounds, so when both limits are reached the reason is the duration. A
    // resumed state that is already complete goes straight to the cleanup without another round.
    if (state.elapsed_ms >= budget) {
      report.termination_reason = "duration-reached";
      break;
    }
    if (state.completed_rounds >= state.max_rounds) {
      report.termination_reason = "max-rounds-reached";
      break;
    }
    const LocalApiTransportStressReport round = TRY(run_local_api_transport_stress_test(root));
    TRY(accumulate_soak_round(state, round));
    // No pause follows the last round, as it would only delay the end and add to the elapsed time.
    if (state.elapsed_ms < budget && state.completed_rounds < state.max_rounds && pause != 0) {
      const auto before = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      // The time really slept is counted, not the requested pause, since a sleep may last longer.
      // Pauses use up the budget too, so they alone can end the soak at the next turn of the loop.
      const auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
      const std::uint64_t millis = static_cast<std::uint64_t>(std::max<std::int64_t>(0, slept.count()));
      if (state.elapsed_ms > UINT64_MAX - millis) return fail("API soak 暂停耗时溢出");
      state.elapsed_ms += millis;
    }
    TRY(check_soak_parameters_unchanged(state, duration, rounds, pause));
    // Saved after each round, so an interruption costs at most the round in progress; its folder
    // is counted at the next start.
    TRY(write_soak_checkpoint(root, state));
  }

  const bool gone = TRY(remove_soak_checkpoints(root));
  const bool leftover = TRY(has_leftover_stress_directory(root));
  // Success is reported only from an empty slate. A leftover checkpoint would make the next call
  // resume a soak that has already ended.
  if (!gone || leftover) return fail("API soak 完成后仍有检查点或单轮临时目录残留");
  report.final_state = std::move(state);
  return report;
}

}  // namespace dovevid::local_api
