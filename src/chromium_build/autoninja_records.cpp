/*
 * Converts the autoninja intent and receipt to JSON text and back, compares them, and reads or
 * writes them as files. Writing passes the struct's members to an IndentedRecordWriter in a fixed
 * order; reading hands the bytes and a field table to decode_record_object and picks the values
 * out of the result by position. The ten members both records share go through write_binding,
 * read_binding and binding_eq, and each record adds its own after them. A new or moved member
 * therefore has to be changed in the table, the writer, the parser's indices and the comparison
 * together.
 */
#include "chromium_build/autoninja_records.hpp"

#include "chromium_build/record_io.hpp"
#include "chromium_build/records.hpp"

namespace dovevid::chromium_build {

namespace {

using T = RecordFieldType;

// The position in this table is the index the parser uses: timeoutSeconds is v[8], command v[9]
// and privateInputsOmitted v[10].
constexpr RecordField kIntentFields[] = {
    {"formatVersion", T::Byte},           {"policyRevision", T::Text},          {"expectedRevision", T::Text},
    {"argsSha256", T::Text},              {"generationReceiptSha256", T::Text}, {"inputTreeReceiptSha256", T::Text},
    {"inputTreeSha256", T::Text},         {"autoninjaExecutableSha256", T::Text}, {"timeoutSeconds", T::Count},
    {"command", T::TextList},             {"privateInputsOmitted", T::Flag}};
// The first ten entries must stay the same as in kIntentFields because read_binding serves both
// tables. From index 10 they part: here it is exitCode, in the intent it is the flag.
constexpr RecordField kReceiptFields[] = {
    {"formatVersion", T::Byte},           {"policyRevision", T::Text},          {"expectedRevision", T::Text},
    {"argsSha256", T::Text},              {"generationReceiptSha256", T::Text}, {"inputTreeReceiptSha256", T::Text},
    {"inputTreeSha256", T::Text},         {"autoninjaExecutableSha256", T::Text}, {"timeoutSeconds", T::Count},
    {"command", T::TextList},             {"exitCode", T::Code},                {"chromeExecutableBytes", T::Count},
    {"chromeExecutableSha256", T::Text},  {"outputTreeEntryCount", T::Count},   {"outputTreeFileCount", T::Count},
    {"outputTreeDirectoryCount", T::Count}, {"outputTreeBytes", T::Count},      {"outputTreeSha256", T::Text},
    {"baselineRetained", T::Flag},        {"privateInputsOmitted", T::Flag}};

// The JSON library keeps unsigned and signed integers apart, so both are handled. The value must
// already be known to be a non-negative integer, which is left to the field table's type.
std::uint64_t count(const Json& v) { return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>()); }
// get throws on a value of another type, so text and texts rely on decode_record_object having
// checked the types before.
std::string text(const Json& v) { return v.get<std::string>(); }
std::vector<std::string> texts(const Json& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.get<std::string>());
  return out;
}

// The ten members an intent and its receipt share.
template <class R>
void write_binding(IndentedRecordWriter& w, const R& r) {
  // The order of these calls is the order of the members in the file, and the layout test expects
  // formatVersion first.
  w.count("formatVersion", r.format_version);
  w.text("policyRevision", r.policy_revision);
  w.text("expectedRevision", r.expected_revision);
  w.text("argsSha256", r.args_sha256);
  w.text("generationReceiptSha256", r.generation_receipt_sha256);
  w.text("inputTreeReceiptSha256", r.input_tree_receipt_sha256);
  w.text("inputTreeSha256", r.input_tree_sha256);
  w.text("autoninjaExecutableSha256", r.autoninja_executable_sha256);
  w.count("timeoutSeconds", r.timeout_seconds);
  serialize_command_field(w, r.command);
}

template <class R>
void read_binding(R& r, const std::vector<Json>& v) {
  // The cast would turn 256 into 0; the Byte type in the table has such a value refused before it
  // gets here.
  r.format_version = static_cast<std::uint8_t>(count(v[0]));
  r.policy_revision = text(v[1]);
  r.expected_revision = text(v[2]);
  r.args_sha256 = text(v[3]);
  r.generation_receipt_sha256 = text(v[4]);
  r.input_tree_receipt_sha256 = text(v[5]);
  r.input_tree_sha256 = text(v[6]);
  r.autoninja_executable_sha256 = text(v[7]);
  r.timeout_seconds = count(v[8]);
  r.command = texts(v[9]);
}

template <class A, class B>
bool binding_eq(const A& a, const B& b) {
  // Two type parameters let a receipt be compared with an intent. The command lists must agree in
  // length, order and every element.
  return a.format_version == b.format_version && a.policy_revision == b.policy_revision &&
         a.expected_revision == b.expected_revision && a.args_sha256 == b.args_sha256 &&
         a.generation_receipt_sha256 == b.generation_receipt_sha256 &&
         a.input_tree_receipt_sha256 == b.input_tree_receipt_sha256 && a.input_tree_sha256 == b.input_tree_sha256 &&
         a.autoninja_executable_sha256 == b.autoninja_executable_sha256 && a.timeout_seconds == b.timeout_seconds &&
         a.command == b.command;
}

}  // namespace

Result<std::string> serialize_record(const ChromiumAutoninjaBuildIntent& r) {
  IndentedRecordWriter w;
  write_binding(w, r);
  w.flag("privateInputsOmitted", r.private_inputs_omitted);
  return w.finish();
}

