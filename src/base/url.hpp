#pragma once
// http and https addresses parsed and written the way a browser does (the WHATWG URL rules, restricted to
// these two schemes): where a check must agree with what the browser will open (a start page, the host of a
// navigation target), the host, port and path are those the browser will use, not those of a generic URI
// parser.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovevid {

struct WebUrl {
  std::string scheme;    // "http" or "https"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::string host;      // serialised host: domain in ASCII, dotted IPv4, or "[...]" IPv6
  std::optional<std::uint16_t> port;  // none for the scheme's default port
  std::string path;      // starts with "/"
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  std::string href;      // the serialisation
};

// None when the text is no valid URL, or its scheme is not http or https.
std::optional<WebUrl> parse_web_url(std::string_view input);

}  // namespace dovevid
