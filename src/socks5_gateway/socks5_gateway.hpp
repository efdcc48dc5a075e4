#pragma once
// The SOCKS5 gateway: a browser speaks SOCKS5 without authentication to 127.0.0.1 and the gateway's port; for
// each CONNECT the gateway authenticates upstream with the user name and password, asks for the same target,
// passes the upstream's answer back and relays the bytes.
#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "loopback_gateway/gateway_frame.hpp"

namespace dovevid::socks5_gateway {

using loopback_gateway::GatewayTimings;
using loopback_gateway::LoopbackProxyGateway;
using loopback_gateway::PeerProcessPredicate;
using loopback_gateway::SecretBytes;
using loopback_gateway::UpstreamAddressSnapshot;

struct SocksTarget {
  enum class Type : std::uint8_t { Ipv4 = 1, Domain = 3, Ipv6 = 4 };
  Type type = Type::Ipv4;
  std::string address;  // 4 or 16 address bytes, or the domain's bytes as sent
  std::uint16_t port = 0;
};

// The credentials are wiped when the call returns, whatever its outcome.
Result<LoopbackProxyGateway> start_socks5_gateway(UpstreamAddressSnapshot snapshot, SecretBytes user_name,
                                                  SecretBytes password, PeerProcessPredicate predicate,
                                                  GatewayTimings timings = {});

// The upstream handshake failures that mean the credentials (or the method) were refused.
bool is_upstream_credential_rejection(std::string_view message);

// ATYP, a domain's length byte, the address bytes and the port in network order.
void encode_socks5_address(const SocksTarget& target, std::string& out);

}  // namespace dovevid::socks5_gateway
