#include "platform/loopback_socket.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/digest.hpp"

namespace dovevid::platform {
namespace {

using namespace std::chrono_literals;

struct Connected {
  UniqueFd client, server;
};

// Connecting before accepting works on one thread because the kernel completes the handshake for a
// listening socket by itself. The listener closes on return, which leaves the accepted connection
// untouched.
Connected connected_pair() {
  auto listener = bind_tcp_listener(SocketAddress::ipv4({127, 0, 0, 1}, 0));
  EXPECT_TRUE(listener.has_value());
  auto address = local_address_of(listener->get()).value();
  auto client = connect_tcp(address, 2s);
  EXPECT_TRUE(client.has_value());
  auto accepted = accept_connection(listener->get());
  EXPECT_TRUE(accepted.has_value());
  return {std::move(*client), std::move(accepted->socket)};
}

// The refused cases each hit a different rule: 65536 has a valid length but is out of range,
// "::1:80" lacks brackets, "[::1]80" lacks the colon, "+80" has a sign, and "localhost" and
// "1.2.3" are no full literals.
TEST(SocketAddressText, ParsesOnlyIpLiteralsWithPorts) {
  struct Case {
    const char* text;
    const char* round_trip;  // nullptr: refused
  } cases[] = {
      {"127.0.0.1:1080", "127.0.0.1:1080"}, {"[::1]:80", "[::1]:80"},     {"10.0.0.1:65535", "10.0.0.1:65535"},
      {"127.0.0.1:65536", nullptr},         {"127.0.0.1", nullptr},       {"localhost:80", nullptr},
      {"::1:80", nullptr},                  {"[::1]80", nullptr},         {"127.0.0.1:", nullptr},
      {"127.0.0.1:+80", nullptr},           {"[fe80::1%eth0]:80", nullptr}, {"1.2.3:80", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_address(c.text);
    if (!c.round_trip) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->text(), c.round_trip);
    }
  }
}

TEST(AcceptFailures, PassingShortagesAreRetriedAndTheRestStop) {
  EXPECT_EQ(accept_failure_action(ECONNABORTED), AcceptFailureAction::RetryNow);
  EXPECT_EQ(accept_failure_action(EINTR), AcceptFailureAction::RetryNow);
  EXPECT_EQ(accept_failure_action(ENOBUFS), AcceptFailureAction::RetryNow);
  EXPECT_EQ(accept_failure_action(EMFILE), AcceptFailureAction::RetryAfterPause);
  EXPECT_EQ(accept_failure_action(ENFILE), AcceptFailureAction::RetryAfterPause);
  EXPECT_EQ(accept_failure_action(EBADF), AcceptFailureAction::Stop);
  EXPECT_EQ(accept_failure_action(EINVAL), AcceptFailureAction::Stop);
}

// The three reads share one connection, so their order matters: the deadline case needs an empty
// socket, and the last case needs the bytes that the woken read left behind.
TEST(DeadlineIo, ReadsStopAtTheDeadlineAtTheEndAndAtAWake) {
  auto pair = connected_pair();
  auto wake = WakeEvent::create().value();
  std::uint8_t buffer[4];
  auto timed_out = read_exact(pair.server.get(), buffer, Clock::now() + 30ms, wake.fd());
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, IoErrorKind::TimedOut);

  const std::uint8_t two[] = {1, 2};
  ASSERT_TRUE(write_all(pair.client.get(), two, Clock::now() + 1s, -1).has_value());
  // Signalled while two bytes are already waiting, to show that the wake wins over readable data.
  wake.signal();
  auto woken = read_exact(pair.server.get(), buffer, Clock::now() + 5s, wake.fd());
  ASSERT_FALSE(woken.has_value());
  EXPECT_EQ(woken.error().kind, IoErrorKind::Interrupted);

  shutdown_sending(pair.client.get());
  // No wake descriptor this time, as the event is still signalled. The read gets the 2 queued
  // bytes, then meets the end with 2 of 4 still to come.
  auto ended = read_exact(pair.server.get(), buffer, Clock::now() + 5s, -1);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind, IoErrorKind::UnexpectedEnd);
}

TEST(Connect, ARefusedPortIsConnectionRefused) {
  SocketAddress closed;
  {
    // The listener closes at the end of this block, so the port was just valid but nobody listens
    // on it any more.
    auto listener = bind_tcp_listener(SocketAddress::ipv4({127, 0, 0, 1}, 0)).value();
    closed = local_address_of(listener.get()).value();
  }
  auto r = connect_tcp(closed, 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(io_error_kind(r.error()), IoErrorKind::ConnectionRefused);
}

// The fixed seed gives the same bytes on each run. The last block is cut to fit: with n = 10 the
// second copy takes 2 bytes.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    auto v = gen();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// Sends `bytes` and then ends the sending direction, while reading everything the other side sends.
std::string exchange(int fd, const std::string& bytes) {
  std::string received;
  // Writing needs its own thread. If both sides wrote their megabytes before reading, the buffers
  // between them would fill up and neither could go on.
  std::thread writer([&] {
    (void)write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                    Clock::now() + 60s, -1);
    shutdown_sending(fd);
  });
  std::uint8_t chunk[65536];
  for (;;) {
    auto n = read_some(fd, chunk, Clock::now() + 60s, -1);
    if (!n || *n == 0) break;
    received.append(reinterpret_cast<char*>(chunk), *n);
  }
  writer.join();
  return received;
}

