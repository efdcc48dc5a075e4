/*
 * Checks that a browser's command line is accepted only when it agrees with the lease binding it
 * was started under. The first three tests feed hand-made argument lists and raw blocks to the
 * verifier and compare exact error texts, so a changed message fails here too. The LiveChromium
 * tests start a real browser in a kill-on-close job, build the binding from the identity of that
 * process, and read the command line back. They need Chromium at /usr/lib/chromium/chromium, and
 * the last one also needs dbus-daemon.
 */
#include "browser/live_command_line.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "browser/browser_stop.hpp"
#include "browser/command_line.hpp"
#include "browser/managed_browser.hpp"
#include "support/test_env.hpp"

// POSIX leaves the declaration of environ to the program; the last test copies the environment
// from it.
extern char** environ;

namespace dovevid::browser {
namespace {

const std::string kData = "/home/u/.local/share/dovevid/profiles/p";

// Builds the proof side of a comparison from plain values. The route goes in only as a digest over
// mode, host, port and authentication, so a test has to give here the same route that it expects
// the command line to show.
BrowserRuntimeLeaseBinding binding_for(std::string mode, std::string host, std::optional<std::uint16_t> port,
                                       bool authenticated, std::optional<std::uint16_t> debugging,
                                       const std::string& data = kData) {
  LaunchIsolationBinding launch;
  launch.dataDirectory = data;
  launch.proxyMode = mode;
  launch.proxyRouteSha256 = proxy_route_digest(mode, host, port, authenticated);
  launch.authenticatedProxy = authenticated;
  launch.debuggingPort = debugging;
  // Pid 1 and creation time 2 are placeholders: the table tests hand over the arguments
  // themselves, and no process is looked up.
  return build_runtime_lease_binding({1, 2, "/usr/lib/chromium/chromium"}, launch);
}

// The smallest direct launch that passes. Later tests rely on the positions: the program is at 0,
// the data directory at 1 and the start page last.
std::vector<std::string> direct_args() {
  return {"/usr/lib/chromium/chromium", "--user-data-dir=" + kData, "--no-first-run", "--no-proxy-server",
          "about:blank"};
}

// Each case adds switches to a list already known to pass, so the refusal can come only from the
// addition. The assertion on the untouched list comes first because every case below would mean
// nothing without it.
TEST(LiveCommandLine, RefusalTable) {
  const auto direct = binding_for("none", "", std::nullopt, false, std::nullopt);
  ASSERT_TRUE(verify_command_line_arguments(direct_args(), direct));
  const std::string bypass = "浏览器包含绕过路由或安全隔离的启动参数，请正常关闭并重新启动环境";
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  };
  // The mixed-case entries show that switch names are matched without regard to case, and that a
  // value after the name does not hide it. A second --user-data-dir is refused even with the same
  // value. The binding has no debugging port, so a port and address together count as a session
  // mismatch, while an address alone fails the loopback rule although it is 127.0.0.1.
  std::vector<Case> cases = {
      {{"--Single-Process=1"}, bypass},
      {{"--DISABLE-SETUID-SANDBOX"}, bypass},
      {{"--renderer-cmd-prefix=gdb"}, bypass},
      {{"--browser-subprocess-path=/tmp/x"}, bypass},
      {{"--no-zygote"}, bypass},
      {{"--no-proxy-server"}, "浏览器直连参数重复或格式无效"},
      {{"--no-proxy-server=1"}, "浏览器直连参数重复或格式无效"},
      {{"--user-data-dir"}, "浏览器进程命令行包含非规范隔离参数"},
      {{"--user-data-dir=" + kData}, "浏览器进程命令行包含重复隔离参数"},
      {{"--proxy-bypass-list=<-loopback>"}, "直连环境未显式隔离系统代理，请正常关闭并重新启动环境"},
      {{"--proxy-server=http://h:1"}, "浏览器进程命令行代理模式与租约证明不一致"},
      {{"--remote-debugging-port=9222", "--remote-debugging-address=127.0.0.1"},
       "浏览器进程命令行调试会话与租约证明不一致"},
      {{"--remote-debugging-address=127.0.0.1"}, "浏览器调试地址未严格绑定回环接口"},
  };
  // A root launch carries --no-sandbox itself, as the last test does, so the switch counts as a
  // bypass only for other users.
  if (!running_as_root()) cases.push_back({{"--no-sandbox"}, bypass});
  for (const auto& c : cases) {
    auto args = direct_args();
    // Inserted before the last element, so about:blank keeps its place at the end of the list.
    args.insert(args.end() - 1, c.extra.begin(), c.extra.end());
    auto r = verify_command_line_arguments(args, direct);
    ASSERT_FALSE(r) << c.extra[0];
    EXPECT_EQ(r.error(), c.message) << c.extra[0];
  }
  // A switch in the program's place is not a switch, but it is part of the digest.
  auto odd = direct_args();
  odd[0] = "--single-process";
  auto digest = verify_command_line_arguments(odd, direct);
  ASSERT_TRUE(digest);
  // The verifier returns a digest of the arguments on success; a changed program name alone has to
  // change it.
  EXPECT_NE(*digest, *verify_command_line_arguments(direct_args(), direct));
  auto other_dir = direct_args();
  other_dir[1] = "--user-data-dir=/elsewhere";
  EXPECT_EQ(verify_command_line_arguments(other_dir, direct).error(), "浏览器进程命令行数据目录与租约证明不一致");
}

// Compares the proxy switch with the route in the binding. Without authentication the browser
// talks to the upstream directly, so the route itself must match; with authentication it talks to
// a gateway on this machine, so a loopback address must appear instead.
TEST(LiveCommandLine, ProxyAndDebuggingForms) {
  // The debugging address sits at index 4 of this list, which the last check of the test
  // overwrites. Port 9222 matches the bindings built below.
  auto proxied = [](std::string server, std::string bypass = "<-loopback>") {
    return std::vector<std::string>{"/usr/lib/chromium/chromium", "--user-data-dir=" + kData,
                                    "--proxy-bypass-list=" + bypass, "--proxy-server=" + server,
                                    "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=9222"};
  };
  const auto plain = binding_for("http", "gateway-a", 8080, false, 9222);
  EXPECT_TRUE(verify_command_line_arguments(proxied("HTTP://Gateway-A:8080"), plain));
  // The bypass value, unlike the host, must match letter for letter.
  EXPECT_EQ(verify_command_line_arguments(proxied("http://gateway-a:8080", "<-LOOPBACK>"), plain).error(),
            "代理环境存在隐式直连绕过，请正常关闭并重新启动环境");
  EXPECT_EQ(verify_command_line_arguments(proxied("http://gateway-b:8080"), plain).error(),
            "浏览器进程命令行代理路由与租约证明不一致");
  const auto socks = binding_for("socks5", "up", 1080, true, 9222);
  EXPECT_TRUE(verify_command_line_arguments(proxied("socks5://[::1]:1080"), socks));
  EXPECT_TRUE(verify_command_line_arguments(proxied("socks5://127.9.9.9:1"), socks));
  EXPECT_EQ(verify_command_line_arguments(proxied("socks5://localhost:1080"), socks).error(),
            "浏览器进程认证代理未绑定本机网关");
  // An authenticated HTTPS route shows the gateway's scheme.
  const auto https = binding_for("https", "up", 443, true, 9222);
  EXPECT_TRUE(verify_command_line_arguments(proxied("http://127.0.0.1:40000"), https));
  struct Case {
    std::string server;
    std::string message;
  };
  // One entry for each way the value can be malformed: user information, a trailing slash, a list
  // of several proxies, port zero and an empty host. The first three share the format message;
  // port and host have their own.
  for (const auto& c : std::vector<Case>{{"http://user@host:80", "浏览器进程代理命令行格式无效"},
                                         {"http://host:80/", "浏览器进程代理命令行格式无效"},
                                         {"http://x;direct://", "浏览器进程代理命令行格式无效"},
                                         {"http://host:0", "浏览器进程代理命令行端口无效"},
                                         {"http://:80", "浏览器进程代理命令行主机无效"}})
    EXPECT_EQ(parse_proxy_server_value(c.server).error(), c.message) << c.server;
  auto local = proxied("http://gateway-a:8080");
  // As with the proxy host, the name localhost does not stand in for the literal 127.0.0.1.
  local[4] = "--remote-debugging-address=localhost";
  EXPECT_EQ(verify_command_line_arguments(local, plain).error(), "浏览器调试地址未严格绑定回环接口");
}

// Covers the two shapes a process's argument block can have, NUL-separated or one space-joined
// string, and then the size limits on each side of their edges.
TEST(LiveCommandLine, BlockForms) {
  const std::vector<std::string> launch = {"/usr/lib/chromium/chromium", "--user-data-dir=/t/u x", "--headless=new",
                                           "about:blank"};
  std::string nul_form;
  // Appending the character '\0' keeps the terminator in the string; appending the literal "\0"
  // would add nothing. With the terminators present the split needs no launch argv, hence the
  // nullptr below.
  for (const auto& a : launch) nul_form += a + '\0';
  EXPECT_EQ(collect_command_line_arguments(nul_form, nullptr).value(), launch);
  // The rewritten form carries switches the browser added; the spaced argument we passed is kept whole.
  const std::string rewritten = "/usr/lib/chromium/chromium --user-data-dir=/t/u x --headless=new --use-angle=swiftshader about:blank";
  // A plain split at spaces would cut --user-data-dir=/t/u x in two. The launch argv shows that it
  // is one argument, while --use-angle=swiftshader, which is not in that argv, still comes out as
  // an argument of its own.
  auto split = collect_command_line_arguments(rewritten + '\0', &launch);
  ASSERT_TRUE(split);
  EXPECT_EQ(*split, (std::vector<std::string>{"/usr/lib/chromium/chromium", "--user-data-dir=/t/u x",
                                              "--headless=new", "--use-angle=swiftshader", "about:blank"}));
  EXPECT_EQ(collect_command_line_arguments(std::string(kMaxCommandLineBytes + 1, 'a'), nullptr).error(),
            "浏览器进程命令行容量无效");
  std::string full;
  // 4096 arguments of 255 letters and a NUL make 4096 * 256 = 1048576 bytes, exactly the block
  // limit. The block has to pass, so the byte limit and the count of 4096 are both inclusive.
  for (int i = 0; i < 4096; ++i) full += std::string(255, 'a') + '\0';
  ASSERT_EQ(full.size(), kMaxCommandLineBytes);
  EXPECT_TRUE(collect_command_line_arguments(full, nullptr));
  // This block is far below the total limit, so the refusal comes from the length of a single
  // argument.
  EXPECT_EQ(collect_command_line_arguments(std::string(32769, 'a') + '\0', nullptr).error(),
            "浏览器进程命令行参数超过容量上限");
  EXPECT_EQ(collect_command_line_arguments(std::string(), nullptr).error(), "浏览器进程命令行结构无效");
  std::string many;
  // One argument more than the 4096 accepted above, at two bytes each, so only the count can be at
  // fault.
  for (int i = 0; i < 4097; ++i) many += std::string("a") + '\0';
  EXPECT_EQ(collect_command_line_arguments(many, nullptr).error(), "无法解析浏览器进程命令行");
  // The explicit length of 4 is needed because the literal holds a NUL, at which the constructor
  // would otherwise stop. The second argument, bytes ff and fe, is not valid UTF-8.
  EXPECT_EQ(collect_command_line_arguments(std::string("a\0\xff\xfe", 4), nullptr).error(),
            "浏览器进程命令行参数编码无效");
}

// Binds to port zero on loopback so that the kernel picks a port, then asks which one it was. The
// socket is closed before returning, so the browser can bind the port itself and nothing listens
// on it until then.
std::uint16_t free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

class LiveChromium : public testing::IsolatedTest {};

// The command-line table read back from real Chromium and accepted, twice with the same digest.
TEST_F(LiveChromium, LaunchTableReadsBackAndIsAccepted) {
  // The engine shapes only the built arguments; every row runs the same Chromium binary.
  struct Row {
    BrowserEngine engine;
    std::string mode;
    bool authenticated;
    bool restore;
  };
  const std::vector<Row> rows = {{BrowserEngine::Edge, "none", false, false},
                                 {BrowserEngine::Chromium, "socks5", true, false},
                                 {BrowserEngine::Chromium, "https", true, true},
                                 {BrowserEngine::Edge, "http", false, true}};
  int n = 0;
  for (const auto& row : rows) {
    // Each row gets a fresh directory, "profile 0" to "profile 3", so no row meets another's
    // profile lock. The space in the name also puts an argument with a space through the live
    // read.
    const auto data = root() / ("profile " + std::to_string(n++));
    std::filesystem::create_directories(data);
    BrowserLaunchInputs in;
    in.engine = row.engine;
    in.data_directory = data;
    in.locale = "zh-CN";
    in.proxy_mode = row.mode;
    in.proxy_host = "upstream.invalid";
    in.proxy_port = 3128;
    if (row.authenticated) {
      in.proxy_username = "user";
      // No gateway is started here. The address only has to appear on the command line, and
      // about:blank loads nothing through it.
      in.gateway = LoopbackGatewayAddress{"127.0.0.1", free_port()};
    }
    in.debugging_port = free_port();
    in.headless = true;
    in.website_session_restore = row.restore;
    in.start_url = "about:blank";
    in.running_as_root = running_as_root();
    auto arguments = build_browser_arguments(in);
    ASSERT_TRUE(arguments) << arguments.error();
    platform::SpawnRequest request;
    request.program = "/usr/lib/chromium/chromium";
    // The argument list starts with the program itself, as argv[0]; the built arguments follow it.
    request.arguments = {request.program};
    request.arguments.insert(request.arguments.end(), arguments->begin(), arguments->end());
    for (const char* quiet : {"--disable-background-networking", "--disable-component-update", "--disable-sync"})
      request.arguments.insert(request.arguments.end() - 1, quiet);
    auto browser = resume_job_bound_main_thread(request);
    ASSERT_TRUE(browser) << browser.error();
    LaunchIsolationBinding launch;
    launch.dataDirectory = data;
    launch.proxyMode = row.mode;
    launch.proxyRouteSha256 = proxy_route_digest(row.mode, in.proxy_host, in.proxy_port, row.authenticated);
    launch.authenticatedProxy = row.authenticated;
    launch.debuggingPort = in.debugging_port;
    // The binding carries the identity of the process just started, because the reader looks up a
    // live process instead of taking a list.
    auto binding = build_runtime_lease_binding(*browser->launcherIdentity, launch);
    auto first = read_process_command_line(*browser->launcherIdentity, binding, &browser->launchArguments);
    ASSERT_TRUE(first) << first.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A second read after a pause has to give the same digest, so the digest must not depend on
    // when the browser is looked at.
    auto second = read_process_command_line(*browser->launcherIdentity, binding, &browser->launchArguments);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*first, *second);
    // Another debugging port in the lease does not pass.
    auto other = launch;
    // The sum is an int and is cast back to 16 bits: 40000 becomes 40001, and 65535 would wrap to
    // 0, which still differs from the real port.
    other.debuggingPort = static_cast<std::uint16_t>(*in.debugging_port + 1);
    EXPECT_EQ(read_process_command_line(*browser->launcherIdentity,
                                        build_runtime_lease_binding(*browser->launcherIdentity, other),
                                        &browser->launchArguments)
                  .error(),
              "浏览器进程命令行调试会话与租约证明不一致");
    EXPECT_TRUE(stop_browser_gracefully(*browser));
  }
}

