// The exit-IP lookup's readers: the service's JSON body (the strict reader and the whole body step), the
// HTTP dates of its head, the head checks on a head built from the input (first line the answering address,
// then "name: value" lines), and the lookup address setting. The first byte picks the reader.
#include "fuzz_support.hpp"
#include "proxies/exit_lookup.hpp"

using namespace dovevid;
using namespace dovevid::proxies;

namespace {

ExitResponseHead head_of(std::string_view text, std::uint8_t selector) {
  ExitResponseHead head;
  static constexpr int kVersions[] = {10, 11, 20, 30};
  head.http_version = kVersions[selector >> 6];
  head.status = (selector >> 3) & 0x07 ? 200 : 304;
  bool first = true;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (first) {
      head.url = std::string(line);
      first = false;
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::selected_input(data, size);
  if (!input) return 0;
  const auto [selector, text] = *input;
  switch (selector % 5) {
    case 0: {
      auto response = read_ip_check_response(text);
      (void)response;
      (void)sanitize_location_text(text);
      break;
    }
    case 1: {
      auto lookup = parse_exit_ip_response(text, selector);
      if (lookup) {
        FUZZ_REQUIRE(!lookup->exit_ip.empty());
        FUZZ_REQUIRE(lookup->latency_ms == selector);
      }
      break;
    }
    case 2: {
      auto date = parse_http_date(text);
      if (date) FUZZ_REQUIRE(text.size() == 29);
      break;
    }
    case 3: {
      static const auto endpoint = parse_exit_lookup_endpoint(kDefaultExitLookupUrl);
      if (!endpoint) fuzz::broken("default lookup address");
      auto head = head_of(text, selector);
      (void)check_exit_response_head(head, *endpoint);
      (void)read_declared_content_length(head);
      break;
    }
    default: {
      auto endpoint = parse_exit_lookup_endpoint(text);
      if (endpoint) FUZZ_REQUIRE(endpoint->url.starts_with("https://") && !endpoint->host.empty());
      break;
    }
  }
  return 0;
}
