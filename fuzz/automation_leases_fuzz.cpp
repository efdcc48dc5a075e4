// The automation lease store's reader over arbitrary file contents: the real bounded read of the file, the
// strict parse and the validation. Whatever the bytes, the read gives leases or a message; leases it accepts
// are written back and read again unchanged (a version-3 store; older versions cannot be written back).
#include <algorithm>
#include <filesystem>
#include <string>

#include "automation_sessions/lease_store.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;
using namespace dovevid::automation_sessions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::input_text(data, size);
  const std::filesystem::path root =
      fuzz::put_scratch_file_in("automation-leases", "automation-session-leases.json", text);
  auto leases = read_automation_lease_store(root);
  if (!leases) {
    FUZZ_REQUIRE(!leases.error().empty());
    return 0;
  }
  FUZZ_REQUIRE(leases->size() <= kMaxLeases);
  if (leases->empty() || (*leases)[0].formatVersion != 3) return 0;
  auto written = write_automation_lease_store(root, *leases);
  if (!written) return 0;  // e.g. a lease created in the future by now, or bytes over the limit once laid out
  auto again = read_automation_lease_store(root);
  FUZZ_REQUIRE(again);
  std::vector<AutomationSessionLease> sorted = *leases;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  FUZZ_REQUIRE(*again == sorted);
  return 0;
}
