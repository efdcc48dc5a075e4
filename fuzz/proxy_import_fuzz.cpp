// Proxy import and quick paste: the import text through the content reader, each of its rows through the row
// reader, and the whole preview against an empty library (the first byte picks the proxy mode). A row's
// parts are views into the row, and a row without credentials has none.
#include "fuzz_support.hpp"
#include "proxies/proxy_import.hpp"

using namespace dovevid;
using namespace dovevid::proxies;

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::selected_input(data, size);
  if (!input) return 0;
  const auto [selector, text] = *input;
  static constexpr std::string_view kModes[] = {"http", "https", "socks5", "bogus"};
  switch (selector % 3) {
    case 0: {
      auto rows = parse_proxy_import_content(text);
      if (!rows) break;
      for (auto row : *rows) {
        FUZZ_REQUIRE(inside(row, text));
        auto candidate = parse_proxy_import_row(row);
        if (!candidate) continue;
        FUZZ_REQUIRE(inside(candidate->host, row) && inside(candidate->username, row) &&
                     inside(candidate->password, row));
        if (!candidate->has_credentials) FUZZ_REQUIRE(candidate->username.empty() && candidate->password.empty());
      }
      break;
    }
    case 1: {
      auto candidate = parse_proxy_import_row(text);
      if (candidate) FUZZ_REQUIRE(inside(candidate->host, text) && candidate->port != 0);
      (void)parse_import_proxy_mode(text);
      break;
    }
    default: {
      auto plan = build_proxy_import_preview({}, text, "fuzz", kModes[(selector >> 2) % 4]);
      (void)plan;
      break;
    }
  }
  return 0;
}