TEST(Relay, CarriesBothDirectionsIntactAndEndsWhenBothSidesEnded) {
  auto browser = connected_pair();
  auto upstream = connected_pair();
  std::atomic<bool> stop{false};
  auto wake = WakeEvent::create().value();
  std::expected<RelayEnd, RelayFailure> result;
  std::thread relay([&] {
    result = relay_sockets(std::move(browser.server), std::move(upstream.client), stop, wake.fd());
  });
  // 8 MiB one way and 5 MiB the other, so the relay has to refill its pipes many times and one
  // direction ends while the other may still be running.
  const std::string up = random_bytes(8 << 20, 1), down = random_bytes(5 << 20, 2);
  std::string got_down;
  std::thread far([&] { got_down = exchange(browser.client.get(), up); });
  std::string got_up = exchange(upstream.server.get(), down);
  far.join();
  relay.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, RelayEnd::BothEnded);
  // Comparing digests keeps a mismatch from printing megabytes of random data.
  EXPECT_EQ(sha256(got_up), sha256(up));
  EXPECT_EQ(sha256(got_down), sha256(down));
}

TEST(Relay, AHalfCloseStillLetsTheAnswerThrough) {
  auto browser = connected_pair();
  auto upstream = connected_pair();
  std::atomic<bool> stop{false};
  auto wake = WakeEvent::create().value();
  std::thread relay([&] { (void)relay_sockets(std::move(browser.server), std::move(upstream.client), stop, wake.fd()); });
  const std::uint8_t request[] = {'q'};
  ASSERT_TRUE(write_all(browser.client.get(), request, Clock::now() + 5s, -1).has_value());
  shutdown_sending(browser.client.get());
  std::uint8_t got[1];
  ASSERT_TRUE(read_exact(upstream.server.get(), got, Clock::now() + 5s, -1).has_value());
  // The browser's end arrives upstream as an end of stream.
  EXPECT_EQ(read_some(upstream.server.get(), got, Clock::now() + 5s, -1).value(), 0u);
  const std::uint8_t answer[] = {'a', 'b'};
  ASSERT_TRUE(write_all(upstream.server.get(), answer, Clock::now() + 5s, -1).has_value());
  // Closing the upstream end supplies the second end of stream, which the relay needs before it
  // can return.
  upstream.server = UniqueFd();
  std::uint8_t two[2];
  ASSERT_TRUE(read_exact(browser.client.get(), two, Clock::now() + 5s, -1).has_value());
  EXPECT_EQ(two[1], 'b');
  EXPECT_EQ(read_some(browser.client.get(), two, Clock::now() + 5s, -1).value(), 0u);
  relay.join();
}

TEST(Relay, AStopEndsAnIdleRelayAndShutsBothSidesDown) {
  auto browser = connected_pair();
  auto upstream = connected_pair();
  std::atomic<bool> stop{false};
  auto wake = WakeEvent::create().value();
  std::expected<RelayEnd, RelayFailure> result;
  std::thread relay([&] {
    result = relay_sockets(std::move(browser.server), std::move(upstream.client), stop, wake.fd());
  });
  // Gives the relay time to settle into its poll. The test does not depend on it, because a stop
  // set earlier is seen at the top of the loop.
  std::this_thread::sleep_for(20ms);
  stop = true;
  wake.signal();
  relay.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, RelayEnd::Stopped);
  std::uint8_t b[1];
  // Both outer ends see a plain end of stream, not an error.
  EXPECT_EQ(read_some(browser.client.get(), b, Clock::now() + 5s, -1).value(), 0u);
  EXPECT_EQ(read_some(upstream.server.get(), b, Clock::now() + 5s, -1).value(), 0u);
}

TEST(Relay, AResetUpstreamEndsTheRelayWithTheUpstreamReadStep) {
  auto browser = connected_pair();
  auto upstream = connected_pair();
  std::atomic<bool> stop{false};
  // Lingering for zero seconds makes the close below send a reset instead of an orderly end.
  linger hard{1, 0};
  setsockopt(upstream.server.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  upstream.server = UniqueFd();
  // Runs on the test's own thread, since the reset ends the relay without a stop. The client has
  // sent nothing, so the first error comes from reading upstream.
  auto result = relay_sockets(std::move(browser.server), std::move(upstream.client), stop, -1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step, RelayStep::ReadUpstream);
  EXPECT_EQ(result.error().failure.kind, IoErrorKind::ConnectionBroken);
}

TEST(NamedThreads, CarryTheirNameAndTellWhenTheyAreDone) {
  std::atomic<bool> go{false};
  std::string seen;
  auto t = start_named_thread("dv-test-thread-long-name", 256 * 1024, [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
    while (!go) std::this_thread::yield();
  });
  ASSERT_TRUE(t.has_value());
  // The body spins until `go` is set, so the thread cannot have finished yet.
  EXPECT_FALSE(t->finished());
  go = true;
  t->join();
  // `seen` is read only after the join, when the thread no longer writes to it. The name is cut to
  // its first 15 characters.
  EXPECT_EQ(seen, "dv-test-thread-");
}

}  // namespace
}  // namespace dovevid::platform
