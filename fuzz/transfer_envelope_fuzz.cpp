// The transfer envelope's records through their real readers: the envelope file's header (from a file, as
// the decryption reads it), the decrypted manifest, and the envelope and decryption intents and the
// completion receipt. The first byte picks the reader. An accepted record is written and read back to the
// same bytes.
#include "chromium_build_envelope/envelope_records.hpp"
#include "chromium_build_envelope/envelope_stream.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;
using namespace dovevid::chromium_build_envelope;

namespace {

template <class Record>
Result<std::string> write_record(const Record& record) {
  return serialize_record(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::selected_input(data, size);
  if (!input) return 0;
  const auto [selector, text] = *input;
  switch (selector % 6) {
    case 0: {
      auto read = read_envelope_header(fuzz::put_scratch_file("transfer.envelope", text));
      if (!read) break;
      auto again = parse_envelope_header(read->bytes, "bad");
      FUZZ_REQUIRE(again.has_value());
      break;
    }
    case 1: {
      auto header = parse_envelope_header(text, "bad");
      if (header)
        fuzz::check_round_trip(*header, [](std::string_view b) { return parse_envelope_header(b, "bad"); },
                               serialize_envelope_header);
      break;
    }
    case 2: {
      auto manifest = parse_envelope_manifest(text, "bad");
      if (manifest)
        fuzz::check_round_trip(*manifest, [](std::string_view b) { return parse_envelope_manifest(b, "bad"); },
                               serialize_envelope_manifest);
      break;
    }
    case 3: {
      auto intent = parse_envelope_intent(text);
      if (intent) fuzz::check_round_trip(*intent, parse_envelope_intent, write_record<EnvelopeIntent>);
      (void)read_envelope_intent(fuzz::put_scratch_file("envelope-intent.json", text));
      break;
    }
    case 4: {
      auto receipt = parse_envelope_completion_receipt(text);
      if (receipt)
        fuzz::check_round_trip(*receipt, parse_envelope_completion_receipt, write_record<EnvelopeCompletionReceipt>);
      (void)read_envelope_completion_receipt(fuzz::put_scratch_file("envelope-receipt.json", text));
      break;
    }
    default: {
      auto intent = parse_decryption_intent(text);
      if (intent) fuzz::check_round_trip(*intent, parse_decryption_intent, write_record<DecryptionIntent>);
      (void)read_decryption_intent(fuzz::put_scratch_file("decryption-intent.json", text));
      break;
    }
  }
  return 0;
}
