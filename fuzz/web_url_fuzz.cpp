// The browser-rules URL parser: an accepted address is http or https with a host and a path from "/", and
// its serialisation parses again to the same address.
#include "base/url.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto url = parse_web_url(fuzz::input_text(data, size));
  if (!url) return 0;
  FUZZ_REQUIRE(url->scheme == "http" || url->scheme == "https");
  FUZZ_REQUIRE(!url->host.empty() && url->path.starts_with('/'));
  auto again = parse_web_url(url->href);
  FUZZ_REQUIRE(again.has_value());
  FUZZ_REQUIRE(again->href == url->href && again->host == url->host && again->port == url->port &&
               again->path == url->path && again->query == url->query && again->fragment == url->fragment &&
               again->username == url->username && again->password == url->password);
  return 0;
}
