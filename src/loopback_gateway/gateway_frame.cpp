/*
 * Runs a proxy gateway on the loopback interface that serves only connections whose owning process
 * a predicate accepts. start_loopback_gateway checks the upstream snapshot, binds the port and
 * starts the listener thread, which queues accepted connections and gives each one a thread of its
 * own as places allow. That thread identifies the peer, asks the predicate, takes a live slot and
 * only then runs the protocol routine. Both kinds of thread share one GatewayShared with the stop
 * flag, the wake event, the slot counts and the counters. shutdown sets the flag, signals the
 * event and joins the listener, which in turn joins its connection threads.
 */
#include "loopback_gateway/gateway_frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <list>
#include <thread>

namespace dovevid::loopback_gateway {

using platform::IoErrorKind;

// The values are matched to the fields by position, so their order matters. The texts with {}
// receive a described I/O failure, the two without are returned as they stand, and the flag says
// whether an IPv6 loopback listener address is accepted.
const FrameTexts kSocks5FrameTexts{
    "SOCKS5 上游地址快照不安全", "无法创建 SOCKS5 回环网关：{}", "无法配置 SOCKS5 回环网关：{}",
    "无法读取 SOCKS5 回环网关：{}", "SOCKS5 网关未绑定到回环地址", "无法启动 SOCKS5 回环网关：{}",
    true, "dv-socks5-lsn", "dv-socks5-conn",
};
const FrameTexts kHttpFrameTexts{
    "HTTP 代理上游地址快照不安全", "无法创建 HTTP 代理回环网关：{}", "无法配置 HTTP 代理回环网关：{}",
    "无法读取 HTTP 代理回环网关：{}", "HTTP 代理网关未绑定到 IPv4 回环地址", "无法启动 HTTP 代理回环网关：{}",
    false, "dv-http-lsn", "dv-http-conn",
};
const UpstreamConnectTexts kSocks5ConnectTexts{"无法连接上游 SOCKS5：没有可用地址", "无法连接上游 SOCKS5：{}"};
const UpstreamConnectTexts kHttpConnectTexts{"无法连接 HTTP 代理上游：没有可用地址", "无法连接 HTTP 代理上游：{}"};

namespace {

// The pattern is known only at run time, so fmt cannot check it while compiling; a malformed one
// would throw here, on the failure path.
std::string with_failure(const char* pattern, const IoFailure& failure) {
  return fmt::format(fmt::runtime(pattern), describe_io_failure(failure));
}

bool address_is_safe(const SocketAddress& a) {
  if (a.port == 0) return false;
  const auto& b = a.address;
  if (!a.ipv6) {
    bool any = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    return !any && !broadcast && !(b[0] >= 224 && b[0] <= 239);
  }
  if (a.flow_info != 0 || a.scope_id != 0) return false;
  bool unspecified = std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
  bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff &&
                b[11] == 0xff;
  bool multicast = b[0] == 0xff;
  // Masking the second byte with 0xc0 compares just its top two bits, which makes the test
  // fe80::/10: fe80 to febf match, fec0 does not.
  bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return !unspecified && !mapped && !multicast && !link_local;
}

void drop(UniqueFd socket) { platform::shutdown_and_close(std::move(socket)); }

// An empty predicate and one that throws both count as a refusal, so no connection is served
// without an explicit yes, and no exception leaves the connection's thread from here.
bool predicate_accepts(const PeerProcessPredicate& predicate, std::uint32_t pid) {
  if (!predicate) return false;
  try {
    return predicate(pid);
  } catch (...) {
    return false;
  }
}

// Checks and counts in one atomic step. A failed exchange reloads current, so the limit is tested
// again against the fresh value: with one slot left and two threads asking, one gets it and the
// other returns false.
bool take_slot(std::atomic<std::uint64_t>& counter, std::uint64_t limit) {
  std::uint64_t current = counter.load();
  while (current < limit)
    if (counter.compare_exchange_weak(current, current + 1)) return true;
  return false;
}

void end_identification(GatewayShared& shared) { shared.identifying.fetch_sub(1); }

// On the connection's thread: identify the peer and ask the predicate, counted among the connections being
// identified; only an accepted owner takes a live slot and runs the routine. The live slot goes back before
// the connection stops counting as live, so that a slot is free once the live count fell.
void serve_connection(UniqueFd socket, GatewayShared& shared, const ConnectionRoutine& routine) {
  auto& counters = shared.counters;
  // Every exit before the live slot is taken has to go through here; otherwise the identification
  // place would stay counted and the listener would in time stop starting new ones.
  auto refuse = [&] {
    drop(std::move(socket));
    end_identification(shared);
  };
  auto peer = platform::identify_loopback_peer(socket.get(), shared.timings.identification, shared.wake.fd());
  if (!peer || shared.stop.load()) return refuse();
  counters.identified_peers.fetch_add(1);
  // A pid reused while a slow predicate ran must not be served: the process must still hold the socket.
  if (!predicate_accepts(shared.predicate, peer->pid) || !platform::process_holds_socket(peer->pid, peer->inode) ||
      shared.stop.load())
    return refuse();
  counters.authorised_connections.fetch_add(1);
  if (!take_slot(shared.admitted, kMaxLiveConnections)) return refuse();
  counters.live_connections.fetch_add(1);
  // The identification place is given back only once the live slot is held, and before the
  // routine, so long relays don't keep waiting connections from being identified.
  end_identification(shared);
  Result<bool> outcome = false;
  try {
    outcome = routine(std::move(socket), shared);
  } catch (...) {
    outcome = false;
  }
  // Three results are told apart: true is a completed relay, false an end without a message, and
  // an error carries its text. An exception is treated as false, so the callback below then gets
  // an empty string, as it does after a completed relay.
  if (outcome && *outcome) counters.completed_relays.fetch_add(1);
  if (shared.timings.connection_outcome) shared.timings.connection_outcome(outcome ? std::string() : outcome.error());
  shared.admitted.fetch_sub(1);
  counters.live_connections.fetch_sub(1);
}

// Starts the identification of the connections that waited longest, as far as the budget allows.
void start_identifications(std::deque<UniqueFd>& waiting, std::list<platform::NamedThread>& connections,
                           const std::shared_ptr<GatewayShared>& shared, const ConnectionRoutine& routine,
                           const FrameTexts* texts) {
  // Only the listener thread raises this count while connection threads lower it, so a plain load
  // followed by the add below cannot overshoot the limit.
  while (!waiting.empty() && shared->identifying.load() < kMaxIdentifyingConnections) {
    UniqueFd socket = std::move(waiting.front());
    waiting.pop_front();
    // Every live slot is held by a served connection: there is nothing to identify the peer for.
    if (shared->admitted.load() >= kMaxLiveConnections) {
      drop(std::move(socket));
      continue;
    }
    shared->identifying.fetch_add(1);
    // Identification (a scan of the processes' descriptors, milliseconds on a busy machine) and the
    // predicate run on the connection's own thread, so that one slow peer never holds up the next accept.
    auto body = [shared, routine, fd = std::make_shared<UniqueFd>(std::move(socket))]() mutable {
      // The body owns a reference to the shared state, which keeps the plain reference passed here
      // valid for the whole connection. The shared_ptr around the move-only descriptor keeps the
      // lambda copyable.
      serve_connection(std::move(*fd), *shared, routine);
    };
    auto thread = platform::start_named_thread(texts->connection_thread, kConnectionStackBytes, std::move(body));
    if (!thread) {
      // The body (and the socket it held) was released with the failed start.
      end_identification(*shared);
      continue;
    }
    connections.push_back(std::move(*thread));
  }
}

// Each round removes finished threads, starts what identifications it can and then accepts at most
// one connection. Every way out of the loop leads to the clean-up at the end.
void run_gateway_listener(UniqueFd listener, std::shared_ptr<GatewayShared> shared, ConnectionRoutine routine,
                          const FrameTexts* texts) {
  auto& counters = shared->counters;
  std::list<platform::NamedThread> connections;
  // Accepted connections waiting for an identification place, oldest first. They are accepted at once all the
  // same, so that the kernel's queue never fills and a served process's connection is never refused there.
  std::deque<UniqueFd> waiting;
  for (;;) {
    if (shared->stop.load()) break;
    connections.remove_if([](const platform::NamedThread& t) { return t.finished(); });
    start_identifications(waiting, connections, shared, routine, texts);
    // While connections wait, look again shortly for a place that became free.
    std::optional<Clock::duration> limit;
    // With nothing waiting there is no time limit, and the thread sleeps until a connection or the
    // wake event comes. A freed identification place does not signal that event, hence the short
    // poll.
    if (!waiting.empty()) limit = std::chrono::milliseconds(2);
    auto ready = platform::wait_readable(listener.get(), shared->wake.fd(), limit);
    if (!ready) {
      // Clearing the flag lets is_serving report that the listener ended by itself, since stop is
      // set only by shutdown.
      shared->serving = false;
      break;
    }
    if (*ready == platform::WaitOutcome::Woken) break;
    if (*ready == platform::WaitOutcome::TimedOut) continue;
    auto accepted = platform::accept_connection(listener.get());
    if (!accepted) {
      auto action = platform::accept_failure_action(accepted.error());
      if (action == platform::AcceptFailureAction::Stop) {
        shared->serving = false;
        break;
      }
      if (action == platform::AcceptFailureAction::RetryAfterPause) {
        // Out of descriptors: give finishing connections a moment instead of spinning; a stop still wakes.
        platform::PollItem none[1] = {{-1, false, false}};
        (void)platform::wait_ready(std::span(none, 0), shared->wake.fd(), platform::kAcceptPause);
      }
      continue;
    }
    counters.accepted_connections.fetch_add(1);
    UniqueFd socket = std::move(accepted->socket);
    if (shared->stop.load()) {
      drop(std::move(socket));
      break;
    }
    // With all live slots taken, a newcomer is closed at once instead of being queued. This is an
    // early check only; the binding one is take_slot on the connection's thread.
    if (!accepted->peer.is_loopback() || shared->admitted.load() >= kMaxLiveConnections ||
        waiting.size() >= kMaxWaitingConnections) {
      drop(std::move(socket));
      continue;
    }
    waiting.push_back(std::move(socket));
  }
  // Waiting connections are closed first, so their peers don't hang while the join below waits for
  // running connections to end.
  waiting.clear();
  connections.clear();  // joins every connection thread
}

}  // namespace

// Accepts one to eight addresses, each of them allowed and none listed twice; a single bad entry
// rejects the whole snapshot. Each entry is compared with those before it, at most 28 comparisons.
bool check_upstream_address_snapshot(const UpstreamAddressSnapshot& snapshot) {
  const auto& list = snapshot.addresses;
  if (list.empty() || list.size() > 8) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!address_is_safe(list[i])) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (list[i] == list[j]) return false;
  }
  return true;
}

