/*
 * Wraps Linux TCP sockets in calls that return failures as values and can be cut short by a
 * deadline or a wake descriptor. Addresses pass through to_sockaddr and from_sockaddr on their way
 * to and from the kernel. The deadline reads and writes go through wait_for to wait_ready, the
 * poll loop that tells readiness, wake and timeout apart. relay_sockets waits in the same loop,
 * but moves its bytes with splice through one pipe per direction. A signalled WakeEvent stays
 * signalled, so a single one can end many waits.
 */
#include "platform/loopback_socket.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

namespace dovevid::platform {
namespace {

// The caller hands `length` to the kernel with the storage, because bind and connect take the size
// of the family's own structure, not of sockaddr_storage. Port and flow info change to network
// order here, while the address bytes are copied as they stand. IPv4 uses just the first 4 of the
// 16 bytes.
sockaddr_storage to_sockaddr(const SocketAddress& a, socklen_t& length) {
  sockaddr_storage s{};
  if (a.ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(s);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(a.port);
    v6.sin6_flowinfo = htonl(a.flow_info);
    v6.sin6_scope_id = a.scope_id;
    std::memcpy(&v6.sin6_addr, a.address.data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(s);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(a.port);
    std::memcpy(&v4.sin_addr, a.address.data(), 4);
    length = sizeof(sockaddr_in);
  }
  return s;
}

// Reverses to_sockaddr. A family other than IPv4 and IPv6 gives nullopt, which the callers turn
// into EAFNOSUPPORT.
std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& s) {
  SocketAddress a;
  if (s.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(s);
    std::memcpy(a.address.data(), &v4.sin_addr, 4);
    a.port = ntohs(v4.sin_port);
    return a;
  }
  if (s.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(s);
    a.ipv6 = true;
    std::memcpy(a.address.data(), &v6.sin6_addr, 16);
    a.port = ntohs(v6.sin6_port);
    a.flow_info = ntohl(v6.sin6_flowinfo);
    a.scope_id = v6.sin6_scope_id;
    return a;
  }
  return std::nullopt;
}

// Turns a deadline into a poll timeout: -1 waits without limit and 0 only looks. Rounding up
// matters: with 0.4 ms left, rounding down would give 0 and report a timeout before the deadline,
// while ceil gives 1.
int milliseconds_until(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The cap of 1 << 30 ms, about 12 days, keeps a far deadline within the range of int.
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

timeval to_timeval(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // A zero timeout means "forever" to the kernel: the smallest real one instead.
  if (us <= 0) us = 1;
  // For example, 1.5 s is 1500000 us and becomes 1 second plus 500000 microseconds.
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

std::unexpected<IoFailure> io_fail(IoErrorKind kind) { return std::unexpected(IoFailure{kind, 0}); }
std::unexpected<IoFailure> io_fail_errno(int e) { return std::unexpected(io_failure_of(e)); }

// Waits for one direction of `fd` until the deadline; Woken becomes Interrupted, a run-out limit TimedOut.
IoStatus wait_for(int fd, bool write, Clock::time_point deadline, int wake_fd) {
  PollItem item{fd, !write, write};
  // Checked before polling, so a deadline that has passed gives TimedOut even if the descriptor is
  // ready.
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return io_fail(IoErrorKind::TimedOut);
  auto outcome = wait_ready(std::span(&item, 1), wake_fd, left);
  if (!outcome) return io_fail_errno(outcome.error());
  if (*outcome == WaitOutcome::Woken) return io_fail(IoErrorKind::Interrupted);
  if (*outcome == WaitOutcome::TimedOut) return io_fail(IoErrorKind::TimedOut);
  return {};
}

}  // namespace

SocketAddress SocketAddress::ipv4(std::array<std::uint8_t, 4> bytes, std::uint16_t port) {
  SocketAddress a;
  std::copy(bytes.begin(), bytes.end(), a.address.begin());
  a.port = port;
  return a;
}

bool SocketAddress::is_loopback() const {
  if (!ipv6) return address[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address == kLoopback6;
}

// IPv6 is put in brackets so that the colon before the port stays unambiguous. A non-zero scope id
// is written as a number, as in [fe80::1%2]:80, a form that parse_socket_address does not accept
// because inet_pton takes no zone.
std::string SocketAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ipv6 ? AF_INET6 : AF_INET, address.data(), buffer, sizeof buffer);
  std::string out;
  if (ipv6) {
    out = "[" + std::string(buffer);
    if (scope_id != 0) out += "%" + std::to_string(scope_id);
    out += "]";
  } else {
    out = buffer;
  }
  return out + ":" + std::to_string(port);
}

// Accepts "a.b.c.d:port" and "[v6]:port" with literal addresses only; no name is looked up, so
// this never blocks on a resolver.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress a;
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    a.ipv6 = true;
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    // An IPv6 address without brackets ends up here: "::1:80" splits at its last colon into host
    // "::1" and port "80", and the colon left in the host gets it refused.
    if (host.find(':') != std::string::npos) return std::nullopt;
    port_text = text.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars takes no plus or minus sign for an unsigned value, and the end check refuses
  // trailing text such as "80x". Five digits can still mean 65536 to 99999, hence the range check
  // before the cast to 16 bits.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  a.port = static_cast<std::uint16_t>(port);
  if (::inet_pton(a.ipv6 ? AF_INET6 : AF_INET, host.c_str(), a.address.data()) != 1) return std::nullopt;
  return a;
}

// The setting holds for the whole process. write_all suppresses the signal per call with
// MSG_NOSIGNAL, but splice has no such flag, so the relay needs this to get EPIPE as an error
// instead of being killed.
void ignore_broken_pipe_signal() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Raises the soft limit to the hard one, which needs no privilege. A failure is ignored and leaves
// the old limit in force.
void raise_open_file_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

IoErrorKind io_error_kind(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      return IoErrorKind::ConnectionBroken;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddressNotAvailable;
    case ETIMEDOUT:
    // A blocking recv or send that runs into SO_RCVTIMEO or SO_SNDTIMEO fails with EAGAIN, so it
    // counts as a timeout here. Code that uses non-blocking calls has to handle EAGAIN before it
    // gets this far, as read_available does.
    case EAGAIN:
      return IoErrorKind::TimedOut;
    default:
      return IoErrorKind::Other;
  }
}

