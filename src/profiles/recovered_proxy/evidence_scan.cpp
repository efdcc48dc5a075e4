/*
 * Classifies the stop evidence on disk and derives from it which profiles may not launch. Files
 * are grouped by task id into sets of intent, receipt and review; each set ends as completed,
 * incomplete or invalid, and the counts are cross-checked before a second pass confirms that
 * nothing moved. Parsed intents and receipts are shared between scans through a mutex-guarded
 * cache keyed by digest. The launch blocker and the JSON counts work purely from a finished scan,
 * so they are as old as that scan.
 */
#include "profiles/recovered_proxy/evidence_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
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
// 30 days of 86400 seconds. The comparison is strict, so a completion exactly 30 days old is
// already due for review.
constexpr std::int64_t kFreshSeconds = 2592000;

// Tells three cases apart: no file, a file without a usable record, and a file with one. Missing
// and damaged lead to different outcomes in the scan.
template <class Record>
struct Slot {
  bool present = false;
  std::shared_ptr<const Record> record;  // none when present: damaged
  std::string sha256;
  bool valid = false;  // intents: the record passed the judge
};

// The files that share one task id. The intent is the anchor: it alone says which profile the set
// belongs to.
struct EvidenceSet {
  std::string taskId;
  Slot<RecoveredProxyStopIntent> intent;
  Slot<RecoveredProxyStopReceipt> receipt;
  Slot<RecoveredProxyStopLegacyReviewReceipt> review;
};

// Judgements of evidence bytes already seen, keyed by their SHA-256. The same bytes always give the same record
// and, for an intent, the same verdict of the judge (it looks at nothing but the record), so a rescan of unchanged
// files parses and judges nothing again; a changed file has another digest and is judged afresh. The files are
// still read (twice) and hashed on every scan. Reviews are not kept: their check depends on the clock and on the
// live processes. At most one full folder of each kind is kept; beyond that the cache starts over.
struct JudgedIntent {
  // Null when the bytes did not parse. Failures are cached too, so a damaged file is not parsed
  // again on each scan. The record is const because scans share it with the cache.
  std::shared_ptr<const RecoveredProxyStopIntent> record;
  bool valid = false;
};

struct JudgementCache {
  std::mutex mutex;
  std::unordered_map<std::string, JudgedIntent> intents;
  std::unordered_map<std::string, std::shared_ptr<const RecoveredProxyStopReceipt>> receipts;
};

// The cache is never deleted, so it stays usable while other statics are destroyed at exit.
// Initialisation of a local static is thread-safe.
JudgementCache& judgement_cache() {
  static JudgementCache* cache = new JudgementCache();
  return *cache;
}

// The caller must hold the cache mutex. A full map is emptied before the insert. If two threads
// judged the same bytes at once, emplace keeps the first result, which equals the second.
template <class Map, class Value>
void remember(Map& map, const std::string& sha, Value value) {
  if (map.size() >= kEvidenceEntryLimit) map.clear();
  map.emplace(sha, std::move(value));
}

// Looks up under the lock, parses and judges without it, then locks again to store. Slow work
// therefore does not hold up other scans, at the price of two threads sometimes judging the same
// bytes.
JudgedIntent judged_intent(const EvidenceBytes& raw) {
  auto& cache = judgement_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.intents.find(raw.sha256); it != cache.intents.end()) return it->second;
  }
  JudgedIntent judged;
  if (auto rec = parse_recovered_proxy_stop_intent(raw.bytes)) {
    // Judge first: the next line moves the record out of rec.
    judged.valid = static_cast<bool>(validate_recovered_proxy_stop_intent(*rec));
    judged.record = std::make_shared<const RecoveredProxyStopIntent>(std::move(*rec));
  }
  std::lock_guard lock(cache.mutex);
  remember(cache.intents, raw.sha256, judged);
  return judged;
}

// Same pattern as judged_intent but without a verdict, because a receipt can only be checked
// against its intent. The scan does that check every time.
std::shared_ptr<const RecoveredProxyStopReceipt> parsed_receipt(const EvidenceBytes& raw) {
  auto& cache = judgement_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.receipts.find(raw.sha256); it != cache.receipts.end()) return it->second;
  }
  std::shared_ptr<const RecoveredProxyStopReceipt> parsed;
  if (auto rec = parse_recovered_proxy_stop_receipt(raw.bytes))
    parsed = std::make_shared<const RecoveredProxyStopReceipt>(std::move(*rec));
  std::lock_guard lock(cache.mutex);
  remember(cache.receipts, raw.sha256, parsed);
  return parsed;
}

// What one read of a file gave, for the second pass: its digest, or none when it could not be read.
using ReadMark = std::optional<std::string>;

// Device and inode together show whether a path still leads to the same directory or to another
// one put in its place.
struct DirIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const DirIdentity&) const = default;
};

