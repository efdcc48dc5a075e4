/*
 * Reads the arguments of a running browser from /proc and checks them against the lease binding of
 * that process. The raw block is split into arguments, switches are looked up in the list, and
 * their values are compared with the binding's mode, digests and port. The process identity is
 * checked before and after the read, so the arguments belong to the process the caller named.
 * Success yields a digest of the whole list; any mismatch yields an error text.
 */
#include "browser/live_command_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "browser/command_line.hpp"
#include "browser/labeled_digests.hpp"
#include "platform/files.hpp"

namespace dovevid::browser {
namespace {

// Compared by name without regard to ASCII case, so a switch is refused with or without a value.
constexpr std::array<std::string_view, 16> kRefusedSwitches = {
    "--proxy-pac-url",           "--single-process",        "--proxy-auto-detect",
    "--disable-web-security",    "--remote-debugging-pipe", "--ignore-certificate-errors",
    "--disable-site-isolation-trials",
    // Linux: what turns the sandbox off or lets another program run the child processes.
    "--disable-namespace-sandbox", "--disable-setuid-sandbox", "--disable-seccomp-filter-sandbox", "--no-zygote",
    "--renderer-cmd-prefix", "--utility-cmd-prefix", "--gpu-launcher", "--browser-subprocess-path",
    // --no-sandbox is refused unless we run as root (see below).
    "--no-sandbox"};

// Without '=' the find gives npos and substr returns the whole argument.
std::string_view switch_name(std::string_view argument) { return argument.substr(0, argument.find('=')); }

// Accepts one leading '+' and then at most five digits, giving 1 to 65535. The error text is empty
// because both callers replace it with their own.
Result<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return fail("");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "80x" fails, and "65536" parses but is out of range.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return fail("");
  return static_cast<std::uint16_t>(value);
}

bool is_loopback_literal(std::string_view host) {
  auto address = parse_ip_address(host);
  if (!address) return false;
  if (!address->is_v6) return address->bytes[0] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return address->bytes == one;
}

}  // namespace

// Handles both forms of the block. A NUL left inside after trimming means separate arguments;
// otherwise the text is treated as joined by spaces. The launch arguments matter only for the
// joined form and may be null.
Result<std::vector<std::string>> collect_command_line_arguments(std::string_view block,
                                                                const std::vector<std::string>* launch_arguments) {
  if (block.size() > kMaxCommandLineBytes) return fail("浏览器进程命令行容量无效");
  // A first byte of NUL would mean an empty program name, and an empty block has no arguments at
  // all.
  if (block.empty() || block.front() == '\0') return fail("浏览器进程命令行结构无效");
  // The kernel ends the last argument with a NUL; a rewritten area may carry padding NULs after the text.
  std::string_view text = block;
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  std::vector<std::string> arguments;
  if (text.find('\0') != std::string_view::npos) {
    std::size_t start = 0;
    // The bound is inclusive so that the last piece, which has no NUL after it, is taken too:
    // "a\0b" gives "a", then "b", and start ends at 4, past the size of 3.
    while (start <= text.size()) {
      std::size_t nul = text.find('\0', start);
      if (nul == std::string_view::npos) nul = text.size();
      arguments.emplace_back(text.substr(start, nul - start));
      start = nul + 1;
      // Checked inside the loop so that a block full of separators stops early instead of growing
      // the list.
      if (arguments.size() > kMaxCommandLineArguments) return fail("无法解析浏览器进程命令行");
    }
  } else {
    // The rewritten form: the browser's own list (with switches it added) joined by spaces. An argument we
    // passed that holds a space is taken whole where it stands; everything else splits at spaces.
    std::vector<std::string_view> spaced;
    // Without the launch arguments, each space splits, and a folder path with a space falls apart
    // into several arguments.
    if (launch_arguments)
      for (const auto& a : *launch_arguments)
        if (a.find(' ') != std::string::npos) spaced.push_back(a);
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = std::string_view::npos;
      for (auto a : spaced) {
        // The match must end at a space or at the end of the text, so a longer argument is not
        // cut. With "--x=a b" known, "/b --x=a b --y" matches at 3, ends at 10, and the next
        // argument starts at 11.
        if (text.substr(start, a.size()) == a && (start + a.size() == text.size() || text[start + a.size()] == ' ')) {
          end = start + a.size();
          break;
        }
      }
      if (end == std::string_view::npos) {
        end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
      }
      arguments.emplace_back(text.substr(start, end - start));
      start = end + 1;
      if (arguments.size() > kMaxCommandLineArguments) return fail("无法解析浏览器进程命令行");
    }
  }
  if (arguments.empty() || arguments.size() > kMaxCommandLineArguments) return fail("无法解析浏览器进程命令行");
  for (const auto& a : arguments) {
    // No length comes back for text that cannot be measured as UTF-16, and that is reported as an
    // encoding error. The limit below counts UTF-16 units, not bytes.
    auto units = utf16_length(a);
    if (!units) return fail("浏览器进程命令行参数编码无效");
    if (*units > 32768) return fail("浏览器进程命令行参数超过容量上限");
  }
  return arguments;
}

