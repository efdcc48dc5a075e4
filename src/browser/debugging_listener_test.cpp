/*
 * Exercises the listener lookup against a real Chromium, whose port owner is compared with the one
 * ss reports, and against plain sockets opened by the test process itself. The socket helpers put
 * listeners on chosen IPv4 addresses, so that the second test can pin down which addresses count
 * and the exact error texts. The browser test needs Chromium at its Debian path and the ss tool.
 */
#include "browser/debugging_listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "browser/browser_stop.hpp"
#include "browser/command_line.hpp"
#include "support/test_env.hpp"

namespace dovevid::browser {
namespace {

// A listening socket of this process on `address` (port 0: the system's choice); returns fd and port.
std::pair<int, std::uint16_t> listen_on(const char* address, std::uint16_t port = 0) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Must be set before bind and on each of the sockets: Linux lets two sockets listen on the same
  // address and port only if both have it, and TableOutcomes opens such a pair.
  setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(s, 4), 0);
  socklen_t len = sizeof a;
  // With port 0 the kernel picks the number at bind, so it has to be read back from the socket.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return {s, ntohs(a.sin_port)};
}

// Lets the kernel choose a port for a short-lived listener; the number is not reserved once the
// socket is closed.
std::uint16_t free_port() {
  auto [s, port] = listen_on("127.0.0.1");
  close(s);
  return port;
}

// The pid `ss -ltnp` names for the listener on the port.
std::optional<std::uint32_t> ss_owner(std::uint16_t port) {
  // -H drops the header and the filter keeps only sockets with this local port, so the first
  // "pid=" belongs to a listener on it.
  std::string command = "ss -ltnpH 'sport = :" + std::to_string(port) + "' 2>/dev/null";
  FILE* f = popen(command.c_str(), "r");
  if (!f) return std::nullopt;
  char buf[4096];
  std::string out;
  while (fgets(buf, sizeof buf, f)) out += buf;
  pclose(f);
  auto at = out.find("pid=");
  if (at == std::string::npos) return std::nullopt;
  // stoul stops at the first non-digit, so "pid=1234,fd=5" gives 1234.
  return static_cast<std::uint32_t>(std::stoul(out.substr(at + 4)));
}

class DebuggingListener : public testing::IsolatedTest {};

TEST_F(DebuggingListener, TheOwnerIsTheBrowserInItsJobAsSsSeesIt) {
  const std::uint16_t port = free_port();
  platform::SpawnRequest r;
  r.program = "/usr/lib/chromium/chromium";
  r.arguments = {r.program, "--user-data-dir=" + (root() / "p").string(), "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync"};
  // Chromium refuses to start as root while its sandbox is on.
  if (running_as_root()) r.arguments.push_back("--no-sandbox");
  push_headless_flags(r.arguments, false);
  push_debugging_flags(r.arguments, port, false);
  r.arguments.push_back("about:blank");
  auto browser = resume_job_bound_main_thread(r);
  ASSERT_TRUE(browser) << browser.error();
  auto owner = await_cdp_listener_in_job(*browser, port, std::chrono::seconds(12));
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(browser->windowIdentity, *owner);
  EXPECT_TRUE(is_same_or_later_browser_process(*owner, *browser->launcherIdentity));
  auto seen = ss_owner(port);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, owner->pid);
  EXPECT_TRUE(stop_browser_gracefully(*browser));
}

TEST_F(DebuggingListener, TableOutcomes) {
  const std::uint16_t nobody = free_port();
  EXPECT_EQ(read_tcp_listen_table(nobody).error(), "浏览器未能建立本机安全会话通道");
  // A wildcard listener does give a row, but no loopback one, so the owner count is 0 and the
  // address shows up only in the message.
  auto [any, port] = listen_on("0.0.0.0");
  EXPECT_EQ(read_tcp_listen_table(port).error(),
            "CDP 安全回环监听进程数量异常：0；IPv4 同端口地址：[0.0.0.0]；IPv6 同端口地址：[]");
  close(any);
  // Two listening sockets of one process on 127.0.0.1 are one owner; 127.0.0.2 is listed, not taken.
  auto [a, p] = listen_on("127.0.0.1");
  // Reusing p, the port the kernel gave the first socket, puts all three listeners on one port.
  auto [b, p2] = listen_on("127.0.0.1", p);
  auto [c, p3] = listen_on("127.0.0.2", p);
  // The test program is no browser, but it is the one owner found.
  auto owner = read_tcp_listen_table(p);
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(owner->pid, platform::current_pid());
  close(a);
  close(b);
  close(c);
  (void)p2;
  (void)p3;
  ManagedBrowser none;
  // The wait is checked before the browser is looked at, so an empty ManagedBrowser will do. Zero
  // and 30 s plus 1 ns fail on the wait; exactly 30 s gets past it and fails on the absent
  // launcher identity.
  EXPECT_EQ(await_cdp_listener_in_job(none, 9222, std::chrono::seconds(0)).error(), "CDP 监听进程等待期限无效");
  EXPECT_EQ(await_cdp_listener_in_job(none, 9222, std::chrono::seconds(30) + std::chrono::nanoseconds(1)).error(),
            "CDP 监听进程等待期限无效");
  EXPECT_EQ(await_cdp_listener_in_job(none, 9222, std::chrono::seconds(30)).error(), "无法读取自动化 Edge 启动器身份");
}

}  // namespace
}  // namespace dovevid::browser
