#pragma once
// A person's review of stop evidence that older versions finished with a format-1 receipt: after every check
// it can repeat, one review record is added beside each such set; the old files are never changed.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "command/app_context.hpp"
#include "profiles/recovered_proxy/stop_evidence.hpp"
#include "profiles/recovered_proxy/stop_workflow.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::profiles::recovered_proxy {

inline constexpr std::string_view kLegacyReviewConfirmation = "CZDNJP_HZVGMK_GFPSWXOZE_TWXZR_QYYV_AKJUQMGX";
inline constexpr std::string_view kLegacyReviewTokenDomain = "dovevid/recovered-proxy-stop-legacy-review/v1";
inline constexpr std::string_view kLegacyReviewDamaged = "恢复代理停止证据存在损坏或未完成现场，无法执行旧证据复核";
inline constexpr std::string_view kNoLegacyEvidence = "该环境没有待人工复核的旧格式恢复代理停止证据";
inline constexpr std::uint64_t kLegacyReviewSetLimit = 256;

struct LegacyStopEvidenceSet {
  RecoveredProxyStopIntent intent;
  std::string intentSha256;
  RecoveredProxyStopReceipt receipt;
  std::string receiptSha256;
};

// The legacy review's authorization in the shared form: the set count and the review token take the places
// of the tree count and the preview token.
const record::TypeRef& legacy_stop_review_authorization_type();
Result<RecoveredProxyStopAuthorization> read_legacy_stop_review_authorization(const Json& value);
extern const AuthorizationTexts kLegacyReviewAuthorizationTexts;

Result<std::vector<LegacyStopEvidenceSet>> collect_legacy_stop_evidence_sets(const std::filesystem::path& root,
                                                                             std::string_view profile_id);
Result<std::string> build_legacy_stop_review_token(std::string_view profile_id, std::string_view generated_at,
                                                   std::string_view expires_at,
                                                   const std::vector<LegacyStopEvidenceSet>& sets);
// `reviewedAt` is the later of now and the legacy receipt's `completedAt`, so a clock set back never writes a
// review that fails its own check.
RecoveredProxyStopLegacyReviewReceipt build_legacy_stop_review_receipt(const LegacyStopEvidenceSet& set, UtcTime now);

Result<Json> preview_recovered_proxy_stop_legacy_review_body(command::AppContext& app, RuntimeState& state,
                                                             std::string_view id);
Result<Json> commit_recovered_proxy_stop_legacy_review_body(command::AppContext& app, RuntimeState& state,
                                                            std::string_view id,
                                                            const RecoveredProxyStopAuthorization& authorization);

}  // namespace dovevid::profiles::recovered_proxy
