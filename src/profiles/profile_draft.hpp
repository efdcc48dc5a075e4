#pragma once
// The editable settings of one profile as the pages send them (`draft` of create, update and the editor's
// proxy check), their checks and how an accepted draft is copied into a record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"
#include "profiles/profile_record.hpp"

namespace dovevid::profiles {

struct ProfileDraft {
  std::optional<std::string> fingerprintTimezone;
  std::string name;
  std::string group;
  std::string tags;
  std::string color;
  BrowserEngine browserEngine = BrowserEngine::Edge;
  std::optional<std::string> proxyId;
  std::string proxyMode;
  bool requireProxy = false;
  std::string proxyHost;
  std::optional<std::uint16_t> proxyPort;
  std::string proxyUsername;
  std::string proxyPassword;
  std::string locale;
  std::string startUrl;
  std::string notes;
};

const record::TypeRef& profile_draft_type();
Result<ProfileDraft> read_profile_draft(const Json& value);
// The `draft` argument of a command, with the invalid-args text on failure.
Result<ProfileDraft> decode_profile_draft_argument(std::string_view command, const Json& payload);

// The whole draft validation, the first failing rule's message.
Status validate_fingerprint_settings(const ProfileDraft& draft, std::string_view proxy_password);
// The draft's `proxyId` trimmed, none when null or blank.
std::optional<std::string> trimmed_draft_proxy_id(const ProfileDraft& draft);
// Copies a validated draft into the record (never fails for one).
void apply_profile_draft(BrowserProfile& profile, const ProfileDraft& draft);
Status require_canonical_id_for_new_credential(std::string_view profile_id);

struct ProxyCheckLocation {
  std::string ip, country, region, city;
  std::optional<std::string> timezone;
  std::uint64_t latencyMs = 0;
};
Json build_proxy_check_reply(const ProfileDraft& draft, std::string_view request_id,
                             const std::optional<std::string>& requested_profile_id, std::string_view proxy_source,
                             std::string_view route, const ProxyCheckLocation& location);

}  // namespace dovevid::profiles
