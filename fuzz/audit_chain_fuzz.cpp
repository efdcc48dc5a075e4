// The chain reader on chains that hash correctly: the input gives the events' texts and one change to the
// written file. An unchanged chain must verify; a changed one either fails or still holds only records that
// follow each other.
#include <vector>

#include "audit/audit_event.hpp"
#include "audit/audit_format.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;
using namespace dovevid::audit;

// Input layout: two bytes of position, one replacement byte, then messages separated by newlines,
// of which at most 8 become records.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::input_text(data, size);
  if (text.size() < 3) return 0;
  // High byte first: 0x01 0x02 gives 258, which in a 200-byte file later selects index 58.
  const std::size_t position = (static_cast<std::size_t>(static_cast<unsigned char>(text[0])) << 8) |
                               static_cast<unsigned char>(text[1]);
  const char replacement = text[2];
  text.remove_prefix(3);

  std::string file;
  std::string previous(kZeroHash);
  std::uint64_t sequence = 1;
  std::size_t built = 0;
  while (!text.empty() && built < 8) {
    // The message is taken off the input before any check can skip it, so the loop ends even when
    // every event is rejected. Without a newline the rest is one message.
    std::size_t cut = text.find('\n');
    std::string_view message = text.substr(0, cut);
    text.remove_prefix(cut == std::string_view::npos ? text.size() : cut + 1);
    AuditRecordV2 record;
    record.sequence = sequence;
    record.previous_hash = previous;
    record.event = build_audit_event("fuzz", "fuzz-append", std::nullopt, true, message);
    // A skipped event leaves sequence and previous as they were, so the next accepted record still
    // follows the last written one.
    if (!validate_audit_event(record.event)) continue;
    auto hash = compute_audit_entry_hash(record);
    if (!hash) continue;
    record.entry_hash = *hash;
    std::string line = audit_record_line(record);
    if (line.size() >= kMaxLineBytes) continue;
    file += line;
    file.push_back('\n');
    previous = record.entry_hash;
    ++sequence;
    ++built;
  }
  auto parsed = parse_audit_chain_lines(file, kLabelCurrentChain);
  FUZZ_REQUIRE(parsed.has_value());
  FUZZ_REQUIRE(parsed->size() == built);
  if (file.empty()) return 0;

  std::string changed = file;
  // The modulo needs a non-empty file, hence the return above.
  changed[position % changed.size()] = replacement;
  auto reread = parse_audit_chain_lines(changed, kLabelCurrentChain);
  // The replacement may equal the byte it replaces; the chain is then unchanged and must still be
  // accepted.
  if (changed == file) FUZZ_REQUIRE(reread.has_value());
  if (!reread) return 0;
  for (std::size_t i = 1; i < reread->size(); ++i) FUZZ_REQUIRE(audit_record_follows((*reread)[i - 1], (*reread)[i]));
  for (const auto& record : *reread) FUZZ_REQUIRE(verify_audit_record(record).has_value());
  return 0;
}
