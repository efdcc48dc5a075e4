// The UUID text reader and the checks of our own form.
#include "base/uuid.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::input_text(data, size);
  auto bytes = parse_uuid_text(text);
  bool lower = is_lower_uuid_text(text);
  bool v4 = is_uuid_v4_text(text);
  if (v4) FUZZ_REQUIRE(lower);
  if (lower) FUZZ_REQUIRE(bytes.has_value());
  if (v4) FUZZ_REQUIRE(((*bytes)[6] >> 4) == 4 && ((*bytes)[8] & 0xC0) == 0x80);
  return 0;
}
