// The operation history document: any bytes give a store or a message, and a store read once is written
// and read back as the same store.
#include "operation_history/document.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;
using namespace dovevid::operation_history;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::input_text(data, size);
  auto copy = classify_operation_history_bytes(std::string(text));
  auto parsed = parse_operation_history_bytes(text);
  FUZZ_REQUIRE(copy.loaded() == parsed.has_value());
  if (!parsed) return 0;
  auto written = serialize_operation_history(parsed->store);
  if (!written) return 0;  // a lifted older layout may outgrow the size limit
  auto again = parse_operation_history_bytes(*written);
  FUZZ_REQUIRE(again.has_value());
  FUZZ_REQUIRE(!again->migrated);
  auto rewritten = serialize_operation_history(again->store);
  FUZZ_REQUIRE(rewritten.has_value() && *rewritten == *written);
  return 0;
}
