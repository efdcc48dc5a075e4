// The extension policy's readers: the stored policy (an accepted one is rendered and read back unchanged, and
// its rule digest can be computed), the recovery marker, and the rules a page submits.
#include "extension_policy/policy_record.hpp"
#include "extension_policy/policy_store.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;
using namespace dovevid::extension_policy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0] % 3;
  std::string_view text = fuzz::input_text(data + 1, size - 1);
  if (pick == 0) {
    auto policy = parse_extension_policy(text);
    if (!policy || !check_stored_extension_policy_bytes_rules(*policy)) return 0;
    auto pretty = extension_policy_pretty(*policy);
    FUZZ_REQUIRE(pretty.has_value());
    auto again = parse_extension_policy(*pretty);
    FUZZ_REQUIRE(again.has_value() && *again == *policy);
    FUZZ_REQUIRE(digest_extension_policy(*policy).has_value());
  } else if (pick == 1) {
    (void)parse_extension_policy_recovery_marker(text);
  } else {
    auto read = record::read_record_from_text(extension_policy_snapshot_type(), text);
    if (!read) return 0;
    auto normalised = normalize_extension_policy_rules(extension_policy_snapshot_from_record(*read));
    if (!normalised) return 0;
    // Normalising a normalised body changes nothing.
    auto twice = normalize_extension_policy_rules(*normalised);
    FUZZ_REQUIRE(twice.has_value() && *twice == *normalised);
  }
  return 0;
}
