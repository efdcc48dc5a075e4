#include "loopback_gateway/gateway_frame.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace dovevid::loopback_gateway {
namespace {

using namespace std::chrono_literals;

SocketAddress at(const char* text) { return platform::parse_socket_address(text).value(); }

TEST(UpstreamSnapshot, RefusesUnsafeOrMalformedLists) {
  struct Case {
    std::vector<SocketAddress> addresses;
    bool accepted;
  };
  // The same address without a scope or flow value is accepted in the table below, so these two
  // cases can fail only on the extra field.
  SocketAddress scoped = at("[2001:db8::1]:1080");
  scoped.scope_id = 2;
  SocketAddress flowing = at("[2001:db8::1]:1080");
  flowing.flow_info = 7;
  // Ports 1001 to 1009 keep the nine entries distinct, so the list is refused for its length and
  // not as duplicates; its first eight entries are accepted.
  std::vector<SocketAddress> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back(at(("10.0.0.1:" + std::to_string(1000 + i)).c_str()));
  std::vector<SocketAddress> eight(nine.begin(), nine.begin() + 8);
  const Case cases[] = {
      {{at("[::1]:1080")}, true},
      {{at("127.0.0.1:1080"), at("[2001:db8::1]:1080")}, true},
      {eight, true},
      {nine, false},
      {{}, false},
      {{at("10.0.0.1:1080"), at("10.0.0.1:1080")}, false},
      {{at("10.0.0.1:0")}, false},
      {{at("224.0.0.1:1080")}, false},
      {{at("239.255.255.255:1080")}, false},
      {{at("255.255.255.255:1080")}, false},
      {{at("0.0.0.0:1080")}, false},
      {{at("[::]:1080")}, false},
      {{at("[::ffff:10.0.0.1]:1080")}, false},
      {{at("[fe80::1]:1080")}, false},
      {{at("[ff02::1]:1080")}, false},
      {{scoped}, false},
      {{flowing}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(check_upstream_address_snapshot({cases[i].addresses}), cases[i].accepted) << "case " << i;
}

TEST(HandshakeBudget, GivesAtMostOnePhaseAndTheMessageWhenSpent) {
  GatewayTimings timings;
  // About 15 s of budget remain but the default phase limit is 5 s, so the result is exactly 5 s;
  // the clamp also hides the moments that pass between the two clock readings.
  auto left = handshake_time_left(Clock::now() + 15s, timings, "spent");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, std::chrono::duration_cast<Clock::duration>(5s));
  EXPECT_EQ(handshake_time_left(Clock::now() - 1ms, timings, "spent").error(), "spent");
}

TEST(UpstreamConnect, TheLastFailureIsWordedAndNoTimeMeansNoAddress) {
  SocketAddress closed;
  {
    // Binding port 0 yields a free port, and leaving the block closes the listener, so a
    // connection to the noted address is refused.
    auto listener = platform::bind_tcp_listener(SocketAddress::ipv4({127, 0, 0, 1}, 0)).value();
    closed = platform::local_address_of(listener.get()).value();
  }
  GatewayTimings timings;
  auto refused = connect_upstream({{closed}}, 1s, timings, kSocks5ConnectTexts);
  EXPECT_EQ(refused.error(), "无法连接上游 SOCKS5：连接被拒绝");
  // With no time allowed the list counts as having no usable address, though it holds one.
  auto none = connect_upstream({{closed}}, Clock::duration::zero(), timings, kHttpConnectTexts);
  EXPECT_EQ(none.error(), "无法连接 HTTP 代理上游：没有可用地址");
}

TEST(Gateway, AnIdleGatewayStopsAndItsPortCloses) {
  auto gateway = start_loopback_gateway(
      GatewayKind::Http, {{at("127.0.0.1:9")}}, [](std::uint32_t) { return true; },
      [](UniqueFd, GatewayShared&) -> Result<bool> { return false; }, {});
  ASSERT_TRUE(gateway.has_value()) << gateway.error();
  // A copy, because the gateway is moved away and destroyed before the address is used again.
  auto address = gateway->local_address();
  EXPECT_EQ(address.text().rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(gateway->is_serving());
  { auto moved = std::move(*gateway); }
  auto r = platform::connect_tcp(address, 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(platform::io_error_kind(r.error()), platform::IoErrorKind::ConnectionRefused);
}

// Identification and the predicate run on each connection's own thread: a peer whose check is slow does not
// hold up the next connection.
TEST(Gateway, ASlowPredicateDoesNotHoldUpTheNextConnection) {
  // Declared before the gateway, so they are destroyed after it: its threads use them by reference
  // through the predicate.
  std::mutex mutex;
  std::condition_variable changed;
  bool first_entered = false, first_released = false;
  int calls = 0;
  auto predicate = [&](std::uint32_t) {
    std::unique_lock lock(mutex);
    // Only the first call blocks. Its wait gives up the mutex, which lets the second call get in,
    // and the 30 s limit keeps a failed run from hanging.
    if (++calls > 1) return true;
    first_entered = true;
    changed.notify_all();
    changed.wait_for(lock, 30s, [&] { return first_released; });
    return true;
  };
  auto routine = [](UniqueFd browser, GatewayShared& shared) -> Result<bool> {
    std::uint8_t served = 's';
    (void)platform::write_all(browser.get(), std::span(&served, 1), Clock::now() + 5s, shared.wake.fd());
    return false;
  };
  auto gateway = start_loopback_gateway(GatewayKind::Socks5, {{at("127.0.0.1:9")}}, predicate, routine, {});
  ASSERT_TRUE(gateway.has_value()) << gateway.error();
  auto first = platform::connect_tcp(gateway->local_address(), 2s);
  ASSERT_TRUE(first.has_value());
  {
    std::unique_lock lock(mutex);
    // The second client connects only once the first is inside the predicate, so the second is
    // certain to be the call that returns at once.
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return first_entered; }));
  }
  auto second = platform::connect_tcp(gateway->local_address(), 2s);
  ASSERT_TRUE(second.has_value());
  std::uint8_t byte = 0;
  // The limit of 20 s is shorter than the 30 s hold: if connections were handled one after
  // another, this read would time out before the first was let go.
  auto got = platform::read_exact(second->get(), std::span(&byte, 1), Clock::now() + 20s, -1);
  {
    // Released before the read is asserted, so a failure does not leave the first predicate call
    // waiting.
    std::lock_guard lock(mutex);
    first_released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(byte, 's');
  ASSERT_TRUE(platform::read_exact(first->get(), std::span(&byte, 1), Clock::now() + 20s, -1).has_value());
  EXPECT_EQ(gateway->counters().authorised_connections.load(), 2u);
}

// The null predicate is never called, as the start already fails on the snapshot: an unspecified
// address in one case, an empty list in the other.
TEST(Gateway, AnUnsafeSnapshotFailsTheStartWithTheKindsMessage) {
  auto routine = [](UniqueFd, GatewayShared&) -> Result<bool> { return false; };
  EXPECT_EQ(start_loopback_gateway(GatewayKind::Socks5, {{at("0.0.0.0:1")}}, nullptr, routine, {}).error(),
            "SOCKS5 上游地址快照不安全");
  EXPECT_EQ(start_loopback_gateway(GatewayKind::Http, {}, nullptr, routine, {}).error(),
            "HTTP 代理上游地址快照不安全");
}

}  // namespace
}  // namespace dovevid::loopback_gateway
