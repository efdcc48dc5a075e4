// The strict JSON reader: any bytes give a value or a message; a value read once reads back the same after
// it is written out again.
#include "base/json.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::input_text(data, size);
  auto value = parse_json_strict(text, "invalid", StrictJsonLimits{1 << 20, 16});
  if (!value) return 0;
  auto written = dump_json_compact(*value);
  if (!written) return 0;  // invalid UTF-8 in a string is refused on the way out
  auto again = parse_json_strict(*written, "invalid", StrictJsonLimits{1 << 21, 16});
  FUZZ_REQUIRE(again.has_value());
  FUZZ_REQUIRE(*again == *value);
  return 0;
}
