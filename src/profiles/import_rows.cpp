#include "profiles/import_rows.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "profiles/field_rules.hpp"

namespace dovevid::profiles {

namespace r = dovevid::record;

const record::TypeRef& bulk_import_input_type() {
  static const r::TypeRef type = [] {
    auto spec = std::make_shared<r::RecordSpec>();
    spec->name = "BulkImportInput";
    spec->fields = {r::required("name", r::text()),
                    r::with_default("group", r::text(), "默认分组"),
                    r::with_default("tags", r::array_of(r::text()), Json::array()),
                    r::with_default("proxyId", r::optional(r::text()), nullptr),
                    r::with_default("locale", r::text(), "zh-CN"),
                    r::with_default("startUrl", r::text(), std::string(kDefaultStartPage)),
                    r::with_default("notes", r::text(), "")};
    return r::record(spec);
  }();
  return type;
}

namespace {
std::size_t chars(std::string_view text) { return code_point_count(text).value_or(text.size()); }
}  // namespace

std::string import_name_key(std::string_view name) {
  const std::string trimmed = trim_unicode_whitespace(name);
  return unicode_lower(trimmed).value_or(ascii_lower(trimmed));
}

Status validate_import_row(const BulkImportInput& row, const std::set<std::string>& existing_names,
                           const std::set<std::string>& proxy_ids) {
  if (trim_unicode_whitespace(row.name).empty() || chars(row.name) > 60) return fail(std::string("名称需为 1—60 个字符"));
  if (chars(row.group) > 60 || chars(row.notes) > 2000) return fail(std::string("分组或备注超过长度限制"));
  // A blank tag (a JSON row keeps its tags as sent) would pass here and be refused by the store at the save.
  if (row.tags.size() > 10 || std::any_of(row.tags.begin(), row.tags.end(), [](const std::string& t) {
        return chars(t) > 24 || trim_unicode_whitespace(t).empty();
      }))
    return fail(std::string("标签最多 10 个且每个不超过 24 字符"));
  const bool unsafe = contains_control_chars(row.name, false) || contains_control_chars(row.group, false) ||
                      std::any_of(row.tags.begin(), row.tags.end(), [](const std::string& t) { return contains_control_chars(t, false); }) ||
                      contains_control_chars(row.notes, true);
  if (unsafe) return fail(std::string("名称、分组、标签或备注包含不安全字符"));
  if (existing_names.count(import_name_key(row.name))) return fail(std::string("环境名称已存在"));
  if (row.proxyId && !proxy_ids.count(*row.proxyId)) return fail(std::string("代理 ID 不存在"));
  if (!is_valid_locale_tag(row.locale)) return fail(std::string("语言代码无效"));
  TRY(validate_start_url(row.startUrl));
  return ok();
}

Result<BulkImportInput> read_bulk_import_input(const Json& value) {
  Json v = TRY(r::read_from_value(*bulk_import_input_type(), value));
  BulkImportInput in;
  in.name = v.at("name").get<std::string>();
  in.group = v.at("group").get<std::string>();
  for (const auto& t : v.at("tags")) in.tags.push_back(t.get<std::string>());
  if (!v.at("proxyId").is_null()) in.proxyId = v.at("proxyId").get<std::string>();
  in.locale = v.at("locale").get<std::string>();
  in.startUrl = v.at("startUrl").get<std::string>();
  in.notes = v.at("notes").get<std::string>();
  return in;
}

BulkImportInput read_import_text_row(const std::vector<std::string>& cells, const std::vector<std::string>& columns) {
  auto cell = [&](std::string_view field) -> std::string {
    auto it = std::find(columns.begin(), columns.end(), field);
    if (it == columns.end()) return {};
    auto index = static_cast<std::size_t>(it - columns.begin());
    return index < cells.size() ? cells[index] : std::string();
  };
  BulkImportInput in;
  in.name = cell("name");
  if (auto g = cell("group"); !g.empty()) in.group = g;
  const std::string tags = cell("tags");
  std::string piece;
  auto flush = [&] {
    std::string t = trim_unicode_whitespace(piece);
    if (!t.empty()) in.tags.push_back(std::move(t));
    piece.clear();
  };
  static constexpr std::string_view kFullSemicolon = "；";
  for (std::size_t i = 0; i < tags.size();) {
    if (tags[i] == ';' || tags[i] == '|') {
      flush();
      ++i;
    } else if (std::string_view(tags).substr(i, kFullSemicolon.size()) == kFullSemicolon) {
      flush();
      i += kFullSemicolon.size();
    } else {
      piece.push_back(tags[i++]);
    }
  }
  flush();
  if (auto p = cell("proxyid"); !p.empty()) in.proxyId = p;
  if (auto l = cell("locale"); !l.empty()) in.locale = l;
  if (auto s = cell("starturl"); !s.empty()) in.startUrl = s;
  in.notes = cell("notes");
  return in;
}

Result<std::vector<BulkImportInput>> read_import_text_rows(const std::vector<std::string>& lines,
                                                           const std::vector<std::string>& columns, char delimiter,
                                                           const ImportLineSplitter& split) {
  std::vector<BulkImportInput> rows;
  for (std::string line : lines) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (trim_unicode_whitespace(line).empty()) continue;
    auto cells = split(line, delimiter);
    if (!cells) return fail(format_message("第 {} 行：{}", rows.size() + 2, cells.error()));
    rows.push_back(read_import_text_row(*cells, columns));
  }
  return rows;
}

}  // namespace dovevid::profiles
