#pragma once
// The evidence a safe stop of a re-adopted browser behind an authenticated proxy leaves behind: an intent
// written before anything is stopped, a receipt after the stop was verified and, for receipts of the older
// format 1, a person's review. The files are created once and never changed; until a profile's evidence is
// complete and consistent its launches stay blocked.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "browser/lease_binding.hpp"
#include "browser/process_identity.hpp"
#include "platform/named_lock.hpp"
#include "profiles/recovered_audit.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::profiles::recovered_proxy {

inline constexpr std::string_view kEvidenceDirName = "recovered-proxy-stop-evidence";
inline constexpr std::uint64_t kEvidenceEntryLimit = 4096;
inline constexpr std::uint64_t kEvidenceFileByteLimit = 1048576;
inline constexpr std::string_view kStopTokenDomain = "dovevid/recovered-proxy-stop/v1";
inline constexpr std::string_view kRestartRequiredState = "recovered-proxy-restart-required";

inline constexpr std::string_view kWriterActive =
    "RECOVERED_PROXY_STOP_EVIDENCE_WRITER_ACTIVE: 恢复代理停止证据已有活动写入者";
inline constexpr std::string_view kEvidenceUnstable = "恢复代理停止证据无法稳定读取";
inline constexpr std::string_view kEvidenceCorrupt = "恢复代理停止证据结构已损坏";
inline constexpr std::string_view kEvidenceExists = "恢复代理停止证据已存在或无法安全创建";
inline constexpr std::string_view kEvidenceFull = "恢复代理停止证据已达到有界保留上限，请先人工审计";

struct RecoveredProxyStopIntent {
  std::uint8_t formatVersion = 1;
  std::string appVersion;
  std::string taskId;
  std::string profileId;
  std::string createdAt;
  std::string expiresAt;
  std::string previewToken;
  browser::ProcessIdentity identity;
  std::vector<browser::ProcessIdentity> treeIdentities;
  browser::BrowserRuntimeLeaseBinding runtimeBinding;
  bool authenticatedGatewayAbsent = true;
  bool privateInputsOmitted = true;
  friend bool operator==(const RecoveredProxyStopIntent&, const RecoveredProxyStopIntent&) = default;
};

struct RecoveredProxyStopReceipt {
  std::uint8_t formatVersion = 2;
  std::string appVersion;
  std::string taskId;
  std::string profileId;
  std::string intentSha256;
  std::string completedAt;
  std::uint64_t processTreeCount = 0;
  bool processTreeAbsent = true;
  bool processLeaseAbsent = true;
  bool operationHistoryPersisted = true;
  std::optional<bool> runtimeStateVerified;
  std::optional<bool> authoritativeProfileStopped;
  std::optional<bool> finalStateReverified;
  bool privateInputsOmitted = true;
  friend bool operator==(const RecoveredProxyStopReceipt&, const RecoveredProxyStopReceipt&) = default;
};

struct RecoveredProxyStopLegacyReviewReceipt {
  std::uint8_t formatVersion = 1;
  std::string appVersion;
  std::string taskId;
  std::string profileId;
  std::string intentSha256;
  std::string legacyReceiptSha256;
  std::string reviewedAt;
  std::uint64_t processTreeCount = 0;
  bool processTreeAbsent = true;
  bool processLeaseAbsent = true;
  bool runtimeStateVerified = true;
  bool authoritativeProfileStopped = true;
  bool finalStateReverified = true;
  bool legacyEvidenceNotUpgraded = true;
  bool explicitConfirmation = true;
  bool privateInputsOmitted = true;
  friend bool operator==(const RecoveredProxyStopLegacyReviewReceipt&,
                         const RecoveredProxyStopLegacyReviewReceipt&) = default;
};

// What the restart eligibility check sees of a re-adopted browser; tokens and intents are built from it.
struct RecoveredProxyStopObservation {
  browser::ProcessIdentity identity;
  std::vector<browser::ProcessIdentity> treeIdentities;  // ascending, without duplicates, with the root
  browser::BrowserRuntimeLeaseBinding runtimeBinding;
  bool authenticatedGatewayAbsent = true;
};

// --- Files --------------------------------------------------------------------------------------------------

// root / "recovered-proxy-stop-evidence" / "<taskId>.<kind>.json"; the task id must parse as a UUID (any usual
// form, used as given) and the kind be "intent", "receipt" or "review".
Result<std::filesystem::path> recovered_proxy_stop_evidence_path(const std::filesystem::path& root,
                                                                 std::string_view task_id, std::string_view kind);
// Creates the folder (0700) when missing; both the root and the folder must be plain local directories.
Result<std::filesystem::path> ensure_recovered_proxy_stop_evidence_dir(const std::filesystem::path& root);

// Held for the whole of any operation that writes evidence, across processes; never waits.
class StopEvidenceWriter {
 public:
  StopEvidenceWriter() = default;
  explicit StopEvidenceWriter(platform::NamedLock lock) : lock_(std::move(lock)) {}
  bool held() const { return lock_.held(); }

 private:
  platform::NamedLock lock_;
};
Result<StopEvidenceWriter> acquire_recovered_proxy_stop_evidence_writer(const std::filesystem::path& root);

