#pragma once
// The small, strict pieces every network check of a proxy shares: the proxy URL, the check route, the order in
// which a gateway dials a resolved host, the resolution with its deadline, the connection probe after a failed
// lookup, and the rule that an exit address must be public.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/loopback_socket.hpp"

namespace dovevid::proxies {

using platform::SocketAddress;

// "socks5h://host:port", "http://[v6]:port", ...; "代理协议不支持" or "代理地址格式不正确".
Result<std::string> parse_proxy_address(std::string_view proxy_mode, std::string_view host, std::uint16_t port);

// The route of a check: "browser-loopback-gateway-v1" for a proxy with credentials, else "upstream-direct-v1";
// "直连环境不能携带代理认证信息" for "none" with credentials, "代理类型不受支持" for any other type.
Result<std::string_view> proxy_check_route(std::string_view proxy_mode, bool has_credentials);

// True when the pair is complete and valid for the type, false when both are empty, else the refusal.
Result<bool> check_proxy_credential_pair(std::string_view proxy_mode, std::string_view username,
                                         std::string_view password);

// Mapped IPv6 addresses as IPv4, unusable entries dropped, sorted, duplicates removed, IPv4 and IPv6
// alternating (IPv4 first), at most 8.
std::vector<SocketAddress> order_resolved_addresses(std::vector<SocketAddress> addresses);

// One pair of enclosing brackets removed ("[v6]" -> "v6").
std::string_view strip_host_brackets(std::string_view host);

// The system resolver on a helper thread, abandoned (not awaited) when the limit passes.
struct ResolveOutcome {
  enum class Kind { Resolved, Failed, TimedOut } kind = Kind::Failed;
  std::vector<SocketAddress> addresses;  // in the resolver's order
};
ResolveOutcome resolve_host_within(std::string_view host, std::uint16_t port, std::chrono::milliseconds limit);

// The gateway route's resolution: 3 s, then ordered; the connection-stage messages on failure.
Result<std::vector<SocketAddress>> resolve_check_upstream(std::string_view host, std::uint16_t port);

enum class UpstreamReachability { Reachable, LookupFailed, TimedOut, Unreachable };
// Resolution and TCP connections within one 3-second budget.
UpstreamReachability probe_upstream_reachability(std::string_view host, std::uint16_t port);

// An IP address in text form (IPv4 dotted quad or IPv6, no brackets, no zone) as 4 or 16 bytes.
std::optional<SocketAddress> parse_ip_literal(std::string_view text);
bool is_public_ipv4_address(const std::array<std::uint8_t, 4>& address);
bool is_public_ip_address(const SocketAddress& address);
// IPv4-compatible and IPv4-mapped addresses become IPv4; the text form (RFC 5952 for IPv6).
SocketAddress canonical_ip_address(const SocketAddress& address);
std::string ip_address_text(const SocketAddress& address);

}  // namespace dovevid::proxies
