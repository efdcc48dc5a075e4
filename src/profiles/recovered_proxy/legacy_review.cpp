/*
 * Settles old-format stop evidence through an explicit review, in two calls. The preview collects
 * a profile's open sets, verifies the final state and issues a token over their digests. The
 * commit collects again, rebuilds the token with the authorization's own times and goes on only if
 * it matches. It then writes one review receipt per set beside the old files, which stay as they
 * are. Both calls take the profile operation lock before the evidence writer and rely on the
 * evidence scan to refuse damaged or unsettled profiles.
 */
#include "profiles/recovered_proxy/legacy_review.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/digest.hpp"
#include "config/app_config.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/recovered_proxy/evidence_scan.hpp"

namespace dovevid::profiles::recovered_proxy {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIntentSuffix = ".intent.json";

// lstat does not follow links, so even a dangling link counts as an existing review.
bool exists_no_follow(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

// Handed to the shared authorization check. The last value is the same limit that cuts the
// collected list.
const AuthorizationTexts kLegacyReviewAuthorizationTexts{
    kLegacyReviewConfirmation, "恢复代理停止旧证据复核确认内容无效", "恢复代理停止旧证据复核预检时间无效",
    "恢复代理停止旧证据复核预检到期时间无效", "恢复代理停止旧证据复核预检已过期，请重新预览", kLegacyReviewSetLimit};

// Built once, on first use. The field names must match the keys that
// read_legacy_stop_review_authorization looks up.
const record::TypeRef& legacy_stop_review_authorization_type() {
  static const record::TypeRef type = [] {
    auto spec = std::make_shared<record::RecordSpec>();
    spec->name = "RecoveredProxyStopLegacyReviewAuthorization";
    spec->fields = {record::required("formatVersion", record::u8()),
                    record::required("generatedAt", record::text()),
                    record::required("expiresAt", record::text()),
                    record::required("expectedLegacyEvidenceSetCount", record::usize()),
                    record::required("expectedReviewToken", record::text()),
                    record::required("confirmation", record::text())};
    return record::record(spec);
  }();
  return type;
}

Result<RecoveredProxyStopAuthorization> read_legacy_stop_review_authorization(const Json& value) {
  Json v = TRY(record::read_record_from_value(legacy_stop_review_authorization_type(), value));
  RecoveredProxyStopAuthorization a;
  a.formatVersion = v["formatVersion"].get<std::uint8_t>();
  a.generatedAt = v["generatedAt"].get<std::string>();
  a.expiresAt = v["expiresAt"].get<std::string>();
  // The shared struct has no field for evidence sets, so their count travels as the process tree
  // count, and the review token below as the preview token. The commit reads them back under those
  // names.
  a.expectedProcessTreeCount = v["expectedLegacyEvidenceSetCount"].get<std::uint64_t>();
  a.expectedPreviewToken = v["expectedReviewToken"].get<std::string>();
  a.confirmation = v["confirmation"].get<std::string>();
  return a;
}

// Returns the profile's old-format sets that still lack a review, sorted by task id, never empty
// and never above the limit. It scans first to refuse bad states, reads the files itself, then
// scans again to prove that nothing changed meanwhile.
Result<std::vector<LegacyStopEvidenceSet>> collect_legacy_stop_evidence_sets(const fs::path& root,
                                                                             std::string_view profile_id) {
  if (!is_valid_profile_id(profile_id)) return fail("环境 ID 无效");
  const RecoveredProxyStopEvidenceScan scan = TRY(scan_recovered_proxy_stop_evidence(root, recovered_proxy_now()));
  const std::string id(profile_id);
  // Incomplete or damaged sets of other profiles do not stop the review, but unscoped damage does,
  // since it might concern this profile.
  if (scan.unscopedDamage || scan.scopedInvalidProfiles.contains(id) || scan.incompleteProfiles.contains(id))
    return fail(std::string(kLegacyReviewDamaged));
  if (!scan.legacyProfiles.contains(id)) return fail(std::string(kNoLegacyEvidence));
  const fs::path dir = root / kEvidenceDirName;
  const auto names = TRY(list_recovered_proxy_stop_evidence_names(dir));
  std::vector<LegacyStopEvidenceSet> sets;
  for (const auto& name : names) {
    if (!name.ends_with(kIntentSuffix)) continue;
    const std::string stem = name.substr(0, name.size() - kIntentSuffix.size());
    // Any intent that cannot be read or judged ends the review, whichever profile it belongs to.
    auto intent = TRY(read_recovered_proxy_stop_intent(dir / name));
    TRY(validate_recovered_proxy_stop_intent(intent.record));
    if (intent.record.taskId != stem || intent.record.profileId != profile_id) continue;
    const fs::path receipt_path = TRY(recovered_proxy_stop_evidence_path(root, stem, "receipt"));
    auto receipt = TRY(read_recovered_proxy_stop_receipt(receipt_path));
    TRY(check_recovered_proxy_stop_receipt(receipt.record, intent.record, intent.sha256));
    // Format 2 needs no review, and a set that already has one is done; both are left out, so the
    // count covers open sets only.
    if (receipt.record.formatVersion == 2) continue;
    if (exists_no_follow(TRY(recovered_proxy_stop_evidence_path(root, stem, "review")))) continue;
    // Old evidence may be settled only once nothing of the recorded processes or leases remains.
    // One leftover refuses the whole collection, not just its set.
    if (!TRY(recovered_proxy_stop_history_absent(root, intent.record)))
      return fail("旧格式停止证据对应的历史进程或租约仍存在，已拒绝人工结算");
    sets.push_back({std::move(intent.record), intent.sha256, std::move(receipt.record), receipt.sha256});
  }
  std::sort(sets.begin(), sets.end(),
            [](const LegacyStopEvidenceSet& a, const LegacyStopEvidenceSet& b) { return a.intent.taskId < b.intent.taskId; });
  // Cut after sorting, so that preview and commit pick the same sets. Those beyond the limit stay
  // open for another preview and commit.
  if (sets.size() > kLegacyReviewSetLimit) sets.resize(kLegacyReviewSetLimit);
  // The scan had named this profile, so an empty result means the evidence changed since.
  if (sets.empty()) return fail("待人工复核的旧格式恢复代理停止证据已发生变化");
  const RecoveredProxyStopEvidenceScan again = TRY(scan_recovered_proxy_stop_evidence(root, recovered_proxy_now()));
  // Compares every count and profile set. The age counts take part too, so a set that turns 30
  // days old between the scans is also reported as a change.
  if (!(again == scan)) return fail("恢复代理停止证据在人工复核预检期间发生变化");
  return sets;
}

// Hashes a compact JSON of the times, profile, app version and evidence digests. The order of sets
// is part of the hash, which is why the collection sorts them. Changing a key or value here makes
// tokens already handed out fail at commit.
Result<std::string> build_legacy_stop_review_token(std::string_view profile_id, std::string_view generated_at,
                                                   std::string_view expires_at,
                                                   const std::vector<LegacyStopEvidenceSet>& sets) {
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["appVersion"] = config::kAppVersion;
  j["domain"] = kLegacyReviewTokenDomain;
  j["generatedAt"] = std::string(generated_at);
  j["expiresAt"] = std::string(expires_at);
  j["profileId"] = std::string(profile_id);
  Json evidence = Json::array();
  for (const auto& set : sets) {
    Json item = Json::object();
    item["taskId"] = set.intent.taskId;
    item["intentSha256"] = set.intentSha256;
    item["legacyReceiptSha256"] = set.receiptSha256;
    evidence.push_back(std::move(item));
  }
  j["evidence"] = std::move(evidence);
  auto compact = dump_json_compact(j);
  if (!compact) return fail("恢复代理停止旧证据复核令牌生成失败");
  return sha256_upper_hex(*compact);
}

RecoveredProxyStopLegacyReviewReceipt build_legacy_stop_review_receipt(const LegacyStopEvidenceSet& set, UtcTime now) {
  RecoveredProxyStopLegacyReviewReceipt v;
  v.appVersion = std::string(config::kAppVersion);
  v.taskId = set.intent.taskId;
  v.profileId = set.intent.profileId;
  v.intentSha256 = set.intentSha256;
  v.legacyReceiptSha256 = set.receiptSha256;
  UtcTime at = now;
  // The review must not predate the stop it reviews. If the clock reads 12:00:00 and the receipt
  // says 12:00:05, the review is dated 12:00:05. An unreadable completion time leaves the current
  // time.
  if (auto completed = parse_rfc3339(set.receipt.completedAt); completed && *completed > at) at = *completed;
  v.reviewedAt = format_rfc3339(at);
  // Taken from the intent's tree list, not from the number of evidence sets.
  v.processTreeCount = set.intent.treeIdentities.size();
  return v;
}

// Writes no review. The answer holds what the commit's authorization must repeat: both times, the
// set count and the token.
Result<Json> preview_recovered_proxy_stop_legacy_review_body(command::AppContext& app, RuntimeState& state,
                                                             std::string_view id) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProfileRun));
  auto guard = TRY(state.acquire_profile_operation_lock());
  const fs::path root = TRY(recovered_proxy_workspace_root());
  auto writer = TRY(acquire_recovered_proxy_stop_evidence_writer(root));
  const auto sets = TRY(collect_legacy_stop_evidence_sets(root, id));
  for (const auto& set : sets) TRY(reverify_recovered_proxy_stop_final_state(app, state, id, set.intent));
  const UtcTime now = recovered_proxy_now();
  // Tested before the addition, because checking the sum afterwards would come too late for an
  // overflow.
  if (now > UtcTime::max() - std::chrono::seconds(kAuthorizationSeconds)) return fail("恢复代理停止旧证据复核预检时间溢出");
  const std::string generated = format_rfc3339(now);
  const std::string expires = format_rfc3339(now + std::chrono::seconds(kAuthorizationSeconds));
  const std::string token = TRY(build_legacy_stop_review_token(id, generated, expires, sets));
  Json out = Json::object();
  out["formatVersion"] = 1;
  out["appVersion"] = config::kAppVersion;
  out["generatedAt"] = generated;
  out["expiresAt"] = expires;
  out["status"] = "legacy-review-required";
  out["legacyEvidenceSetCount"] = sets.size();
  out["reviewToken"] = token;
  // Constants, but reached only after every check above has passed; any failure has already
  // returned.
  for (const char* key : {"processTreeAbsent", "processLeaseAbsent", "runtimeStateVerified", "authoritativeProfileStopped",
                          "legacyEvidenceNotUpgraded", "explicitConfirmationRequired", "privateInputsOmitted"})
    out[key] = true;
  return out;
}

