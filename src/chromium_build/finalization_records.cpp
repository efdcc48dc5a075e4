/*
 * Converts the finalisation intent and receipt to record text and back, and compares them field by
 * field. Each record has a field table, a serializer, a parser and an equality function that must
 * list the same fields, so a new field belongs in all four as well as in the struct. Reading
 * decodes the bytes against the table and then picks the values by position. Writing hands the
 * parser and the equality function to the shared record writer along with the record.
 */
#include "chromium_build/finalization_records.hpp"

#include "chromium_build/record_io.hpp"
#include "chromium_build/records.hpp"

namespace dovevid::chromium_build {

namespace {

using T = RecordFieldType;

// The order matters: the parser takes values by index, so archiveName in eighth place is read as
// v[7]. The serializer writes the keys in the same order.
constexpr RecordField kIntentFields[] = {
    {"formatVersion", T::Byte},    {"policyRevision", T::Text},     {"expectedRevision", T::Text},
    {"argsSha256", T::Text},       {"inputTreeSha256", T::Text},    {"outputTreeSha256", T::Text},
    {"buildReceiptSha256", T::Text}, {"archiveName", T::Text},      {"privateInputsOmitted", T::Flag}};
// Twenty fields, read as v[0] to v[19]. Inserting one shifts each index after it in
// parse_finalization_receipt.
constexpr RecordField kReceiptFields[] = {
    {"formatVersion", T::Byte},           {"policyRevision", T::Text},          {"expectedRevision", T::Text},
    {"argsSha256", T::Text},              {"inputTreeSha256", T::Text},         {"inputTreeEntryCount", T::Count},
    {"inputTreeFileCount", T::Count},     {"inputTreeDirectoryCount", T::Count}, {"inputTreeBytes", T::Count},
    {"outputTreeSha256", T::Text},        {"outputTreeEntryCount", T::Count},   {"outputTreeFileCount", T::Count},
    {"outputTreeDirectoryCount", T::Count}, {"outputTreeBytes", T::Count},      {"buildReceiptSha256", T::Text},
    {"chromeExecutableSha256", T::Text},  {"chromeExecutableBytes", T::Count},  {"archiveName", T::Text},
    {"resetArgsSha256", T::Text},         {"privateInputsOmitted", T::Flag}};

// Serves Byte fields as well as Count fields. The getter used for a position has to suit the type
// given in the table.
std::uint64_t count(const Json& v) { return v.get<std::uint64_t>(); }
std::string text(const Json& v) { return v.get<std::string>(); }

}  // namespace

// Joins the prefix, the revision, a dash and the first 16 characters of the receipt digest, so a
// digest starting 0123456789ABCDEF01 ends the name with -0123456789ABCDEF. Two builds of one
// revision get separate names as long as those 16 characters differ. The same inputs give the same
// name, which lets a rerun find its archive.
std::string autoninja_archive_name(std::string_view expected_revision, std::string_view build_receipt_sha256) {
  return std::string(kArchivePrefix) + std::string(expected_revision) + "-" +
         std::string(build_receipt_sha256.substr(0, 16));
}

// Keep these calls in the order of kIntentFields and the keys spelled as there, since
// parse_finalization_intent decodes this text against that table.
Result<std::string> serialize_record(const ChromiumAutoninjaFinalizationIntent& r) {
  IndentedRecordWriter w;
  w.count("formatVersion", r.format_version);
  w.text("policyRevision", r.policy_revision);
  w.text("expectedRevision", r.expected_revision);
  w.text("argsSha256", r.args_sha256);
  w.text("inputTreeSha256", r.input_tree_sha256);
  w.text("outputTreeSha256", r.output_tree_sha256);
  w.text("buildReceiptSha256", r.build_receipt_sha256);
  w.text("archiveName", r.archive_name);
  w.flag("privateInputsOmitted", r.private_inputs_omitted);
  return w.finish();
}

// Follows kReceiptFields in the same way. The input tree's digest and four counts come first, then
// the same five values for the output tree.
Result<std::string> serialize_record(const ChromiumAutoninjaFinalizationReceipt& r) {
  IndentedRecordWriter w;
  w.count("formatVersion", r.format_version);
  w.text("policyRevision", r.policy_revision);
  w.text("expectedRevision", r.expected_revision);
  w.text("argsSha256", r.args_sha256);
  w.text("inputTreeSha256", r.input_tree_sha256);
  w.count("inputTreeEntryCount", r.input_tree_entry_count);
  w.count("inputTreeFileCount", r.input_tree_file_count);
  w.count("inputTreeDirectoryCount", r.input_tree_directory_count);
  w.count("inputTreeBytes", r.input_tree_bytes);
  w.text("outputTreeSha256", r.output_tree_sha256);
  w.count("outputTreeEntryCount", r.output_tree_entry_count);
  w.count("outputTreeFileCount", r.output_tree_file_count);
  w.count("outputTreeDirectoryCount", r.output_tree_directory_count);
  w.count("outputTreeBytes", r.output_tree_bytes);
  w.text("buildReceiptSha256", r.build_receipt_sha256);
  w.text("chromeExecutableSha256", r.chrome_executable_sha256);
  w.count("chromeExecutableBytes", r.chrome_executable_bytes);
  w.text("archiveName", r.archive_name);
  w.text("resetArgsSha256", r.reset_args_sha256);
  w.flag("privateInputsOmitted", r.private_inputs_omitted);
  return w.finish();
}

// A decoding error returns before any index is used, so the positions below exist only for a
// record that matched the table.
Result<ChromiumAutoninjaFinalizationIntent> parse_finalization_intent(std::string_view bytes) {
  auto v = TRY(decode_record_object(bytes, kIntentFields));
  ChromiumAutoninjaFinalizationIntent r;
  // The cast alone would turn 257 into 1, so the range of this value rests on the Byte type in the
  // field table.
  r.format_version = static_cast<std::uint8_t>(count(v[0]));
  r.policy_revision = text(v[1]);
  r.expected_revision = text(v[2]);
  r.args_sha256 = text(v[3]);
  r.input_tree_sha256 = text(v[4]);
  r.output_tree_sha256 = text(v[5]);
  r.build_receipt_sha256 = text(v[6]);
  r.archive_name = text(v[7]);
  r.private_inputs_omitted = v[8].get<bool>();
  return r;
}

Result<ChromiumAutoninjaFinalizationReceipt> parse_finalization_receipt(std::string_view bytes) {
  auto v = TRY(decode_record_object(bytes, kReceiptFields));
  ChromiumAutoninjaFinalizationReceipt r;
  r.format_version = static_cast<std::uint8_t>(count(v[0]));
  r.policy_revision = text(v[1]);
  r.expected_revision = text(v[2]);
  r.args_sha256 = text(v[3]);
  r.input_tree_sha256 = text(v[4]);
  // Positions 5 to 8 describe the input tree and 10 to 13 the output tree, in the same order:
  // entries, files, directories, bytes. All are of one type, so a swapped index would compile and
  // decode without complaint.
  r.input_tree_entry_count = count(v[5]);
  r.input_tree_file_count = count(v[6]);
  r.input_tree_directory_count = count(v[7]);
  r.input_tree_bytes = count(v[8]);
  r.output_tree_sha256 = text(v[9]);
  r.output_tree_entry_count = count(v[10]);
  r.output_tree_file_count = count(v[11]);
  r.output_tree_directory_count = count(v[12]);
  r.output_tree_bytes = count(v[13]);
  r.build_receipt_sha256 = text(v[14]);
  r.chrome_executable_sha256 = text(v[15]);
  r.chrome_executable_bytes = count(v[16]);
  r.archive_name = text(v[17]);
  r.reset_args_sha256 = text(v[18]);
  r.private_inputs_omitted = v[19].get<bool>();
  return r;
}

// Compares each field, including the format version and policy revision, so two intents with the
// same pins but different policy revisions are unequal. Finalisation uses this to decide whether a
// leftover intent belongs to the current call.
bool finalization_intent_eq(const ChromiumAutoninjaFinalizationIntent& a, const ChromiumAutoninjaFinalizationIntent& b) {
  return a.format_version == b.format_version && a.policy_revision == b.policy_revision &&
         a.expected_revision == b.expected_revision && a.args_sha256 == b.args_sha256 &&
         a.input_tree_sha256 == b.input_tree_sha256 && a.output_tree_sha256 == b.output_tree_sha256 &&
         a.build_receipt_sha256 == b.build_receipt_sha256 && a.archive_name == b.archive_name &&
         a.private_inputs_omitted == b.private_inputs_omitted;
}

// Covers the counts and sizes as well as the digests. Finalisation compares the stored receipt
// with a recomputed one through this function, so a field left out here could differ without being
// noticed.
bool finalization_receipt_eq(const ChromiumAutoninjaFinalizationReceipt& a, const ChromiumAutoninjaFinalizationReceipt& b) {
  return a.format_version == b.format_version && a.policy_revision == b.policy_revision &&
         a.expected_revision == b.expected_revision && a.args_sha256 == b.args_sha256 &&
         a.input_tree_sha256 == b.input_tree_sha256 && a.input_tree_entry_count == b.input_tree_entry_count &&
         a.input_tree_file_count == b.input_tree_file_count &&
         a.input_tree_directory_count == b.input_tree_directory_count && a.input_tree_bytes == b.input_tree_bytes &&
         a.output_tree_sha256 == b.output_tree_sha256 && a.output_tree_entry_count == b.output_tree_entry_count &&
         a.output_tree_file_count == b.output_tree_file_count &&
         a.output_tree_directory_count == b.output_tree_directory_count && a.output_tree_bytes == b.output_tree_bytes &&
         a.build_receipt_sha256 == b.build_receipt_sha256 && a.chrome_executable_sha256 == b.chrome_executable_sha256 &&
         a.chrome_executable_bytes == b.chrome_executable_bytes && a.archive_name == b.archive_name &&
         a.reset_args_sha256 == b.reset_args_sha256 && a.private_inputs_omitted == b.private_inputs_omitted;
}

// A failed read and a failed parse both come back as an error, so a damaged intent is not mistaken
// for an absent one.
Result<ChromiumAutoninjaFinalizationIntent> read_finalization_intent(const std::filesystem::path& path) {
  return parse_finalization_intent(TRY(read_gn_record_bytes(path)));
}
Result<ChromiumAutoninjaFinalizationReceipt> read_finalization_receipt(const std::filesystem::path& path) {
  return parse_finalization_receipt(TRY(read_gn_record_bytes(path)));
}

// The staging name has to stay the one that finalisation clears in the output root, or a file left
// by an interrupted write would remain there.
Status write_finalization_intent(const std::filesystem::path& output_root, const ChromiumAutoninjaFinalizationIntent& r) {
  return write_parsed_gn_record(output_root, kFinalizationIntentName, kFinalizationIntentStaging, r,
                                parse_finalization_intent, finalization_intent_eq);
}
// The receipt goes into the archive directory and not the output root, so its staging leftovers
// are cleared there. Passing the receipt's own parser and equality function ties the write to the
// same format that read_finalization_receipt accepts.
Status write_finalization_receipt(const std::filesystem::path& archive, const ChromiumAutoninjaFinalizationReceipt& r) {
  return write_parsed_gn_record(archive, kFinalizationReceiptName, kFinalizationReceiptStaging, r,
                                parse_finalization_receipt, finalization_receipt_eq);
}

}  // namespace dovevid::chromium_build
