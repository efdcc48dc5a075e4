// The local API's and the access control's stored documents through their real readers:
// api-access-policy.json, api-clients.json, the administrator verifier's Argon2 PHC text and the access
// policy's recovery alert. The first byte picks the document. An accepted client store is written, read back
// and written again to the same bytes.
#include "access_control/access_policy.hpp"
#include "access_control/administrator_verifier.hpp"
#include "api_access/policy.hpp"
#include "api_clients/store.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::selected_input(data, size);
  if (!input) return 0;
  const auto [selector, text] = *input;
  switch (selector % 4) {
    case 0: {
      auto file = api_access::read_api_access_policy_file(
          fuzz::put_scratch_file(api_access::kPolicyFileName, text), api_access::kPolicyLabel);
      if (file) FUZZ_REQUIRE(file->bytes == text);
      break;
    }
    case 1: {
      auto file = api_clients::read_api_client_file(fuzz::put_scratch_file(api_clients::kStoreFileName, text),
                                                    api_clients::kStoreLabel);
      if (!file) break;
      FUZZ_REQUIRE(file->bytes == text);
      auto written = api_clients::serialize_api_client_store(file->store);
      if (!written) break;
      auto again = api_clients::read_api_client_file(fuzz::put_scratch_file(api_clients::kStoreFileName, *written),
                                                     api_clients::kStoreLabel);
      FUZZ_REQUIRE(again.has_value());
      auto rewritten = api_clients::serialize_api_client_store(again->store);
      FUZZ_REQUIRE(rewritten.has_value() && *rewritten == *written);
      break;
    }
    case 3: {
      (void)access_control::read_access_recovery_alert(
          fuzz::put_scratch_file_in("access-alert", access_control::kRecoveryAlertFileName, text));
      break;
    }
    default: {
      auto phc = access_control::parse_phc_argon2(text);
      if (phc) FUZZ_REQUIRE(phc->algorithm.starts_with("argon2"));
      break;
    }
  }
  return 0;
}
