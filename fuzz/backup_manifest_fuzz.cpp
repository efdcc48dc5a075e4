// A snapshot's backup.json as every listing reads it: the reading rules and the validation; what is accepted
// writes back to bytes that read again to the same bytes.
#include <cstdlib>

#include "backups/snapshot_store.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;
using namespace dovevid::backups;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = parse_backup_manifest(fuzz::input_text(data, size));
  if (!manifest) return 0;
  auto bytes = serialize_backup_manifest(*manifest);
  if (!bytes) return 0;  // invalid UTF-8 in a text member is refused by the writer
  auto again = parse_backup_manifest(*bytes);
  if (!again) std::abort();
  auto twice = serialize_backup_manifest(*again);
  if (!twice || *twice != *bytes) std::abort();
  return 0;
}
