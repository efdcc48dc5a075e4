/*
 * Serves the status, reveal and rotation commands of the local API server. The command functions
 * unwrap the shared server state and hand it to functions that take it as a parameter. Reveal and
 * rotation demand the Secrets permission before they touch the token, while status returns only a
 * shortened preview. Token, rate window and runtime each sit behind their own lock that can become
 * poisoned, and a status request stops the server when it finds one in that condition.
 */
#include "local_api/commands.hpp"

#include "access_control/access_control.hpp"
#include "api_access/sessions.hpp"
#include "audit/audit_log.hpp"
#include "base/format.hpp"
#include "platform/credentials.hpp"

namespace dovevid::local_api {

namespace {

// An empty token yields a "not ready" text. A token ending in 4f9a2c yields six bullets followed
// by 4f9a2c.
std::string token_preview(const std::string& token) {
  if (token.empty()) return "未就绪";
  // Six bullets and the last six characters (the token's characters are ASCII in every form we write).
  return "••••••" + (token.size() > 6 ? token.substr(token.size() - 6) : token);
}

}  // namespace

Json local_api_status_to_json(const LocalApiStatus& s) {
  Json out = Json::object();
  out["enabled"] = s.enabled;
  out["endpoint"] = s.endpoint;
  out["tokenPreview"] = s.token_preview;
  out["lastError"] = s.last_error ? Json(*s.last_error) : Json(nullptr);
  out["requestLimitPerMinute"] = kRequestsPerMinute;
  out["requestsLastMinute"] = s.requests_last_minute;
  out["maxConcurrentConnections"] = kMaxWorkers;
  out["maxOverloadResponders"] = kMaxOverloadResponders;
  out["apiVersion"] = "2.14";
  return out;
}

Result<LocalApiStatus> build_local_api_status(LocalApiShared& state) {
  // Only the first poisoned part counts: if both token and rate window are poisoned, the server is
  // stopped with the token reason.
  if (state.token.is_poisoned()) stop_local_api(state, kTokenStateStopped);
  else if (state.rate_window.is_poisoned()) stop_local_api(state, kRateStateStopped);
  else if (state.runtime.is_poisoned()) stop_local_api(state, kRuntimeStateStopped);
  auto runtime = TRY(state.runtime.lock("本地 API 状态锁定失败"));
  LocalApiStatus status;
  {
    // The guard lives in its own block, so the token lock is released before the requests are
    // counted. The error text is empty because it is never shown; the branch below supplies its
    // own.
    auto token = state.token.lock("");
    if (!token) {
      // An enabled server without a readable token is an error. A stopped one can still be
      // described, with an empty preview in place of the "not ready" text.
      if (runtime->enabled) return fail("本地 API 令牌锁定失败");
      status.token_preview.clear();
    } else {
      status.token_preview = token_preview(**token);
    }
  }
  status.enabled = runtime->enabled;
  status.endpoint = runtime->endpoint;
  status.last_error = runtime->last_error;
  // A failed count is reported as the full limit, so the page shows an exhausted window and not an
  // idle one.
  status.requests_last_minute = count_requests_last_minute(state).value_or(kRequestsPerMinute);
  return status;
}

Result<std::string> reveal_local_api_token(command::AppContext& app, LocalApiShared& state) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::Secrets));
  auto token = TRY(state.token.lock("本地 API 令牌锁定失败"));
  return *token;
}

Result<std::uint64_t> commit_rotated_token(LocalApiShared& state, api_access::ApiAccessState& access,
                                           std::string token, const std::function<Status()>& persist) {
  {
    // Token lock before the rate window, as the start-up commit takes them.
    const bool token_was_poisoned = state.token.is_poisoned();
    // Taken even when poisoned, because a rotation replaces the value and can thereby repair the
    // lock.
    auto stored = state.token.lock_even_if_poisoned();
    auto window = state.rate_window.lock("");
    if (!window) return fail("本地 API 限流状态锁定失败");
    // Requests that check the token meanwhile wait, then see the old token (a failed write) or the new one.
    TRY(persist());
    *stored = std::move(token);
    // Reached only after the write and the swap. A failed write returns earlier, leaving the old
    // token and its poison mark in place.
    if (token_was_poisoned) stored.clear_poison();
  }
  // Runs after both locks are released. An error here reaches the caller when the new token is
  // already in force.
  return api_access::clear_api_sessions(access);
}

Result<LocalApiStatus> rotate_local_api_token(command::AppContext& app, LocalApiShared& state) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::Secrets));
  std::string fresh = TRY(generate_local_api_token());
  // A second copy is needed: the call below moves the first one away before persist runs.
  const std::string stored = fresh;
  auto persist = [&stored]() -> Status {
    auto written = platform::write_credential(std::string(kCredentialService), std::string(kCredentialAccount), stored);
    if (written) return ok();
    const bool unavailable = written.error().kind == platform::CredentialErrorKind::Unavailable;
    return fail((unavailable ? "无法访问本地 API 凭据：" : "无法更新本地 API 令牌：") + written.error().detail);
  };
  const std::uint64_t cleared =
      TRY(commit_rotated_token(state, app.state<api_access::ApiAccessState>(), std::move(fresh), persist));
  (void)audit::append_audit_event("desktop", "rotate-api-token", std::nullopt, true,
                                  format_message("访问令牌已轮换；已撤销 {} 个临时会话", cleared));
  // Built after the swap, so the preview belongs to the new token.
  return build_local_api_status(state);
}

Result<Json> cmd_get_local_api_status(const command::Args&, command::AppContext& app) {
  return local_api_status_to_json(TRY(build_local_api_status(*app.state<LocalApiState>().shared)));
}

Result<Json> cmd_reveal_local_api_token(const command::Args&, command::AppContext& app) {
  return Json(TRY(reveal_local_api_token(app, *app.state<LocalApiState>().shared)));
}

Result<Json> cmd_rotate_local_api_token(const command::Args&, command::AppContext& app) {
  return local_api_status_to_json(TRY(rotate_local_api_token(app, *app.state<LocalApiState>().shared)));
}

}  // namespace dovevid::local_api