IoFailure io_failure_of(int e) { return IoFailure{io_error_kind(e), e}; }

SysResult<WakeEvent> WakeEvent::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  WakeEvent w;
  w.fd_ = UniqueFd(fd);
  return w;
}

void WakeEvent::signal() const {
  std::uint64_t one = 1;
  // The counter is never read, so it stays non-zero and the descriptor readable for every poller.
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Polls with a zero timeout, so it neither blocks nor consumes the signal.
bool WakeEvent::signalled() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Port 0 lets the kernel choose a free port, which local_address_of then reports. On a failed bind
// or listen, errno is copied into the result before `owned` closes the socket, so the close cannot
// overwrite it.
SysResult<UniqueFd> bind_tcp_listener(const SocketAddress& address, int backlog) {
  int fd = ::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(errno);
  UniqueFd owned(fd);
  socklen_t length;
  sockaddr_storage s = to_sockaddr(address, length);
  if (address.ipv6) {
    // Keeps an IPv6 listener from taking IPv4 connections as well. The result is not checked, so a
    // refusal here does not fail the bind.
    int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&s), length) != 0) return std::unexpected(errno);
  if (::listen(fd, backlog) != 0) return std::unexpected(errno);
  return owned;
}

SysStatus set_nonblocking(int fd, bool nonblocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(errno);
  int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return std::unexpected(errno);
  return {};
}

SysResult<SocketAddress> local_address_of(int fd) {
  sockaddr_storage s{};
  socklen_t length = sizeof s;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &length) != 0) return std::unexpected(errno);
  auto a = from_sockaddr(s);
  if (!a) return std::unexpected(EAFNOSUPPORT);
  return *a;
}

