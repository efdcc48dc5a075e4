// The /proc readers: a browser's cmdline block (NUL-separated, or the space-joined form a browser that
// rewrote its argv leaves) through the argument reader and the checks against a lease binding, and the
// text of /proc/net/tcp or tcp6 through the listener and the connection lookups. The first byte picks the
// reader and the table's address family.
#include <cstring>

#include "browser/live_command_line.hpp"
#include "fuzz_support.hpp"
#include "platform/socket_owner.hpp"

using namespace dovevid;

namespace {

platform::TcpEndpoint loopback(bool ipv6, std::uint16_t port) {
  platform::TcpEndpoint e;
  e.ipv6 = ipv6;
  if (ipv6)
    e.address[15] = 1;
  else
    e.address = {127, 0, 0, 1};
  e.port = port;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::selected_input(data, size);
  if (!input) return 0;
  const auto [selector, text] = *input;
  const bool ipv6 = selector & 0x80;
  switch (selector % 3) {
    case 0: {
      static const std::vector<std::string> launch{"/usr/lib/chromium/chromium", "--user-data-dir=/tmp/with space",
                                                   "--proxy-server=socks5://127.0.0.1:1080"};
      auto arguments = browser::collect_command_line_arguments(text, ipv6 ? &launch : nullptr);
      if (!arguments) break;
      FUZZ_REQUIRE(!arguments->empty() && arguments->size() <= browser::kMaxCommandLineArguments);
      if (auto proxy = browser::find_switch_value(*arguments, "--proxy-server"); proxy && *proxy)
        (void)browser::parse_proxy_server_value(**proxy);
      if (auto port = browser::find_switch_value(*arguments, "--remote-debugging-port"); port && *port)
        (void)browser::parse_debugging_port_value(**port);
      browser::BrowserRuntimeLeaseBinding binding;
      binding.proxyMode = "socks5";
      binding.authenticatedProxy = true;
      binding.debuggingPort = 9222;
      (void)browser::verify_command_line_arguments(*arguments, binding);
      break;
    }
    case 1: {
      std::vector<platform::TcpListenRow> rows;
      if (platform::read_tcp_listen_rows(text, ipv6, 8080, rows))
        for (const auto& row : rows) FUZZ_REQUIRE(row.local.port == 8080 && row.local.ipv6 == ipv6);
      break;
    }
    default: {
      platform::TcpConnectionKey key{loopback(ipv6, 8080), loopback(ipv6, 40000)};
      (void)platform::find_tcp_socket_in_table_text(text, ipv6, key);
      break;
    }
  }
  return 0;
}
