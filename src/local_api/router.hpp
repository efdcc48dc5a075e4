#pragma once
// The life of one request on the server side once the listener has read it: a fixed sequence of gate checks,
// authentication, the persistent client's own limits, the server-wide window, the refusal of group-restricted
// callers on global resources, then the route. Exactly one response per request (none when no request
// arrived), and the connection is closed before it returns.
#include <cstdint>
#include <deque>
#include <string>

#include "command/app_context.hpp"
#include "local_api/http.hpp"
#include "local_api/state.hpp"
#include "platform/files.hpp"

namespace dovevid::local_api {

// Answers a request the listener has read (or the reader's refusal of it); a failed read gets no answer.
void handle_local_api_request(platform::UniqueFd connection, RequestAssembler::Outcome read, command::AppContext& app,
                              LocalApiShared& state);

// The response to one already read request (the part of the handling after the reader), for tests.
LocalApiResponse route_local_api_request(const LocalApiRequest& request, command::AppContext& app,
                                         LocalApiShared& state);

enum class RateOutcome { Allowed, Limited, Failed };
struct GlobalRateDecision {
  RateOutcome outcome = RateOutcome::Allowed;
  std::uint64_t remaining = 0;
  std::uint64_t retry_after_seconds = 0;
};
GlobalRateDecision take_global_rate_slot(Guarded<std::deque<RateInstant>>& window, RateInstant now,
                                         std::uint64_t limit = kRequestsPerMinute);
GlobalRateDecision check_global_rate_limit(LocalApiShared& state);
Result<std::string> read_local_api_token(LocalApiShared& state);

// "read", "profile-manage" or "profile-run", from the method and the path alone.
std::string_view required_scope(std::string_view method, std::string_view path);

nlohmann::json capabilities_document();
nlohmann::json build_api_description_document();

}  // namespace dovevid::local_api
