// The pure rules of a check: proxy URLs, hosts, the dialling order, public addresses, the route, the stages of
// the failure texts and their stored forms, and the retry rules of the lookup.
#include <gtest/gtest.h>

#include "proxies/check_route.hpp"
#include "proxies/exit_lookup.hpp"
#include "proxies/proxy_check.hpp"
#include "proxies/proxy_text.hpp"

namespace dovevid::proxies {
namespace {

// Builds a socket address from a bare literal. The parser sets no port, so it is added here; ip
// has to be valid because the result is dereferenced.
SocketAddress sa(std::string_view ip, std::uint16_t port) {
  auto a = parse_ip_literal(ip);
  EXPECT_TRUE(a) << ip;
  a->port = port;
  return *a;
}

std::vector<std::string> texts(const std::vector<SocketAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.text());
  return out;
}

// Modes are matched exactly: upper-case SOCKS5 and the URL scheme socks5h are both refused as
// modes. The want column holds either the URL or the error text.
TEST(ProxyAddress, BuildsTheClientUrlOrRefuses) {
  struct Case {
    const char* mode;
    const char* host;
    std::uint16_t port;
    const char* want;
  } cases[] = {
      {"socks5", "upstream-7", 1080, "socks5h://upstream-7:1080"},
      {"http", "2001:db8::1", 8080, "http://[2001:db8::1]:8080"},
      {"http", "[2001:db8::1]", 8080, "http://[2001:db8::1]:8080"},
      {"https", "node-1.", 443, "https://node-1.:443"},
      {"socks5h", "upstream-7", 1080, "代理协议不支持"},
      {"SOCKS5", "upstream-7", 1080, "代理协议不支持"},
      {"none", "upstream-7", 1080, "代理协议不支持"},
      {"", "upstream-7", 1080, "代理协议不支持"},
      {"http", "upstream-7", 0, "代理地址格式不正确"},
      {"http", "a_b", 80, "代理地址格式不正确"},
  };
  for (const auto& c : cases) {
    auto url = parse_proxy_address(c.mode, c.host, c.port);
    EXPECT_EQ(url ? *url : url.error(), c.want) << c.mode << " " << c.host;
  }
}

TEST(ProxyAddress, HostRule) {
  std::string label64(64, 'a');
  std::string long_host(256, 'a');
  for (std::string bad : {"a_b", "-a", "a-", "a..b", "代理", "1.2.3", "256.1.1.1", ".", "[]", "[1.2.3.4]", "a[b",
                          "[::1", "::g", ".a"})
    EXPECT_FALSE(is_valid_proxy_host(bad)) << bad;
  EXPECT_FALSE(is_valid_proxy_host(label64));
  EXPECT_FALSE(is_valid_proxy_host(long_host));
  for (std::string good : std::vector<std::string>{"node-1.", "upstream-7", "1.2.3.4", "::1", "[2001:db8::1]", std::string(63, 'b')})
    EXPECT_TRUE(is_valid_proxy_host(good)) << good;
}

TEST(ResolvedAddresses, MappedDuplicatesAndUnusableEntriesGoIpv4First) {
  std::vector<SocketAddress> in{sa("::ffff:192.0.2.1", 80), sa("192.0.2.1", 80), sa("2001:db8::2", 80),
                                sa("2001:db8::1", 80),      sa("0.0.0.0", 80),   sa("fe80::1", 80)};
  EXPECT_EQ(texts(order_resolved_addresses(in)),
            (std::vector<std::string>{"192.0.2.1:80", "[2001:db8::1]:80", "[2001:db8::2]:80"}));
  std::vector<SocketAddress> dropped{sa("255.255.255.255", 80), sa("224.0.0.1", 80), sa("::", 80),
                                     sa("ff02::1", 80),         sa("10.0.0.1", 0)};
  // The address itself would be accepted; the scope id alone makes it unusable, as the flow info
  // does for the next one.
  auto scoped = sa("2001:db8::9", 80);
  scoped.scope_id = 2;
  dropped.push_back(scoped);
  auto flowing = sa("2001:db8::8", 80);
  flowing.flow_info = 7;
  dropped.push_back(flowing);
  EXPECT_TRUE(order_resolved_addresses(dropped).empty());
  // An IPv4-compatible address stays IPv6.
  EXPECT_EQ(texts(order_resolved_addresses({sa("::1.2.3.4", 80)})), (std::vector<std::string>{"[::1.2.3.4]:80"}));
}

TEST(ResolvedAddresses, TenIpv4AndOneIpv6GiveEightAlternating) {
  std::vector<SocketAddress> in;
  for (int i = 10; i >= 1; --i) in.push_back(sa("10.0.0." + std::to_string(i), 80));
  in.push_back(sa("2001:db8::1", 80));
  EXPECT_EQ(texts(order_resolved_addresses(in)),
            (std::vector<std::string>{"10.0.0.1:80", "[2001:db8::1]:80", "10.0.0.2:80", "10.0.0.3:80", "10.0.0.4:80",
                                      "10.0.0.5:80", "10.0.0.6:80", "10.0.0.7:80"}));
  // Same address, different ports: both kept, by port.
  EXPECT_EQ(texts(order_resolved_addresses({sa("10.0.0.1", 81), sa("10.0.0.1", 80)})),
            (std::vector<std::string>{"10.0.0.1:80", "10.0.0.1:81"}));
}

TEST(PublicAddress, Blocks) {
  for (const char* ip : {"100.100.1.1", "192.0.0.9", "198.19.255.255", "240.0.0.1", "::ffff:10.0.0.1", "2001:db8::1",
                         "2002::1", "fd00::1", "::1", "::", "127.0.0.1", "169.254.1.1", "192.88.99.1", "224.1.1.1",
                         "2001::1", "2620:4f:8000::1", "3fff::1", "fe80::1", "0.1.2.3", "172.31.0.1"})
    EXPECT_FALSE(is_public_ip_address(*parse_ip_literal(ip))) << ip;
  for (const char* ip : {"11.22.33.44", "100.128.0.1", "198.20.0.1", "::ffff:11.22.33.44", "2a05:1::7", "172.32.0.1",
                         "2001:200::1"})
    EXPECT_TRUE(is_public_ip_address(*parse_ip_literal(ip))) << ip;
  EXPECT_EQ(ip_address_text(canonical_ip_address(*parse_ip_literal("::ffff:11.22.33.44"))), "11.22.33.44");
  EXPECT_EQ(ip_address_text(canonical_ip_address(*parse_ip_literal("2A05:0001:0:0:0:0:0:7"))), "2a05:1::7");
  // Only the longest zero run is shortened; the single zero groups before and after it stay
  // written as 0.
  EXPECT_EQ(ip_address_text(canonical_ip_address(*parse_ip_literal("2a05:0:1:0:0:1:0:7"))), "2a05:0:1::1:0:7");
}

TEST(CheckRoute, RouteAndCredentialPair) {
  auto route = [](std::string_view mode, bool creds) {
    // Merges value and error into one string so that both kinds of outcome compare the same way.
    auto r = proxy_check_route(mode, creds);
    return r ? std::string(*r) : r.error();
  };
  EXPECT_EQ(route("socks5", true), "browser-loopback-gateway-v1");
  EXPECT_EQ(route("socks5", false), "upstream-direct-v1");
  EXPECT_EQ(route("https", true), "browser-loopback-gateway-v1");
  EXPECT_EQ(route("none", false), "upstream-direct-v1");
  EXPECT_EQ(route("none", true), "直连环境不能携带代理认证信息");
  EXPECT_EQ(route("ftp", false), "代理类型不受支持");
  EXPECT_EQ(check_proxy_credential_pair("http", "alice", "").error(), "代理认证信息不完整");
  EXPECT_EQ(check_proxy_credential_pair("http", "", "secret").error(), "代理认证信息不完整");
  // Dereferenced on purpose: an empty pair is a success holding false, unlike the refusals above,
  // which hold no value.
  EXPECT_FALSE(*check_proxy_credential_pair("http", "", ""));
  EXPECT_TRUE(*check_proxy_credential_pair("socks5", "alice", "secret"));
  // HTTP Basic authentication separates user name and password with a colon, so a user name
  // containing one is refused.
  EXPECT_FALSE(check_proxy_credential_pair("http", "al:ice", "secret"));
  EXPECT_EQ(strip_host_brackets("[::1]"), "::1");
  EXPECT_EQ(strip_host_brackets("["), "[");
}

// Each message is first normalised to its stored form and the stage is then derived from that
// form. Both steps must agree: a changed stored text that the classifier does not know would move
// the failure to "unknown".
TEST(CheckFailures, StageOfEveryStoredTextAndItsNormalisation) {
  struct Case {
    std::string message;
    // Null means the message is stored unchanged.
    const char* stored;
    const char* stage;
  } cases[] = {
      {std::string(kResolveFailedText), nullptr, "connection"},
      {std::string(kConnectTimeoutText), nullptr, "connection"},
      {std::string(kUnreachableText), nullptr, "connection"},
      {std::string(kCredentialsRefusedText), nullptr, "authentication"},
      {std::string(kTunnelFailedText), nullptr, "authentication"},
      {std::string(kGatewayUnverifiedText), nullptr, "authentication"},
      {std::string(kHandshakeTimeoutText), nullptr, "handshake"},
      {std::string(kSocks5GreetingText), nullptr, "handshake"},
      {std::string(kExitServiceText), nullptr, "exitService"},
      {std::string(kGatewayInitText), nullptr, "unknown"},
      {"代理凭据已丢失，请重新导入", "代理凭据不可用，请重新导入", "authentication"},
      {"无法读取代理凭据：Secret Service 不可用", "代理凭据不可用，请重新导入", "authentication"},
      {"代理账号与密码组合超过系统凭据存储上限", "代理凭据不可用，请重新导入", "authentication"},
      {"代理或出口检测服务连续两次未响应", "代理或出口检测服务连续两次未响应（总时限 15 秒）", "unknown"},
      {"代理网络请求超时", "连接超时", "unknown"},
      {"无法连接代理节点", "无法连接代理节点", "unknown"},
      {"IP 检测服务返回异常状态", "IP 检测服务暂时不可用", "unknown"},
      {"代理协议不支持", "代理检测未完成", "unknown"},
      {"代理认证信息不完整", "代理检测未完成", "unknown"},
      {"网络检测初始化失败", "代理检测未完成", "unknown"},
      {"直连环境不能携带代理认证信息", "代理检测未完成", "unknown"},
  };
  for (const auto& c : cases) {
    std::string stored = normalize_proxy_check_message(c.message);
    EXPECT_EQ(stored, c.stored ? c.stored : c.message) << c.message;
    // Classified from the stored text, not the original, so the different credential failures all
    // reach "authentication" through one common message.
    EXPECT_EQ(classify_proxy_check_error(stored), c.stage) << stored;
  }
  EXPECT_EQ(classify_proxy_check_error(std::nullopt), "unknown");
}

TEST(CheckFailures, MessageAfterAFailedLookup) {
  using R = UpstreamReachability;
  // A failure of the exit service keeps its own text whatever the probe found, even an unreachable
  // proxy.
  EXPECT_EQ(describe_proxy_check_failure("IP 检测服务响应允许缓存", R::Unreachable), kExitServiceText);
  EXPECT_EQ(describe_proxy_check_failure("无法读取出口 IP 响应", R::Reachable), kExitServiceText);
  // For other failures the probe decides: the same lookup message gives three different texts
  // here, one for each way the probe can fail.
  EXPECT_EQ(describe_proxy_check_failure("无法连接代理节点", R::LookupFailed), kResolveFailedText);
  EXPECT_EQ(describe_proxy_check_failure("无法连接代理节点", R::TimedOut), kConnectTimeoutText);
  EXPECT_EQ(describe_proxy_check_failure("无法连接代理节点", R::Unreachable), kUnreachableText);
  // When the proxy does accept connections, a lookup that timed out points to the handshake, while
  // a failed connection, checked last, points to the tunnel.
  EXPECT_EQ(describe_proxy_check_failure("代理或出口检测服务连续两次未响应", R::Reachable), kHandshakeTimeoutText);
  EXPECT_EQ(describe_proxy_check_failure("代理网络请求超时", R::Reachable), kHandshakeTimeoutText);
  EXPECT_EQ(describe_proxy_check_failure("无法连接代理节点", R::Reachable), kTunnelFailedText);
}

// The flag says whether the lookup went through a proxy, and the retryable texts differ between
// the two routes. Only the unreadable response text appears in both lists.
TEST(ExitLookupRetry, RetryAndMergeRules) {
  for (const char* m : {"代理网络请求超时", "无法连接代理节点", "代理网络请求失败", "无法读取出口 IP 响应"})
    EXPECT_TRUE(is_retryable_exit_lookup_failure(m, true)) << m;
  for (const char* m : {"直连网络请求超时", "无法建立直连网络连接", "直连网络请求失败", "无法读取出口 IP 响应"})
    EXPECT_TRUE(is_retryable_exit_lookup_failure(m, false)) << m;
  // A direct-route timeout text is not retryable on the proxy route, although it is on its own.
  EXPECT_FALSE(is_retryable_exit_lookup_failure("直连网络请求超时", true));
  EXPECT_FALSE(is_retryable_exit_lookup_failure("IP 检测服务返回异常状态", true));
  // Two timeouts merge into one message that says so; with different failures, as in the third
  // case, the second attempt's text is reported.
  EXPECT_EQ(merge_exit_lookup_failures("代理网络请求超时", "代理网络请求超时", true), "代理或出口检测服务连续两次未响应");
  EXPECT_EQ(merge_exit_lookup_failures("直连网络请求超时", "直连网络请求超时", false), "直连或出口检测服务连续两次未响应");
  EXPECT_EQ(merge_exit_lookup_failures("代理网络请求超时", "无法连接代理节点", true), "无法连接代理节点");
  EXPECT_TRUE(is_exit_service_failure("出口 IP 响应嵌套层级超过上限"));
  EXPECT_TRUE(is_exit_service_failure("无法解析出口 IP"));
  EXPECT_FALSE(is_exit_service_failure("代理网络请求超时"));
}

// 25 samples are pushed with seconds 10 to 34. The first five are discarded, so the list runs from
// second 15 to 34, oldest first.
TEST(HealthSamples, TheNewestTwentyStay) {
  ProxyRecord r;
  for (int i = 0; i < 25; ++i) {
    r.status = i % 2 ? "online" : "failed";
    r.latency_ms = i % 2 ? std::optional<std::uint64_t>(i) : std::nullopt;
    push_proxy_health_sample(r, "2025-03-01T08:00:" + std::to_string(10 + i) + "+00:00");
  }
  ASSERT_EQ(r.recent_checks.size(), 20u);
  EXPECT_EQ(r.recent_checks.front().checked_at, "2025-03-01T08:00:15+00:00");
  // The last index is 24, an even number, which the loop marks as failed.
  EXPECT_EQ(r.recent_checks.back().status, "failed");
  EXPECT_EQ(r.recent_checks.back().checked_at, "2025-03-01T08:00:34+00:00");
}

// exit_ip follows the latest check, while confirmed_exit_ip is set by the first success and
// survives both a different exit and a failure.
TEST(CheckOutcome, SuccessKeepsAConfirmedExitFailureClearsTheExit) {
  ProxyRecord r;
  r.proxy_mode = "http";
  ExitIpLookup first{120, "11.22.33.44", "A", "B", "C", std::nullopt};
  record_proxy_check_outcome(r, first, "2025-03-01T08:00:00+00:00", kTransportDirect);
  EXPECT_EQ(r.status, "online");
  EXPECT_EQ(r.confirmed_exit_ip, "11.22.33.44");
  // A different exit address, to show that a later success does not replace the confirmed one.
  ExitIpLookup second{90, "11.22.33.45", "A", "B", "C", std::nullopt};
  record_proxy_check_outcome(r, second, "2025-03-01T08:01:00+00:00", kTransportDirect);
  EXPECT_EQ(r.exit_ip, "11.22.33.45");
  EXPECT_EQ(r.confirmed_exit_ip, "11.22.33.44");
  // The failure clears exit, latency and country, and the missing transport clears the one stored
  // before.
  record_proxy_check_outcome(r, fail("代理网络请求超时"), "2025-03-01T08:02:00+00:00", std::nullopt);
  EXPECT_EQ(r.status, "failed");
  EXPECT_FALSE(r.exit_ip);
  EXPECT_FALSE(r.latency_ms);
  EXPECT_EQ(r.country, "");
  EXPECT_EQ(r.confirmed_exit_ip, "11.22.33.44");
  // The raw timeout message was normalised before it was stored.
  EXPECT_EQ(r.error_message, "连接超时");
  EXPECT_FALSE(r.last_check_transport);
  EXPECT_EQ(r.updated_at, "2025-03-01T08:02:00+00:00");
  // Failed checks leave a health sample too, so three outcomes give three samples.
  EXPECT_EQ(r.recent_checks.size(), 3u);
}

TEST(InFlight, ClaimsExcludeEachOtherAndEndWithTheirOwner) {
  {
    // Repeated ids collapse and the claim lists them sorted. The inner block limits its lifetime,
    // because its destruction is what frees the ids.
    auto a = claim_proxy_check_targets({"p2", "p1", "p1"});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ids(), (std::vector<std::string>{"p1", "p2"}));
    EXPECT_TRUE(is_proxy_check_running("p1"));
    EXPECT_EQ(claim_proxy_check_targets({"p3", "p2"}).error(), "所选代理已有检测在运行");
    // A claim is all or nothing: p2 was taken, so p3 must not stay marked as running after the
    // refusal.
    EXPECT_FALSE(is_proxy_check_running("p3"));
  }
  EXPECT_FALSE(is_proxy_check_running("p1"));
  // An empty claim is an error, so check_all_proxies_in ends with this message when the store has
  // no records.
  EXPECT_EQ(claim_proxy_check_targets({}).error(), "没有可检测的代理");
}

