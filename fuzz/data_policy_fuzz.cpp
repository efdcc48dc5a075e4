// The data policy file through its real reader; an accepted policy is valid.
#include "app_lifecycle/data_policy.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;
using namespace dovevid::app_lifecycle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::put_scratch_file(kDataPolicyFile, fuzz::input_text(data, size));
  auto policy = read_data_policy_file(fuzz::scratch_folder());
  if (policy) FUZZ_REQUIRE(validate_data_policy(*policy).has_value());
  return 0;
}