// Returns the text after '=', or an empty optional when the switch is absent, which is not an
// error. Names match without regard to ASCII case.
Result<std::optional<std::string>> find_switch_value(const std::vector<std::string>& arguments,
                                                     std::string_view name) {
  std::optional<std::string> value;
  // Index 0 is the program, not a switch.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string_view a = arguments[i];
    // The switch without '=' is refused, since its value could otherwise sit in the next argument
    // and go unseen.
    if (ascii_iequals(a, name)) return fail("浏览器进程命令行包含非规范隔离参数");
    // Requiring '=' right after the name keeps a longer switch that merely starts with it from
    // matching.
    if (a.size() > name.size() && a[name.size()] == '=' && ascii_iequals(a.substr(0, name.size()), name)) {
      // A repeated switch is refused even when both values agree, so there is no question of which
      // one the browser uses.
      if (value) return fail("浏览器进程命令行包含重复隔离参数");
      value = std::string(a.substr(name.size() + 1));
    }
  }
  return value;
}

Result<ProxyServerValue> parse_proxy_server_value(std::string_view value) {
  constexpr std::string_view kFormat = "浏览器进程代理命令行格式无效";
  std::size_t sep = value.find("://");
  // The last condition guarantees that rest is not empty, which rest.front() below needs.
  if (sep == std::string_view::npos || sep == 0 || sep + 3 >= value.size()) return fail(std::string(kFormat));
  ProxyServerValue out;
  out.scheme = std::string(value.substr(0, sep));
  std::string_view rest = value.substr(sep + 3);
  // Anything that would add a rule or a bypass to the browser's list is refused as a format fault.
  if (rest.find_first_of("@/;,= \t") != std::string_view::npos) return fail(std::string(kFormat));
  if (out.scheme.find_first_of(";,= \t") != std::string::npos) return fail(std::string(kFormat));
  std::string_view host, port;
  if (rest.front() == '[') {
    std::size_t close = rest.find("]:");
    if (close == std::string_view::npos) return fail(std::string(kFormat));
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    // The last colon separates the port, so everything before it is the host.
    std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return fail(std::string(kFormat));
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  auto p = parse_port(port);
  if (!p) return fail("浏览器进程代理命令行端口无效");
  if (host.empty()) return fail("浏览器进程代理命令行主机无效");
  out.host = std::string(host);
  out.port = *p;
  return out;
}

Result<std::uint16_t> parse_debugging_port_value(std::string_view value) {
  auto p = parse_port(value);
  if (!p) return fail("浏览器进程命令行调试端口无效");
  return *p;
}

// Covers the whole list in order, including the program name, so two reads compare equal only if
// the arguments are the same.
std::string runtime_command_line_digest(const std::vector<std::string>& arguments) {
  return labeled_sha256_hex("dovevid-runtime-command-line-v1", arguments);
}

// Refuses forbidden switches first, then compares bypass rules, data folder, proxy and debugging
// endpoint with the binding. The binding is taken as given: its proof is not recomputed here, so
// callers verify that separately.
Result<std::string> verify_command_line_arguments(const std::vector<std::string>& arguments,
                                                  const BrowserRuntimeLeaseBinding& binding) {
  bool no_proxy_seen = false;
  const bool root = running_as_root();
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string_view name = switch_name(arguments[i]);
    for (auto refused : kRefusedSwitches) {
      if (!ascii_iequals(name, refused)) continue;
      // Chromium will not start as root with its sandbox on, so root is the one case where this
      // switch is allowed.
      if (refused == "--no-sandbox" && root) continue;
      return fail("浏览器包含绕过路由或安全隔离的启动参数，请正常关闭并重新启动环境");
    }
    if (ascii_iequals(name, "--no-proxy-server")) {
      // The size differs when a value follows, as in "--no-proxy-server=1"; that form and a second
      // occurrence are both refused.
      if (arguments[i].size() != name.size() || no_proxy_seen) return fail("浏览器直连参数重复或格式无效");
      no_proxy_seen = true;
    }
  }
  const bool direct = binding.proxyMode == "none";
  auto bypass = TRY(find_switch_value(arguments, "--proxy-bypass-list"));
  if (direct) {
    // Without the explicit switch Chromium would follow the system's proxy settings, so a direct
    // launch must state it and must carry no bypass list.
    if (!no_proxy_seen || bypass) return fail("直连环境未显式隔离系统代理，请正常关闭并重新启动环境");
  } else if (no_proxy_seen || !bypass || *bypass != "<-loopback>") {
    return fail("代理环境存在隐式直连绕过，请正常关闭并重新启动环境");
  }
  auto data_dir = TRY(find_switch_value(arguments, "--user-data-dir"));
  if (!data_dir) return fail("浏览器进程命令行缺少数据目录绑定");
  {
    constexpr std::string_view kMismatch = "浏览器进程命令行数据目录与租约证明不一致";
    if (!user_data_dir_argument(*data_dir)) return fail(std::string(kMismatch));
    // The digest of the path as written is tried first, and the file system is consulted only when
    // it differs.
    bool matches = data_directory_digest(*data_dir) == binding.dataDirectorySha256;
    if (!matches) {
      // A verified alias of the folder: it must lead to the folder the binding names.
      auto canonical = platform::final_path(*data_dir);
      matches = canonical && data_directory_digest(*canonical) == binding.dataDirectorySha256;
    }
    if (!matches) return fail(std::string(kMismatch));
  }
  auto proxy = TRY(find_switch_value(arguments, "--proxy-server"));
  // The lookup result is judged by mode: a direct launch must have no proxy switch, and any other
  // mode must have one.
  if (direct) {
    if (proxy) return fail("浏览器进程命令行代理模式与租约证明不一致");
  } else {
    if (!proxy) return fail("浏览器进程命令行缺少代理路由绑定");
    ProxyServerValue parsed = TRY(parse_proxy_server_value(*proxy));
    // An authenticated route goes through our loopback gateway, which speaks HTTP for both HTTP and HTTPS
    // upstreams.
    std::string expected = binding.proxyMode;
    // Only "https" is mapped; "http" and "socks5" are expected unchanged.
    if (binding.authenticatedProxy && expected == "https") expected = "http";
    if (!ascii_iequals(parsed.scheme, expected)) return fail("浏览器进程命令行代理模式与租约证明不一致");
    // With authentication the command line names the local gateway, not the upstream, so only the
    // loopback host can be checked. Without it, scheme, host and port must reproduce the route
    // digest.
    if (binding.authenticatedProxy) {
      if (!is_loopback_literal(parsed.host)) return fail("浏览器进程认证代理未绑定本机网关");
    } else if (proxy_route_digest(parsed.scheme, parsed.host, parsed.port, false) != binding.proxyRouteSha256) {
      return fail("浏览器进程命令行代理路由与租约证明不一致");
    }
  }
  auto port = TRY(find_switch_value(arguments, "--remote-debugging-port"));
  auto address = TRY(find_switch_value(arguments, "--remote-debugging-address"));
  if (port) {
    std::uint16_t p = TRY(parse_debugging_port_value(*port));
    if (!binding.debuggingPort || *binding.debuggingPort != p) return fail("浏览器进程命令行调试会话与租约证明不一致");
    if (!address || *address != "127.0.0.1") return fail("浏览器调试地址未严格绑定回环接口");
  } else {
    if (binding.debuggingPort) return fail("浏览器进程命令行调试会话与租约证明不一致");
    if (address) return fail("浏览器调试地址未严格绑定回环接口");
  }
  return runtime_command_line_digest(arguments);
}

