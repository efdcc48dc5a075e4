// The activation channel's request reader: only a well-formed request yields a number, and a request
// number it yields is never 0.
#include "app/instance_guard.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto number = app::read_activation_request(fuzz::input_text(data, size));
  if (number) FUZZ_REQUIRE(size == 16 && *number != 0);
  return 0;
}
