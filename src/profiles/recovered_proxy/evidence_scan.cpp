#include "profiles/recovered_proxy/evidence_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "platform/files.hpp"
#include "profiles/recovered_proxy/stop_evidence.hpp"
#include "profiles/views.hpp"
#include "storage/plain_directory.hpp"

namespace dovevid::profiles::recovered_proxy {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRootLabel = "应用数据目录";
constexpr std::int64_t kFreshSeconds = 2592000;

template <class Record>
struct Slot {
  bool present = false;
  std::optional<ReadEvidence<Record>> read;  // none when present: damaged
};

struct EvidenceSet {
  std::string taskId;
  Slot<RecoveredProxyStopIntent> intent;
  Slot<RecoveredProxyStopReceipt> receipt;
  Slot<RecoveredProxyStopLegacyReviewReceipt> review;
};

// What one read of a file gave, for the second pass: its digest, or none when it could not be read.
using ReadMark = std::optional<std::string>;

struct DirIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const DirIdentity&) const = default;
};

Result<std::pair<platform::UniqueFd, DirIdentity>> open_evidence_dir(const fs::path& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(std::string("恢复代理停止证据目录无法稳定打开"));
  auto info = platform::stat_fd(fd.get());
  if (!info) return fail(std::string("恢复代理停止证据目录身份无法确认"));
  DirIdentity id{info->device, info->inode};
  return std::pair{std::move(fd), id};
}

template <class Record, class Reader>
ReadMark read_slot(Slot<Record>& slot, const fs::path& path, Reader reader) {
  slot.present = true;
  auto raw = read_recovered_proxy_stop_evidence(path);
  if (!raw) return std::nullopt;
  if (auto rec = reader(raw->bytes)) slot.read = ReadEvidence<Record>{std::move(*rec), raw->sha256};
  return raw->sha256;
}

}  // namespace

