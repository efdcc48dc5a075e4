#pragma once
// What every authenticated request of the local API carries forward, and the three checks of labels, scopes
// and profile groups that temporary sessions, persistent clients and MCP pairing share.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.hpp"
#include "base/result.hpp"

namespace dovevid::api_access {

inline constexpr std::string_view kScopeRead = "read";
inline constexpr std::string_view kScopeProfileManage = "profile-manage";
inline constexpr std::string_view kScopeProfileRun = "profile-run";
// In the order the system reports them.
inline constexpr std::array<std::string_view, 3> kSupportedScopes{kScopeRead, kScopeProfileManage, kScopeProfileRun};
bool is_api_scope(std::string_view text);

struct ApiPrincipal {
  std::string name;
  std::optional<std::string> client_id;
  std::uint16_t requests_per_minute = 0;
  std::uint8_t max_concurrent_requests = 0;
  // Absent: every profile group. Sorted, distinct.
  std::optional<std::vector<std::string>> profile_groups;
  Sha256Digest subject_digest{};
};

enum class ApiAuthKind { Principal, Disabled, Unauthorized, Forbidden, Error };
struct ApiAuthOutcome {
  ApiAuthKind kind = ApiAuthKind::Unauthorized;
  std::optional<ApiPrincipal> principal;
  std::string message;  // Error only

  static ApiAuthOutcome of(ApiPrincipal principal) {
    return ApiAuthOutcome{ApiAuthKind::Principal, std::move(principal), {}};
  }
  static ApiAuthOutcome error(std::string message) {
    return ApiAuthOutcome{ApiAuthKind::Error, std::nullopt, std::move(message)};
  }
  static ApiAuthOutcome verdict(ApiAuthKind kind) { return ApiAuthOutcome{kind, std::nullopt, {}}; }
};

// The trimmed label (1 to 64 characters, no control character).
Result<std::string> validate_api_label(std::string_view label);
// 1 to 3 known scopes, each once; sorted.
Result<std::vector<std::string>> validate_api_scopes(const std::vector<std::string>& scopes);
// All groups with an empty list, or 1 to 50 distinct trimmed names of 1 to 60 characters; sorted.
Result<std::vector<std::string>> validate_api_profile_groups(bool all_profile_groups,
                                                             const std::vector<std::string>& groups);

ApiPrincipal build_client_principal(std::string_view client_id, bool all_profile_groups,
                                    const std::vector<std::string>& profile_groups, std::uint16_t requests_per_minute,
                                    std::uint8_t max_concurrent_requests);
// No group set: every group; an empty set: none; otherwise exact membership.
bool principal_allows_profile_group(const ApiPrincipal& principal, std::string_view group);

// A bearer secret handed out once: the prefix and 64 lower-case hex digits from 32 random bytes. A random
// source that cannot be used is a message, never a predictable secret.
Result<std::string> new_bearer_secret(std::string_view prefix);

}  // namespace dovevid::api_access
