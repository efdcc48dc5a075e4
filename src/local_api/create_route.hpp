#pragma once
// POST /v1/profiles: one profile created under a required idempotency key; a repeated request answers with
// the profile made the first time.
#include <string>
#include <string_view>

#include "api_access/principal.hpp"
#include "command/app_context.hpp"
#include "local_api/http.hpp"

namespace dovevid::local_api {

// SHA-256 over the label, a zero byte, the data and a zero byte: 64 lower-case hex digits.
std::string request_digest_hex(std::string_view label, std::string_view data);
bool is_valid_idempotency_key(std::string_view key);
// The body with its defaults, compact, members in the request's declared order; none when the body is not one.
Result<std::string> canonical_create_request(std::string_view body);

LocalApiResponse handle_create_profile(command::AppContext& app, const LocalApiRequest& request,
                                       const api_access::ApiPrincipal& caller);

}  // namespace dovevid::local_api
