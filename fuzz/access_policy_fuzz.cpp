// The access policy file through its real reader; an accepted policy is written and read back unchanged.
#include "access_control/access_policy.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;
using namespace dovevid::access_control;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto path = fuzz::put_scratch_file("access-policy.json", fuzz::input_text(data, size));
  auto file = read_access_policy_file(path, kPolicyLabel);
  if (!file) return 0;
  auto written = serialize_access_policy(file->policy);
  FUZZ_REQUIRE(written.has_value());
  auto again = read_access_policy_file(fuzz::put_scratch_file("access-policy.json", *written), kPolicyLabel);
  FUZZ_REQUIRE(again.has_value());
  FUZZ_REQUIRE(again->policy == file->policy);
  return 0;
}