Result<std::pair<platform::UniqueFd, DirIdentity>> open_evidence_dir(const fs::path& dir) {
  // O_NOFOLLOW refuses a symbolic link in the last path component and O_DIRECTORY refuses anything
  // that is not a directory. While the descriptor stays open the inode number cannot be reused,
  // which keeps the later identity comparison meaningful.
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(std::string("恢复代理停止证据目录无法稳定打开"));
  auto info = platform::stat_fd(fd.get());
  if (!info) return fail(std::string("恢复代理停止证据目录身份无法确认"));
  DirIdentity id{info->device, info->inode};
  return std::pair{std::move(fd), id};
}

// One file into its slot: the record (none when damaged) and the digest the second pass compares with.
ReadMark read_slot(EvidenceSet& set, std::string_view kind, const fs::path& path) {
  auto raw = read_recovered_proxy_stop_evidence(path);
  // Marked present before the read result is looked at. Otherwise an unreadable receipt would look
  // missing and count as incomplete instead of invalid.
  if (kind == "intent") set.intent.present = true;
  else if (kind == "receipt") set.receipt.present = true;
  else set.review.present = true;
  if (!raw) return std::nullopt;
  if (kind == "intent") {
    auto judged = judged_intent(*raw);
    set.intent.record = std::move(judged.record);
    set.intent.valid = judged.valid;
    set.intent.sha256 = raw->sha256;
  } else if (kind == "receipt") {
    set.receipt.record = parsed_receipt(*raw);
    set.receipt.sha256 = raw->sha256;
  } else if (auto rec = parse_recovered_proxy_stop_review(raw->bytes)) {
    set.review.record = std::make_shared<const RecoveredProxyStopLegacyReviewReceipt>(std::move(*rec));
    set.review.sha256 = raw->sha256;
  }
  return raw->sha256;
}

}  // namespace

// Fails as a whole rather than returning a partial list. The handle is closed by hand on every way
// out of the loop.
Result<std::vector<std::string>> list_recovered_proxy_stop_evidence_names(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(std::string("无法读取恢复代理停止证据目录"));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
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
    // Checked after the push, so exactly the limit passes and one more name is refused.
    if (names.size() > kEvidenceEntryLimit) {
      ::closedir(d);
      return fail(std::string(kScanLimitExceeded));
    }
  }
  // readdir promises no order. Sorting makes two listings of an unchanged folder compare equal.
  std::sort(names.begin(), names.end());
  return names;
}

