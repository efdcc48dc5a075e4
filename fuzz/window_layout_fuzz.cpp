// The window-layout commit authorization as the command layer reads it: the JSON text of the page's argument
// through the strict parser and the seven-key reader.
#include "base/json.hpp"
#include "fuzz_support.hpp"
#include "window_layout/commit.hpp"

using namespace dovevid;
using namespace dovevid::window_layout;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = parse_json_strict(fuzz::input_text(data, size), "bad");
  if (!value) return 0;
  auto authorization = read_commit_authorization(*value, "arrange_windows");
  (void)authorization;
  return 0;
}