Result<Json> commit_recovered_proxy_stop_legacy_review_body(command::AppContext& app, RuntimeState& state,
                                                            std::string_view id,
                                                            const RecoveredProxyStopAuthorization& authorization) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProfileRun));
  // A first check turns away a bad or expired authorization without waiting for the lock.
  TRY(check_recovered_proxy_authorization(authorization, kLegacyReviewAuthorizationTexts, recovered_proxy_now()));
  auto guard = TRY(state.acquire_profile_operation_lock());
  // The wait for the lock may have let it expire.
  TRY(check_recovered_proxy_authorization(authorization, kLegacyReviewAuthorizationTexts, recovered_proxy_now()));
  const fs::path root = TRY(recovered_proxy_workspace_root());
  auto writer = TRY(acquire_recovered_proxy_stop_evidence_writer(root));
  const auto sets = TRY(collect_legacy_stop_evidence_sets(root, id));
  // A changed number of sets gets its own message before the token is compared.
  if (sets.size() != authorization.expectedProcessTreeCount)
    return fail("恢复代理停止旧证据集合在确认前发生变化，请重新预览");
  // Uses the times from the authorization, not the clock; a fresh time would give another hash
  // even for unchanged evidence.
  const std::string token = TRY(build_legacy_stop_review_token(id, authorization.generatedAt, authorization.expiresAt, sets));
  if (token != authorization.expectedPreviewToken) return fail("恢复代理停止旧证据或权威运行态在确认前发生变化，请重新预览");
  // Room for all receipts is checked before the first is written, so the folder limit does not
  // stop the loop halfway.
  TRY(check_recovered_proxy_stop_evidence_capacity(root / kEvidenceDirName, sets.size()));
  // Every set is verified before anything is written, so a problem with the last one leaves no
  // receipts behind.
  for (const auto& set : sets) TRY(reverify_recovered_proxy_stop_final_state(app, state, id, set.intent));

  Json digests = Json::array();
  for (const auto& set : sets) {
    // Verified again right before and after each write, since the state can change while earlier
    // sets are handled. A failure midway leaves the receipts already written, and the next
    // collection skips those sets.
    TRY(reverify_recovered_proxy_stop_final_state(app, state, id, set.intent));
    const fs::path path = TRY(recovered_proxy_stop_evidence_path(root, set.intent.taskId, "review"));
    const auto review = build_legacy_stop_review_receipt(set, recovered_proxy_now());
    const std::string written = TRY(write_recovered_proxy_stop_evidence(path, review));
    // Reads the file back and checks it as the scan will, then compares digests, so success rests
    // on what is on disk and not on the write call alone.
    const auto back = TRY(read_recovered_proxy_stop_review(path));
    TRY(check_legacy_stop_review_receipt(back.record, set.intent, set.intentSha256, set.receipt, set.receiptSha256,
                                         recovered_proxy_now()));
    if (back.sha256 != written) return fail("恢复代理停止人工复核收据写后复核不一致");
    TRY(reverify_recovered_proxy_stop_final_state(app, state, id, set.intent));
    digests.push_back(written);
  }
  const auto scan = TRY(scan_recovered_proxy_stop_evidence(root, recovered_proxy_now()));
  // Remaining old-format sets are not an error here, because those beyond the limit are still
  // open.
  if (scan.unscopedDamage || scan.scopedInvalidProfiles.contains(std::string(id)))
    return fail("恢复代理停止旧证据人工复核后的权威状态未收敛");
  // The digests are hashed as a list in task id order, giving one value that covers all receipts
  // written in this call.
  auto compact = dump_json_compact(digests);
  if (!compact) return fail("恢复代理停止人工复核收据集合摘要生成失败");
  (void)audit::append_audit_event("desktop", "review-legacy-recovered-proxy-stop-evidence", id, true,
                                  "已显式复核旧格式恢复代理停止证据；原证据保持不变");
  Json out = Json::object();
  out["formatVersion"] = 1;
  out["appVersion"] = config::kAppVersion;
  out["generatedAt"] = format_rfc3339(recovered_proxy_now());
  out["action"] = "review-legacy-recovered-proxy-stop-evidence";
  out["reviewedEvidenceSetCount"] = sets.size();
  out["reviewReceiptSetSha256"] = sha256_upper_hex(*compact);
  for (const char* key : {"processTreeAbsent", "processLeaseAbsent", "runtimeStateVerified", "authoritativeProfileStopped",
                          "finalStateReverified", "legacyEvidenceNotUpgraded", "durableReviewReceiptsPersisted"})
    out[key] = true;
  out["reviewToken"] = authorization.expectedPreviewToken;
  out["privateInputsOmitted"] = true;
  return out;
}

}  // namespace dovevid::profiles::recovered_proxy
