/*
 * Turns a proxy's stored settings into what a network check needs, and judges the addresses
 * involved. Resolution runs on a detached thread with a deadline; resolve_check_upstream then
 * filters and orders the answers for dialling, while probe_upstream_reachability tries them as
 * they came to find out whether the proxy accepts a TCP connection. The remaining functions build
 * the proxy URL, choose the route and decide whether an address is public. SocketAddress is shared
 * throughout: IPv4 uses the first four bytes of its array, IPv6 all sixteen.
 */
#include "proxies/check_route.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "proxies/proxy_credentials.hpp"
#include "proxies/proxy_record.hpp"
#include "proxies/proxy_text.hpp"

namespace dovevid::proxies {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kResolveFailed = "代理主机解析失败（连接阶段）：请核对代理主机名、本机 DNS 或供应商域名状态";
constexpr const char* kResolveTimedOut = "代理节点连接超时（连接阶段）：请核对地址、端口、网络和供应商 IP 白名单";

bool is_mapped_v4(const SocketAddress& a) {
  if (!a.ipv6) return false;
  for (int i = 0; i < 10; ++i)
    if (a.address[i] != 0) return false;
  return a.address[10] == 0xff && a.address[11] == 0xff;
}

bool first_96_zero_or_mapped(const SocketAddress& a) {
  for (int i = 0; i < 10; ++i)
    if (a.address[i] != 0) return false;
  return (a.address[10] == 0 && a.address[11] == 0) || (a.address[10] == 0xff && a.address[11] == 0xff);
}

SocketAddress as_v4(const SocketAddress& a) {
  return SocketAddress::ipv4({a.address[12], a.address[13], a.address[14], a.address[15]}, a.port);
}

bool usable(const SocketAddress& a) {
  if (a.port == 0) return false;
  if (!a.ipv6) {
    auto b = a.address;
    bool zero = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    return !zero && !broadcast && (b[0] & 0xf0) != 0xe0;
  }
  bool all_zero = std::all_of(a.address.begin(), a.address.end(), [](std::uint8_t x) { return x == 0; });
  if (all_zero || a.address[0] == 0xff) return false;
  // The mask compares the first ten bits, so fe80 to febf, the link-local range, is refused.
  if (a.address[0] == 0xfe && (a.address[1] & 0xc0) == 0x80) return false;
  return a.flow_info == 0 && a.scope_id == 0;
}

// Callers must pass AF_INET or AF_INET6 only, because every family other than AF_INET is read as
// IPv6. Ports and flow info are converted to host order; address bytes stay in network order.
SocketAddress from_sockaddr(const sockaddr* sa) {
  SocketAddress out;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(out.address.data(), &in->sin_addr, 4);
    out.port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out.ipv6 = true;
    std::memcpy(out.address.data(), &in6->sin6_addr, 16);
    out.port = ntohs(in6->sin6_port);
    out.flow_info = ntohl(in6->sin6_flowinfo);
    out.scope_id = in6->sin6_scope_id;
  }
  return out;
}

bool in_v4_block(const std::array<std::uint8_t, 4>& a, std::uint32_t base, int bits) {
  std::uint32_t value = (std::uint32_t(a[0]) << 24) | (std::uint32_t(a[1]) << 16) | (std::uint32_t(a[2]) << 8) | a[3];
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
  return (value & mask) == (base & mask);
}

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | d;
}

// The prefix may be shorter than the block, as missing bytes count as zero, but must not exceed 16
// bytes. A length of 23 compares two whole bytes and then seven bits with mask 0xfe, so 2001:1ff::
// matches 2001::/23 and 2001:200:: does not.
bool in_v6_block(const std::array<std::uint8_t, 16>& a, std::initializer_list<std::uint8_t> prefix, int bits) {
  std::array<std::uint8_t, 16> p{};
  std::copy(prefix.begin(), prefix.end(), p.begin());
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (p[i] & mask)) return false;
  }
  return true;
}

}  // namespace

