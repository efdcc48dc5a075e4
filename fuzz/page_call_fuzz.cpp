// The page bridge's call reader: any message gives a call with a name and its arguments (an object when
// absent or null; any other value is passed on for the gate and the dispatcher to refuse), or a message.
#include "shell/bridge.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto call = shell::read_page_call(fuzz::input_text(data, size));
  if (call) FUZZ_REQUIRE(!call->args.is_null());
  return 0;
}
