#pragma once
// What the SOCKS5 and the HTTP proxy gateways share: the upstream address snapshot, the handle, the listener
// with its admission of local processes, the counters, the handshake budget, labelled deadline I/O, the
// upstream connection and the stop. A gateway listens on 127.0.0.1 with a port the system picks and serves
// only connections whose owning process is of our user and accepted by the caller's predicate.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "loopback_gateway/secret_bytes.hpp"
#include "platform/loopback_socket.hpp"
#include "platform/socket_owner.hpp"

namespace dovevid::loopback_gateway {

using platform::Clock;
using platform::IoFailure;
using platform::SocketAddress;
using platform::UniqueFd;

// The upstream addresses the caller resolved, tried in this order.
struct UpstreamAddressSnapshot {
  std::vector<SocketAddress> addresses;
};
bool check_upstream_address_snapshot(const UpstreamAddressSnapshot& snapshot);

// Serve the local process with this id? Called once per connection, on that connection's thread: several
// calls may run at once. A predicate answers at once for a process it knows it will never serve; only while
// the answer can still change may it wait.
using PeerProcessPredicate = std::function<bool(std::uint32_t pid)>;

struct GatewayCounters {
  std::atomic<std::uint64_t> live_connections{0};
  std::atomic<std::uint64_t> accepted_connections{0};
  std::atomic<std::uint64_t> identified_peers{0};
  std::atomic<std::uint64_t> authorised_connections{0};
  // SOCKS5 only.
  std::atomic<std::uint64_t> upstream_auth_rejections{0};
  std::atomic<std::uint64_t> upstream_greeting_unanswered{0};
  std::atomic<std::uint64_t> upstream_other_handshake_outcomes{0};
  // HTTP only.
  std::atomic<std::uint64_t> completed_relays{0};
  std::atomic<std::uint64_t> upstream_proxy_auth_required{0};
};

// The time limits, with the values the gateways use; tests shorten them.
struct GatewayTimings {
  std::chrono::milliseconds handshake_budget{15000};
  std::chrono::milliseconds phase_limit{5000};
  std::chrono::milliseconds connect_attempt_limit{2000};
  platform::PeerLookupLimits identification{};
  // For tests only: observes how each connection ended.
  std::function<void(const std::string&)> connection_outcome;
};

inline constexpr std::uint64_t kMaxLiveConnections = 128;
// Connections whose owner is still being identified (or judged by the predicate) have a budget of their own:
// a live slot is taken only once the owner is accepted, so peers the predicate refuses can never hold the
// slots of the ones it serves. While this budget is spent, accepted connections wait their turn in order of
// arrival (at most kMaxWaitingConnections of them; a newcomer beyond is closed).
inline constexpr std::uint64_t kMaxIdentifyingConnections = 32;
inline constexpr std::size_t kMaxWaitingConnections = 4096;
inline constexpr std::size_t kConnectionStackBytes = 256 * 1024;

// Everything the listener and its connection threads share; lives until the last of them ends.
struct GatewayShared {
  UpstreamAddressSnapshot snapshot;
  PeerProcessPredicate predicate;
  GatewayTimings timings;
  std::atomic<bool> stop{false};
  platform::WakeEvent wake;
  GatewayCounters counters;
  std::atomic<bool> serving{true};
  // Live slots: connections whose owner was accepted.
  std::atomic<std::uint64_t> admitted{0};
  // Connections being identified.
  std::atomic<std::uint64_t> identifying{0};
};

// A connection routine owns the accepted socket. Its value says whether a relay ran to its end; its message
// is dropped by the listener (nothing is shown or logged).
using ConnectionRoutine = std::function<Result<bool>(UniqueFd browser, GatewayShared& shared)>;

enum class GatewayKind { Socks5, Http };

struct FrameTexts {
  const char* snapshot_unsafe;
  const char* create;      // {} = describe_io_failure
  const char* configure;   // {}
  const char* read;        // {}
  const char* not_loopback;
  const char* start;       // {}
  bool accept_ipv6_loopback;
  const char* listener_thread;
  const char* connection_thread;
};
extern const FrameTexts kSocks5FrameTexts;
extern const FrameTexts kHttpFrameTexts;

class LoopbackProxyGateway {
 public:
  LoopbackProxyGateway(LoopbackProxyGateway&&) noexcept = default;
  LoopbackProxyGateway& operator=(LoopbackProxyGateway&& o) noexcept;
  LoopbackProxyGateway(const LoopbackProxyGateway&) = delete;
  LoopbackProxyGateway& operator=(const LoopbackProxyGateway&) = delete;
  // Stops the gateway: ends every thread and closes every socket before it returns.
  ~LoopbackProxyGateway();
  // The same stop ahead of the destruction; the address and the final counters stay readable.
  void shutdown();

  const SocketAddress& local_address() const { return address_; }
  const GatewayCounters& counters() const { return shared_->counters; }
  GatewayKind kind() const { return kind_; }
  // False once the listener ended on an accept failure that cannot be retried.
  bool is_serving() const;

  // SOCKS5: an upstream refused the user name and password (or the method).
  bool upstream_rejected_credentials() const;
  // SOCKS5: greetings went unanswered and no handshake had another outcome.
  bool upstream_never_answered_greeting() const;
  // HTTP: a tunnel request was answered 407.
  bool upstream_demanded_proxy_auth() const;

 private:
  friend Result<LoopbackProxyGateway> start_loopback_gateway(GatewayKind, UpstreamAddressSnapshot,
                                                              PeerProcessPredicate, ConnectionRoutine,
                                                              GatewayTimings);
  LoopbackProxyGateway() = default;

  SocketAddress address_;
  GatewayKind kind_ = GatewayKind::Socks5;
  std::shared_ptr<GatewayShared> shared_;
  platform::NamedThread listener_;
};

// The common start-up: the snapshot check, a listener on 127.0.0.1:0, non-blocking mode, its address, the
// loopback check and the listener thread. The first failure is the result, with the kind's message.
Result<LoopbackProxyGateway> start_loopback_gateway(GatewayKind kind, UpstreamAddressSnapshot snapshot,
                                                    PeerProcessPredicate predicate, ConnectionRoutine routine,
                                                    GatewayTimings timings);

std::string describe_io_failure(const IoFailure& failure);
std::string describe_connect_failure(const IoFailure& failure);

// Time left of the handshake budget, at most one phase; the budget message when nothing is left.
Result<Clock::duration> handshake_time_left(Clock::time_point budget_deadline, const GatewayTimings& timings,
                                            std::string_view budget_message);

// Exact reads and full writes with the failure worded "读取{label}失败：{kind}" / "写入{label}失败：{kind}".
Status read_exact_labelled(int fd, std::span<std::uint8_t> buffer, Clock::time_point deadline, int wake_fd,
                           std::string_view label);
Status write_all_labelled(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline, int wake_fd,
                          std::string_view label);

struct UpstreamConnectTexts {
  const char* no_address;
  const char* all_failed;  // {} = describe_connect_failure
};
extern const UpstreamConnectTexts kSocks5ConnectTexts;
extern const UpstreamConnectTexts kHttpConnectTexts;

struct UpstreamConnection {
  UniqueFd socket;
  Clock::duration attempt_limit{};  // the per-attempt limit of the attempt that succeeded
};
// Tries the snapshot's addresses in order within `allowed`, each attempt given an even share of what is left
// (at most the attempt limit).
Result<UpstreamConnection> connect_upstream(const UpstreamAddressSnapshot& snapshot, Clock::duration allowed,
                                            const GatewayTimings& timings, const UpstreamConnectTexts& texts);

}  // namespace dovevid::loopback_gateway
