// The RFC 3339 reader: an accepted time written in our form reads back as the same instant, and our form is
// always accepted.
#include "base/time.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::input_text(data, size);
  (void)is_written_rfc3339(text);
  auto instant = parse_rfc3339(text);
  if (!instant) return 0;
  std::string written = format_rfc3339(*instant);
  auto again = parse_rfc3339(written);
  FUZZ_REQUIRE(again.has_value());
  FUZZ_REQUIRE(*again == *instant);
  FUZZ_REQUIRE(is_written_rfc3339(written));
  return 0;
}
