// dovevid-gateway-run socks5|http|https ADDR[,ADDR...] [--host HOST] -- COMMAND [ARG...]
//
// Starts a loopback gateway to the upstream proxy at ADDR (IP literals with ports), with the user name and the
// password read as two lines from standard input, runs COMMAND with DOVEVID_GATEWAY_ADDRESS=127.0.0.1:PORT
// (its output going to standard error), serves only COMMAND's process tree, and after COMMAND ends stops the
// gateway and prints one JSON line with the outcome. A tool for tests and checks; it is not installed.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "http_proxy_gateway/http_proxy_gateway.hpp"
#include "platform/process.hpp"
#include "socks5_gateway/socks5_gateway.hpp"

using namespace dovevid;
using loopback_gateway::LoopbackProxyGateway;
using loopback_gateway::SecretBytes;

namespace {

constexpr const char* kUsage =
    "用法：dovevid-gateway-run socks5|http|https 地址[,地址...] [--host 主机名] -- 命令 [参数...]\n";

int usage(const char* why = nullptr) {
  if (why) std::fprintf(stderr, "%s\n", why);
  std::fputs(kUsage, stderr);
  return 2;
}

// One line of standard input (without its line end) into a wiped buffer; false at end of input before a line
// end or when the line is too long.
bool read_secret_line(SecretBytes& out) {
  out = SecretBytes(4096);
  for (;;) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !out.empty();
    if (c == '\n') return true;
    if (!out.push_back(static_cast<std::uint8_t>(c))) return false;
  }
}

// The tree of the started command: a process belongs to it when its parent links lead to the command, each
// process started no earlier than its parent (so a reused id on the way cannot pass), like the launcher's check.
struct CommandTree {
  std::atomic<std::uint32_t> root_pid{0};
  std::atomic<std::uint64_t> root_creation{0};
  bool contains(std::uint32_t pid) const {
    return platform::process_descends_from(pid, root_pid.load(), root_creation.load());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  std::string kind = argv[1];
  if (kind != "socks5" && kind != "http" && kind != "https") return usage("未知的网关类型");
  loopback_gateway::UpstreamAddressSnapshot snapshot;
  {
    std::string_view list = argv[2];
    while (true) {
      auto comma = list.find(',');
      auto item = list.substr(0, comma);
      auto address = platform::parse_socket_address(item);
      if (!address) return usage("上游地址必须是带端口的 IP 地址");
      snapshot.addresses.push_back(*address);
      if (comma == std::string_view::npos) break;
      list = list.substr(comma + 1);
    }
  }
  int i = 3;
  std::optional<std::string> host;
  if (i < argc && std::strcmp(argv[i], "--host") == 0) {
    if (i + 1 >= argc) return usage();
    host = argv[i + 1];
    i += 2;
  }
  if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc) return usage();
  if ((kind == "https") != host.has_value()) return usage("--host 只用于 https，且 https 必须给出");
  std::vector<char*> command(argv + i + 1, argv + argc);
  command.push_back(nullptr);

  SecretBytes user, password;
  if (!read_secret_line(user) || !read_secret_line(password)) return usage("标准输入必须依次给出用户名和密码两行");

  // Signals that end the tool are taken on a descriptor; every thread started from here on has them blocked.
  sigset_t ending;
  sigemptyset(&ending);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, s);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  int signals = signalfd(-1, &ending, SFD_CLOEXEC);

  auto tree = std::make_shared<CommandTree>();
  auto predicate = [tree](std::uint32_t pid) { return tree->contains(pid); };
  Result<LoopbackProxyGateway> started = fail("");
  if (kind == "socks5") {
    started = socks5_gateway::start_socks5_gateway(snapshot, std::move(user), std::move(password), predicate);
  } else if (kind == "http") {
    started = http_proxy_gateway::start_http_proxy_gateway(snapshot, std::move(user), std::move(password), predicate);
  } else {
    started = http_proxy_gateway::start_https_proxy_gateway(snapshot, *host, std::move(user), std::move(password),
                                                            predicate);
  }
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  LoopbackProxyGateway gateway = std::move(*started);
  std::string address = gateway.local_address().text();

  std::string variable = "DOVEVID_GATEWAY_ADDRESS=" + address;
  std::vector<char*> environment;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DOVEVID_GATEWAY_ADDRESS=", 24) != 0) environment.push_back(*e);
  environment.push_back(variable.data());
  environment.push_back(nullptr);

  sigset_t none;
  sigemptyset(&none);
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    // Its own process group, ended with the tool; output to standard error; the usual signal mask.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(2, 1);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    execvpe(command[0], command.data(), environment.data());
    std::fprintf(stderr, "无法启动命令：%s\n", std::strerror(errno));
    _exit(127);
  }
  if (child < 0) {
    std::fprintf(stderr, "无法启动命令：%s\n", std::strerror(errno));
    return 1;
  }
  setpgid(child, child);
  if (auto live = platform::read_live_process(static_cast<std::uint32_t>(child))) {
    tree->root_creation = live->creation_time;
    tree->root_pid = static_cast<std::uint32_t>(child);
  }

  int status = 0;
  auto held = platform::open_process(static_cast<std::uint32_t>(child));
  int pidfd = held ? held->fd() : -1;
  int ended_by_signal = 0;
  for (;;) {
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {signals, POLLIN, 0}};
    int r = poll(fds, 2, pidfd < 0 ? 50 : -1);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (fds[1].revents & POLLIN)) {
      signalfd_siginfo info;
      if (read(signals, &info, sizeof info) == sizeof info) ended_by_signal = static_cast<int>(info.ssi_signo);
      kill(-child, SIGKILL);
      kill(child, SIGKILL);
    }
    if (waitpid(child, &status, WNOHANG) == child) break;
  }
  // Whatever the command left behind in its group goes with it.
  kill(-child, SIGKILL);

  const bool serving = gateway.is_serving();
  gateway.shutdown();
  const auto& c = gateway.counters();
  Json counters = Json::object();
  counters["liveConnections"] = c.live_connections.load();
  counters["acceptedConnections"] = c.accepted_connections.load();
  counters["identifiedPeers"] = c.identified_peers.load();
  counters["authorisedConnections"] = c.authorised_connections.load();
  Json out = Json::object();
  out["kind"] = kind;
  out["address"] = address;
  out["commandExit"] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  out["serving"] = serving;
  if (kind == "socks5") {
    counters["upstreamAuthRejections"] = c.upstream_auth_rejections.load();
    counters["upstreamGreetingUnanswered"] = c.upstream_greeting_unanswered.load();
    counters["upstreamOtherHandshakeOutcomes"] = c.upstream_other_handshake_outcomes.load();
    out["counters"] = counters;
    out["upstreamRejectedCredentials"] = gateway.upstream_rejected_credentials();
    out["upstreamNeverAnsweredGreeting"] = gateway.upstream_never_answered_greeting();
  } else {
    counters["completedRelays"] = c.completed_relays.load();
    counters["upstreamProxyAuthRequired"] = c.upstream_proxy_auth_required.load();
    out["counters"] = counters;
    out["upstreamDemandedProxyAuth"] = gateway.upstream_demanded_proxy_auth();
  }
  auto text = dump_json_compact(out);
  std::printf("%s\n", text ? text->c_str() : "{}");
  std::fflush(stdout);
  if (ended_by_signal) return 128 + ended_by_signal;
  return 0;
}