Result<std::string> parse_proxy_address(std::string_view mode, std::string_view host, std::uint16_t port) {
  std::string_view scheme;
  // The socks5h scheme leaves resolving the target host name to the proxy instead of the local
  // machine.
  if (mode == "socks5") scheme = "socks5h";
  else if (mode == "https") scheme = "https";
  else if (mode == "http") scheme = "http";
  else return fail("代理协议不支持");
  if (port == 0 || !is_valid_proxy_host(host)) return fail("代理地址格式不正确");
  std::string out(scheme);
  out += "://";
  // A bare IPv6 host needs brackets, or its colons could not be told from the one before the port.
  // A host that already has them is not wrapped twice.
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

Result<std::string_view> proxy_check_route(std::string_view mode, bool has_credentials) {
  if (mode == "http" || mode == "https" || mode == "socks5")
    return has_credentials ? std::string_view(kTransportGateway) : std::string_view(kTransportDirect);
  if (mode == "none") {
    if (has_credentials) return fail("直连环境不能携带代理认证信息");
    return std::string_view(kTransportDirect);
  }
  return fail("代理类型不受支持");
}

// Three outcomes: false for no credentials, true for a valid pair, an error for half a pair or one
// the mode's rules refuse. Callers must not read an error as "no credentials".
Result<bool> check_proxy_credential_pair(std::string_view mode, std::string_view username, std::string_view password) {
  if (username.empty() && password.empty()) return false;
  if (username.empty() || password.empty()) return fail("代理认证信息不完整");
  TRY(validate_proxy_credential(mode, username, password));
  return true;
}

std::vector<SocketAddress> order_resolved_addresses(std::vector<SocketAddress> addresses) {
  std::vector<SocketAddress> v4s, v6s;
  for (SocketAddress a : addresses) {
    if (is_mapped_v4(a)) a = as_v4(a);
    if (!usable(a)) continue;
    (a.ipv6 ? v6s : v4s).push_back(a);
  }
  auto less = [](const SocketAddress& x, const SocketAddress& y) {
    if (x.address != y.address) return x.address < y.address;
    return x.port < y.port;
  };
  auto same = [](const SocketAddress& x, const SocketAddress& y) { return x.address == y.address && x.port == y.port; };
  for (auto* list : {&v4s, &v6s}) {
    // std::unique removes only neighbouring duplicates, so the sort must come first.
    std::sort(list->begin(), list->end(), less);
    list->erase(std::unique(list->begin(), list->end(), same), list->end());
  }
  std::vector<SocketAddress> out;
  std::size_t i = 0, j = 0;
  while (out.size() < 8 && (i < v4s.size() || j < v6s.size())) {
    if (i < v4s.size()) out.push_back(v4s[i++]);
    // The limit is tested again because the line above may have added the eighth entry. When one
    // family runs out, the other fills the remaining places.
    if (out.size() < 8 && j < v6s.size()) out.push_back(v6s[j++]);
  }
  return out;
}

std::string_view strip_host_brackets(std::string_view host) {
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

ResolveOutcome resolve_host_within(std::string_view host, std::uint16_t port, std::chrono::milliseconds limit) {
  // getaddrinfo cannot be cancelled: it runs on its own thread, and a resolution still running at the deadline
  // is left to finish into a shared slot nobody reads any more.
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    ResolveOutcome outcome;
  };
  auto slot = std::make_shared<Slot>();
  // The detached thread can outlive this call and the memory behind host, so it captures owned
  // copies and shares ownership of the slot.
  std::string name(host);
  std::string service = std::to_string(port);
  try {
    std::thread([slot, name, service] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* list = nullptr;
      ResolveOutcome outcome;
      if (getaddrinfo(name.c_str(), service.c_str(), &hints, &list) == 0) {
        outcome.kind = ResolveOutcome::Kind::Resolved;
        for (addrinfo* p = list; p; p = p->ai_next)
          if (p->ai_family == AF_INET || p->ai_family == AF_INET6) outcome.addresses.push_back(from_sockaddr(p->ai_addr));
        freeaddrinfo(list);
      }
      std::lock_guard lock(slot->mutex);
      slot->outcome = std::move(outcome);
      slot->finished = true;
      slot->done.notify_all();
    }).detach();
  } catch (...) {
    // Thread creation can throw; the default outcome reports that as Failed.
    return ResolveOutcome{};
  }
  std::unique_lock lock(slot->mutex);
  // The predicate covers a resolver that finished before the wait began as well as spurious
  // wakeups.
  if (!slot->done.wait_for(lock, limit, [&] { return slot->finished; }))
    return ResolveOutcome{ResolveOutcome::Kind::TimedOut, {}};
  return slot->outcome;
}

Result<std::vector<SocketAddress>> resolve_check_upstream(std::string_view host, std::uint16_t port) {
  ResolveOutcome r = resolve_host_within(strip_host_brackets(host), port, std::chrono::seconds(3));
  if (r.kind == ResolveOutcome::Kind::TimedOut) return fail(kResolveTimedOut);
  if (r.kind == ResolveOutcome::Kind::Failed) return fail(kResolveFailed);
  auto ordered = order_resolved_addresses(std::move(r.addresses));
  // A lookup that succeeded but left no usable address is reported like a failed one.
  if (ordered.empty()) return fail(kResolveFailed);
  return ordered;
}

