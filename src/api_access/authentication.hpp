#pragma once
// The one authenticator of the loopback API: the local API's own bearer token, then temporary sessions, then
// persistent clients, under the policy read afresh for every request.
#include <string_view>

#include "api_access/principal.hpp"
#include "command/app_context.hpp"

namespace dovevid::api_access {

// `legacy_token` is the local API's current bearer token (empty: none); `required_scope` one of the three
// scope texts. Writes no audit event, for a match or a refusal.
ApiAuthOutcome authenticate_api_request(command::AppContext& app, std::string_view presented_token,
                                        std::string_view legacy_token, std::string_view required_scope);

}  // namespace dovevid::api_access
