// The audit log's line readers on any bytes: both line formats and the classification of a whole file.
#include "audit/audit_format.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;
using namespace dovevid::audit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::input_text(data, size);
  auto chain = parse_audit_chain_lines(text, kLabelCurrentLog);
  (void)parse_legacy_audit_lines(text, kLabelLegacyArchive);
  VerifiedChainCache cache;
  auto classified = classify_audit_file(std::string(text), kLabelCurrentLog, &cache);
  if (chain && classified) FUZZ_REQUIRE(classified->kind != AuditFileKind::Legacy || chain->empty());
  // A second look at the same bytes, answered from what the first one verified, says the same.
  auto again = classify_audit_file(std::string(text), kLabelCurrentLog, &cache);
  FUZZ_REQUIRE(again.has_value() == classified.has_value());
  if (again) FUZZ_REQUIRE(again->count() == classified->count());
  return 0;
}
