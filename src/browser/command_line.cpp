#include "browser/command_line.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/text.hpp"
#include "config/browser_config.hpp"
#include "proxies/proxy_text.hpp"

namespace dovevid::browser {
namespace {

constexpr std::string_view kBadDataDirectory = "Windows 浏览器数据目录表示不是受支持的规范绝对路径";

bool is_gateway_mode(std::string_view mode) { return mode == "http" || mode == "https" || mode == "socks5"; }

std::string bracketed_host(const std::string& host) {
  if (host.find(':') != std::string::npos && !host.starts_with("[")) return "[" + host + "]";
  return host;
}

}  // namespace

bool running_as_root() { return ::geteuid() == 0; }

Result<std::string> user_data_dir_argument(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/' || text.size() > 4095 || text.find('\0') != std::string::npos)
    return fail(std::string(kBadDataDirectory));
  if (text.size() > 1 && text.back() == '/') return fail(std::string(kBadDataDirectory));
  if (text == "/") return fail(std::string(kBadDataDirectory));
  std::size_t start = 1;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    std::string_view part(text.data() + start, slash - start);
    if (part.empty() || part == "." || part == "..") return fail(std::string(kBadDataDirectory));
    start = slash + 1;
  }
  return "--user-data-dir=" + text;
}

void push_debugging_flags(CommandArguments& command, std::uint16_t port, bool chromium_gateway) {
  command.push_back("--remote-debugging-address=127.0.0.1");
  command.push_back("--remote-debugging-port=" + std::to_string(port));
  command.push_back("--disable-background-mode");
  command.push_back(chromium_gateway ? "--disable-features=msEdgeStartupBoost,TcpPortRandomizationWin"
                                     : "--disable-features=msEdgeStartupBoost");
}

void push_headless_flags(CommandArguments& command, bool with_blank_page) {
  command.push_back("--headless=new");
  command.push_back("--disable-gpu");
  command.push_back("--disable-gpu-shader-disk-cache");
  command.push_back("--disable-skia-graphite");
  if (with_blank_page) command.push_back("about:blank");
}

void push_network_privacy_flags(CommandArguments& command, bool force) {
  command.push_back("--disable-quic");
  command.push_back("--dns-prefetch-disable");
  command.push_back("--proxy-bypass-list=<-loopback>");
  command.push_back("--webrtc-ip-handling-policy=disable_non_proxied_udp");
  if (force) command.push_back("--force-webrtc-ip-handling-policy=disable_non_proxied_udp");
}

bool uses_chromium_gateway(BrowserEngine engine, std::string_view proxy_mode, bool authenticated) {
  return engine == BrowserEngine::Chromium && authenticated && is_gateway_mode(proxy_mode);
}

Result<ProxyProtection> check_launch_proxy_mode(std::string_view proxy_mode, bool authenticated) {
  if (is_gateway_mode(proxy_mode)) return ProxyProtection{true, true, true, true};
  if (proxy_mode == "none") {
    if (authenticated) return fail("直连环境不能携带代理认证信息");
    return ProxyProtection{};
  }
  return fail("代理类型不受支持");
}

bool is_authenticated_route(std::string_view proxy_mode, std::string_view user_name,
                            const std::optional<std::string>& password) {
  if (proxy_mode == "none") return false;
  return !user_name.empty() || (password && !password->empty());
}

Status check_debugging_port_gate(BrowserEngine engine, bool debugging_port_requested, bool cloud_account_selected) {
  if (!debugging_port_requested || engine != BrowserEngine::Chromium || cloud_account_selected) return ok();
  const char* evidence = std::getenv("DOVEVID_MVP_CHROMIUM_EVIDENCE");
  if (evidence && std::string_view(evidence) == config::kChromiumDebuggingEvidence) return ok();
  return fail("Dovevid Chromium 调试端口默认关闭；仅安装版 MVP 验收可显式开放随机回环端点");
}

bool is_safe_proxy_server_host(std::string_view host) {
  // The host rule of the proxy library, and never a character that would add another rule to the browser's
  // proxy list (";", ",", "=", white space).
  if (host.find_first_of(";,= \t\r\n") != std::string_view::npos) return false;
  if (!proxies::is_valid_proxy_host(host)) return false;
  return true;
}

Result<CommandArguments> build_browser_arguments(const BrowserLaunchInputs& in) {
  const bool edge = in.engine == BrowserEngine::Edge;
  const bool chromium = !edge;
  const bool authenticated = is_authenticated_route(in.proxy_mode, in.proxy_username, in.proxy_password);
  const bool gateway_rule = uses_chromium_gateway(in.engine, in.proxy_mode, authenticated);
  CommandArguments a;
  if (edge) a.push_back("--edge-skip-compat-layer-relaunch");
  a.push_back(TRY(user_data_dir_argument(in.data_directory)));
  a.push_back("--no-first-run");
  a.push_back("--no-default-browser-check");
  a.push_back("--new-window");
  if (in.running_as_root) a.push_back("--no-sandbox");
  // Windows must be X11 (or XWayland): window discovery and placement have no pure Wayland form.
  if (!in.headless) a.push_back("--ozone-platform=x11");
  if (edge) a.push_back("--lang=" + in.locale);
  if (chromium) {
    for (const auto& s : in.fingerprint_switches) a.push_back(s);
    a.push_back("--restore-last-session");
    a.push_back("--extension-mime-request-handling=always-prompt-for-install");
    std::string load = in.builtin_extension.value_or("--load-extension=");
    bool first = !in.builtin_extension.has_value();
    for (const auto& folder : in.extra_extensions) {
      // The list is comma-separated: a comma in a folder would load another folder than the one named.
      if (folder.native().find(',') != std::string::npos) return fail("环境路径含逗号，无法安全加载青禾内置扩展");
      if (!first) load += ",";
      load += folder.native();
      first = false;
    }
    a.push_back(std::move(load));
  }
  if (in.debugging_port) {
    push_debugging_flags(a, *in.debugging_port, gateway_rule);
    if (in.headless) push_headless_flags(a, false);
  } else {
    if (in.headless) return fail("普通环境启动不允许隐式启用软件渲染");
    if (gateway_rule) a.push_back("--disable-features=TcpPortRandomizationWin");
  }
  if (in.proxy_mode == "none") {
    a.push_back("--no-proxy-server");
  } else {
    push_network_privacy_flags(a, in.debugging_port.has_value());
    if (!in.proxy_port) return fail("代理端口不能为空");
    TRY(check_launch_proxy_mode(in.proxy_mode, authenticated));
    std::string scheme, host;
    std::uint16_t port;
    if (authenticated && is_gateway_mode(in.proxy_mode)) {
      if (!in.gateway) return fail("浏览器代理网关尚未启动");
      scheme = in.proxy_mode == "socks5" ? "socks5" : "http";
      host = in.gateway->host;
      port = in.gateway->port;
    } else {
      scheme = in.proxy_mode;
      host = in.proxy_host;
      port = *in.proxy_port;
    }
    if (port == 0) return fail("代理端口不能为空");
    if (!is_safe_proxy_server_host(host)) return fail("代理地址格式不正确");
    a.push_back("--proxy-server=" + scheme + "://" + bracketed_host(host) + ":" + std::to_string(port));
  }
  if (in.website_session_restore) {
    a.push_back(in.headless ? "about:blank" : "--no-startup-window");
  } else {
    a.push_back(in.start_url);
  }
  return a;
}

}  // namespace dovevid::browser
