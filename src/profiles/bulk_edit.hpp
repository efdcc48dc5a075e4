#pragma once
// Bulk edit from the pages: the same settings changed on up to 50 profiles. The preview's token is the digest
// of everything it shows (targets, their stored records and running flags, the chosen proxy and its credential
// readiness, the draft as sent); the commit rebuilds the preview under the profile-operation and proxy locks,
// writes only when the token is the same, no target is blocked and a relaxed protection was confirmed in
// words, then reads profiles.json back and proves the write before the old manual proxy passwords go.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "command/command.hpp"
#include "profiles/profile_record.hpp"
#include "proxies/proxy_record.hpp"

namespace dovevid::profiles {

inline constexpr std::string_view kBulkEditConfirmationWord = "AEKYEWL_AYUC_YXXCLSD_WHDBDLOFDU_SMFQRBFOHZ";

// The patch, kept as read: nothing trimmed, defaults for the missing keys.
struct BulkEditDraft {
  std::optional<std::string> group;
  std::string tagsMode = "keep";
  std::vector<std::string> tags;
  std::string proxyAction = "keep";
  std::optional<std::string> proxyId;
  std::optional<bool> requireProxy;
  std::optional<bool> launchPaused;
  std::optional<std::string> color;
  std::optional<std::string> locale;
  std::optional<std::string> startUrl;
  std::optional<std::string> notes;
};

struct BulkEditSafetyConfirmation {
  std::uint8_t formatVersion = 0;
  std::string previewToken;
  std::uint64_t affectedCount = 0;
  std::uint64_t directGuardRemovedCount = 0;
  std::uint64_t launchPauseLiftedCount = 0;
  std::uint64_t unproxiedDirectAccessCount = 0;
  std::string confirmation;
};

struct BulkEditCommitAuthorization {
  std::uint8_t formatVersion = 0;
  std::string requestId;
  std::uint64_t expectedTargetCount = 0;
  std::string expectedPreviewToken;
  std::optional<BulkEditSafetyConfirmation> safetyConfirmation;
};

const record::TypeRef& bulk_edit_draft_type();
const record::TypeRef& bulk_edit_safety_confirmation_type();
const record::TypeRef& bulk_edit_authorization_type();
// From the reader's normalised values (cannot fail for a value the reader produced).
BulkEditDraft bulk_edit_draft_from_normalized(const Json& value);
BulkEditCommitAuthorization bulk_edit_authorization_from_normalized(const Json& value);
// The written form behind `draftSha256`: all 11 keys in order, nones as null, texts as sent.
Json to_json(const BulkEditDraft& draft);

struct BulkEditSafetyImpact {
  std::uint64_t affectedCount = 0;
  std::uint64_t directGuardRemovedCount = 0;
  std::uint64_t launchPauseLiftedCount = 0;
  std::uint64_t unproxiedDirectAccessCount = 0;
  bool confirmation_required() const { return affectedCount > 0; }
};
Json to_json(const BulkEditSafetyImpact& impact);

struct BulkEditRow {
  std::string id;
  std::string name;
  bool valid = false;
  std::optional<std::string> error;
};

struct BulkEditPlan {
  std::vector<std::string> requestedIds;  // the unique ids, as given
  std::string draftSha256, profileStateSha256, proxyStateSha256, previewToken;
  std::vector<std::string> changes;
  std::vector<BulkEditRow> rows;
  std::uint64_t total = 0, editable = 0, blocked = 0;
  BulkEditSafetyImpact impact;
  // The whole list with the editable targets changed; the stored ids of those targets in request order.
  std::vector<BrowserProfile> profiles;
  std::vector<std::string> editedIds;
};
// The preview record: the plan with its identity (`requestId`, `generatedAt`).
Json bulk_edit_preview_json(const BulkEditPlan& plan, std::string_view request_id, std::string_view generated_at);

using BulkEditProxyIndex = std::map<std::string, proxies::ProxyRecord, std::less<>>;
BulkEditProxyIndex index_bulk_edit_proxies(const std::vector<proxies::ProxyRecord>& records);

Status validate_bulk_edit_request(std::string_view request_id, std::size_t sent, std::uint64_t expected);
// The credential readiness of the chosen proxy (true for every action but "bind").
Result<bool> resolve_bulk_edit_proxy(const BulkEditDraft& draft, const BulkEditProxyIndex& proxies);
Result<std::string> bulk_edit_proxy_state_sha256(const BulkEditDraft& draft, const BulkEditProxyIndex& proxies,
                                                 bool credential_ready);
std::uint64_t count_new_proxy_bindings(const std::vector<BrowserProfile>& profiles,
                                       const std::vector<std::string>& ids, std::string_view proxy_id);
// `profiles` carry fresh running flags; `ids` are the unique targets; `now` stamps `updatedAt`.
Result<BulkEditPlan> plan_bulk_profile_edit(std::vector<BrowserProfile> profiles, const std::vector<std::string>& ids,
                                            const BulkEditDraft& draft, const BulkEditProxyIndex& proxies,
                                            std::string_view request_id, bool credential_ready, UtcTime now);
Status check_bulk_edit_preview_token(std::string_view recomputed, std::string_view presented);
Status check_bulk_edit_safety_confirmation(const BulkEditPlan& plan,
                                           const std::optional<BulkEditSafetyConfirmation>& confirmation);
// After the write: the read-back list against the written one and the plan; the verified ids.
Result<std::vector<std::string>> verify_bulk_edit_write(const std::vector<BrowserProfile>& reread,
                                                        const std::vector<BrowserProfile>& written,
                                                        const BulkEditPlan& plan);

Result<Json> preview_bulk_profile_edit(command::AppContext& app, const std::vector<std::string>& ids,
                                       const BulkEditDraft& draft, std::string_view request_id,
                                       std::uint64_t expected_target_count);
Result<Json> commit_bulk_profile_edit(command::AppContext& app, const std::vector<std::string>& ids,
                                      const BulkEditDraft& draft, const BulkEditCommitAuthorization& authorization);

Result<Json> cmd_preview_bulk_profile_edit(const command::Args& args, command::AppContext& app);
Result<Json> cmd_commit_bulk_profile_edit(const command::Args& args, command::AppContext& app);

inline constexpr std::array<command::CommandEntry, 2> kBulkEditCommands{{
    {"preview_bulk_profile_edit", command::Execution::Synchronous, &cmd_preview_bulk_profile_edit},
    {"commit_bulk_profile_edit", command::Execution::Synchronous, &cmd_commit_bulk_profile_edit},
}};

}  // namespace dovevid::profiles
