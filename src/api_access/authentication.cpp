/*
 * Decides who is calling the loopback API and whether the call may go on. Checks run from cheapest
 * to last resort: the policy switch, the legacy token, the in-memory session list under its lock,
 * then the persistent clients. The first source that recognises the token settles the outcome.
 * Failures to load the policy or lock the list come back as errors, apart from the Disabled and
 * Forbidden verdicts.
 */
#include "api_access/authentication.hpp"

#include <algorithm>

#include "api_access/policy.hpp"
#include "api_access/sessions.hpp"
#include "api_clients/request_gate.hpp"
#include "base/time.hpp"
#include "cloud_account/account_workspace.hpp"

namespace dovevid::api_access {

ApiAuthOutcome authenticate_api_request(command::AppContext& app, std::string_view presented_token,
                                        std::string_view legacy_token, std::string_view required_scope) {
  auto root = cloud_account::resolve_workspace_dir();
  if (!root) return ApiAuthOutcome::error(std::move(root).error());
  auto policy = load_api_access_policy(*root);
  if (!policy) return ApiAuthOutcome::error(std::move(policy).error());
  if (!policy->enabled) return ApiAuthOutcome::verdict(ApiAuthKind::Disabled);

  // An empty legacy token never matches, not even an empty presented one.
  if (policy->allow_legacy_token && !legacy_token.empty() && constant_time_equal(presented_token, legacy_token)) {
    // Built without looking at required_scope: this token is not limited by scope.
    ApiPrincipal principal;
    principal.name = "local-api-legacy";
    principal.subject_digest = sha256(presented_token);
    return ApiAuthOutcome::of(std::move(principal));
  }

  ApiAccessState& state = app.state<ApiAccessState>();
  {
    // The lock lasts to the end of this block, so it is released before the persistent clients are
    // consulted.
    auto list = state.sessions.lock(kSessionLockMessage);
    if (!list) return ApiAuthOutcome::error(std::move(list).error());
    const SessionInstant now = state.now();
    const std::string wall = format_rfc3339(now_utc());
    // Pruning comes before the comparison, so an expired session can no longer match.
    prune_api_sessions(**list, now);
    const Sha256Digest digest = sha256(presented_token);
    const std::string_view wanted(reinterpret_cast<const char*>(digest.data()), digest.size());
    // Every live session is compared, so the time spent does not tell which one (if any) matched.
    ApiSession* found = nullptr;
    for (ApiSession& session : **list) {
      std::string_view stored(reinterpret_cast<const char*>(session.token_digest.data()), session.token_digest.size());
      if (constant_time_equal(stored, wanted) && !found) found = &session;
    }
    if (found) {
      // A session that matches but lacks the scope ends the search here; the token is not offered
      // to the persistent clients.
      if (std::find(found->scopes.begin(), found->scopes.end(), required_scope) == found->scopes.end())
        return ApiAuthOutcome::verdict(ApiAuthKind::Forbidden);
      found->last_used_at = wall;
      // Stays at the maximum instead of wrapping to 0.
      if (found->request_count != UINT64_MAX) ++found->request_count;
      ApiPrincipal principal;
      principal.name = "api-session:" + found->id.substr(0, 8);
      // For a session covering all groups the principal's profile_groups keeps its default.
      if (!found->all_profile_groups) principal.profile_groups = found->profile_groups;
      principal.subject_digest = sha256(found->id);
      return ApiAuthOutcome::of(std::move(principal));
    }
  }
  return api_clients::authorize_persistent_client(*root, presented_token, required_scope);
}

}  // namespace dovevid::api_access