Result<std::vector<std::string>> list_recovered_proxy_stop_evidence_names(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(std::string("无法读取恢复代理停止证据目录"));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return fail(std::string("无法枚举恢复代理停止证据目录"));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!is_valid_utf8(name)) {
      ::closedir(d);
      return fail(std::string("恢复代理停止证据目录包含无法确认的名称"));
    }
    names.push_back(std::move(name));
    if (names.size() > kEvidenceEntryLimit) {
      ::closedir(d);
      return fail(std::string(kScanLimitExceeded));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::pair<std::string, std::string>> recognised_evidence_name(std::string_view name) {
  if (name.size() < 12) return std::nullopt;
  for (std::string_view kind : {"intent", "receipt", "review"}) {
    const std::string suffix = "." + std::string(kind) + ".json";
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    std::string_view stem = name.substr(0, name.size() - suffix.size());
    if (!is_lower_uuid_text(stem)) return std::nullopt;
    return std::pair{std::string(stem), std::string(kind)};
  }
  return std::nullopt;
}

Result<RecoveredProxyStopEvidenceScan> scan_recovered_proxy_stop_evidence(const fs::path& root, UtcTime now) {
  RecoveredProxyStopEvidenceScan scan;
  // 1-2.
  TRY(storage::ensure_plain_directory(root, kRootLabel));
  const fs::path dir = root / kEvidenceDirName;
  auto first = platform::stat_no_follow(dir);
  if (!first) {
    if (first.error() != ENOENT) return fail(std::string("无法读取恢复代理停止证据目录属性"));
    if (platform::stat_no_follow(dir)) return fail(std::string("恢复代理停止证据目录在只读巡检期间出现"));
    TRY(storage::ensure_plain_directory(root, kRootLabel));
    return scan;
  }
  if (first->kind != platform::FileKind::Directory || first->is_reparse_point)
    return fail(std::string("恢复代理停止证据目录不是普通本地目录"));
  // 3-4.
  auto opened = TRY(open_evidence_dir(dir));
  auto names = TRY(list_recovered_proxy_stop_evidence_names(dir));
  scan.entryCount = names.size();
  // 5.
  std::map<std::string, EvidenceSet> sets;
  std::vector<std::pair<fs::path, ReadMark>> marks;
  std::uint64_t unrecognised = 0;
  for (const auto& name : names) {
    auto recognised = recognised_evidence_name(name);
    if (!recognised) {
      ++unrecognised;
      continue;
    }
    auto& set = sets[recognised->first];
    set.taskId = recognised->first;
    const fs::path path = dir / name;
    ReadMark mark;
    if (recognised->second == "intent") mark = read_slot(set.intent, path, parse_recovered_proxy_stop_intent);
    else if (recognised->second == "receipt") mark = read_slot(set.receipt, path, parse_recovered_proxy_stop_receipt);
    else mark = read_slot(set.review, path, parse_recovered_proxy_stop_review);
    marks.emplace_back(path, std::move(mark));
  }
  scan.evidenceSetCount = sets.size() + unrecognised;
  scan.unscopedInvalid = unrecognised;
  scan.invalid = unrecognised;
  // 6.
  for (auto& [task, set] : sets) {
    if (!set.intent.read || !validate_recovered_proxy_stop_intent(set.intent.read->record)) {
      ++scan.unscopedInvalid;
      ++scan.invalid;
      continue;
    }
    const auto& intent = set.intent.read->record;
    auto scoped_invalid = [&] {
      scan.scopedInvalidProfiles.insert(intent.profileId);
      ++scan.scopedInvalid;
      ++scan.invalid;
    };
    if (set.receipt.present && !set.receipt.read) {
      scoped_invalid();
      continue;
    }
    if (!set.receipt.present) {
      ++scan.incomplete;
      scan.incompleteProfiles.insert(intent.profileId);
      continue;
    }
    const auto& receipt = set.receipt.read->record;
    if (!check_recovered_proxy_stop_receipt(receipt, intent, set.intent.read->sha256)) {
      scoped_invalid();
      continue;
    }
    std::string completion;
    if (receipt.formatVersion == 2) {
      if (set.review.present) {
        scoped_invalid();
        continue;
      }
      ++scan.strongCompleted;
      completion = receipt.completedAt;
    } else {
      if (set.review.present && !set.review.read) {
        scoped_invalid();
        continue;
      }
      if (!set.review.present) {
        ++scan.legacyReviewRequired;
        scan.legacyProfiles.insert(intent.profileId);
        completion = receipt.completedAt;
      } else {
        const auto& review = set.review.read->record;
        if (!check_legacy_stop_review_receipt(review, intent, set.intent.read->sha256, receipt,
                                              set.receipt.read->sha256, now)) {
          scoped_invalid();
          continue;
        }
        if (!TRY(legacy_stop_review_still_holds(root, intent, review.reviewedAt))) {
          scoped_invalid();
          continue;
        }
        ++scan.legacyReviewCompleted;
        completion = review.reviewedAt;
      }
    }
    ++scan.completed;
    auto at = parse_rfc3339(completion);
    if (!at) return fail(std::string("恢复代理停止完成收据时间无效"));
    if (*at > now + std::chrono::minutes(5)) ++scan.futureClockAnomalies;
    else if (std::chrono::duration_cast<std::chrono::seconds>(now - *at).count() < kFreshSeconds) ++scan.freshCompleted;
    else ++scan.reviewDueCompleted;
  }
  scan.legacyReviewProfileCount = scan.legacyProfiles.size();
  scan.scopedInvalidProfileCount = scan.scopedInvalidProfiles.size();
  // 7.
  const bool agree =
      scan.incomplete + scan.completed + scan.invalid == scan.evidenceSetCount &&
      scan.completed == scan.strongCompleted + scan.legacyReviewRequired + scan.legacyReviewCompleted &&
      scan.completed == scan.freshCompleted + scan.reviewDueCompleted + scan.futureClockAnomalies &&
      scan.unscopedInvalid + scan.scopedInvalid == scan.invalid &&
      scan.legacyReviewRequired >= scan.legacyReviewProfileCount &&
      (scan.legacyReviewRequired == 0) == (scan.legacyReviewProfileCount == 0) &&
      scan.scopedInvalid >= scan.scopedInvalidProfileCount &&
      (scan.scopedInvalid == 0) == (scan.scopedInvalidProfileCount == 0);
  if (!agree) return fail(std::string("恢复代理停止证据聚合关系无效"));
  // 8. Everything again: a writer at work shows as a change.
  for (const auto& [path, mark] : marks) {
    auto again = read_recovered_proxy_stop_evidence(path);
    ReadMark now_mark = again ? ReadMark(again->sha256) : std::nullopt;
    if (now_mark != mark) return fail(std::string("恢复代理停止证据在只读巡检期间发生变化"));
  }
  auto names_again = TRY(list_recovered_proxy_stop_evidence_names(dir));
  auto second = platform::stat_no_follow(dir);
  if (!second) return fail(std::string("恢复代理停止证据目录在只读巡检期间消失"));
  if (names_again != names || second->kind != platform::FileKind::Directory || second->is_reparse_point ||
      second->modified_ns != first->modified_ns)
    return fail(std::string("恢复代理停止证据目录在只读巡检期间发生变化"));
  auto reopened = TRY(open_evidence_dir(dir));
  if (!(reopened.second == opened.second)) return fail(std::string("恢复代理停止证据目录身份在只读巡检期间发生变化"));
  TRY(storage::ensure_plain_directory(root, kRootLabel));
  // 9.
  scan.remainingFileSlots = kEvidenceEntryLimit - scan.entryCount;
  scan.unscopedDamage = scan.unscopedInvalid > 0;
  return scan;
}

Result<RecoveredProxyStopEvidenceScan> scan_recovered_proxy_stop_evidence_now(const fs::path& root) {
  return scan_recovered_proxy_stop_evidence(root, now_utc());
}

Result<RecoveredProxyStopEvidenceScan> summarize_recovered_proxy_stop_evidence(const fs::path& root) {
  return scan_recovered_proxy_stop_evidence_now(root);
}

Json recovered_proxy_stop_evidence_counts_json(const RecoveredProxyStopEvidenceScan& s) {
  Json j = Json::object();
  j["entryCount"] = s.entryCount;
  j["evidenceSetCount"] = s.evidenceSetCount;
  j["completed"] = s.completed;
  j["strongCompleted"] = s.strongCompleted;
  j["legacyReviewRequired"] = s.legacyReviewRequired;
  j["legacyReviewProfileCount"] = s.legacyReviewProfileCount;
  j["legacyReviewCompleted"] = s.legacyReviewCompleted;
  j["incomplete"] = s.incomplete;
  j["invalid"] = s.invalid;
  j["scopedInvalid"] = s.scopedInvalid;
  j["scopedInvalidProfileCount"] = s.scopedInvalidProfileCount;
  j["unscopedInvalid"] = s.unscopedInvalid;
  j["freshCompleted"] = s.freshCompleted;
  j["reviewDueCompleted"] = s.reviewDueCompleted;
  j["futureClockAnomalies"] = s.futureClockAnomalies;
  j["remainingFileSlots"] = s.remainingFileSlots;
  return j;
}

std::optional<std::string> recovered_proxy_stop_launch_blocker(const RecoveredProxyStopEvidenceScan& scan,
                                                               const std::string& profile_id) {
  if (scan.unscopedDamage || scan.scopedInvalidProfiles.contains(profile_id)) return std::string(kEvidenceDamagedBlocker);
  if (scan.incompleteProfiles.contains(profile_id)) return std::string(kUnsettledBlocker);
  if (scan.legacyProfiles.contains(profile_id)) return std::string(kLegacyBlocker);
  return std::nullopt;
}

void install_recovered_proxy_stop_evidence_source() {
  ProfileViewSources sources;
  sources.stop_evidence = [](const fs::path& workspace)
      -> Result<std::function<std::optional<std::string>(const std::string&)>> {
    auto scan = TRY(scan_recovered_proxy_stop_evidence_now(workspace));
    return [scan = std::move(scan)](const std::string& id) { return recovered_proxy_stop_launch_blocker(scan, id); };
  };
  install_profile_view_sources(sources);
}

}  // namespace dovevid::profiles::recovered_proxy