SysResult<SocketAddress> peer_address_of(int fd) {
  sockaddr_storage s{};
  socklen_t length = sizeof s;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&s), &length) != 0) return std::unexpected(errno);
  auto a = from_sockaddr(s);
  if (!a) return std::unexpected(EAFNOSUPPORT);
  return *a;
}

// Sorts accept errors by what the accept loop can do. Running out of descriptors lasts until some
// are closed, and the waiting connection keeps the listener readable, so an immediate retry would
// spin; that case asks for a pause.
AcceptFailureAction accept_failure_action(int e) {
  switch (e) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
      return AcceptFailureAction::RetryNow;
    case EMFILE:
    case ENFILE:
      return AcceptFailureAction::RetryAfterPause;
    default:
      return AcceptFailureAction::Stop;
  }
}

SysResult<AcceptedConnection> accept_connection(int listener) {
  sockaddr_storage s{};
  socklen_t length = sizeof s;
  // On Linux the new socket does not inherit O_NONBLOCK from the listener, so it starts out
  // blocking.
  int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&s), &length, SOCK_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  AcceptedConnection c{UniqueFd(fd), {}};
  auto peer = from_sockaddr(s);
  if (!peer) return std::unexpected(EAFNOSUPPORT);
  c.peer = *peer;
  return c;
}

SysResult<WaitOutcome> wait_readable(int fd, int wake_fd, std::optional<Clock::duration> limit) {
  PollItem item{fd, true, false};
  return wait_ready(std::span(&item, 1), wake_fd, limit);
}

// Waits until at least one item is ready in a direction it asked for, the wake descriptor is
// readable or the limit runs out. The readable and writable fields are meaningful only after
// Ready; the other outcomes can leave them as they were.
SysResult<WaitOutcome> wait_ready(std::span<PollItem> items, int wake_fd, std::optional<Clock::duration> limit) {
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  // A few descriptors on the stack (the relays and handshakes); a listener's many waiting connections on the heap.
  pollfd few[8];
  std::vector<pollfd> many;
  pollfd* fds = few;
  // One slot is needed for the wake descriptor, so 7 items still fit on the stack and 8 go to the
  // heap.
  if (items.size() + 1 > std::size(few)) {
    many.resize(items.size() + 1);
    fds = many.data();
  }
  for (;;) {
    std::size_t n = 0;
    for (auto& item : items) {
      short events = static_cast<short>((item.want_read ? POLLIN : 0) | (item.want_write ? POLLOUT : 0));
      // poll reports errors and hang-ups even when no event is requested. An item that wants
      // nothing gets descriptor -1, which poll skips; otherwise a hung-up peer would end each poll
      // at once and this loop would spin.
      fds[n++] = pollfd{events ? item.fd : -1, events, 0};
    }
    fds[n++] = pollfd{wake_fd, POLLIN, 0};
    int r = ::poll(fds, n, milliseconds_until(deadline));
    if (r < 0) {
      // The timeout is worked out again from the fixed deadline, so repeated signals cannot
      // stretch the wait.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // The wake is looked at first, so it wins over items that are ready in the same poll. A
    // wake_fd of -1 means there is none.
    if (wake_fd >= 0 && (fds[n - 1].revents & POLLIN)) return WaitOutcome::Woken;
    if (r == 0) return WaitOutcome::TimedOut;
    bool any = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      short got = fds[i].revents;
      // A broken descriptor counts as ready in the wanted directions, so that the caller's next
      // read or write picks up the actual error or end.
      bool broken = got & (POLLERR | POLLHUP | POLLNVAL);
      items[i].readable = items[i].want_read && ((got & POLLIN) || broken);
      items[i].writable = items[i].want_write && ((got & POLLOUT) || broken);
      any = any || items[i].readable || items[i].writable;
    }
    if (any) return WaitOutcome::Ready;
  }
}