// Opens the process by identity, reads and splits its block, then fills the identity again.
// Without the second check, a process that exited and whose pid was reused could supply arguments
// that are not the browser's.
Result<std::vector<std::string>> read_live_command_line_arguments(const ProcessIdentity& identity,
                                                                  const std::vector<std::string>* launch_arguments) {
  platform::ProcessHandle process = TRY(open_verified_browser_process(identity));
  const std::string path = "/proc/" + std::to_string(process.pid()) + "/cmdline";
  std::string block;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("无法稳定读取浏览器进程命令行");
    platform::UniqueFd owned(fd);
    // One byte more than the limit, so an oversized block arrives too long and is refused by the
    // splitter instead of being cut unnoticed.
    block.resize(kMaxCommandLineBytes + 1);
    std::size_t used = 0;
    // A read may return less than asked, so the loop goes on until end of file or a full buffer,
    // and repeats a read interrupted by a signal.
    while (used < block.size()) {
      ssize_t n = ::read(fd, block.data() + used, block.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("无法稳定读取浏览器进程命令行");
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    block.resize(used);
  }
  auto arguments = TRY(collect_command_line_arguments(block, launch_arguments));
  auto again = TRY(fill_process_identity(process));
  if (!is_same_browser_process(again, identity)) return fail("浏览器进程身份在命令行读取期间发生变化");
  return arguments;
}

// The returned digest stands for this one read; a caller that wants to detect later changes has to
// read again and compare.
Result<std::string> read_process_command_line(const ProcessIdentity& identity,
                                              const BrowserRuntimeLeaseBinding& binding,
                                              const std::vector<std::string>* launch_arguments) {
  auto arguments = TRY(read_live_command_line_arguments(identity, launch_arguments));
  return verify_command_line_arguments(arguments, binding);
}

}  // namespace dovevid::browser
