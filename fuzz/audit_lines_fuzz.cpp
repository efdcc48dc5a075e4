// The audit log's line readers on any bytes: both line formats and the classification of a whole file.
#include "audit/audit_format.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;
using namespace dovevid::audit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::input_text(data, size);
  auto chain = parse_audit_chain_lines(text, kLabelCurrentLog);
  (void)parse_legacy_audit_lines(text, kLabelLegacyArchive);
  auto classified = classify_audit_file(std::string(text), kLabelCurrentLog);
  if (chain && classified) FUZZ_REQUIRE(classified->kind != AuditFileKind::Legacy || chain->empty());
  // The writer's verification says what the full parse says, and a second look answered from its cache too.
  VerifiedChainCache cache;
  auto verified = verify_audit_chain(text, kLabelCurrentLog, &cache);
  FUZZ_REQUIRE(verified.has_value() == chain.has_value());
  if (verified) FUZZ_REQUIRE(verified->count == chain->size());
  auto again = verify_audit_chain(text, kLabelCurrentLog, &cache);
  FUZZ_REQUIRE(again.has_value() == verified.has_value());
  if (again) FUZZ_REQUIRE(again->count == verified->count);
  return 0;
}