UpstreamReachability probe_upstream_reachability(std::string_view host, std::uint16_t port) {
  auto deadline = Clock::now() + std::chrono::seconds(3);
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
  // Resolution spends from the same deadline as the connections: if it takes 1 s, about 2 s remain
  // for all addresses together.
  ResolveOutcome r = resolve_host_within(strip_host_brackets(host), port, std::max(left(), std::chrono::milliseconds(0)));
  if (r.kind == ResolveOutcome::Kind::TimedOut) return UpstreamReachability::TimedOut;
  if (r.kind == ResolveOutcome::Kind::Failed || r.addresses.empty()) return UpstreamReachability::LookupFailed;
  bool any_timeout = false;
  for (const SocketAddress& a : r.addresses) {
    auto rest = left();
    if (rest <= std::chrono::milliseconds(0)) return UpstreamReachability::TimedOut;
    auto connected = platform::connect_tcp(a, rest);
    if (connected) return UpstreamReachability::Reachable;
    // One timeout outweighs refusals from other addresses: after a timeout and a refusal the
    // result is TimedOut, not Unreachable.
    if (connected.error() == ETIMEDOUT) any_timeout = true;
  }
  if (any_timeout || left() <= std::chrono::milliseconds(0)) return UpstreamReachability::TimedOut;
  return UpstreamReachability::Unreachable;
}

// The port of the result stays at its default, so a caller that needs one must set it.
std::optional<SocketAddress> parse_ip_literal(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string copy(text);
  SocketAddress out;
  if (inet_pton(AF_INET, copy.c_str(), out.address.data()) == 1) return out;
  out.ipv6 = true;
  if (inet_pton(AF_INET6, copy.c_str(), out.address.data()) == 1) return out;
  return std::nullopt;
}

bool is_public_ipv4_address(const std::array<std::uint8_t, 4>& a) {
  struct Block {
    std::uint32_t base;
    int bits;
  };
  static constexpr Block kBlocks[] = {
      {v4(0, 0, 0, 0), 8},        {v4(10, 0, 0, 0), 8},      {v4(172, 16, 0, 0), 12},   {v4(192, 168, 0, 0), 16},
      {v4(100, 64, 0, 0), 10},    {v4(127, 0, 0, 0), 8},     {v4(169, 254, 0, 0), 16},  {v4(192, 0, 0, 0), 24},
      {v4(192, 0, 2, 0), 24},     {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},  {v4(192, 31, 196, 0), 24},
      {v4(192, 175, 48, 0), 24},  {v4(192, 52, 193, 0), 24}, {v4(192, 88, 99, 0), 24},  {v4(198, 18, 0, 0), 15},
      {v4(224, 0, 0, 0), 4},      {v4(240, 0, 0, 0), 4},
  };
  for (const Block& b : kBlocks)
    if (in_v4_block(a, b.base, b.bits)) return false;
  return true;
}

bool is_public_ip_address(const SocketAddress& a) {
  if (!a.ipv6) return is_public_ipv4_address({a.address[0], a.address[1], a.address[2], a.address[3]});
  if (first_96_zero_or_mapped(a)) return is_public_ipv4_address({a.address[12], a.address[13], a.address[14], a.address[15]});
  const auto& b = a.address;
  // Only 2000::/3 can be public, which already rules out fd00::1 and fe80::1; the lines below cut
  // special blocks out of that range.
  if (!in_v6_block(b, {0x20}, 3)) return false;
  if (in_v6_block(b, {0x20, 0x01, 0x00, 0x00}, 23)) return false;
  if (in_v6_block(b, {0x20, 0x01, 0x0d, 0xb8}, 32)) return false;
  if (in_v6_block(b, {0x20, 0x02}, 16)) return false;
  if (in_v6_block(b, {0x26, 0x20, 0x00, 0x4f, 0x80, 0x00}, 48)) return false;
  if (in_v6_block(b, {0x3f, 0xff}, 20)) return false;
  return true;
}

SocketAddress canonical_ip_address(const SocketAddress& a) {
  if (a.ipv6 && first_96_zero_or_mapped(a)) return as_v4(a);
  return a;
}

std::string ip_address_text(const SocketAddress& a) {
  char buffer[INET6_ADDRSTRLEN] = {};
  // glibc writes IPv6 in the RFC 5952 form (lower case, longest zero run compressed, mapped forms dotted).
  if (!inet_ntop(a.ipv6 ? AF_INET6 : AF_INET, a.address.data(), buffer, sizeof buffer)) return {};
  return buffer;
}

}  // namespace dovevid::proxies
