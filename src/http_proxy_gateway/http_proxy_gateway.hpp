#pragma once
// The HTTP proxy gateway: a browser sends plain proxy requests (absolute-form or CONNECT) without credentials
// to 127.0.0.1 and the gateway's port; the gateway checks the one request head of each connection, adds the
// upstream's Basic credentials, sends it to the upstream (over TLS for an https proxy) and relays the rest.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "loopback_gateway/gateway_frame.hpp"

namespace dovevid::http_proxy_gateway {

using loopback_gateway::GatewayTimings;
using loopback_gateway::LoopbackProxyGateway;
using loopback_gateway::PeerProcessPredicate;
using loopback_gateway::SecretBytes;
using loopback_gateway::UpstreamAddressSnapshot;

// The TLS side of an https upstream: the name its certificate must carry and the shared client configuration.
struct TlsUpstream {
  std::string server_name;  // a DNS name or an IP address (without brackets)
  bool server_name_is_address = false;
  std::shared_ptr<struct TlsClientConfig> config;
};

// The credentials are wiped when the call returns, whatever its outcome.
Result<LoopbackProxyGateway> start_http_proxy_gateway(UpstreamAddressSnapshot snapshot, SecretBytes user_name,
                                                      SecretBytes password, PeerProcessPredicate predicate,
                                                      GatewayTimings timings = {},
                                                      std::optional<TlsUpstream> tls = std::nullopt);
Result<LoopbackProxyGateway> start_https_proxy_gateway(UpstreamAddressSnapshot snapshot, std::string_view host,
                                                       SecretBytes user_name, SecretBytes password,
                                                       PeerProcessPredicate predicate, GatewayTimings timings = {});

// The checks of a request head, open for tests.
bool is_valid_proxy_request_target(std::string_view method, std::string_view target);
bool host_header_matches_target(std::string_view method, std::string_view target, std::string_view host);
bool is_close_or_keep_alive_list(std::string_view value);
bool is_http_token(std::string_view name);

// The checked and rebuilt request: what goes upstream (credentials included, wiped when released).
struct RebuiltRequest {
  SecretBytes bytes;
  bool tunnel = false;
};
// Checks a request head (the bytes before the blank line) and rebuilds it with the Basic value; the body
// prefix is what followed the blank line in the same reads.
Result<RebuiltRequest> rebuild_proxy_request(std::string_view head, std::string_view body_prefix,
                                             const SecretBytes& authorization_value, bool upstream_is_tls);

// Checks a tunnel reply head; its status code on success.
Result<int> check_connect_reply_head(std::string_view head);

}  // namespace dovevid::http_proxy_gateway
