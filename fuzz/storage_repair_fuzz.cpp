// The storage repair's readers of outside input: the quarantine manifest as a record's manifest.json holds it
// (first byte 'm'), and the commit's arguments as the page sends them (any other first byte).
#include "base/json.hpp"
#include "command/command.hpp"
#include "fuzz_support.hpp"
#include "storage_repair/quarantine.hpp"
#include "storage_repair/repair_commit.hpp"

using namespace dovevid;
using namespace dovevid::storage_repair;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = fuzz::input_text(data + 1, size - 1);
  if (data[0] == 'm') {
    (void)parse_quarantine_manifest(text, "0f8fad5b-d9cb-469f-a165-70867728950e");
    return 0;
  }
  auto value = parse_json_strict(text, "bad");
  if (!value || !value->is_object()) return 0;
  const command::Args args("commit_storage_repair", *value);
  auto request = read_storage_repair_request(args);
  if (request) (void)validate_repair_selection(request->missingIds, kKindMissing, {});
  return 0;
}
