// The local API's request reader, target splitter and list query: whatever the bytes and however they are cut
// into receives, the reader stays within its limits, a request it accepts is well-formed, and every answer the
// router would build from a refusal can be written.
#include <algorithm>
#include <variant>

#include "fuzz_support.hpp"
#include "local_api/http.hpp"
#include "local_api/read_routes.hpp"

using namespace dovevid;
using namespace dovevid::local_api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the rest arrives: in receives of 1 to 256 bytes.
  const std::size_t step = static_cast<std::size_t>(data[0]) + 1;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t total = size - 1;
  std::size_t offset = 0;
  auto read = read_local_api_request([&](char* buffer, std::size_t max) -> std::optional<std::size_t> {
    std::size_t n = std::min({max, step, total - offset});
    std::copy_n(bytes + offset, n, buffer);
    offset += n;
    return n;
  });
  if (const auto* request = std::get_if<LocalApiRequest>(&read)) {
    FUZZ_REQUIRE(request->body.size() <= kRequestLimit);
    for (const auto& [name, value] : request->headers) {
      FUZZ_REQUIRE(!name.empty());
      for (char c : name) FUZZ_REQUIRE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'));
    }
    auto target = parse_request_target(request->target);
    if (target) {
      FUZZ_REQUIRE(!target->path.empty() && target->path.size() <= 256);
      (void)parse_list_query(target->query, ListKind::Profiles);
      (void)parse_list_query(target->query, ListKind::Proxies);
    }
    (void)is_loopback_host(request->header("host"));
    (void)is_json_content_type(request->header("content-type"));
  } else {
    const auto& error = std::get<RequestReadError>(read);
    std::string text = format_local_api_response(error_response(400, error.message));
    FUZZ_REQUIRE(text.starts_with("HTTP/1.1 400 Bad Request\r\n"));
  }
  return 0;
}
