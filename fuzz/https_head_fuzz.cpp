// The head reader of the HTTPS client over whatever a server sends, cut into lines as libcurl cuts them: it
// never keeps more lines or bytes than its bounds (a folded line's joining space stands for the white space it
// dropped), no header name or value holds a line feed, and a new status line starts an empty head.
#include "fuzz_support.hpp"
#include "platform/https_head_reader.hpp"

using namespace dovevid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::input_text(data, size);
  constexpr std::size_t kLines = 8, kBytes = 512;
  platform::HttpsHeadReader reader(kLines, kBytes);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end + 1 - start);
    start += line.size();
    auto step = reader.feed(line);
    if (step == platform::HttpsHeadReader::Step::TooLarge) return 0;
    FUZZ_REQUIRE(reader.headers().size() <= kLines);
    std::size_t bytes = 0;
    for (const auto& [name, value] : reader.headers()) {
      bytes += name.size() + value.size();
      FUZZ_REQUIRE(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
    }
    FUZZ_REQUIRE(bytes <= kBytes);
    if (line.starts_with("HTTP/")) FUZZ_REQUIRE(reader.headers().empty());
  }
  return 0;
}