// With a session bus in its environment Chromium rewrites its own argument area into one space-joined
// string (with switches of its own added); the check still accepts it, the argv we passed deciding where an
// argument holds a space.
TEST_F(LiveChromium, TheRewrittenFormIsReadWithTheLaunchArgv) {
  // With --fork the daemon detaches and the shell command ends, so its pid has to be read here for
  // the kill at the end. The address is read as the first line and the pid as the second.
  FILE* daemon = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
  ASSERT_NE(daemon, nullptr);
  char address[512] = {}, pid_text[64] = {};
  ASSERT_NE(fgets(address, sizeof address, daemon), nullptr);
  ASSERT_NE(fgets(pid_text, sizeof pid_text, daemon), nullptr);
  pclose(daemon);
  std::string bus = address;
  // fgets keeps the newline, which would otherwise become part of the address in the environment.
  bus.erase(bus.find_last_not_of("\n") + 1);
  const pid_t daemon_pid = static_cast<pid_t>(std::stol(pid_text));

  const auto data = root() / "profile with space";
  std::filesystem::create_directories(data);
  const std::uint16_t port = free_port();
  platform::SpawnRequest request;
  request.program = "/usr/lib/chromium/chromium";
  request.arguments = {request.program, *user_data_dir_argument(data), "--no-first-run", "--no-proxy-server",
                       "--disable-background-networking", "--disable-component-update", "--disable-sync"};
  // Chromium refuses to start as root with its sandbox on.
  if (running_as_root()) request.arguments.push_back("--no-sandbox");
  push_headless_flags(request.arguments, false);
  push_debugging_flags(request.arguments, port, false);
  request.arguments.push_back("about:blank");
  std::vector<std::string> env;
  // An inherited bus address is left out so that the environment holds just one, the daemon
  // started above.
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.emplace_back(*e);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
  request.environment = env;
  auto browser = resume_job_bound_main_thread(request);
  ASSERT_TRUE(browser) << browser.error();
  const ProcessIdentity id = *browser->launcherIdentity;
  bool rewritten = false;
  // The rewrite happens some time after the start, so the block is polled up to 100 times, 50 ms
  // apart, about five seconds in all.
  for (int i = 0; i < 100 && !rewritten; ++i) {
    std::string block = testing::read_file("/proc/" + std::to_string(id.pid) + "/cmdline");
    while (!block.empty() && block.back() == '\0') block.pop_back();
    // Once the trailing NULs are gone, a block with no NUL inside is one joined string. The argv
    // passed above has many entries, so its original form always has NULs between them.
    rewritten = !block.empty() && block.find('\0') == std::string::npos;
    if (!rewritten) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  LaunchIsolationBinding launch;
  launch.dataDirectory = data;
  launch.proxyMode = "none";
  launch.proxyRouteSha256 = proxy_route_digest("none", "", std::nullopt, false);
  launch.debuggingPort = port;
  auto binding = build_runtime_lease_binding(id, launch);
  // Runs whether or not the rewrite was seen, since both forms have to be accepted when the launch
  // argv is given.
  auto read = read_process_command_line(id, binding, &browser->launchArguments);
  EXPECT_TRUE(read) << read.error();
  if (rewritten) {
    // Without the launch argv the folder's name splits at its space.
    EXPECT_EQ(read_process_command_line(id, binding, nullptr).error(), "浏览器进程命令行数据目录与租约证明不一致");
  }
  // An expectation, not an assertion, so the browser and the bus daemon are still stopped when it
  // fails.
  EXPECT_TRUE(rewritten) << "Chromium did not rewrite its command line";
  EXPECT_TRUE(stop_browser_gracefully(*browser));
  kill(daemon_pid, SIGTERM);
}

}  // namespace
}  // namespace dovevid::browser
