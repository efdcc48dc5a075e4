// The HTTP proxy gateway's readers: the browser's request head as the gateway splits it (head before the
// blank line, the rest as the body prefix) through the real rebuild, and the upstream's CONNECT reply head.
// The first byte picks the reader and whether the upstream is TLS. A rebuilt request is one clean head: CRLF
// lines without a stray CR or LF, the Basic value exactly once, then the body prefix unchanged.
#include "fuzz_support.hpp"
#include "http_proxy_gateway/http_proxy_gateway.hpp"

using namespace dovevid;
using namespace dovevid::http_proxy_gateway;

namespace {

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void check_rebuilt(std::string_view rebuilt, std::string_view body_prefix, std::string_view authorization) {
  FUZZ_REQUIRE(rebuilt.size() >= body_prefix.size() + 4);
  FUZZ_REQUIRE(rebuilt.substr(rebuilt.size() - body_prefix.size()) == body_prefix);
  std::string_view head = rebuilt.substr(0, rebuilt.size() - body_prefix.size());
  FUZZ_REQUIRE(head.ends_with("\r\n\r\n"));
  FUZZ_REQUIRE(head.find("\r\n\r\n") == head.size() - 4);
  head.remove_suffix(2);
  for (std::size_t start = 0; start < head.size();) {
    std::size_t end = head.find("\r\n", start);
    FUZZ_REQUIRE(end != std::string_view::npos);
    std::string_view line = head.substr(start, end - start);
    FUZZ_REQUIRE(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos);
    FUZZ_REQUIRE(line.find('\0') == std::string_view::npos);
    start = end + 2;
  }
  FUZZ_REQUIRE(count_of(head, std::string("\r\nProxy-Authorization: ") + std::string(authorization) + "\r\n") == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::selected_input(data, size);
  if (!input) return 0;
  const auto [selector, text] = *input;
  switch (selector % 4) {
    case 0:
    case 1: {
      static const auto authorization = SecretBytes::copy_of(std::string_view("Basic dXNlcjpwYXNz"));
      std::size_t end = text.find("\r\n\r\n");
      std::string_view head = text.substr(0, end);
      std::string_view body = end == std::string_view::npos ? std::string_view() : text.substr(end + 4);
      auto rebuilt = rebuild_proxy_request(head, body, authorization, selector % 4 == 1);
      if (rebuilt) check_rebuilt(rebuilt->bytes.view(), body, authorization.view());
      break;
    }
    case 2: {
      std::size_t end = text.find("\r\n\r\n");
      auto status = check_connect_reply_head(text.substr(0, end));
      if (status) FUZZ_REQUIRE(*status >= 0 && *status <= 999);
      break;
    }
    default: {
      // method NUL target NUL host: the two checks the rebuild makes, on their own.
      std::size_t first = text.find('\0');
      std::size_t second = first == std::string_view::npos ? first : text.find('\0', first + 1);
      if (second == std::string_view::npos) return 0;
      std::string_view method = text.substr(0, first), target = text.substr(first + 1, second - first - 1);
      std::string_view host = text.substr(second + 1);
      bool valid = is_valid_proxy_request_target(method, target);
      bool matches = host_header_matches_target(method, target, host);
      (void)valid;
      (void)matches;
      (void)is_close_or_keep_alive_list(host);
      (void)is_http_token(method);
      break;
    }
  }
  return 0;
}