// Room for `count` more entries under the 4096-entry bound.
Status check_recovered_proxy_stop_evidence_capacity(const std::filesystem::path& dir, std::uint64_t count);
// Neither the intent nor the receipt of the task exists yet; the two paths.
Result<std::pair<std::filesystem::path, std::filesystem::path>> ensure_recovered_proxy_stop_targets_absent(
    const std::filesystem::path& root, std::string_view task_id);

// The file form: pretty, two-space indentation, keys in declared order, no final line feed.
Result<std::string> serialize_stop_evidence(const RecoveredProxyStopIntent& intent);
Result<std::string> serialize_stop_evidence(const RecoveredProxyStopReceipt& receipt);
Result<std::string> serialize_stop_evidence(const RecoveredProxyStopLegacyReviewReceipt& review);

// Writes a new file and returns the SHA-256 of its bytes (64 upper-case hex digits). The bytes are written
// to an unnamed file, flushed, and only then given their name, so a name never stands for a torn file.
Result<std::string> write_recovered_proxy_stop_evidence_bytes(const std::filesystem::path& path, std::string_view bytes);
template <class Record>
Result<std::string> write_recovered_proxy_stop_evidence(const std::filesystem::path& path, const Record& record) {
  auto bytes = serialize_stop_evidence(record);
  if (!bytes) return fail(std::string("无法序列化恢复代理停止证据"));
  return write_recovered_proxy_stop_evidence_bytes(path, *bytes);
}

struct EvidenceBytes {
  std::string bytes;
  std::string sha256;
};
Result<EvidenceBytes> read_recovered_proxy_stop_evidence(const std::filesystem::path& path);

Result<RecoveredProxyStopIntent> parse_recovered_proxy_stop_intent(std::string_view bytes);
Result<RecoveredProxyStopReceipt> parse_recovered_proxy_stop_receipt(std::string_view bytes);
Result<RecoveredProxyStopLegacyReviewReceipt> parse_recovered_proxy_stop_review(std::string_view bytes);

template <class Record>
struct ReadEvidence {
  Record record;
  std::string sha256;
};
Result<ReadEvidence<RecoveredProxyStopIntent>> read_recovered_proxy_stop_intent(const std::filesystem::path& path);
Result<ReadEvidence<RecoveredProxyStopReceipt>> read_recovered_proxy_stop_receipt(const std::filesystem::path& path);
Result<ReadEvidence<RecoveredProxyStopLegacyReviewReceipt>> read_recovered_proxy_stop_review(
    const std::filesystem::path& path);

// --- Records and their checks --------------------------------------------------------------------------------

Result<std::string> build_recovered_proxy_stop_token(std::string_view app_version, std::string_view profile_id,
                                                     std::string_view generated_at, std::string_view expires_at,
                                                     const RecoveredProxyStopObservation& observation);
RecoveredProxyStopIntent build_recovered_proxy_stop_intent(std::string_view task_id, std::string_view profile_id,
                                                           std::string_view generated_at, std::string_view expires_at,
                                                           std::string_view token,
                                                           const RecoveredProxyStopObservation& observation);
Status validate_recovered_proxy_stop_intent(const RecoveredProxyStopIntent& intent);

// Format 2. `completedAt` is the later of now and the intent's `createdAt`, so that a clock set back between
// the preview and the stop never yields a receipt that fails its own check.
RecoveredProxyStopReceipt build_recovered_proxy_stop_receipt(const RecoveredProxyStopIntent& intent,
                                                             std::string_view intent_sha256, UtcTime now);
Status check_recovered_proxy_stop_receipt(const RecoveredProxyStopReceipt& receipt,
                                          const RecoveredProxyStopIntent& intent, std::string_view intent_sha256);
Status check_legacy_stop_review_receipt(const RecoveredProxyStopLegacyReviewReceipt& review,
                                        const RecoveredProxyStopIntent& intent, std::string_view intent_sha256,
                                        const RecoveredProxyStopReceipt& receipt, std::string_view receipt_sha256,
                                        UtcTime now);

// --- History -------------------------------------------------------------------------------------------------

// No process of the tree lives (one the system cannot judge counts as alive) and no lease of the profile exists.
Result<bool> recovered_proxy_stop_history_absent(const std::filesystem::path& root,
                                                 const RecoveredProxyStopIntent& intent);
// The process of a creation time started after the instant, in this boot (false when that cannot be told).
inline constexpr std::uint64_t kStartTickMask = (std::uint64_t{1} << 48) - 1;
bool lease_started_after(std::uint64_t creation_time, UtcTime reviewed_at);
// Up to three audits of a leased browser, 50 ms apart: the first result that an immediately following run
// repeats exactly; none otherwise.
std::optional<IsolationObservation> stable_recovered_isolation_audit(std::string_view profile_id,
                                                                      const browser::ProcessIdentity& identity,
                                                                      const browser::BrowserRuntimeLeaseBinding& binding);
// A later launch of the profile has not undone the review.
Result<bool> legacy_stop_review_still_holds(const std::filesystem::path& root, const RecoveredProxyStopIntent& intent,
                                            std::string_view reviewed_at);

}  // namespace dovevid::profiles::recovered_proxy
