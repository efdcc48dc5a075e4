#include "browser/command_line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace dovevid::browser {
namespace {

BrowserLaunchInputs base_inputs(BrowserEngine engine) {
  BrowserLaunchInputs in;
  in.engine = engine;
  in.data_directory = "/home/u/.local/share/dovevid/profiles/p1";
  in.locale = "zh-CN";
  in.start_url = "https://example.com/";
  if (engine == BrowserEngine::Chromium) in.fingerprint_switches = {"--fp-a", "--fp-b"};
  return in;
}

bool has(const CommandArguments& a, std::string_view s) { return std::find(a.begin(), a.end(), s) != a.end(); }

TEST(CommandLine, UserDataDirAcceptsOnlyCanonicalAbsolutePaths) {
  EXPECT_EQ(user_data_dir_argument("/a/b").value(), "--user-data-dir=/a/b");
  for (const char* bad : {"a/b", "/a/b/", "/a//b", "/a/./b", "/a/../b", "/", ""})
    EXPECT_EQ(user_data_dir_argument(bad).error(), "Windows 浏览器数据目录表示不是受支持的规范绝对路径") << bad;
  EXPECT_TRUE(user_data_dir_argument("/" + std::string(4094, 'x')));
  EXPECT_FALSE(user_data_dir_argument("/" + std::string(4095, 'x')));
}

TEST(CommandLine, EdgeOrdinaryLaunchInOrder) {
  auto in = base_inputs(BrowserEngine::Edge);
  auto a = build_browser_arguments(in);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, (CommandArguments{"--edge-skip-compat-layer-relaunch", "--user-data-dir=/home/u/.local/share/dovevid/profiles/p1",
                                  "--no-first-run", "--no-default-browser-check", "--new-window",
                                  "--ozone-platform=x11", "--lang=zh-CN", "--no-proxy-server", "https://example.com/"}));
  in.running_as_root = true;
  auto root = build_browser_arguments(in);
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)[5], "--no-sandbox");
}

TEST(CommandLine, ChromiumProxiedWithGatewayAndPort) {
  auto in = base_inputs(BrowserEngine::Chromium);
  in.proxy_mode = "https";
  in.proxy_host = "proxy.example";
  in.proxy_port = 8443;
  in.proxy_username = "u";
  in.gateway = LoopbackGatewayAddress{"127.0.0.1", 40001};
  in.debugging_port = 9333;
  in.headless = true;
  in.builtin_extension = "--load-extension=/x/builtin";
  in.extra_extensions = {"/x/e1", "/x/e2"};
  auto a = build_browser_arguments(in);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, (CommandArguments{
                    "--user-data-dir=/home/u/.local/share/dovevid/profiles/p1", "--no-first-run",
                    "--no-default-browser-check", "--new-window", "--fp-a", "--fp-b", "--restore-last-session",
                    "--extension-mime-request-handling=always-prompt-for-install",
                    "--load-extension=/x/builtin,/x/e1,/x/e2", "--remote-debugging-address=127.0.0.1",
                    "--remote-debugging-port=9333", "--disable-background-mode",
                    "--disable-features=msEdgeStartupBoost,TcpPortRandomizationWin", "--headless=new",
                    "--disable-gpu", "--disable-gpu-shader-disk-cache", "--disable-skia-graphite", "--disable-quic",
                    "--dns-prefetch-disable", "--proxy-bypass-list=<-loopback>",
                    "--webrtc-ip-handling-policy=disable_non_proxied_udp",
                    "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                    "--proxy-server=http://127.0.0.1:40001", "https://example.com/"}));
  // Without a port the gateway rule has its own switch, and no forced WebRTC policy.
  in.debugging_port.reset();
  in.headless = false;
  auto b = build_browser_arguments(in);
  ASSERT_TRUE(b);
  EXPECT_TRUE(has(*b, "--disable-features=TcpPortRandomizationWin"));
  EXPECT_FALSE(has(*b, "--force-webrtc-ip-handling-policy=disable_non_proxied_udp"));
  EXPECT_TRUE(has(*b, "--ozone-platform=x11"));
}

TEST(CommandLine, Refusals) {
  struct Case {
    std::function<void(BrowserLaunchInputs&)> change;
    std::string message;
  };
  std::vector<Case> cases = {
      {[](auto& in) { in.headless = true; }, "普通环境启动不允许隐式启用软件渲染"},
      {[](auto& in) { in.proxy_mode = "http"; in.proxy_host = "h"; }, "代理端口不能为空"},
      {[](auto& in) { in.proxy_mode = "HTTP"; in.proxy_host = "h"; in.proxy_port = 1; }, "代理类型不受支持"},
      {[](auto& in) { in.proxy_mode = "http"; in.proxy_host = "x;direct://"; in.proxy_port = 1; }, "代理地址格式不正确"},
      {[](auto& in) { in.proxy_mode = "http"; in.proxy_host = "a b"; in.proxy_port = 1; }, "代理地址格式不正确"},
      {[](auto& in) { in.extra_extensions = {"/x/a,b"}; }, "环境路径含逗号，无法安全加载青禾内置扩展"},
  };
  for (const auto& c : cases) {
    auto in = base_inputs(BrowserEngine::Chromium);
    c.change(in);
    auto a = build_browser_arguments(in);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), c.message);
  }
  auto v6 = base_inputs(BrowserEngine::Edge);
  v6.proxy_mode = "socks5";
  v6.proxy_host = "::1";
  v6.proxy_port = 1080;
  EXPECT_TRUE(has(build_browser_arguments(v6).value(), "--proxy-server=socks5://[::1]:1080"));
  v6.proxy_host = "[::1]";
  EXPECT_TRUE(has(build_browser_arguments(v6).value(), "--proxy-server=socks5://[::1]:1080"));
  EXPECT_EQ(check_launch_proxy_mode("none", true).error(), "直连环境不能携带代理认证信息");
}

TEST(CommandLine, DebuggingPortGate) {
  ::unsetenv("DOVEVID_MVP_CHROMIUM_EVIDENCE");
  const std::string closed = "Dovevid Chromium 调试端口默认关闭；仅安装版 MVP 验收可显式开放随机回环端点";
  EXPECT_EQ(check_debugging_port_gate(BrowserEngine::Chromium, true, false).error(), closed);
  EXPECT_TRUE(check_debugging_port_gate(BrowserEngine::Edge, true, false));
  EXPECT_TRUE(check_debugging_port_gate(BrowserEngine::Chromium, true, true));
  ::setenv("DOVEVID_MVP_CHROMIUM_EVIDENCE", "PERMIT_VISIBLE_PROBE_WHEN_SIGNED_SMOKE_RECORD ", 1);
  EXPECT_FALSE(check_debugging_port_gate(BrowserEngine::Chromium, true, false));
  ::setenv("DOVEVID_MVP_CHROMIUM_EVIDENCE", "PERMIT_VISIBLE_PROBE_WHEN_SIGNED_SMOKE_RECORD", 1);
  EXPECT_TRUE(check_debugging_port_gate(BrowserEngine::Chromium, true, false));
  ::unsetenv("DOVEVID_MVP_CHROMIUM_EVIDENCE");
}

}  // namespace
}  // namespace dovevid::browser