void shutdown_both(int fd) { ::shutdown(fd, SHUT_RDWR); }
void shutdown_sending(int fd) { ::shutdown(fd, SHUT_WR); }

// Takes ownership, so the descriptor closes when the parameter goes away. The shutdown comes first
// because it acts on the connection itself, even if another descriptor still refers to it.
void shutdown_and_close(UniqueFd socket) {
  if (socket) ::shutdown(socket.get(), SHUT_RDWR);
}

// Connects in non-blocking mode so that the limit can be enforced with poll, then returns the
// socket in blocking mode.
SysResult<UniqueFd> connect_tcp(const SocketAddress& address, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  int fd = ::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(errno);
  UniqueFd owned(fd);
  socklen_t length;
  sockaddr_storage s = to_sockaddr(address, length);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&s), length) != 0) {
    // After EINTR the connection attempt carries on in the kernel, just as with EINPROGRESS, so
    // both wait for the outcome instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(errno);
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, milliseconds_until(deadline));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      if (r == 0) return std::unexpected(ETIMEDOUT);
      break;
    }
    // Writability only says that the attempt is over. SO_ERROR tells whether it succeeded, and
    // holds ECONNREFUSED, for example, when it did not.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return std::unexpected(errno);
    if (error != 0) return std::unexpected(error);
  }
  if (auto blocking = set_nonblocking(fd, false); !blocking) return std::unexpected(blocking.error());
  return owned;
}

IoStatus set_io_timeouts(int fd, Clock::duration receive, Clock::duration send) {
  timeval r = to_timeval(receive), s = to_timeval(send);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0) return io_fail_errno(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s) != 0) return io_fail_errno(errno);
  return {};
}

// Returns after the first bytes to arrive; 0 means the peer ended its sending.
std::expected<std::size_t, IoFailure> read_some(int fd, std::span<std::uint8_t> buffer, Clock::time_point deadline,
                                                int wake_fd) {
  for (;;) {
    if (auto ready = wait_for(fd, false, deadline, wake_fd); !ready) return std::unexpected(ready.error());
    // Readiness does not guarantee that recv finds data, so the time left is also set as the
    // socket's own timeout. It stays on the socket afterwards and replaces the receive value from
    // set_io_timeouts.
    timeval t = to_timeval(deadline - Clock::now());
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) != 0) return io_fail_errno(errno);
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail_errno(errno);
    }
    return static_cast<std::size_t>(n);
  }
}

// Never waits: an empty optional means nothing has arrived yet, while a contained 0 means the end
// of the stream.
std::expected<std::optional<std::size_t>, IoFailure> read_available(int fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return io_fail_errno(errno);
  }
}

// One deadline covers the whole buffer. On failure, bytes already read are gone from the socket
// and lie at the front of `buffer`, without a count. An empty buffer succeeds without touching the
// socket.
IoStatus read_exact(int fd, std::span<std::uint8_t> buffer, Clock::time_point deadline, int wake_fd) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = read_some(fd, buffer.subspan(done), deadline, wake_fd);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return io_fail(IoErrorKind::UnexpectedEnd);
    done += *n;
  }
  return {};
}

IoStatus write_all(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline, int wake_fd) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (auto ready = wait_for(fd, true, deadline, wake_fd); !ready) return ready;
    timeval t = to_timeval(deadline - Clock::now());
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t) != 0) return io_fail_errno(errno);
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail_errno(errno);
    }
    if (n == 0) return io_fail(IoErrorKind::WriteZero);
    // A send may take only part of the bytes; the next round continues after them under the same
    // deadline.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

struct Pipe {
  UniqueFd read_end, write_end;
  std::size_t capacity = 0;
  std::size_t pending = 0;
};

SysResult<Pipe> make_pipe(std::size_t wanted) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(errno);
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // A size above the user's pipe allowance is refused; the default size then stays.
  ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(wanted));
  int size = ::fcntl(fds[1], F_GETPIPE_SZ);
  p.capacity = size > 0 ? static_cast<std::size_t>(size) : 4096;
  return p;
}

