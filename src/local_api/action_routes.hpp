#pragma once
// POST /v1/profiles/{id}/launch|stop and /v1/profiles/bulk/launch|stop: conditional on the profile's
// revision (single profiles only) and safely retryable under an idempotency key, whose receipt in the
// operation history answers every later request with the same key.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_access/principal.hpp"
#include "base/digest.hpp"
#include "command/app_context.hpp"
#include "local_api/http.hpp"

namespace dovevid::local_api {

struct ProfileActionDigests {
  std::string key_sha256;      // 64 upper-case hex digits
  std::string request_sha256;  // 64 upper-case hex digits
};

// The length of the bytes as 8 big-endian bytes, then the bytes.
void hash_length_prefixed_u64(Sha256& state, std::string_view bytes);
ProfileActionDigests profile_action_digests(const api_access::ApiPrincipal& caller, std::string_view key,
                                            std::string_view action, std::string_view profile_id,
                                            const std::optional<std::string>& revision);
ProfileActionDigests bulk_action_digests(const api_access::ApiPrincipal& caller, std::string_view key,
                                         std::string_view bulk_name, const std::vector<std::string>& ids);
// True when a group-restricted caller may act on every one of the ids (each a stored profile of one of its
// groups); unrestricted callers always may, without a read.
Result<bool> caller_may_act_on_targets(command::AppContext& app, const api_access::ApiPrincipal& caller,
                                       const std::vector<std::string>& ids);

LocalApiResponse handle_profile_action(command::AppContext& app, std::string_view path, const LocalApiRequest& request,
                                       const api_access::ApiPrincipal& caller);
LocalApiResponse handle_bulk_profile_action(command::AppContext& app, const LocalApiRequest& request,
                                            std::string_view action_word, const api_access::ApiPrincipal& caller);

}  // namespace dovevid::local_api