// Splits a name into task id and kind. For "<uuid>.intent.json" the name has 48 characters and the
// suffix 12, which leaves the 36-character id. A name that is only a suffix has an empty stem and
// is not recognised.
std::optional<std::pair<std::string, std::string>> recognised_evidence_name(std::string_view name) {
  if (name.size() < 12) return std::nullopt;
  for (std::string_view kind : {"intent", "receipt", "review"}) {
    const std::string suffix = "." + std::string(kind) + ".json";
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    std::string_view stem = name.substr(0, name.size() - suffix.size());
    // The three suffixes exclude each other, so once one matches, a bad stem settles the answer.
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
  // Taken before anything is read; its modification time is the baseline for the comparison at the
  // end.
  auto first = platform::stat_no_follow(dir);
  if (!first) {
    // Only a folder that does not exist means no evidence and gives an empty, successful scan.
    // Other errors fail, since treating them as empty would lift every launch block. The second
    // look catches a folder created in between.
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
  // Counts files, not sets. The listing refuses more names than the limit, so the later
  // subtraction for remainingFileSlots cannot wrap.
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
    marks.emplace_back(path, read_slot(set, recognised->second, path));
  }
  // Each unrecognised name counts as a set of its own. With A.intent, A.receipt, B.intent and one
  // stray file there are 4 entries but 3 sets: A completed if its checks pass, B incomplete, the
  // stray invalid.
  scan.evidenceSetCount = sets.size() + unrecognised;
  scan.unscopedInvalid = unrecognised;
  scan.invalid = unrecognised;
  // 6.
  for (auto& [task, set] : sets) {
    // Without a valid intent the profile is unknown, so the damage cannot be pinned on one profile
    // and later blocks all of them.
    if (!set.intent.record || !set.intent.valid) {
      ++scan.unscopedInvalid;
      ++scan.invalid;
      continue;
    }
    const auto& intent = *set.intent.record;
    // From here on the intent is valid and damage is charged to its profile alone. The counter
    // goes up per set, while the profile is stored once however many of its sets are bad.
    auto scoped_invalid = [&] {
      scan.scopedInvalidProfiles.insert(intent.profileId);
      ++scan.scopedInvalid;
      ++scan.invalid;
    };
    if (set.receipt.present && !set.receipt.record) {
      scoped_invalid();
      continue;
    }
    // An intent without a receipt is a stop that began but was not settled.
    if (!set.receipt.present) {
      ++scan.incomplete;
      scan.incompleteProfiles.insert(intent.profileId);
      continue;
    }
    const auto& receipt = *set.receipt.record;
    // The receipt is checked against the digest of the intent's bytes as well as its record.
    if (!check_recovered_proxy_stop_receipt(receipt, intent, set.intent.sha256)) {
      scoped_invalid();
      continue;
    }
    std::string completion;
    if (receipt.formatVersion == 2) {
      // A format 2 receipt stands by itself; a review next to it contradicts that and makes the
      // set invalid.
      if (set.review.present) {
        scoped_invalid();
        continue;
      }
      ++scan.strongCompleted;
      completion = receipt.completedAt;
    } else {
      if (set.review.present && !set.review.record) {
        scoped_invalid();
        continue;
      }
      // Still counted as completed, yet the profile stays blocked until a review is written.
      if (!set.review.present) {
        ++scan.legacyReviewRequired;
        scan.legacyProfiles.insert(intent.profileId);
        completion = receipt.completedAt;
      } else {
        const auto& review = *set.review.record;
        if (!check_legacy_stop_review_receipt(review, intent, set.intent.sha256, receipt, set.receipt.sha256, now)) {
          scoped_invalid();
          continue;
        }
        // An answer of no spoils this set only, but a check that cannot be carried out ends the
        // whole scan through TRY.
        if (!TRY(legacy_stop_review_still_holds(root, intent, review.reviewedAt))) {
          scoped_invalid();
          continue;
        }
        ++scan.legacyReviewCompleted;
        // A reviewed set ages from its review, not from the old stop.
        completion = review.reviewedAt;
      }
    }
    ++scan.completed;
    auto at = parse_rfc3339(completion);
    if (!at) return fail(std::string("恢复代理停止完成收据时间无效"));
    // Five minutes of clock difference are tolerated: 3 minutes ahead gives an age of -180 seconds
    // and counts as fresh, 6 minutes ahead is an anomaly. These three counts do not affect the
    // launch block.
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
  // Guards the counting above: a new branch that forgets a counter, or bumps one twice, fails here
  // instead of reporting wrong totals.
  if (!agree) return fail(std::string("恢复代理停止证据聚合关系无效"));
  // 8. Everything again: a writer at work shows as a change.
  for (const auto& [path, mark] : marks) {
    // Digests are needed because rewriting a file in place leaves the folder's modification time
    // alone. A file unreadable in both passes has no mark either time and counts as unchanged.
    auto again = read_recovered_proxy_stop_evidence(path);
    ReadMark now_mark = again ? ReadMark(again->sha256) : std::nullopt;
    if (now_mark != mark) return fail(std::string("恢复代理停止证据在只读巡检期间发生变化"));
  }
  auto names_again = TRY(list_recovered_proxy_stop_evidence_names(dir));
  auto second = platform::stat_no_follow(dir);
  if (!second) return fail(std::string("恢复代理停止证据目录在只读巡检期间消失"));
  // The modification time also reveals an entry that was added and removed again between the two
  // listings, which the names alone would not show.
  if (names_again != names || second->kind != platform::FileKind::Directory || second->is_reparse_point ||
      second->modified_ns != first->modified_ns)
    return fail(std::string("恢复代理停止证据目录在只读巡检期间发生变化"));
  auto reopened = TRY(open_evidence_dir(dir));
  if (!(reopened.second == opened.second)) return fail(std::string("恢复代理停止证据目录身份在只读巡检期间发生变化"));
  TRY(storage::ensure_plain_directory(root, kRootLabel));
  // 9.
  scan.remainingFileSlots = kEvidenceEntryLimit - scan.entryCount;
  // Set only on this last step; the launch blocker reads this flag rather than the counter.
  scan.unscopedDamage = scan.unscopedInvalid > 0;
  return scan;
}

void forget_recovered_proxy_stop_judgements() {
  auto& cache = judgement_cache();
  std::lock_guard lock(cache.mutex);
  cache.intents.clear();
  cache.receipts.clear();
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

// The first match wins, from worst to mildest: a profile with both an unsettled stop and an
// old-format one gets the unsettled message. Unscoped damage blocks every id, even one with no
// evidence. None means these checks raise no objection.
std::optional<std::string> recovered_proxy_stop_launch_blocker(const RecoveredProxyStopEvidenceScan& scan,
                                                               const std::string& profile_id) {
  if (scan.unscopedDamage || scan.scopedInvalidProfiles.contains(profile_id)) return std::string(kEvidenceDamagedBlocker);
  if (scan.incompleteProfiles.contains(profile_id)) return std::string(kUnsettledBlocker);
  if (scan.legacyProfiles.contains(profile_id)) return std::string(kLegacyBlocker);
  return std::nullopt;
}

void install_recovered_proxy_stop_evidence_source() {
  ProfileViewSources sources;
  // The outer call scans once and the returned function answers for any number of profiles from
  // that snapshot. Later changes on disk need a new outer call. A failed scan is passed on as an
  // error, not as an absence of blockers.
  sources.stop_evidence = [](const fs::path& workspace)
      -> Result<std::function<std::optional<std::string>(const std::string&)>> {
    auto scan = TRY(scan_recovered_proxy_stop_evidence_now(workspace));
    return [scan = std::move(scan)](const std::string& id) { return recovered_proxy_stop_launch_blocker(scan, id); };
  };
  install_profile_view_sources(sources);
}

}  // namespace dovevid::profiles::recovered_proxy
