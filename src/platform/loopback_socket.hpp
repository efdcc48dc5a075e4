#pragma once
// Plain TCP sockets for the loopback listeners and relays (the proxy gateways, the local API): listening and
// accepting with a wake-up event instead of sleeps, connecting within a limit, reads and writes that stop at a
// deadline, and a two-way relay that moves bytes through pipes with splice(2). Every descriptor is
// close-on-exec. Failures carry the system error number; callers word them.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace dovevid::platform {

using Clock = std::chrono::steady_clock;

// An IPv4 or IPv6 socket address (IPv6 with flow information and scope id).
struct SocketAddress {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};  // IPv4 uses the first 4 bytes
  std::uint16_t port = 0;                  // host order
  std::uint32_t flow_info = 0;
  std::uint32_t scope_id = 0;
  bool operator==(const SocketAddress&) const = default;

  static SocketAddress ipv4(std::array<std::uint8_t, 4> bytes, std::uint16_t port);
  // 127.0.0.0/8 or ::1.
  bool is_loopback() const;
  // "127.0.0.1:8080", "[::1]:1080" ("%scope" when there is a scope id).
  std::string text() const;
};

// An IP literal with a port: "a.b.c.d:port" or "[v6]:port" (no names, no scope text).
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// A send on a socket whose peer has gone must fail with EPIPE instead of ending the process (splice has no
// MSG_NOSIGNAL). Ignores SIGPIPE for the whole process; safe to call many times.
void ignore_broken_pipe_signal();
// Raises the soft limit of open descriptors to the hard limit (a relay holds six descriptors, so 128 of them
// outgrow the usual soft limit of 1,024). Nothing here uses select(), so a large limit is safe.
void raise_open_file_limit();

// What an I/O failure was, in the classes callers word.
enum class IoErrorKind {
  PermissionDenied,     // EACCES, EPERM
  ConnectionRefused,    // ECONNREFUSED
  ConnectionBroken,     // ECONNRESET, ECONNABORTED, EPIPE
  AddressNotAvailable,  // EADDRNOTAVAIL
  TimedOut,             // ETIMEDOUT, EAGAIN (a receive or send timeout ran out)
  UnexpectedEnd,        // the peer closed before the bytes asked for arrived
  WriteZero,            // a write took no byte
  Interrupted,          // the wake-up event was signalled (a stop)
  Other,
};
struct IoFailure {
  IoErrorKind kind = IoErrorKind::Other;
  int error_number = 0;  // 0 for UnexpectedEnd, WriteZero and Interrupted
};
IoErrorKind io_error_kind(int error_number);
IoFailure io_failure_of(int error_number);
using IoStatus = std::expected<void, IoFailure>;

// A wake-up event (eventfd). Once signalled it stays readable, so every thread polling it wakes, now and later.
class WakeEvent {
 public:
  static SysResult<WakeEvent> create();
  int fd() const { return fd_.get(); }
  void signal() const;
  bool signalled() const;

 private:
  UniqueFd fd_;
};

// TCP listener bound to `address` (SO_REUSEADDR is not set: the system picks a fresh port for port 0).
SysResult<UniqueFd> bind_tcp_listener(const SocketAddress& address, int backlog = 128);
SysStatus set_nonblocking(int fd, bool nonblocking = true);
SysResult<SocketAddress> local_address_of(int fd);
SysResult<SocketAddress> peer_address_of(int fd);

// What an accept loop does after accept(2) failed with this error: go on at once (a connection that went away
// or a passing shortage), go on after a pause (out of descriptors), or stop.
enum class AcceptFailureAction { RetryNow, RetryAfterPause, Stop };
AcceptFailureAction accept_failure_action(int error_number);
inline constexpr std::chrono::milliseconds kAcceptPause{50};

struct AcceptedConnection {
  UniqueFd socket;  // blocking, close-on-exec
  SocketAddress peer;
};
// One accept on a non-blocking listener: EAGAIN when nothing is waiting.
SysResult<AcceptedConnection> accept_connection(int listener);

