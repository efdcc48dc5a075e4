// The cloud account's small files in the application-data root through their real readers: the account
// selection (cloud-active-account.json) and the device id (cloud-device-id.json). The first byte picks the
// file. A selection read is none or 32 hex digits; a device id read is visible text the update server may
// get in a header.
#include "cloud_account/account_workspace.hpp"
#include "cloud_account/device_id.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;
using namespace dovevid::cloud_account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::selected_input(data, size);
  if (!input) return 0;
  const auto [selector, text] = *input;
  if (selector % 2 == 0) {
    auto selection = load_account_selection(fuzz::put_scratch_file_in("selection", "cloud-active-account.json", text));
    if (selection && *selection) FUZZ_REQUIRE((*selection)->size() == 32);
    return 0;
  }
  auto id = load_or_create_device_id(fuzz::put_scratch_file_in("device", kDeviceIdFile, text));
  if (id) {
    FUZZ_REQUIRE(!id->empty());
    for (char c : *id) FUZZ_REQUIRE(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f);
  }
  return 0;
}
