#pragma once
// One new profile for every pool proxy that is ready to carry one: the planner shared by the preview and the
// commit, its token, the writer that creates the profiles with their folders and proves them on disk, and the
// two page commands.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "profiles/profile_record.hpp"
#include "proxies/proxy_record.hpp"

namespace dovevid::proxy_assignment {

inline constexpr std::uint64_t kFromProxiesProxyLimit = 5000;
inline constexpr std::uint64_t kFromProxiesCreateLimit = 500;
inline constexpr std::uint64_t kActiveProfileLimit = 5000;
inline constexpr std::size_t kGeneratedNameLimit = 60;

struct ProfileFromProxyRow {
  std::string proxyId;
  std::string proxyName;
  std::optional<std::string> profileName;
  bool creatable = false;
  std::optional<std::string> reason;
};

struct ProfileFromProxyPreview {
  std::string generatedAt;
  std::string requestId;
  std::string previewToken;
  std::string profileStateSha256;
  std::string proxyStateSha256;
  std::uint64_t existingProfileTotal = 0;
  std::uint64_t proxyTotal = 0;
  std::uint64_t creatable = 0;
  std::uint64_t skipped = 0;
  std::vector<ProfileFromProxyRow> rows;
};
Json to_json(const ProfileFromProxyRow& row);
Json to_json(const ProfileFromProxyPreview& preview);

// Proxy id -> whether its credential is ready (none needed, or stored and valid).
using CredentialReadiness = std::map<std::string, bool, std::less<>>;

Status validate_profile_from_proxy_request(std::string_view request_id, std::uint64_t expected_proxy_total);
Result<CredentialReadiness> read_proxy_credential_readiness(const std::vector<proxies::ProxyRecord>& proxies);
Result<ProfileFromProxyPreview> plan_profiles_from_proxies(const std::vector<profiles::BrowserProfile>& profiles,
                                                           const std::vector<proxies::ProxyRecord>& proxies,
                                                           const CredentialReadiness& readiness,
                                                           std::string_view request_id);
Status check_profile_from_proxy_token(std::string_view current, std::string_view presented);

struct WrittenProfilesFromProxies {
  std::vector<std::string> ids;
  std::vector<profiles::BrowserProfile> profiles;  // as read back
};
// Creates the creatable rows' profiles with their data folders and writes profiles.json; a write that provably
// did not happen takes the new folders away again. The caller holds both locks.
Result<WrittenProfilesFromProxies> write_profiles_from_proxies(const std::filesystem::path& dir,
                                                               std::vector<profiles::BrowserProfile> profiles,
                                                               const std::vector<proxies::ProxyRecord>& proxies,
                                                               const std::vector<ProfileFromProxyRow>& rows);

// Tests fix the ids the writer gives new profiles (none: random version-4 UUIDs again).
void set_profile_id_source_for_tests(std::string (*source)());

struct ProfileFromProxyCommitAuthorization {
  std::string requestId;
  std::uint64_t expectedProxyTotal = 0;
  std::uint64_t expectedCreatable = 0;
  std::string expectedPreviewToken;
};
const record::TypeRef& profile_from_proxy_authorization_type();
ProfileFromProxyCommitAuthorization authorization_from_normalized(const Json& value);

Result<Json> preview_profiles_from_proxies(command::AppContext& app, std::string_view request_id,
                                           std::uint64_t expected_proxy_total);
Result<Json> commit_profiles_from_proxies(command::AppContext& app, const ProfileFromProxyCommitAuthorization& auth);

}  // namespace dovevid::proxy_assignment