TEST(SingleCheck, OneAtATimeAndNeverBesideATask) {
  ProxyCheckTaskState state;
  {
    // The returned guard keeps the slot taken until the block ends; a second attempt meanwhile is
    // refused rather than queued.
    auto first = state.begin_single_proxy_check();
    ASSERT_TRUE(first);
    EXPECT_TRUE(state.single_check_running());
    EXPECT_EQ(state.begin_single_proxy_check().error(), "已有代理检测在运行，请等待完成或先取消");
  }
  EXPECT_FALSE(state.single_check_running());
  ProxyCheckTaskRecord running;
  // A task still being cancelled counts as active and blocks a single check.
  running.task.status = "cancelling";
  (*state.data().lock("x"))->current = running;
  EXPECT_EQ(state.begin_single_proxy_check().error(), "已有代理检测在运行，请等待完成或先取消");
  // Replaces the active status, so the next refusal comes from the poisoned lock and not from a
  // running task.
  running.task.status = "interrupted";
  (*state.data().lock("x"))->current = running;
  state.data().lock("x")->poison();
  EXPECT_EQ(state.begin_single_proxy_check().error(), "代理检测任务状态锁定失败");
  // Counts checks that were granted: it stays at 1 after that check ended, and the three refused
  // attempts added nothing.
  EXPECT_EQ(state.single_check_count(), 1u);
}

}  // namespace
}  // namespace dovevid::proxies
