#pragma once
// http and https URLs parsed as a browser parses them (the WHATWG rules), for the two checks of a proxy
// request: the target and the Host header must name the server the browser means. Only ASCII input is taken
// (both checks refuse anything else first); a host whose percent-decoding leaves ASCII is refused rather than
// converted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovevid::http_proxy_gateway {

struct ProxyUrl {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  std::string host;  // lower-case domain, dotted IPv4, or "[...]" IPv6
  std::optional<std::uint16_t> port;  // none for the scheme's default
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
  std::uint16_t effective_port() const { return port ? *port : (scheme == "https" ? 443 : 80); }
};

std::optional<ProxyUrl> parse_proxy_url(std::string_view input);

}  // namespace dovevid::http_proxy_gateway