// Maps the failure to a fixed phrase, so messages built from it carry no system error text; kinds
// not listed share the general one.
std::string describe_io_failure(const IoFailure& failure) {
  switch (failure.kind) {
    case IoErrorKind::PermissionDenied:
      return "被系统策略拒绝";
    case IoErrorKind::ConnectionBroken:
      return "连接已中断";
    case IoErrorKind::TimedOut:
      return "操作超时";
    case IoErrorKind::UnexpectedEnd:
      return "连接提前关闭";
    default:
      return "输入输出失败";
  }
}

std::string describe_connect_failure(const IoFailure& failure) {
  switch (failure.kind) {
    case IoErrorKind::PermissionDenied:
      return "连接被系统策略拒绝";
    case IoErrorKind::ConnectionRefused:
      return "连接被拒绝";
    case IoErrorKind::AddressNotAvailable:
      return "本机没有可用网络地址";
    case IoErrorKind::TimedOut:
      return "连接超时";
    default:
      return "连接失败";
  }
}

// Gives the time one handshake phase may take: what is left of the overall budget, capped by the
// phase limit. With 10 s left and a limit of 3 s it returns 3 s, with 1 s left it returns 1 s, and
// a spent budget is an error with the caller's message.
Result<Clock::duration> handshake_time_left(Clock::time_point budget_deadline, const GatewayTimings& timings,
                                            std::string_view budget_message) {
  auto left = budget_deadline - Clock::now();
  if (left <= Clock::duration::zero()) return fail(std::string(budget_message));
  return std::min<Clock::duration>(left, timings.phase_limit);
}

