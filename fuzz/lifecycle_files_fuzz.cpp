// The app lifecycle's files through their real readers: the first byte picks the session record, the
// incident store or the recovery marker, the rest is the file.
#include "app_lifecycle/app_session.hpp"
#include "app_lifecycle/incident_store.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;
using namespace dovevid::app_lifecycle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto text = fuzz::input_text(data + 1, size - 1);
  const auto& folder = fuzz::scratch_folder();
  switch (data[0] % 3) {
    case 0: {
      fuzz::put_scratch_file(kAppSessionFile, text);
      auto record = read_app_session_record(folder);
      if (record && *record) FUZZ_REQUIRE(validate_app_session_record(**record).has_value());
      break;
    }
    case 1: {
      auto path = fuzz::put_scratch_file(kIncidentStoreFile, text);
      auto store = read_incident_store_file(path, kIncidentStoreLabel);
      if (store && *store) FUZZ_REQUIRE(validate_incident_store(**store).has_value());
      break;
    }
    default: {
      fuzz::put_scratch_file(kRecoveryMarkerFile, text);
      (void)read_lifecycle_recovery_marker(folder);
      break;
    }
  }
  return 0;
}
