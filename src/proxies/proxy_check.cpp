/*
 * Checks one proxy and turns the result into what is stored. A check takes the proxy's address
 * directly or puts a local gateway in front of it, looks up the exit IP, and on failure probes the
 * upstream to choose one message for the stage that broke. The outcome is written into a copy of
 * the record, and a later write-back merges that copy into the store only if the stored record has
 * not changed since. A process-wide set of proxy ids keeps two claims from covering the same
 * proxy, and a flag paired with the task mutex keeps single checks and bulk tasks apart.
 */
#include "proxies/proxy_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/time.hpp"
#include "http_proxy_gateway/http_proxy_gateway.hpp"
#include "proxies/proxy_store.hpp"
#include "socks5_gateway/socks5_gateway.hpp"

namespace dovevid::proxies {
namespace {

using loopback_gateway::LoopbackProxyGateway;
using loopback_gateway::SecretBytes;
using loopback_gateway::UpstreamAddressSnapshot;

constexpr std::string_view kInFlightLockMessage = "代理检测在途状态锁定失败";

// The texts a failed check stores as they are.
constexpr std::string_view kStoredAsIs[] = {
    kResolveFailedText,     kConnectTimeoutText,    kUnreachableText,   kCredentialsRefusedText, kTunnelFailedText,
    kGatewayUnverifiedText, kHandshakeTimeoutText,  kSocks5GreetingText, kExitServiceText,       kGatewayInitText,
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string proxy_check_gateway_init_error() { return std::string(kGatewayInitText); }
std::string socks5_no_greeting_reply_error() { return std::string(kSocks5GreetingText); }

Result<ExitIpLookup> run_proxy_connection_check(const ProxyCheckRequest& request) {
  std::string proxy_url = TRY(parse_proxy_address(request.proxy_mode, request.host, request.port));
  bool has_credentials = TRY(check_proxy_credential_pair(request.proxy_mode, request.username, request.password));
  std::string_view route = TRY(proxy_check_route(request.proxy_mode, has_credentials));

  // Declared outside the branch because the gateway must stay up through the lookup below, and its
  // flags are read after the lookup failed.
  std::optional<LoopbackProxyGateway> gateway;
  if (route == kTransportGateway) {
    auto upstream = TRY(resolve_check_upstream(request.host, request.port));
    // The check's gateway serves this process alone: no other local program can borrow the credentials.
    auto ours = [pid = static_cast<std::uint32_t>(getpid())](std::uint32_t peer) { return peer == pid; };
    UpstreamAddressSnapshot snapshot{std::move(upstream)};
    // Only a placeholder, as the result needs some value before a branch assigns it; each of the
    // three branches replaces it.
    Result<LoopbackProxyGateway> started = fail(std::string());
    if (request.proxy_mode == "https")
      started = http_proxy_gateway::start_https_proxy_gateway(std::move(snapshot), request.host,
                                                              SecretBytes::copy_of(request.username),
                                                              SecretBytes::copy_of(request.password), ours);
    else if (request.proxy_mode == "http")
      started = http_proxy_gateway::start_http_proxy_gateway(
          std::move(snapshot), SecretBytes::copy_of(request.username), SecretBytes::copy_of(request.password), ours);
    else
      started = socks5_gateway::start_socks5_gateway(std::move(snapshot), SecretBytes::copy_of(request.username),
                                                     SecretBytes::copy_of(request.password), ours);
    if (!started) return fail(proxy_check_gateway_init_error());
    gateway.emplace(std::move(*started));
    const auto& local = gateway->local_address();
    // From here on the client talks to the gateway, not to the upstream. An "https" upstream is
    // reached through a plain "http" local address; only "socks5" keeps its own scheme.
    proxy_url = TRY(parse_proxy_address(request.proxy_mode == "socks5" ? "socks5" : "http", ip_address_text(local),
                                        local.port));
  }
  auto client = TRY(build_network_check_client(proxy_url));
  auto lookup = lookup_exit_ip_within_deadline(client, true);
  if (lookup) return lookup;
  const std::string& text = lookup.error();
  if (gateway) {
    // The gateway saw the upstream's answer itself, so its verdict comes before any guess from the
    // lookup's text. Which flag holds that verdict depends on the gateway's kind.
    bool refused = gateway->kind() == loopback_gateway::GatewayKind::Http ? gateway->upstream_demanded_proxy_auth()
                                                                         : gateway->upstream_rejected_credentials();
    if (refused) return fail(std::string(kCredentialsRefusedText));
    if (gateway->kind() == loopback_gateway::GatewayKind::Socks5 && gateway->upstream_never_answered_greeting() &&
        !is_exit_service_failure(text))
      return fail(socks5_no_greeting_reply_error());
    // The flags must be read before this point. The gateway is gone by the time the upstream is
    // probed directly.
    gateway.reset();
  }
  // The probe is an argument, so it runs on every failure that gets this far, even when the lookup
  // text alone decides the message.
  return fail(describe_proxy_check_failure(text, probe_upstream_reachability(request.host, request.port)));
}

Result<ExitIpLookup> run_launch_proxy_check(const ProxyCheckRequest& request) {
  return run_proxy_connection_check(request);
}

// The exit service is tested first, since such a failure already implies a working tunnel. Then a
// proxy that cannot be reached outranks the wording of the lookup: a text with "超时" becomes the
// connect timeout when the probe timed out too, but the handshake timeout when the port was
// reachable.
std::string describe_proxy_check_failure(std::string_view lookup, UpstreamReachability reachability) {
  if (is_exit_service_failure(lookup)) return std::string(kExitServiceText);
  switch (reachability) {
    case UpstreamReachability::LookupFailed: return std::string(kResolveFailedText);
    case UpstreamReachability::TimedOut: return std::string(kConnectTimeoutText);
    case UpstreamReachability::Unreachable: return std::string(kUnreachableText);
    case UpstreamReachability::Reachable: break;
  }
  if (contains(lookup, "超时") || contains(lookup, "未响应")) return std::string(kHandshakeTimeoutText);
  return std::string(kTunnelFailedText);
}

// Works on the stored form, so it compares with the fixed texts exactly. The gateway start failure
// has no stage and yields "unknown".
std::string_view classify_proxy_check_error(const std::optional<std::string>& message) {
  if (!message) return "unknown";
  std::string_view m = *message;
  if (m == kResolveFailedText || m == kConnectTimeoutText || m == kUnreachableText) return "connection";
  if (m == kCredentialsRefusedText || m == kTunnelFailedText || m == kGatewayUnverifiedText) return "authentication";
  if (m == kHandshakeTimeoutText || m == kSocks5GreetingText) return "handshake";
  if (m == kExitServiceText) return "exitService";
  if (contains(m, "凭据不可用") || contains(m, "凭据已丢失")) return "authentication";
  return "unknown";
}

// The order of the tests matters, as texts can match several. "超时" goes before "连接", so a text
// with both is stored as a timeout, and the no-response text goes before "检测服务", which it
// contains. A lost credential becomes "代理凭据不可用，请重新导入", which the classifier still reads as
// "authentication". Normalizing a stored text again leaves it unchanged.
std::string normalize_proxy_check_message(std::string_view m) {
  for (std::string_view kept : kStoredAsIs)
    if (m == kept) return std::string(m);
  // Every text of the credential store path names the credential ("凭据").
  if (contains(m, "凭据")) return "代理凭据不可用，请重新导入";
  if (contains(m, "代理或出口检测服务连续两次未响应")) return "代理或出口检测服务连续两次未响应（总时限 15 秒）";
  if (contains(m, "超时")) return "连接超时";
  if (contains(m, "连接")) return "无法连接代理节点";
  if (contains(m, "检测服务")) return "IP 检测服务暂时不可用";
  return "代理检测未完成";
}

// Samples the record's current status and latency, so those must be set first. The list keeps the
// newest 20 in order of arrival: a 21st sample drops the one at the front.
void push_proxy_health_sample(ProxyRecord& record, std::string_view checked_at) {
  record.recent_checks.push_back(ProxyHealthSample{record.status, record.latency_ms, std::string(checked_at)});
  if (record.recent_checks.size() > 20)
    record.recent_checks.erase(record.recent_checks.begin(),
                               record.recent_checks.begin() + static_cast<long>(record.recent_checks.size() - 20));
}

void record_proxy_check_outcome(ProxyRecord& record, const Result<ExitIpLookup>& outcome, std::string_view checked_at,
                                std::optional<std::string_view> route) {
  if (outcome) {
    record.status = "online";
    // Set by the first success alone; later checks, failed ones included, leave it as it is, so a
    // changed exit IP shows up as a difference between the two fields.
    if (!record.confirmed_exit_ip) record.confirmed_exit_ip = outcome->exit_ip;
    record.exit_ip = outcome->exit_ip;
    record.country = outcome->country;
    record.region = outcome->region;
    record.city = outcome->city;
    record.latency_ms = outcome->latency_ms;
    record.error_message.reset();
  } else {
    record.status = "failed";
    record.exit_ip.reset();
    record.country.clear();
    record.region.clear();
    record.city.clear();
    record.latency_ms.reset();
    record.error_message = normalize_proxy_check_message(outcome.error());
  }
  record.last_checked_at = std::string(checked_at);
  // The check counts as a change of the record. Write-back and retry both compare this stamp to
  // notice an edit made in between.
  record.updated_at = std::string(checked_at);
  if (route) record.last_check_transport = std::string(*route);
  else record.last_check_transport.reset();
  push_proxy_health_sample(record, checked_at);
}

std::optional<std::string_view> stored_check_route(std::string_view mode, std::string_view username,
                                                   std::string_view password) {
  auto pair = check_proxy_credential_pair(mode, username, password);
  if (!pair) return std::nullopt;
  auto route = proxy_check_route(mode, *pair);
  if (!route) return std::nullopt;
  return *route;
}

// Three results are possible: an empty credential when none is needed, the loaded one, or a
// failure, which also covers a credential the record expects but the store no longer has.
Result<ProxyCredential> load_proxy_credential_for_check(const ProxyRecord& record) {
  if (!record.has_authentication) return ProxyCredential{};
  auto loaded = TRY(load_proxy_credential_for_record(record));
  if (!loaded) return fail(std::string(kCredentialLostText));
  return std::move(*loaded);
}

std::optional<ExitIpLookup> check_stored_record(ProxyRecord& record, const Result<ProxyCredential>& credential) {
  // Taken before the check runs, so the stored time is when the check began, not when it ended.
  std::string checked_at = format_rfc3339(proxy_now());
  if (!credential) {
    record_proxy_check_outcome(record, fail(credential.error()), checked_at, std::nullopt);
    return std::nullopt;
  }
  auto route = stored_check_route(record.proxy_mode, credential->username.view(), credential->password.view());
  // The request only views strings owned by the record and the credential. The record is therefore
  // changed after the check has returned.
  ProxyCheckRequest request{record.proxy_mode, record.host, record.port, credential->username.view(),
                            credential->password.view()};
  auto outcome = run_proxy_connection_check(request);
  record_proxy_check_outcome(record, outcome, checked_at, route);
  if (!outcome) return std::nullopt;
  return *outcome;
}

// ----- In-flight set -----

Guarded<std::set<std::string, std::less<>>>& proxy_check_in_flight_for_tests() {
  static Guarded<std::set<std::string, std::less<>>> set;
  return set;
}

ProxyCheckClaim& ProxyCheckClaim::operator=(ProxyCheckClaim&& o) noexcept {
  // Without this test a self-assignment would release the ids it is meant to keep. For another
  // object, the ids held so far leave the set before the new ones are taken over.
  if (this != &o) {
    release();
    ids_ = std::move(o.ids_);
    o.ids_.clear();
  }
  return *this;
}

void ProxyCheckClaim::release() {
  if (ids_.empty()) return;
  auto set = proxy_check_in_flight_for_tests().lock(kInFlightLockMessage);
  // A poisoned set keeps the ids: those proxies then count as being checked, the cautious side.
  if (set)
    for (const auto& id : ids_) (*set)->erase(id);
  ids_.clear();
}

// All or nothing: under one lock every id is tested before the first is inserted, so a refusal
// leaves nothing behind. Duplicates are removed first; {"b", "a", "b"} claims "a" and "b".
Result<ProxyCheckClaim> claim_proxy_check_targets(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return fail("没有可检测的代理");
  auto set = TRY(proxy_check_in_flight_for_tests().lock(kInFlightLockMessage));
  for (const auto& id : ids)
    if (set->contains(id)) return fail("所选代理已有检测在运行");
  for (const auto& id : ids) set->insert(id);
  return ProxyCheckClaim(std::move(ids));
}

bool is_proxy_check_running(std::string_view id) {
  auto set = proxy_check_in_flight_for_tests().lock(kInFlightLockMessage);
  if (!set) return true;
  return (*set)->find(id) != (*set)->end();
}

// ----- Write-back -----

Result<AppliedProxyCheckResults> apply_proxy_check_results(const std::filesystem::path& workspace,
                                                           const std::vector<ProxyCheckResult>& results) {
  // Held from the read to the write, so no other holder of this lock can change the store in
  // between.
  auto guard = TRY(lock_proxy_metadata());
  std::vector<ProxyRecord> records = TRY(read_proxy_store(workspace));
  std::map<std::string, const ProxyCheckResult*, std::less<>> by_id;
  for (const auto& r : results) by_id[r.checked.id] = &r;
  AppliedProxyCheckResults out;
  for (ProxyRecord& stored : records) {
    auto it = by_id.find(stored.id);
    // A record deleted or edited since its check began is left alone. With three results, one for
    // a deleted proxy and one for an edited one, applied is 1 and unapplied is 2.
    if (it == by_id.end() || stored.updated_at != it->second->expected_updated_at) continue;
    const ProxyRecord& c = it->second->checked;
    stored.status = c.status;
    stored.exit_ip = c.exit_ip;
    stored.confirmed_exit_ip = c.confirmed_exit_ip;
    stored.country = c.country;
    stored.region = c.region;
    stored.city = c.city;
    stored.latency_ms = c.latency_ms;
    stored.last_checked_at = c.last_checked_at;
    stored.last_check_transport = c.last_check_transport;
    stored.error_message = c.error_message;
    stored.updated_at = c.updated_at;
    stored.recent_checks = c.recent_checks;
    ++out.applied;
  }
  TRY(write_proxy_store(workspace, records));
  out.unapplied = by_id.size() - out.applied;
  // Copied before the sort below, which reorders the same vector for display.
  out.written_order = records;
  std::stable_sort(records.begin(), records.end(),
                   [](const ProxyRecord& a, const ProxyRecord& b) { return a.name < b.name; });
  out.records = std::move(records);
  return out;
}

// ----- Check task state -----

ProxyCheckTaskState::SingleCheckGuard::~SingleCheckGuard() {
  // A guard that was moved from holds null and must not clear the flag its successor still relies
  // on.
  if (state_) state_->single_check_flag_.store(false);
}

Result<ProxyCheckTaskState::SingleCheckGuard> ProxyCheckTaskState::begin_single_proxy_check() {
  auto data = TRY(data_.lock(kTaskStateLockMessage));
  // The flag is set under the task mutex, and a task start reads it under the same mutex, so
  // neither can slip past the other. With a task active the exchange is skipped and the flag stays
  // untouched.
  if (data->task_active() || single_check_flag_.exchange(true)) return fail("已有代理检测在运行，请等待完成或先取消");
  single_check_counter_.fetch_add(1);
  return SingleCheckGuard(this);
}

}  // namespace dovevid::proxies
