// The DevTools pipe's reader over arbitrary browser output: the stream is fed to the splitter in pieces cut
// where the first input byte says, and every message is parsed. Whatever the bytes, the splitter gives whole
// messages or fails for good, never holds more than the limit, and a message parses or gets its one text.
#include <string>
#include <vector>

#include "browser/devtools_pipe.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;
using namespace dovevid::browser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::selected_input(data, size);
  if (!input) return 0;
  const std::size_t step = 1 + input->selector % 64;
  FrameSplitter splitter(4096);
  std::vector<std::string> frames;
  std::string_view rest = input->text;
  while (!rest.empty()) {
    auto fed = splitter.feed(rest.substr(0, step), frames);
    rest.remove_prefix(std::min(step, rest.size()));
    if (!fed) {
      FUZZ_REQUIRE(splitter.failed());
      FUZZ_REQUIRE(fed.error() == kPipeFrameTooLarge);
      break;
    }
    FUZZ_REQUIRE(splitter.pending_bytes() <= 4096);
  }
  for (const auto& frame : frames) {
    FUZZ_REQUIRE(frame.size() <= 4096);
    FUZZ_REQUIRE(frame.find('\0') == std::string::npos);
    auto m = parse_pipe_message(frame);
    if (!m) {
      FUZZ_REQUIRE(m.error() == kPipeMessageInvalid);
      continue;
    }
    FUZZ_REQUIRE(m->body.is_object());
    FUZZ_REQUIRE(m->is_reply() || !m->method.empty() || m->body.contains("method"));
  }
  return 0;
}
