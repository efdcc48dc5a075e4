#pragma once
// One profile to create from an import row (CSV, TSV or JSON) or from the local API's create body, with the
// defaults an imported row receives.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"

namespace dovevid::profiles {

// The start page of profiles made from rows that name none.
inline constexpr std::string_view kDefaultStartPage = "https://example.com/";

struct BulkImportInput {
  std::string name;
  std::string group = "默认分组";
  std::vector<std::string> tags;
  std::optional<std::string> proxyId;
  std::string locale = "zh-CN";
  std::string startUrl = std::string(kDefaultStartPage);
  std::string notes;
  friend bool operator==(const BulkImportInput&, const BulkImportInput&) = default;
};

// A JSON row: only these seven members, `name` required.
const record::TypeRef& bulk_import_input_type();
Result<BulkImportInput> read_bulk_import_input(const Json& value);

// A name as rows are compared by: trimmed and fully lower-cased.
std::string import_name_key(std::string_view name);
// The row rules, in their order; the first broken rule's message. `existing_names` holds import_name_key of
// every stored profile's name.
Status validate_import_row(const BulkImportInput& row, const std::set<std::string>& existing_names,
                           const std::set<std::string>& proxy_ids);

// Splits one line into cells (the import's own quoting rules); the reason on failure.
using ImportLineSplitter = std::function<Result<std::vector<std::string>>(std::string_view line, char delimiter)>;
// The cells of one row by the header's columns (names already lower-cased), with the row defaults.
BulkImportInput read_import_text_row(const std::vector<std::string>& cells, const std::vector<std::string>& columns);
// The data lines after the header: line ends removed, blank lines skipped, "第 {n} 行：{reason}" for a line
// that cannot be split (n counts the header as line 1 and no blank lines).
Result<std::vector<BulkImportInput>> read_import_text_rows(const std::vector<std::string>& lines,
                                                           const std::vector<std::string>& columns, char delimiter,
                                                           const ImportLineSplitter& split);

}  // namespace dovevid::profiles
