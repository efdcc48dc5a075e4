#pragma once
// The read routes over profiles and proxies: the public projections, the list query of the two paged
// routes, and the profile revision tag.
#include <cstdint>
#include <filesystem>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "api_access/principal.hpp"
#include "command/app_context.hpp"
#include "local_api/http.hpp"
#include "profiles/views.hpp"
#include "proxies/proxy_record.hpp"

namespace dovevid::local_api {

enum class ListKind { Profiles, Proxies };
struct ListQuery {
  std::optional<std::string> q;
  std::optional<std::string> group;
  std::optional<std::string> status;
  std::uint64_t limit = 50;
  std::uint64_t offset = 0;
  std::optional<bool> running;
  std::optional<bool> favorite;
  std::optional<bool> enabled;
  std::optional<std::string> runtime_recovery_state;
};
Result<ListQuery> parse_list_query(const std::optional<std::string>& query, ListKind kind);
// None for an absent filter (empty after trimming).
Result<std::optional<std::string>> parse_query_text(std::string_view raw);

nlohmann::json to_api_profile(const profiles::ProfileView& view);
nlohmann::json to_api_proxy(const proxies::ProxyRecord& record);
std::string profile_revision_tag(const nlohmann::json& api_profile);
// An RFC 3339 text in UTC with nine fraction digits and "Z"; the text unchanged when it does not parse.
std::string normalize_api_time(std::string_view text);

LocalApiResponse handle_list_profiles(command::AppContext& app, const api_access::ApiPrincipal& caller);
LocalApiResponse handle_page_profiles(command::AppContext& app, const std::optional<std::string>& query,
                                      const api_access::ApiPrincipal& caller);
LocalApiResponse handle_list_proxies(command::AppContext& app);

// Every profile as the API shows it, in the order of the profile views, or the views' error.
Result<std::vector<nlohmann::json>> read_api_profiles(command::AppContext& app);
enum class ProfileReadKind { Found, NotFound, Changed };
struct ProfileReadOutcome {
  ProfileReadKind kind = ProfileReadKind::NotFound;
  nlohmann::json result;  // the whole observation when found
  std::string reason;     // why it changed
};
// One profile from two reads taken one after the other under the profile-operation lock: found only when
// both reads show it alike and the caller may see its group.
ProfileReadOutcome read_authoritative_profile(const std::vector<nlohmann::json>& first,
                                              const std::vector<nlohmann::json>& second, std::string_view id,
                                              const api_access::ApiPrincipal& caller);
LocalApiResponse handle_read_profile(command::AppContext& app, std::string_view path,
                                     const std::optional<std::string>& query, const LocalApiRequest& request,
                                     const api_access::ApiPrincipal& caller);

// The history's readiness summary in the observation envelope, or the refusal (which stays in the server).
Result<nlohmann::json> build_readiness_observation(const std::filesystem::path& workspace);
// The runtime isolation audit in the envelope, refused unless its counters and status agree.
Result<nlohmann::json> build_isolation_audit_observation(const std::filesystem::path& workspace,
                                                         profiles::RuntimeState& state);
Status check_isolation_audit_observation(const nlohmann::json& observation);
// The runtime recovery summary in the envelope, refused unless the summary's own check accepts it.
Result<nlohmann::json> build_recovery_status_observation(command::AppContext& app, profiles::RuntimeState& state);
LocalApiResponse handle_page_proxies(command::AppContext& app, const std::optional<std::string>& query);

}  // namespace dovevid::local_api