enum class Moved { Bytes, End, Nothing };

// Socket into pipe: Bytes, End (the peer ended its sending) or Nothing (would block).
std::expected<Moved, int> fill(int socket, Pipe& pipe) {
  // The relay calls this only with an empty pipe, so EAGAIN can only come from the socket having
  // no data, not from a full pipe.
  ssize_t n = ::splice(socket, nullptr, pipe.write_end.get(), nullptr, pipe.capacity - pipe.pending,
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n > 0) {
    pipe.pending += static_cast<std::size_t>(n);
    return Moved::Bytes;
  }
  if (n == 0) return Moved::End;
  if (errno == EAGAIN || errno == EINTR) return Moved::Nothing;
  return std::unexpected(errno);
}

// Pipe into socket: Bytes, End (the socket took 0 bytes) or Nothing (would block).
std::expected<Moved, int> drain(Pipe& pipe, int socket) {
  // `pending` must be above 0: splicing 0 bytes returns 0, which would be taken for End.
  ssize_t n = ::splice(pipe.read_end.get(), nullptr, socket, nullptr, pipe.pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n > 0) {
    pipe.pending -= static_cast<std::size_t>(n);
    return Moved::Bytes;
  }
  if (n == 0) return Moved::End;
  if (errno == EAGAIN || errno == EINTR) return Moved::Nothing;
  return std::unexpected(errno);
}

std::unexpected<RelayFailure> relay_fail(RelayStep step, int e) {
  return std::unexpected(RelayFailure{step, io_failure_of(e)});
}
std::unexpected<RelayFailure> relay_fail(RelayStep step, IoErrorKind kind) {
  return std::unexpected(RelayFailure{step, IoFailure{kind, 0}});
}

}  // namespace

// Owns both sockets, so every return closes them, including the failures. Each direction has its
// own pipe and end flag, which lets one side finish sending while the other still answers.
std::expected<RelayEnd, RelayFailure> relay_sockets(UniqueFd client, UniqueFd upstream, const std::atomic<bool>& stop,
                                                   int wake_fd, std::size_t pipe_bytes) {
  ignore_broken_pipe_signal();
  const int c = client.get(), u = upstream.get();
  if (auto r = set_nonblocking(c); !r) return relay_fail(RelayStep::Setup, r.error());
  if (auto r = set_nonblocking(u); !r) return relay_fail(RelayStep::Setup, r.error());
  auto up = make_pipe(pipe_bytes);
  if (!up) return relay_fail(RelayStep::Setup, up.error());
  auto down = make_pipe(pipe_bytes);
  if (!down) return relay_fail(RelayStep::Setup, down.error());
  bool client_ended = false, upstream_ended = false;

  for (;;) {
    if (stop.load()) {
      shutdown_both(c);
      shutdown_both(u);
      return RelayEnd::Stopped;
    }
    bool progress = false;
    // Refilling only an empty pipe holds a fast sender back to the pace of the receiver. It also
    // means that an end is seen only after the earlier bytes were passed on, so the shutdown below
    // cannot cut them off.
    if (up->pending == 0 && !client_ended) {
      auto r = fill(c, *up);
      if (!r) return relay_fail(RelayStep::ReadClient, r.error());
      if (*r == Moved::Bytes) progress = true;
      if (*r == Moved::End) {
        client_ended = true;
        progress = true;
        shutdown_sending(u);
      }
    }
    if (up->pending > 0) {
      auto r = drain(*up, u);
      if (!r) return relay_fail(RelayStep::WriteUpstream, r.error());
      if (*r == Moved::End) return relay_fail(RelayStep::UpstreamStoppedReceiving, IoErrorKind::WriteZero);
      if (*r == Moved::Bytes) progress = true;
    }
    bool upstream_would_block = false;
    if (down->pending == 0 && !upstream_ended) {
      auto r = fill(u, *down);
      if (!r) return relay_fail(RelayStep::ReadUpstream, r.error());
      if (*r == Moved::Nothing) upstream_would_block = true;
      if (*r == Moved::Bytes) progress = true;
      if (*r == Moved::End) {
        upstream_ended = true;
        progress = true;
        shutdown_sending(c);
      }
    }
    if (down->pending > 0 && !upstream_would_block) {
      auto r = drain(*down, c);
      if (!r) return relay_fail(RelayStep::WriteClient, r.error());
      if (*r == Moved::End) return relay_fail(RelayStep::ClientStoppedReceiving, IoErrorKind::WriteZero);
      if (*r == Moved::Bytes) progress = true;
    }
    if (client_ended && upstream_ended && up->pending == 0 && down->pending == 0) return RelayEnd::BothEnded;
    // Polling starts only once a full round has moved nothing in either direction.
    if (progress) continue;

    // Each socket is watched for just what its pipes allow: reading while the outgoing pipe is
    // empty, writing while the incoming one holds bytes. Once the client has ended and nothing is
    // pending, only reading from upstream is left.
    PollItem items[2] = {
        {c, up->pending == 0 && !client_ended, down->pending > 0},
        {u, down->pending == 0 && !upstream_ended, up->pending > 0},
    };
    // There is no time limit, so an idle relay stays here until traffic or a wake. The outcome is
    // not examined, because the loop reads `stop` again; whoever stops the relay must therefore
    // set `stop` before signalling.
    auto waited = wait_ready(items, wake_fd, std::nullopt);
    if (!waited) return relay_fail(RelayStep::Setup, waited.error());
  }
}