Status read_exact_labelled(int fd, std::span<std::uint8_t> buffer, Clock::time_point deadline, int wake_fd,
                           std::string_view label) {
  auto r = platform::read_exact(fd, buffer, deadline, wake_fd);
  if (!r) return fail(fmt::format("读取{}失败：{}", label, describe_io_failure(r.error())));
  return ok();
}

Status write_all_labelled(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline, int wake_fd,
                          std::string_view label) {
  auto r = platform::write_all(fd, bytes, deadline, wake_fd);
  if (!r) return fail(fmt::format("写入{}失败：{}", label, describe_io_failure(r.error())));
  return ok();
}

// Tries the addresses in order and returns the first that connects, along with the time that
// attempt was allowed, not the time it took.
Result<UpstreamConnection> connect_upstream(const UpstreamAddressSnapshot& snapshot, Clock::duration allowed,
                                            const GatewayTimings& timings, const UpstreamConnectTexts& texts) {
  const auto limit = Clock::now() + allowed;
  const std::size_t count = std::min<std::size_t>(snapshot.addresses.size(), 8);
  std::optional<IoFailure> last;
  for (std::size_t i = 0; i < count; ++i) {
    auto left = limit - Clock::now();
    if (left <= Clock::duration::zero()) break;
    // Shares the remaining time equally among the addresses not yet tried, so a silent one cannot
    // use up the others' share. With 8 s for four addresses the first gets 2 s; if it fails at
    // once, the second gets about 2.67 s. The per-attempt limit may shorten this.
    Clock::duration attempt = left / static_cast<long>(count - i);
    // The integer division gives zero when fewer clock ticks are left than addresses; the attempt
    // then takes all that remains.
    if (attempt <= Clock::duration::zero()) attempt = left;
    attempt = std::min<Clock::duration>(attempt, timings.connect_attempt_limit);
    auto socket = platform::connect_tcp(snapshot.addresses[i], attempt);
    if (socket) return UpstreamConnection{std::move(*socket), attempt};
    last = platform::io_failure_of(socket.error());
  }
  // Nothing was attempted, either because the list is empty or because the time was already up.
  // Otherwise the message describes the last failure only.
  if (!last) return fail(texts.no_address);
  return fail(fmt::format(fmt::runtime(texts.all_failed), describe_connect_failure(*last)));
}

