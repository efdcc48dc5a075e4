// The SOCKS5 gateway's readers through a real gateway: the browser's greeting and CONNECT request, and the
// upstream's method choice, authentication status and CONNECT reply. The first two bytes give the length of
// the browser's part; what follows it is everything the upstream answers. Each side ends its bytes with a
// half-close (the browser's once the gateway has identified its process), so every read either completes or
// meets the end at once; the input is done when the gateway has closed the browser's connection and
// reported how the connection ended.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fuzz_support.hpp"
#include "socks5_gateway/socks5_gateway.hpp"

using namespace dovevid;
using namespace dovevid::socks5_gateway;
using namespace std::chrono_literals;

namespace {

int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fuzz::broken("upstream socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    fuzz::broken("upstream listener");
  port = ntohs(address.sin_port);
  return fd;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // libFuzzer's own timer
    if (n <= 0) return;  // the other side closed first: what is left is not read
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the end; false when nothing ends it within `limit` (a hang of the reader).
bool drain(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
  }
}

// The fake upstream: each connection gets the current answer, a half-close, and is read to its end.
struct Upstream {
  std::mutex mutex;
  std::string answer;
  int listener = -1;
  std::uint16_t port = 0;
  Upstream() {
    listener = listen_on_loopback(port);
    std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string bytes;
        {
          std::lock_guard lock(mutex);
          bytes = answer;
        }
        write_all(fd, bytes);
        ::shutdown(fd, SHUT_WR);
        (void)drain(fd, 10s);
        ::close(fd);
      }
    }).detach();
  }
};

struct Outcomes {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t seen = 0;
};

struct Harness {
  Upstream upstream;
  Outcomes outcomes;
  std::optional<LoopbackProxyGateway> gateway;
  Harness() {
    GatewayTimings timings;
    timings.handshake_budget = 3s;
    timings.phase_limit = 2s;
    timings.connect_attempt_limit = 2s;
    timings.identification.round = 1ms;
    timings.connection_outcome = [this](const std::string&) {
      std::lock_guard lock(outcomes.mutex);
      ++outcomes.seen;
      outcomes.changed.notify_all();
    };
    const auto self = static_cast<std::uint32_t>(::getpid());
    auto started = start_socks5_gateway({{platform::SocketAddress::ipv4({127, 0, 0, 1}, upstream.port)}},
                                        SecretBytes::copy_of(std::string_view("user")),
                                        SecretBytes::copy_of(std::string_view("secret")),
                                        [self](std::uint32_t pid) { return pid == self; }, timings);
    if (!started) fuzz::broken("gateway start");
    gateway.emplace(std::move(*started));
  }
};

int connect_to(const platform::SocketAddress& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(address.port);
  if (fd < 0 || !fuzz::connect_through_signals(fd, reinterpret_cast<sockaddr*>(&to), sizeof to)) fuzz::broken("connect gateway");
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness();
  if (size < 2) return 0;
  std::size_t browser_size = std::min<std::size_t>(static_cast<std::size_t>(data[0] << 8 | data[1]), size - 2);
  auto browser = fuzz::input_text(data + 2, browser_size);
  auto upstream = fuzz::input_text(data + 2 + browser_size, size - 2 - browser_size);
  {
    std::lock_guard lock(harness->upstream.mutex);
    harness->upstream.answer.assign(upstream);
  }
  const auto& counters = harness->gateway->counters();
  const std::uint64_t before = counters.authorised_connections.load();
  int fd = connect_to(harness->gateway->local_address());
  // The gateway identifies the connection's process by its established socket, so the bytes and the
  // half-close wait until it has. A connection it could not identify in its time (a loaded machine) is
  // closed unserved: nothing of the input was read, so there is nothing to judge.
  while (counters.authorised_connections.load() == before) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1) > 0) {
      ::close(fd);
      return 0;
    }
  }
  write_all(fd, browser);
  ::shutdown(fd, SHUT_WR);
  // Every phase has its deadline: a connection the gateway keeps open beyond them is a hang.
  FUZZ_REQUIRE(drain(fd, 20s));
  ::close(fd);
  std::unique_lock lock(harness->outcomes.mutex);
  FUZZ_REQUIRE(harness->outcomes.changed.wait_for(lock, 20s, [&] { return harness->outcomes.seen > before; }));
  return 0;
}