struct NamedThread::State {
  std::function<void()> body;
  std::string name;
  std::atomic<bool> done{false};
  pthread_t thread{};
  bool joined = false;
};

namespace {
void* run_named_thread(void* raw) {
  auto* state = static_cast<NamedThread::State*>(raw);
  ::pthread_setname_np(::pthread_self(), state->name.c_str());
  state->body();
  // Destroys the body and what it captured before `done` is set, so a thread reported as finished
  // no longer holds those objects.
  state->body = nullptr;
  state->done.store(true);
  return nullptr;
}
}  // namespace

NamedThread::NamedThread(NamedThread&& o) noexcept : state_(std::move(o.state_)) {}
NamedThread& NamedThread::operator=(NamedThread&& o) noexcept {
  if (this != &o) {
    // Blocks until the thread held so far has ended, since its State is about to be replaced.
    join();
    state_ = std::move(o.state_);
  }
  return *this;
}
NamedThread::~NamedThread() { join(); }
// False for an empty handle too, and join empties the handle, so ask before joining.
bool NamedThread::finished() const { return state_ && state_->done.load(); }
void NamedThread::join() {
  if (state_ && !state_->joined) {
    ::pthread_join(state_->thread, nullptr);
    state_->joined = true;
  }
  state_.reset();
}

SysResult<NamedThread> start_named_thread(std::string_view name, std::size_t stack_bytes, std::function<void()> body) {
  auto state = std::make_shared<NamedThread::State>();
  state->body = std::move(body);
  // Linux allows 15 characters plus the terminating zero; pthread_setname_np would refuse a longer
  // name outright.
  state->name = std::string(name.substr(0, 15));
  pthread_attr_t attributes;
  if (int e = ::pthread_attr_init(&attributes); e != 0) return std::unexpected(e);
  int e = stack_bytes ? ::pthread_attr_setstacksize(&attributes, stack_bytes) : 0;
  // The thread gets a raw pointer and no share in the ownership. That holds because the handle
  // joins before it lets go of the State.
  if (e == 0) e = ::pthread_create(&state->thread, &attributes, run_named_thread, state.get());
  ::pthread_attr_destroy(&attributes);
  if (e != 0) return std::unexpected(e);
  NamedThread t;
  t.state_ = std::move(state);
  return t;
}

}  // namespace dovevid::platform