LoopbackProxyGateway& LoopbackProxyGateway::operator=(LoopbackProxyGateway&& o) noexcept {
  if (this != &o) {
    // The gateway held so far must be stopped and its thread joined before its members are
    // replaced.
    shutdown();
    address_ = o.address_;
    kind_ = o.kind_;
    shared_ = std::move(o.shared_);
    listener_ = std::move(o.listener_);
  }
  return *this;
}

LoopbackProxyGateway::~LoopbackProxyGateway() { shutdown(); }

// The flag is set before the signal, so a thread that wakes already sees it. Blocks until the
// listener and its connection threads have ended; a moved-from or already stopped gateway returns
// at once.
void LoopbackProxyGateway::shutdown() {
  if (!shared_ || shared_->stop.load()) return;
  shared_->stop.store(true);
  shared_->wake.signal();
  listener_.join();
}

bool LoopbackProxyGateway::is_serving() const {
  return shared_ && !shared_->stop.load() && shared_->serving.load() && !listener_.finished();
}

bool LoopbackProxyGateway::upstream_rejected_credentials() const {
  return shared_->counters.upstream_auth_rejections.load() != 0;
}

// A single other handshake outcome is enough to make this false: three unanswered greetings and
// one different result mean that the upstream does respond at times.
bool LoopbackProxyGateway::upstream_never_answered_greeting() const {
  return shared_->counters.upstream_greeting_unanswered.load() != 0 &&
         shared_->counters.upstream_other_handshake_outcomes.load() == 0;
}

bool LoopbackProxyGateway::upstream_demanded_proxy_auth() const {
  return shared_->counters.upstream_proxy_auth_required.load() != 0;
}

Result<LoopbackProxyGateway> start_loopback_gateway(GatewayKind kind, UpstreamAddressSnapshot snapshot,
                                                    PeerProcessPredicate predicate, ConnectionRoutine routine,
                                                    GatewayTimings timings) {
  const FrameTexts& texts = kind == GatewayKind::Socks5 ? kSocks5FrameTexts : kHttpFrameTexts;
  platform::ignore_broken_pipe_signal();
  platform::raise_open_file_limit();
  if (!check_upstream_address_snapshot(snapshot)) return fail(texts.snapshot_unsafe);
  // Port 0 lets the system choose a free port, which is why the address is read back below before
  // it is checked and published.
  auto listener = platform::bind_tcp_listener(SocketAddress::ipv4({127, 0, 0, 1}, 0));
  if (!listener) return fail(with_failure(texts.create, platform::io_failure_of(listener.error())));
  if (auto r = platform::set_nonblocking(listener->get()); !r)
    return fail(with_failure(texts.configure, platform::io_failure_of(r.error())));
  auto address = platform::local_address_of(listener->get());
  if (!address) return fail(with_failure(texts.read, platform::io_failure_of(address.error())));
  bool loopback = address->ipv6 ? texts.accept_ipv6_loopback && address->is_loopback() : address->address[0] == 127;
  if (!loopback) return fail(texts.not_loopback);

  auto wake = platform::WakeEvent::create();
  if (!wake) return fail(with_failure(texts.start, platform::io_failure_of(wake.error())));
  auto shared = std::make_shared<GatewayShared>();
  shared->snapshot = std::move(snapshot);
  shared->predicate = std::move(predicate);
  shared->timings = timings;
  // The wake event and the rest of the shared state must be in place before the thread starts,
  // because the listener waits on the event in its first round.
  shared->wake = std::move(*wake);

  auto fd = std::make_shared<UniqueFd>(std::move(*listener));
  // The texts are passed by pointer, which is valid because both tables live as long as the
  // program. The thread starts last, so every earlier failure just releases what was opened.
  auto thread = platform::start_named_thread(texts.listener_thread, 0, [fd, shared, routine, t = &texts] {
    run_gateway_listener(std::move(*fd), shared, routine, t);
  });
  if (!thread) return fail(with_failure(texts.start, platform::io_failure_of(thread.error())));
  LoopbackProxyGateway gateway;
  gateway.address_ = *address;
  gateway.kind_ = kind;
  gateway.shared_ = std::move(shared);
  gateway.listener_ = std::move(*thread);
  return gateway;
}

}  // namespace dovevid::loopback_gateway
