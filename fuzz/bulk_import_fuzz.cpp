// Bulk profile import: pasted CSV, TSV or JSON text through the real content reader (the first byte picks
// the format), one CSV or TSV line through the cell splitter, and one JSON row as the create route reads it.
// Accepted content holds 1 to 500 rows.
#include "base/json.hpp"
#include "fuzz_support.hpp"
#include "profiles/bulk_import.hpp"
#include "profiles/import_rows.hpp"

using namespace dovevid;
using namespace dovevid::profiles;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::selected_input(data, size);
  if (!input) return 0;
  const auto [selector, text] = *input;
  static constexpr std::string_view kFormats[] = {"csv", "tsv", "json"};
  switch (selector % 5) {
    case 0:
    case 1:
    case 2: {
      // A row without a name is read: the row rules of the preview refuse it with their own text.
      auto rows = parse_bulk_import_content(text, kFormats[selector % 5]);
      if (rows) FUZZ_REQUIRE(!rows->empty() && rows->size() <= kBulkImportMaxRows);
      break;
    }
    case 3: {
      auto cells = split_import_line(text, selector & 0x80 ? '\t' : ',');
      (void)cells;
      break;
    }
    default: {
      auto value = parse_json_strict(text, "bad");
      if (value) (void)read_bulk_import_input(*value);
      break;
    }
  }
  return 0;
}