Result<std::string> serialize_record(const ChromiumAutoninjaBuildReceipt& r) {
  IndentedRecordWriter w;
  write_binding(w, r);
  // Written straight after the shared members, in the place the receipt table gives it.
  serialize_exit_code_field(w, r.exit_code);
  w.count("chromeExecutableBytes", r.chrome_executable_bytes);
  w.text("chromeExecutableSha256", r.chrome_executable_sha256);
  w.count("outputTreeEntryCount", r.output_tree_entry_count);
  w.count("outputTreeFileCount", r.output_tree_file_count);
  w.count("outputTreeDirectoryCount", r.output_tree_directory_count);
  w.count("outputTreeBytes", r.output_tree_bytes);
  w.text("outputTreeSha256", r.output_tree_sha256);
  w.flag("baselineRetained", r.baseline_retained);
  w.flag("privateInputsOmitted", r.private_inputs_omitted);
  return w.finish();
}

Result<ChromiumAutoninjaBuildIntent> parse_autoninja_build_intent(std::string_view bytes) {
  // TRY returns a decoding error to the caller, so the indices below are used only on a complete
  // set of values.
  auto v = TRY(decode_record_object(bytes, kIntentFields));
  ChromiumAutoninjaBuildIntent r;
  read_binding(r, v);
  r.private_inputs_omitted = v[10].get<bool>();
  return r;
}

Result<ChromiumAutoninjaBuildReceipt> parse_autoninja_build_receipt(std::string_view bytes) {
  auto v = TRY(decode_record_object(bytes, kReceiptFields));
  ChromiumAutoninjaBuildReceipt r;
  read_binding(r, v);
  // Read as 64 bits and then narrowed. The Code type refuses values outside the 32-bit range, such
  // as 2147483648, while -1 comes through.
  r.exit_code = static_cast<std::int32_t>(v[10].get<std::int64_t>());
  r.chrome_executable_bytes = count(v[11]);
  r.chrome_executable_sha256 = text(v[12]);
  r.output_tree_entry_count = count(v[13]);
  r.output_tree_file_count = count(v[14]);
  r.output_tree_directory_count = count(v[15]);
  r.output_tree_bytes = count(v[16]);
  r.output_tree_sha256 = text(v[17]);
  r.baseline_retained = v[18].get<bool>();
  r.private_inputs_omitted = v[19].get<bool>();
  return r;
}

bool autoninja_build_intent_eq(const ChromiumAutoninjaBuildIntent& a, const ChromiumAutoninjaBuildIntent& b) {
  return binding_eq(a, b) && a.private_inputs_omitted == b.private_inputs_omitted;
}

bool autoninja_build_receipt_ne(const ChromiumAutoninjaBuildReceipt& a, const ChromiumAutoninjaBuildReceipt& b) {
  // True as soon as one member differs. A member left out of this list could change without the
  // writer or a caller noticing.
  return !(binding_eq(a, b) && a.exit_code == b.exit_code && a.chrome_executable_bytes == b.chrome_executable_bytes &&
           a.chrome_executable_sha256 == b.chrome_executable_sha256 &&
           a.output_tree_entry_count == b.output_tree_entry_count && a.output_tree_file_count == b.output_tree_file_count &&
           a.output_tree_directory_count == b.output_tree_directory_count && a.output_tree_bytes == b.output_tree_bytes &&
           a.output_tree_sha256 == b.output_tree_sha256 && a.baseline_retained == b.baseline_retained &&
           a.private_inputs_omitted == b.private_inputs_omitted);
}

Result<ChromiumAutoninjaBuildIntent> read_autoninja_build_intent(const std::filesystem::path& path) {
  // A failure to read the file and a failure to parse it both come back as the error of this one
  // call.
  return parse_autoninja_build_intent(TRY(read_gn_record_bytes(path)));
}
Result<ChromiumAutoninjaBuildReceipt> read_autoninja_build_receipt(const std::filesystem::path& path) {
  return parse_autoninja_build_receipt(TRY(read_gn_record_bytes(path)));
}

Status write_autoninja_build_intent(const std::filesystem::path& output_root, const ChromiumAutoninjaBuildIntent& r) {
  // The parser and the equality go along with the record so that the written text can be read back
  // and compared. A record already stored under the name makes the call fail.
  return write_parsed_gn_record(output_root, kAutoninjaIntentName, kAutoninjaIntentStaging, r,
                                parse_autoninja_build_intent, autoninja_build_intent_eq);
}
Status write_autoninja_build_receipt(const std::filesystem::path& output_root, const ChromiumAutoninjaBuildReceipt& r) {
  return write_parsed_gn_record(output_root, kAutoninjaReceiptName, kAutoninjaReceiptStaging, r,
                                parse_autoninja_build_receipt,
                                [](const auto& a, const auto& b) { return !autoninja_build_receipt_ne(a, b); });
}

bool autoninja_receipt_binds_intent(const ChromiumAutoninjaBuildReceipt& receipt, const ChromiumAutoninjaBuildIntent& intent) {
  // private_inputs_omitted is in both records but is not compared here; a caller who cares about
  // it must check it separately.
  return binding_eq(receipt, intent);
}

}  // namespace dovevid::chromium_build
