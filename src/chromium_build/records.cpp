/*
 * Turns three record types into indented JSON and back, with one field table per type as the
 * contract between the two directions. Serialising goes through a writer that builds the text key
 * by key and reports a quoting failure only at the end. Parsing first decodes the bytes into
 * values laid out in table order, with types and ranges checked, and then copies them into the
 * struct by index. A new field therefore needs the same change in the table, the serialiser, the
 * parser and the comparison, and inserting it in the middle shifts the indexes after it.
 */
#include "chromium_build/records.hpp"

#include <limits>

#include "base/format.hpp"
#include "base/text.hpp"

namespace dovevid::chromium_build {

namespace {

// Words the expected keys by their number: one gives `a`, two give `a` or `b`, three give one of
// `a`, `b`, `c`.
std::string key_list(std::span<const RecordField> fields) {
  if (fields.size() == 1) return fmt::format("`{}`", fields[0].key);
  if (fields.size() == 2) return fmt::format("`{}` or `{}`", fields[0].key, fields[1].key);
  std::string out = "one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? ", `" : "`") + std::string(fields[i].key) + "`";
  return out;
}

bool value_fits(const Json& v, RecordFieldType type) {
  // The lower bound is at most zero in every call below, so an unsigned value needs only the upper
  // check. A signed one is cast to unsigned only once it is known not to be negative, as -1 would
  // otherwise become the largest 64-bit value.
  auto integer_in = [&](std::int64_t lo, std::uint64_t hi) {
    if (!v.is_number_integer()) return false;  // a fraction or exponent (also 1.0) is a float
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= hi;
    return v.get<std::int64_t>() >= lo && (v.get<std::int64_t>() < 0 || static_cast<std::uint64_t>(v.get<std::int64_t>()) <= hi);
  };
  switch (type) {
    // 255 fits; 256 fails the upper bound and -1 the lower.
    case RecordFieldType::Byte: return integer_in(0, 255);
    case RecordFieldType::Count: return integer_in(0, std::numeric_limits<std::uint64_t>::max());
    case RecordFieldType::Code:
      // Negative codes are allowed: -1 passes, as does 2147483647, while 2147483648 is refused.
      return integer_in(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    case RecordFieldType::Text: return v.is_string();
    case RecordFieldType::Flag: return v.is_boolean();
    case RecordFieldType::TextList:
      // An empty array passes, matching the "[]" that the writer emits for an empty list.
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_string()) return false;
      return true;
  }
  return false;
}

// Expects a value that passed the TextList check; get throws on an element that is not a string.
std::vector<std::string> texts(const Json& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.get<std::string>());
  return out;
}

// Expects a value that passed the Byte or Count check. A signed one is then not negative, so the
// cast keeps its value.
std::uint64_t count_of(const Json& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

// Returns the text with its quotes and escapes, so a"b becomes "a\"b". By default dump throws on
// invalid UTF-8; the check up front and the catch turn both routes into an ordinary failure.
Result<std::string> json_quoted(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("Chromium GN 记录序列化失败");
  try {
    return Json(std::string(text)).dump();
  } catch (const std::exception&) {
    return fail("Chromium GN 记录序列化失败");
  }
}

// Positions matter: the parser reads these by index, and decode_archive_record matches array
// elements by position.
constexpr RecordField kIntentFields[] = {
    {"formatVersion", RecordFieldType::Byte},       {"policyRevision", RecordFieldType::Text},
    {"expectedRevision", RecordFieldType::Text},    {"argsSha256", RecordFieldType::Text},
    {"gnExecutableSha256", RecordFieldType::Text},  {"timeoutSeconds", RecordFieldType::Count},
    {"command", RecordFieldType::TextList},         {"privateInputsOmitted", RecordFieldType::Flag}};
// Shares its first seven entries with the intent table and then diverges: index 7 is the exit code
// here but the flag there.
constexpr RecordField kReceiptFields[] = {
    {"formatVersion", RecordFieldType::Byte},        {"policyRevision", RecordFieldType::Text},
    {"expectedRevision", RecordFieldType::Text},     {"argsSha256", RecordFieldType::Text},
    {"gnExecutableSha256", RecordFieldType::Text},   {"timeoutSeconds", RecordFieldType::Count},
    {"command", RecordFieldType::TextList},          {"exitCode", RecordFieldType::Code},
    {"buildNinjaSha256", RecordFieldType::Text},     {"toolchainNinjaSha256", RecordFieldType::Text},
    {"privateInputsOmitted", RecordFieldType::Flag}};
// Index 2 is the receipt digest, and the four counts sit at 3 to 6.
constexpr RecordField kTreeReceiptFields[] = {
    {"formatVersion", RecordFieldType::Byte},           {"policyRevision", RecordFieldType::Text},
    {"generationReceiptSha256", RecordFieldType::Text}, {"outputTreeEntryCount", RecordFieldType::Count},
    {"outputTreeFileCount", RecordFieldType::Count},    {"outputTreeDirectoryCount", RecordFieldType::Count},
    {"outputTreeBytes", RecordFieldType::Count},        {"outputTreeSha256", RecordFieldType::Text},
    {"privateInputsOmitted", RecordFieldType::Flag}};

}  // namespace

// Returns the key's position in the table, which callers use as the index of its value. The match
// is exact, including case.
Result<std::size_t> match_record_key(std::span<const RecordField> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key.size() == key.size() && fields[i].key == key) return i;
  return fail(fmt::format("unknown field `{}`, expected {}", key, key_list(fields)));
}

// Accepts the members in whatever order the object holds them and returns the values in table
// order. Each table field must be there once with a fitting value, and unknown keys are refused.
// The failures share one message, so the detail from match_record_key is dropped.
Result<std::vector<Json>> decode_record_object(std::string_view bytes, std::span<const RecordField> fields) {
  // The strict reader refuses duplicate keys, a byte-order mark and anything after the value.
  auto parsed = parse_json_strict(bytes, std::string(kRecordJsonInvalid), StrictJsonLimits{kRecordFileLimit + 1, 16});
  if (!parsed || !parsed->is_object()) return fail(std::string(kRecordJsonInvalid));
  std::vector<Json> values(fields.size());
  std::vector<bool> given(fields.size(), false);
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    auto at = match_record_key(fields, it.key());
    // The order of the tests matters: the index may be used only after the lookup has succeeded.
    if (!at || given[*at] || !value_fits(it.value(), fields[*at].type)) return fail(std::string(kRecordJsonInvalid));
    values[*at] = it.value();
    given[*at] = true;
  }
  // Needed because a missing field would otherwise stay a null value, and the parsers' typed reads
  // would throw on it.
  for (bool g : given)
    if (!g) return fail(std::string(kRecordJsonInvalid));
  return values;
}

// Accepts a second form, a bare array with the values in table order and no keys. Anything else,
// including bytes that failed to parse, goes to decode_record_object, which parses again and gives
// the verdict.
Result<std::vector<Json>> decode_archive_record(std::string_view bytes, std::span<const RecordField> fields) {
  auto parsed = parse_json_strict(bytes, std::string(kRecordJsonInvalid), StrictJsonLimits{kRecordFileLimit + 1, 16});
  if (!parsed || !parsed->is_array()) return decode_record_object(bytes, fields);
  // The length must match exactly, so the nine-entry tree table takes neither eight nor ten
  // elements.
  if (parsed->size() != fields.size()) return fail(std::string(kRecordJsonInvalid));
  std::vector<Json> values;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!value_fits((*parsed)[i], fields[i].type)) return fail(std::string(kRecordJsonInvalid));
    values.push_back((*parsed)[i]);
  }
  return values;
}

// Writes the separator before each key rather than after each value, so no comma trails the last
// field. Each value method calls this first and then appends its value.
void IndentedRecordWriter::key(std::string_view name) {
  body_ += first_ ? "\n  " : ",\n  ";
  first_ = false;
  auto q = json_quoted(name);
  // The failure is remembered rather than returned, so callers can chain fields without checks.
  // The body may be malformed from here on, but finish won't release it.
  if (!q) failed_ = true;
  body_ += q ? *q : std::string();
  body_ += ": ";
}

void IndentedRecordWriter::text(std::string_view name, std::string_view value) {
  key(name);
  auto q = json_quoted(value);
  if (!q) failed_ = true;
  body_ += q ? *q : std::string();
}

void IndentedRecordWriter::count(std::string_view name, std::uint64_t value) {
  key(name);
  // Appended as digits directly, which keeps the full 64-bit range exact.
  body_ += std::to_string(value);
}

void IndentedRecordWriter::code(std::string_view name, std::int32_t value) {
  key(name);
  body_ += std::to_string(value);
}

void IndentedRecordWriter::flag(std::string_view name, bool value) {
  key(name);
  body_ += value ? "true" : "false";
}

void IndentedRecordWriter::text_list(std::string_view name, const std::vector<std::string>& values) {
  key(name);
  // Without this case an empty list would be spread over two lines as an opening and a closing
  // bracket.
  if (values.empty()) {
    body_ += "[]";
    return;
  }
  body_ += "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Elements are indented by four spaces, one level below the keys. A list holding only "gn"
    // takes three lines: the opening bracket after the key, the element, and the closing bracket
    // indented by two.
    body_ += i ? ",\n    " : "\n    ";
    auto q = json_quoted(values[i]);
    if (!q) failed_ = true;
    body_ += q ? *q : std::string();
  }
  body_ += "\n  ]";
}

// The one place where a quoting failure surfaces. With no fields the result is "{}"; otherwise the
// closing brace gets its own line. No line feed follows it, because the file writer adds that and
// counts it against the size limit.
Result<std::string> IndentedRecordWriter::finish() const {
  if (failed_) return fail("Chromium GN 记录序列化失败");
  return "{" + body_ + (first_ ? "}" : "\n}");
}

void serialize_exit_code_field(IndentedRecordWriter& w, std::int32_t exit_code) { w.code("exitCode", exit_code); }
// Shared by the intent and the receipt, so the key is spelled once for both.
void serialize_command_field(IndentedRecordWriter& w, const std::vector<std::string>& command) {
  w.text_list("command", command);
}
void serialize_restore_completion_receipt_sha256_field(IndentedRecordWriter& w, std::string_view digest) {
  w.text("restoreCompletionReceiptSha256", digest);
}

// The keys must be spelled as in kIntentFields. A mismatch makes the writer's parse of the staged
// bytes fail, so nothing is committed.
Result<std::string> serialize_record(const ChromiumGnGenerationIntent& r) {
  IndentedRecordWriter w;
  // The version is widened to 64 bits by the call and so is written as a number, not as a
  // character.
  w.count("formatVersion", r.format_version);
  w.text("policyRevision", r.policy_revision);
  w.text("expectedRevision", r.expected_revision);
  w.text("argsSha256", r.args_sha256);
  w.text("gnExecutableSha256", r.gn_executable_sha256);
  w.count("timeoutSeconds", r.timeout_seconds);
  serialize_command_field(w, r.command);
  w.flag("privateInputsOmitted", r.private_inputs_omitted);
  return w.finish();
}

// Same leading fields as the intent, with the exit code and two further digests placed before the
// closing flag.
Result<std::string> serialize_record(const ChromiumGnGenerationReceipt& r) {
  IndentedRecordWriter w;
  w.count("formatVersion", r.format_version);
  w.text("policyRevision", r.policy_revision);
  w.text("expectedRevision", r.expected_revision);
  w.text("argsSha256", r.args_sha256);
  w.text("gnExecutableSha256", r.gn_executable_sha256);
  w.count("timeoutSeconds", r.timeout_seconds);
  serialize_command_field(w, r.command);
  serialize_exit_code_field(w, r.exit_code);
  w.text("buildNinjaSha256", r.build_ninja_sha256);
  w.text("toolchainNinjaSha256", r.toolchain_ninja_sha256);
  w.flag("privateInputsOmitted", r.private_inputs_omitted);
  return w.finish();
}

// Holds a digest of the generation receipt rather than a copy of its fields.
Result<std::string> serialize_record(const ChromiumGnGeneratedTreeReceipt& r) {
  IndentedRecordWriter w;
  w.count("formatVersion", r.format_version);
  w.text("policyRevision", r.policy_revision);
  w.text("generationReceiptSha256", r.generation_receipt_sha256);
  w.count("outputTreeEntryCount", r.output_tree_entry_count);
  w.count("outputTreeFileCount", r.output_tree_file_count);
  w.count("outputTreeDirectoryCount", r.output_tree_directory_count);
  w.count("outputTreeBytes", r.output_tree_bytes);
  w.text("outputTreeSha256", r.output_tree_sha256);
  w.flag("privateInputsOmitted", r.private_inputs_omitted);
  return w.finish();
}

// The indexes follow kIntentFields. Text fields are taken as they come, with no check here on
// their length or form.
Result<ChromiumGnGenerationIntent> parse_gn_generation_intent(std::string_view bytes) {
  auto v = TRY(decode_record_object(bytes, kIntentFields));
  ChromiumGnGenerationIntent r;
  // The Byte check has limited this to 0 to 255, so the narrowing loses nothing.
  r.format_version = static_cast<std::uint8_t>(count_of(v[0]));
  r.policy_revision = v[1].get<std::string>();
  r.expected_revision = v[2].get<std::string>();
  r.args_sha256 = v[3].get<std::string>();
  r.gn_executable_sha256 = v[4].get<std::string>();
  r.timeout_seconds = count_of(v[5]);
  r.command = texts(v[6]);
  r.private_inputs_omitted = v[7].get<bool>();
  return r;
}

Result<ChromiumGnGenerationReceipt> parse_gn_generation_receipt(std::string_view bytes) {
  auto v = TRY(decode_record_object(bytes, kReceiptFields));
  ChromiumGnGenerationReceipt r;
  r.format_version = static_cast<std::uint8_t>(count_of(v[0]));
  r.policy_revision = v[1].get<std::string>();
  r.expected_revision = v[2].get<std::string>();
  r.args_sha256 = v[3].get<std::string>();
  r.gn_executable_sha256 = v[4].get<std::string>();
  r.timeout_seconds = count_of(v[5]);
  r.command = texts(v[6]);
  // Read as 64-bit signed, which suits both positive and negative codes; the Code check has
  // already confined it to 32 bits.
  r.exit_code = static_cast<std::int32_t>(v[7].get<std::int64_t>());
  r.build_ninja_sha256 = v[8].get<std::string>();
  r.toolchain_ninja_sha256 = v[9].get<std::string>();
  r.private_inputs_omitted = v[10].get<bool>();
  return r;
}

// Checks each count by itself and doesn't compare the entry, file and directory counts with one
// another.
Result<ChromiumGnGeneratedTreeReceipt> parse_gn_generated_tree_receipt(std::string_view bytes) {
  auto v = TRY(decode_record_object(bytes, kTreeReceiptFields));
  ChromiumGnGeneratedTreeReceipt r;
  r.format_version = static_cast<std::uint8_t>(count_of(v[0]));
  r.policy_revision = v[1].get<std::string>();
  r.generation_receipt_sha256 = v[2].get<std::string>();
  r.output_tree_entry_count = count_of(v[3]);
  r.output_tree_file_count = count_of(v[4]);
  r.output_tree_directory_count = count_of(v[5]);
  r.output_tree_bytes = count_of(v[6]);
  r.output_tree_sha256 = v[7].get<std::string>();
  r.private_inputs_omitted = v[8].get<bool>();
  return r;
}

// The writer relies on this to prove a round trip, so a field left out here could change on the
// way to disk unnoticed. The command compares element by element, and order counts.
bool gn_generation_intent_eq(const ChromiumGnGenerationIntent& a, const ChromiumGnGenerationIntent& b) {
  return a.format_version == b.format_version && a.timeout_seconds == b.timeout_seconds &&
         a.private_inputs_omitted == b.private_inputs_omitted && a.policy_revision == b.policy_revision &&
         a.expected_revision == b.expected_revision && a.args_sha256 == b.args_sha256 &&
         a.gn_executable_sha256 == b.gn_executable_sha256 && a.command == b.command;
}

// True as soon as one field differs. Callers that want equality must negate it.
bool gn_generation_receipt_ne(const ChromiumGnGenerationReceipt& a, const ChromiumGnGenerationReceipt& b) {
  return !(a.format_version == b.format_version && a.timeout_seconds == b.timeout_seconds &&
           a.exit_code == b.exit_code && a.private_inputs_omitted == b.private_inputs_omitted &&
           a.policy_revision == b.policy_revision && a.expected_revision == b.expected_revision &&
           a.args_sha256 == b.args_sha256 && a.gn_executable_sha256 == b.gn_executable_sha256 &&
           a.build_ninja_sha256 == b.build_ninja_sha256 && a.toolchain_ninja_sha256 == b.toolchain_ninja_sha256 &&
           a.command == b.command);
}

// Compares the cheap numbers before the strings; the order affects only speed, not the result.
bool gn_generated_tree_receipt_eq(const ChromiumGnGeneratedTreeReceipt& a, const ChromiumGnGeneratedTreeReceipt& b) {
  return a.format_version == b.format_version && a.output_tree_entry_count == b.output_tree_entry_count &&
         a.output_tree_file_count == b.output_tree_file_count &&
         a.output_tree_directory_count == b.output_tree_directory_count && a.output_tree_bytes == b.output_tree_bytes &&
         a.private_inputs_omitted == b.private_inputs_omitted && a.policy_revision == b.policy_revision &&
         a.generation_receipt_sha256 == b.generation_receipt_sha256 && a.output_tree_sha256 == b.output_tree_sha256;
}

}  // namespace dovevid::chromium_build
