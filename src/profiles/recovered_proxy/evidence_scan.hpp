#pragma once
// The one read-only look at the stop evidence: classifies every evidence set, counts the outcomes, names the
// profiles that must not launch, and reads everything twice so that a writer at work turns into a message
// instead of a wrong answer. It creates, changes and locks nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace dovevid::profiles::recovered_proxy {

inline constexpr std::string_view kEvidenceDamagedBlocker =
    "恢复代理安全停止证据损坏或无法确认；已阻止启动，请运行系统诊断并人工复核";
inline constexpr std::string_view kUnsettledBlocker =
    "上次恢复代理安全停止尚未完成结算；请重新启动应用完成恢复，再运行系统诊断确认";
inline constexpr std::string_view kLegacyBlocker =
    "恢复代理安全停止仅有旧格式证据，缺少权威最终状态复核；已阻止启动，请运行系统诊断并人工复核";
inline constexpr std::string_view kScanLimitExceeded = "恢复代理停止证据超过有界巡检上限";

struct RecoveredProxyStopEvidenceScan {
  std::set<std::string> incompleteProfiles;
  std::set<std::string> legacyProfiles;
  std::set<std::string> scopedInvalidProfiles;
  std::uint64_t entryCount = 0;
  std::uint64_t evidenceSetCount = 0;
  std::uint64_t completed = 0;
  std::uint64_t strongCompleted = 0;
  std::uint64_t legacyReviewRequired = 0;
  std::uint64_t legacyReviewProfileCount = 0;
  std::uint64_t legacyReviewCompleted = 0;
  std::uint64_t incomplete = 0;
  std::uint64_t invalid = 0;
  std::uint64_t scopedInvalid = 0;
  std::uint64_t scopedInvalidProfileCount = 0;
  std::uint64_t unscopedInvalid = 0;
  std::uint64_t freshCompleted = 0;
  std::uint64_t reviewDueCompleted = 0;
  std::uint64_t futureClockAnomalies = 0;
  std::uint64_t remainingFileSlots = 4096;
  bool unscopedDamage = false;
  friend bool operator==(const RecoveredProxyStopEvidenceScan&, const RecoveredProxyStopEvidenceScan&) = default;
};

// A name the scan takes as evidence: a canonical lower-case hyphenated UUID and one of the three suffixes.
// The task id and the kind; none for anything else.
std::optional<std::pair<std::string, std::string>> recognised_evidence_name(std::string_view name);

// The folder's names (UTF-8 only), sorted by bytes; more than 4096 is refused.
Result<std::vector<std::string>> list_recovered_proxy_stop_evidence_names(const std::filesystem::path& dir);

Result<RecoveredProxyStopEvidenceScan> scan_recovered_proxy_stop_evidence(const std::filesystem::path& root, UtcTime now);
Result<RecoveredProxyStopEvidenceScan> scan_recovered_proxy_stop_evidence_now(const std::filesystem::path& root);
// The scan keeps what it concluded about evidence bytes it has seen (by their digest) for the next scan; this
// drops all of it, so that the next scan parses and judges every file again.
void forget_recovered_proxy_stop_judgements();
// The diagnostics' count-only view of a scan at the current time: the sixteen counts from `entryCount` to
// `remainingFileSlots`, in that order (names of profiles and files stay out).
Result<RecoveredProxyStopEvidenceScan> summarize_recovered_proxy_stop_evidence(const std::filesystem::path& root);
Json recovered_proxy_stop_evidence_counts_json(const RecoveredProxyStopEvidenceScan& scan);

std::optional<std::string> recovered_proxy_stop_launch_blocker(const RecoveredProxyStopEvidenceScan& scan,
                                                               const std::string& profile_id);

// Puts the scan behind the launch core's and the views' evidence check.
void install_recovered_proxy_stop_evidence_source();

}  // namespace dovevid::profiles::recovered_proxy
