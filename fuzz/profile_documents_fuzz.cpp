// The profiles' stored documents through their real readers: profiles.json, process-leases.json, a trash
// record's trash.json, fingerprint.json, the API-create marker, the recovered-proxy stop evidence (intent,
// receipt, legacy review), the profile store's recovery alert and the profile credential clean-up queue. The
// first byte picks the document; the readers that take a path read it from a scratch file. What a codec
// accepts is written, read back and written again to the same bytes.
#include "fuzz_support.hpp"
#include "profiles/api_create.hpp"
#include "profiles/fingerprint.hpp"
#include "profiles/process_leases.hpp"
#include "profiles/profile_credentials.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/recovered_proxy/stop_evidence.hpp"
#include "profiles/trash.hpp"

using namespace dovevid;
using namespace dovevid::profiles;

namespace {

template <class Record>
Result<std::string> write_evidence(const Record& record) {
  return recovered_proxy::serialize_stop_evidence(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::selected_input(data, size);
  if (!input) return 0;
  const auto [selector, text] = *input;
  switch (selector % 10) {
    case 0: {
      auto store = parse_profile_store(fuzz::put_scratch_file(kProfilesFileName, text), kStoreLabel);
      if (store) FUZZ_REQUIRE(store->bytes == text);
      break;
    }
    case 1: {
      (void)read_process_lease_bytes(fuzz::put_scratch_file(kProcessLeasesFileName, text));
      auto leases = parse_process_leases(text);
      if (leases) fuzz::check_round_trip(*leases, parse_process_leases, serialize_process_leases);
      break;
    }
    case 2: {
      auto manifest = parse_trash_manifest(text);
      if (manifest) fuzz::check_round_trip(*manifest, parse_trash_manifest, write_trash_manifest);
      break;
    }
    case 3: {
      (void)read_fingerprint_file(fuzz::put_scratch_file(kFingerprintFileName, text),
                                  "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
      break;
    }
    case 4: {
      (void)read_api_create_marker(fuzz::put_scratch_file("api-create.json", text));
      break;
    }
    case 5: {
      auto intent = recovered_proxy::parse_recovered_proxy_stop_intent(text);
      if (intent)
        fuzz::check_round_trip(*intent, recovered_proxy::parse_recovered_proxy_stop_intent,
                   write_evidence<recovered_proxy::RecoveredProxyStopIntent>);
      break;
    }
    case 6: {
      auto receipt = recovered_proxy::parse_recovered_proxy_stop_receipt(text);
      if (receipt)
        fuzz::check_round_trip(*receipt, recovered_proxy::parse_recovered_proxy_stop_receipt,
                   write_evidence<recovered_proxy::RecoveredProxyStopReceipt>);
      break;
    }
    case 7: {
      auto review = recovered_proxy::parse_recovered_proxy_stop_review(text);
      if (review)
        fuzz::check_round_trip(*review, recovered_proxy::parse_recovered_proxy_stop_review,
                   write_evidence<recovered_proxy::RecoveredProxyStopLegacyReviewReceipt>);
      break;
    }
    case 8: {
      (void)read_profile_config_recovery_alert(
          fuzz::put_scratch_file_in("profile-alert", kRecoveryAlertFileName, text));
      break;
    }
    default: {
      auto queue = read_credential_cleanup_queue(
          fuzz::put_scratch_file_in("profile-queue", kCredentialCleanupQueueFileName, text));
      if (queue) FUZZ_REQUIRE(queue->size() <= kCredentialCleanupQueueCapacity);
      break;
    }
  }
  return 0;
}