// Waits until `fd` is readable (or has a connection waiting) or the wake event is signalled.
enum class WaitOutcome { Ready, Woken, TimedOut };
SysResult<WaitOutcome> wait_readable(int fd, int wake_fd, std::optional<Clock::duration> limit = std::nullopt);

// General readiness wait over descriptors plus the wake event; EINTR is retried within the limit.
struct PollItem {
  int fd = -1;
  bool want_read = false;
  bool want_write = false;
  bool readable = false;  // set on return (also on hang-up or error, so that the next call reports it)
  bool writable = false;
};
SysResult<WaitOutcome> wait_ready(std::span<PollItem> items, int wake_fd, std::optional<Clock::duration> limit);

// Shuts both directions down and closes; errors are of no interest at that point.
void shutdown_and_close(UniqueFd socket);
void shutdown_both(int fd);
void shutdown_sending(int fd);

// Connects within `limit` (non-blocking connect, poll, SO_ERROR); the socket is returned in blocking mode.
// A limit that runs out is ETIMEDOUT.
SysResult<UniqueFd> connect_tcp(const SocketAddress& address, Clock::duration limit);

// Reads and writes that stop at `deadline`: each call first waits (poll on the socket and the wake event, so a
// stop ends it at once) and then reads or writes with SO_RCVTIMEO/SO_SNDTIMEO set to the time left.
// wake_fd may be -1.
IoStatus set_io_timeouts(int fd, Clock::duration receive, Clock::duration send);
IoStatus read_exact(int fd, std::span<std::uint8_t> buffer, Clock::time_point deadline, int wake_fd);
IoStatus write_all(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline, int wake_fd);
// Up to buffer.size() bytes; 0 means the peer ended its sending.
std::expected<std::size_t, IoFailure> read_some(int fd, std::span<std::uint8_t> buffer, Clock::time_point deadline,
                                                int wake_fd);
// What has arrived, without waiting: up to buffer.size() bytes, 0 when the peer ended its sending, nothing when
// no byte is waiting.
std::expected<std::optional<std::size_t>, IoFailure> read_available(int fd, std::span<std::uint8_t> buffer);

// The two-way relay between a client ("browser") socket and an upstream socket. Each round, in this order:
// read the client if nothing is pending toward the upstream, write what is pending to the upstream, read the
// upstream if nothing is pending toward the client, write what is pending to the client; a side that ends its
// sending has the other side's sending direction shut down. At most one pipe's worth of bytes is held per
// direction. Rounds without progress wait in poll() on both sockets and the wake event. The relay ends when
// both sides have ended and nothing is pending, when `stop` is seen at the start of a round (both sockets are
// then shut down in both directions) or on the first failure. Both sockets are closed on every path.
enum class RelayStep {
  Setup,                    // non-blocking mode or the pipes could not be set up
  ReadClient,
  WriteUpstream,
  UpstreamStoppedReceiving,  // the upstream took 0 bytes
  ReadUpstream,
  WriteClient,
  ClientStoppedReceiving,
};
struct RelayFailure {
  RelayStep step;
  IoFailure failure;
};
enum class RelayEnd { BothEnded, Stopped };
inline constexpr std::size_t kRelayPipeBytes = 64 * 1024;
std::expected<RelayEnd, RelayFailure> relay_sockets(UniqueFd client, UniqueFd upstream, const std::atomic<bool>& stop,
                                                   int wake_fd, std::size_t pipe_bytes = kRelayPipeBytes);

// A joinable thread with a chosen name (at most 15 bytes) and stack size. Destroying it joins.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&&) noexcept;
  NamedThread& operator=(NamedThread&&) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();
  bool joinable() const { return state_ != nullptr; }
  // True once the body has returned.
  bool finished() const;
  void join();

  struct State;

 private:
  friend SysResult<NamedThread> start_named_thread(std::string_view, std::size_t, std::function<void()>);
  std::shared_ptr<State> state_;
};
// 0 for the stack size keeps the default. The error number when the thread cannot be created.
SysResult<NamedThread> start_named_thread(std::string_view name, std::size_t stack_bytes, std::function<void()> body);

}  // namespace dovevid::platform
