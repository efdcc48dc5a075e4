/*
 * Takes a request that has been read from a connection to its one response.
 * route_local_api_request runs the gates in a fixed order and returns at the first refusal; what
 * passes goes to dispatch, which picks the route by method and path. LocalApiShared carries the
 * token and the rate window between requests, both behind locks, and a lock that cannot be taken
 * stops the whole local API instead of letting the request through. handle_local_api_request wraps
 * this with the reader's errors and writes the answer.
 */
#include "local_api/router.hpp"

#include <algorithm>
#include <array>

#include "api_access/authentication.hpp"
#include "api_clients/request_gate.hpp"
#include "api_clients/store.hpp"
#include "cloud_account/account_workspace.hpp"
#include "config/app_config.hpp"
#include "extension_policy/policy_store.hpp"
#include "mcp_pairing/mcp_pairing.hpp"
#include "operation_history/task_center.hpp"
#include "platform/loopback_socket.hpp"
#include "local_api/action_routes.hpp"
#include "local_api/create_route.hpp"
#include "local_api/read_routes.hpp"

namespace dovevid::local_api {
namespace pf = dovevid::platform;
using nlohmann::json;

namespace {

constexpr std::string_view kInternalUnavailable = "local API internal state is unavailable";

LocalApiResponse ok(json body) {
  LocalApiResponse response;
  response.body = std::move(body);
  return response;
}

LocalApiResponse limited(std::string_view error, std::uint64_t retry_after) {
  LocalApiResponse response = error_response(429, error);
  response.body["retryAfterSeconds"] = retry_after;
  return response;
}

// True means the window could not be read, and then the service has been stopped. This asks for
// the count instead of calling take_global_rate_slot, so a health probe takes no slot.
bool check_rate_window_health(LocalApiShared& state) {
  if (count_requests_last_minute(state)) return false;
  stop_local_api(state, kRateStateStopped);
  return true;
}

// Matches whole paths and looks at neither method nor query. A new route that shows data across
// profile groups has to be listed here, or callers limited to some groups can reach it.
bool is_global_resource(std::string_view path) {
  static constexpr std::array<std::string_view, 7> kGlobal{"/v1/proxies", "/v2/proxies", "/v2/tasks",
                                                           "/v2/extensions", "/v2/extensions/policy",
                                                           "/v2/runtime-isolation-audit", "/v2/runtime-recovery-status"};
  return std::find(kGlobal.begin(), kGlobal.end(), path) != kGlobal.end();
}

// The bare prefix counts as a match: "/v1/profiles/" has 13 characters, so the handlers can be
// given a path with an empty id.
bool starts_with_longer(std::string_view path, std::string_view prefix) {
  return path.size() > 12 && path.starts_with(prefix);
}

// Routes whose own modules are not part of this build answer with a plain refusal, never with invented data.
// A route whose module this build does not have yet: the service is unavailable for now, which is not an
// internal fault; its own code keeps clients from reading the 503 as the API being turned off.
LocalApiResponse not_ready(std::string_view what) {
  LocalApiResponse response = error_response(503, what);
  response.body["errorCode"] = "not_ready";
  return response;
}

// Expects a caller that has passed the checks in route_local_api_request and does not repeat them.
// An unknown path, a method other than GET or POST, and an unwanted query all get the same 404.
LocalApiResponse dispatch(const LocalApiRequest& request, const RequestTarget& target, command::AppContext& app,
                          const api_access::ApiPrincipal& caller) {
  const std::string& method = request.method;
  const std::string& path = target.path;
  // "Must be empty": a present, non-empty query makes the request unknown; a bare "?" is accepted.
  const bool query_empty = !target.query || target.query->empty();
  if (method == "POST") {
    if (path == "/v1/profiles") return handle_create_profile(app, request, caller);
    // The two bulk paths must come before the prefix test below, which would match them too and
    // send them to the single-profile handler.
    if (path == "/v1/profiles/bulk/launch") return handle_bulk_profile_action(app, request, "launch", caller);
    if (path == "/v1/profiles/bulk/stop") return handle_bulk_profile_action(app, request, "stop", caller);
    if (starts_with_longer(path, "/v1/profiles/")) return handle_profile_action(app, path, request, caller);
    return error_response(404, "not found");
  }
  if (method != "GET") return error_response(404, "not found");
  // Both v1 lists are called without the query, so a query on them is ignored, while the paged v2
  // lists and the single read are given it and judge it themselves.
  if (path == "/v1/proxies") return handle_list_proxies(app);
  if (path == "/v1/profiles") return handle_list_profiles(app, caller);
  if (path == "/v2/profiles") return handle_page_profiles(app, target.query, caller);
  if (path == "/v2/proxies") return handle_page_proxies(app, target.query);
  if (starts_with_longer(path, "/v2/profiles/")) return handle_read_profile(app, path, target.query, request, caller);
  // From here on a non-empty query is refused, so a route that takes parameters must stand above
  // this line. "/v2/capabilities?" still passes and "/v2/capabilities?a=b" gets 404.
  if (!query_empty) return error_response(404, "not found");
  if (path == "/v2/tasks") {
    auto snapshot = operation_history::get_task_center_snapshot(app, app.state<operation_history::OperationHistoryState>());
    if (!snapshot) return error_response(500, snapshot.error());
    return ok(json{{"taskCenter", json::parse(operation_history::task_center_snapshot_to_json(*snapshot).dump())}});
  }
  if (path == "/v2/extensions/policy") {
    auto workspace = cloud_account::resolve_workspace_dir();
    if (!workspace) return error_response(500, workspace.error());
    auto loaded = extension_policy::load_extension_policy(*workspace);
    if (!loaded) return error_response(500, loaded.error());
    return ok(json{{"extensionPolicy",
                    json::parse(extension_policy::serialize_extension_policy_view(loaded->policy).dump())}});
  }
  if (path == "/v2/extensions") return not_ready("扩展策略模块尚未就绪");
  if (path == "/v2/profile-operation-readiness") {
    // Whatever refused stays inside the server; the caller learns only that the observation is unavailable.
    auto workspace = cloud_account::resolve_workspace_dir();
    auto observation = workspace ? build_readiness_observation(*workspace) : Result<json>(fail(workspace.error()));
    if (!observation) return error_response(500, "profile operation readiness is unavailable");
    return ok(std::move(*observation));
  }
  if (path == "/v2/runtime-isolation-audit") {
    auto workspace = cloud_account::resolve_workspace_dir();
    auto observation = workspace ? build_isolation_audit_observation(*workspace, app.state<profiles::RuntimeState>())
                                 : Result<json>(fail(workspace.error()));
    if (!observation) return error_response(500, "runtime isolation audit is unavailable");
    return ok(std::move(*observation));
  }
  if (path == "/v2/runtime-recovery-status") {
    auto observation = build_recovery_status_observation(app, app.state<profiles::RuntimeState>());
    if (!observation) return error_response(500, "runtime recovery status is unavailable");
    return ok(std::move(*observation));
  }
  if (path == "/v2/capabilities") return ok(capabilities_document());
  if (path == "/v2/openapi.json") return ok(build_api_description_document());
  return error_response(404, "not found");
}

}  // namespace

// Decides before authentication what the caller's session must allow. Whatever is not named falls
// back to "read": a PUT on /v1/profiles asks for read and then gets 404 from dispatch. A new POST
// route that changes something needs its own branch here, or a read session will pass.
std::string_view required_scope(std::string_view method, std::string_view path) {
  if (method != "POST") return "read";
  if (path == "/v1/profiles") return "profile-manage";
  if (path == "/v1/profiles/bulk/launch" || path == "/v1/profiles/bulk/stop") return "profile-run";
  if (path.size() > 12 && path.starts_with("/v1/profiles/") && (path.ends_with("/launch") || path.ends_with("/stop")))
    return "profile-run";
  return "read";
}

// Sliding window over the last 60 seconds, oldest instant first. Times must not run backwards from
// call to call, since the pruning stops at the first young entry. The limit must be at least 1,
// because a full queue is read through front(). A limited request is not recorded, so retrying
// early does not push the wait further out.
GlobalRateDecision take_global_rate_slot(Guarded<std::deque<RateInstant>>& window, RateInstant now,
                                         std::uint64_t limit) {
  // Held until return, so pruning, counting and adding are one step and two workers cannot both
  // take the last slot.
  auto held = window.lock("");
  if (!held) return {RateOutcome::Failed, 0, 0};
  auto& queue = **held;
  while (!queue.empty() && now - queue.front() >= std::chrono::seconds(60)) queue.pop_front();
  if (queue.size() >= limit) {
    // The time until the oldest instant leaves, any fraction counted as a whole second.
    auto left = std::chrono::seconds(60) - (now - queue.front());
    // With the oldest instant 12.3 seconds old, 47.7 seconds are left and 48 is reported. Rounding
    // down would invite a retry that is refused again.
    auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    return {RateOutcome::Limited, 0, static_cast<std::uint64_t>(std::clamp<std::int64_t>(seconds, 1, 60))};
  }
  queue.push_back(now);
  return {RateOutcome::Allowed, limit - queue.size(), 0};
}

// Loads the limit on each call, so a changed value applies from the next request. The window's
// lock is already released when stop_local_api runs.
GlobalRateDecision check_global_rate_limit(LocalApiShared& state) {
  GlobalRateDecision decision =
      take_global_rate_slot(state.rate_window, rate_clock_now(), state.requests_per_minute.load());
  if (decision.outcome == RateOutcome::Failed) stop_local_api(state, kRateStateStopped);
  return decision;
}

// Hands out a copy, so the lock is not held while the request is authenticated, and a token
// rotated meanwhile counts from the next read.
Result<std::string> read_local_api_token(LocalApiShared& state) {
  auto token = state.token.lock("");
  if (!token) {
    stop_local_api(state, kTokenStateStopped);
    return fail("token lock poisoned");
  }
  return **token;
}

LocalApiResponse route_local_api_request(const LocalApiRequest& request, command::AppContext& app,
                                         LocalApiShared& state) {
  auto target = parse_request_target(request.target);
  if (!target) return error_response(400, target.error());
  if (!is_loopback_host(request.header("host"))) return error_response(403, "invalid host");
  if (request.header("origin")) return error_response(403, "browser origins are not allowed");
  if (request.method == "GET" && !request.body.empty()) return error_response(400, "request body is not allowed");
  // Read before the health route, so a health probe also reports a broken token lock with 503.
  auto current_token = read_local_api_token(state);
  if (!current_token) return error_response(503, kInternalUnavailable);
  // Answered without a token and with its query ignored. POST /health is not caught here and goes
  // on to authentication.
  if (request.method == "GET" && target->path == "/health") {
    if (check_rate_window_health(state)) return error_response(503, kInternalUnavailable);
    return ok(json{{"status", "ok"}, {"app", "Dovevid"}, {"version", std::string(config::kAppVersion)}});
  }
  std::string presented;
  // Scheme and single space are matched exactly. "bearer x" leaves the presented token empty, and
  // a second space stays in the token and makes it differ.
  if (const std::string* authorization = request.header("authorization");
      authorization && authorization->size() >= 7 && authorization->starts_with("Bearer "))
    presented = authorization->substr(7);

  // Pairing skips API authentication and hands the presented value to the pairing module instead.
  // The slot is taken first, so malformed attempts count against the window too. Even a bare "?"
  // is refused here, unlike in dispatch.
  if (request.method == "POST" && target->path == "/mcp/pair") {
    GlobalRateDecision decision = check_global_rate_limit(state);
    if (decision.outcome == RateOutcome::Failed) return error_response(503, kInternalUnavailable);
    if (decision.outcome == RateOutcome::Limited) return limited("rate limit exceeded", decision.retry_after_seconds);
    if (target->query || !request.body.empty()) return error_response(400, "invalid MCP pairing request");
    auto reply = mcp_pairing::handle_mcp_pair_request(app, presented);
    LocalApiResponse response;
    response.status = static_cast<std::uint16_t>(reply.status);
    response.body = json::parse(reply.body.dump());
    return response;
  }

  const std::string_view scope = required_scope(request.method, target->path);
  auto outcome = api_access::authenticate_api_request(app, presented, *current_token, scope);
  switch (outcome.kind) {
    case api_access::ApiAuthKind::Disabled: return error_response(503, "local API access is disabled");
    case api_access::ApiAuthKind::Unauthorized: return error_response(401, "unauthorized");
    case api_access::ApiAuthKind::Forbidden: return error_response(403, "session scope does not allow this operation");
    case api_access::ApiAuthKind::Error: return error_response(500, outcome.message);
    case api_access::ApiAuthKind::Principal: break;
  }
  const api_access::ApiPrincipal& caller = *outcome.principal;
  // Held until the answer is built; a persistent client's concurrency slot comes back on every path.
  auto admission = api_clients::admit_persistent_client_request(app.state<api_clients::ApiClientState>().runtime, caller);
  if (admission.kind == api_clients::AdmissionKind::Refused)
    return limited("client request limit exceeded", admission.retry_after_seconds);
  if (admission.kind == api_clients::AdmissionKind::Failed) return error_response(500, admission.message);

  // Taken after authentication and the client's own limits, so requests refused there use up
  // nothing of the window shared by all callers.
  GlobalRateDecision decision = check_global_rate_limit(state);
  if (decision.outcome == RateOutcome::Failed) return error_response(503, kInternalUnavailable);
  if (decision.outcome == RateOutcome::Limited) return limited("rate limit exceeded", decision.retry_after_seconds);
  // Stands before dispatch, so POST /v2/tasks from a restricted session gets 403, although the
  // path has no POST route.
  if (caller.profile_groups && is_global_resource(target->path))
    return error_response(403, "restricted session cannot access global resources");
  return dispatch(request, *target, app, caller);
}

void handle_local_api_request(pf::UniqueFd connection, RequestAssembler::Outcome read, command::AppContext& app,
                              LocalApiShared& state) {
  LocalApiResponse response;
  if (auto* failure = std::get_if<RequestReadError>(&read)) {
    if (failure->kind == RequestReadErrorKind::ReadFailed) return;
    response = failure->kind == RequestReadErrorKind::TooLarge ? error_response(413, "request too large")
                                                               : error_response(400, failure->message);
  } else {
    response = route_local_api_request(std::get<LocalApiRequest>(read), app, state);
  }
  write_local_api_response(connection.get(), response, std::chrono::steady_clock::now() + kRequestTime);
  pf::shutdown_sending(connection.get());
}

nlohmann::json capabilities_document() {
  // The size is part of the type: one name too many does not compile, one too few leaves an empty
  // feature in the list. The router test expects 31 as well.
  static const std::array<std::string_view, 31> kFeatures{
      "profile-pagination", "profile-runtime-recovery-state", "profile-runtime-recovery-filter",
      "profile-direct-read", "stable-profile-observation", "profile-conditional-read",
      "profile-action-conditional-revision", "profile-action-idempotency", "bulk-action-idempotency",
      "proxy-pagination", "extension-inventory-read", "extension-policy-read", "profile-launch-stop",
      "bulk-launch-stop", "task-center-read", "profile-operation-readiness", "runtime-isolation-audit",
      "runtime-recovery-status", "stable-error-codes", "request-id", "temporary-session-scopes",
      "temporary-session-request-budget", "temporary-session-profile-groups", "persistent-local-api-clients",
      "persistent-client-resource-limits", "openapi-contract", "visible-cdp-session-ui",
      "visible-cdp-job-containment", "visible-cdp-connection-preflight", "visible-automation-history-ui",
      "runtime-verified-playwright-connector"};
  json features = json::array();
  for (std::string_view feature : kFeatures) features.push_back(std::string(feature));
  return json{{"apiVersion", "2.14"},
              {"appVersion", std::string(config::kAppVersion)},
              {"requestLimitPerMinute", 120},
              {"maxConcurrentConnections", 32},
              {"maxOverloadResponders", 32},
              {"defaultPageSize", 50},
              {"maxPageSize", 100},
              {"maxBulkTargets", 50},
              {"features", std::move(features)}};
}

}  // namespace dovevid::local_api
