/*
 * Builds, writes and reads the two JSON records of a backup: the intent, which states what will be
 * copied and under which names, and the completion receipt, which states that it was done and
 * when. Both carry the same seven archive identity values, handled by one shared writer and one
 * shared reader. Parsing decodes the bytes against a field table and then picks values by index,
 * so table, serializer and parser of a record must keep one common order. The parsers check form
 * only; whether the values fit a given payload is decided in verify_backup_payload_at.
 */
#include "chromium_build/backup_records.hpp"

#include "base/time.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/records.hpp"

namespace dovevid::chromium_build {

namespace {

using T = RecordFieldType;

// The position in this table is the index used in parse_backup_intent: identity at 2 to 8, the two
// names at 9 and 10, the flag at 11. Inserting a field shifts all that follow.
constexpr RecordField kIntentFields[] = {
    {"formatVersion", T::Byte},          {"policyRevision", T::Text},   {"expectedRevision", T::Text},
    {"inputTreeSha256", T::Text},        {"outputTreeSha256", T::Text}, {"buildReceiptSha256", T::Text},
    {"finalizationReceiptSha256", T::Text}, {"archiveEntryCount", T::Count}, {"archiveBytes", T::Count},
    {"targetName", T::Text},             {"partialName", T::Text},      {"privateInputsOmitted", T::Flag}};
// `completedAt` sits at index 2, so the identity starts one place later than in the intent, at 3
// to 9, and the flag is at 10.
constexpr RecordField kReceiptFields[] = {
    {"formatVersion", T::Byte},          {"policyRevision", T::Text},   {"completedAt", T::Text},
    {"expectedRevision", T::Text},       {"inputTreeSha256", T::Text},  {"outputTreeSha256", T::Text},
    {"buildReceiptSha256", T::Text},     {"finalizationReceiptSha256", T::Text}, {"archiveEntryCount", T::Count},
    {"archiveBytes", T::Count},          {"privateInputsOmitted", T::Flag}};

// The JSON library keeps signed and unsigned integers apart, so both are accepted here. There is
// no range check at this point; a negative number would turn into a very large one, so values must
// have passed the table decoding first.
std::uint64_t count(const Json& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

// These seven keys must stay in the order of both tables and of read_identity.
void write_identity(IndentedRecordWriter& w, const ArchiveIdentity& a) {
  w.text("expectedRevision", a.expected_revision);
  w.text("inputTreeSha256", a.input_tree_sha256);
  w.text("outputTreeSha256", a.output_tree_sha256);
  w.text("buildReceiptSha256", a.build_receipt_sha256);
  w.text("finalizationReceiptSha256", a.finalization_receipt_sha256);
  w.count("archiveEntryCount", a.archive_entry_count);
  w.count("archiveBytes", a.archive_bytes);
}

// The seven identity values starting at `at`.
ArchiveIdentity read_identity(const std::vector<Json>& v, std::size_t at) {
  // Filled by position in the order ArchiveIdentity declares its members. With `at` = 2 the last
  // value read is index 8.
  return {v[at].get<std::string>(),     v[at + 1].get<std::string>(), v[at + 2].get<std::string>(),
          v[at + 3].get<std::string>(), v[at + 4].get<std::string>(), count(v[at + 5]),
          count(v[at + 6])};
}

}  // namespace

// Forms the name that parse_backup_dir_name takes apart: prefix, revision, dash, first 16 digest
// characters. Nothing is checked here, so the name parses back only if the revision is 40
// lowercase hex digits and the digest is in uppercase. A digest shorter than 16 is used whole.
std::string backup_target_name(std::string_view expected_revision, std::string_view finalization_receipt_sha256) {
  return std::string(kBackupDirPrefix) + std::string(expected_revision) + "-" +
         std::string(finalization_receipt_sha256.substr(0, 16));
}

ChromiumAutoninjaBackupIntent new_backup_intent(const ArchiveIdentity& archive) {
  ChromiumAutoninjaBackupIntent i;
  i.policy_revision = std::string(kBackupExecutionPolicy);
  i.archive = archive;
  i.target_name = backup_target_name(archive.expected_revision, archive.finalization_receipt_sha256);
  // The suffix makes the part after the prefix 65 characters long instead of 57, so a partial
  // folder cannot be taken for a finished backup by parse_backup_dir_name.
  i.partial_name = i.target_name + ".partial";
  return i;
}

ChromiumAutoninjaBackupCompletionReceipt new_backup_completion_receipt(const ArchiveIdentity& archive) {
  ChromiumAutoninjaBackupCompletionReceipt r;
  r.policy_revision = std::string(kBackupExecutionPolicy);
  // The time is that of this call, so the receipt should be built once the copy is finished. Two
  // receipts for the same archive can differ in this value.
  r.completed_at = format_rfc3339(now_utc());
  r.archive = archive;
  return r;
}

Result<std::string> serialize_record(const ChromiumAutoninjaBackupIntent& r) {
  IndentedRecordWriter w;
  w.count("formatVersion", r.format_version);
  w.text("policyRevision", r.policy_revision);
  write_identity(w, r.archive);
  w.text("targetName", r.target_name);
  w.text("partialName", r.partial_name);
  w.flag("privateInputsOmitted", r.private_inputs_omitted);
  return w.finish();
}

Result<std::string> serialize_record(const ChromiumAutoninjaBackupCompletionReceipt& r) {
  IndentedRecordWriter w;
  w.count("formatVersion", r.format_version);
  w.text("policyRevision", r.policy_revision);
  w.text("completedAt", r.completed_at);
  write_identity(w, r.archive);
  w.flag("privateInputsOmitted", r.private_inputs_omitted);
  return w.finish();
}

Result<ChromiumAutoninjaBackupIntent> parse_backup_intent(std::string_view bytes) {
  auto v = TRY(decode_archive_record(bytes, kIntentFields));
  ChromiumAutoninjaBackupIntent r;
  r.format_version = static_cast<std::uint8_t>(count(v[0]));
  r.policy_revision = v[1].get<std::string>();
  r.archive = read_identity(v, 2);
  // Index 9 follows from the identity taking seven places from 2.
  r.target_name = v[9].get<std::string>();
  r.partial_name = v[10].get<std::string>();
  r.private_inputs_omitted = v[11].get<bool>();
  return r;
}

Result<ChromiumAutoninjaBackupCompletionReceipt> parse_backup_completion_receipt(std::string_view bytes) {
  auto v = TRY(decode_archive_record(bytes, kReceiptFields));
  ChromiumAutoninjaBackupCompletionReceipt r;
  r.format_version = static_cast<std::uint8_t>(count(v[0]));
  r.policy_revision = v[1].get<std::string>();
  r.completed_at = v[2].get<std::string>();
  r.archive = read_identity(v, 3);
  r.private_inputs_omitted = v[10].get<bool>();
  return r;
}

Result<ChromiumAutoninjaBackupIntent> read_backup_intent(const std::filesystem::path& path) {
  return parse_backup_intent(TRY(read_gn_record_bytes(path)));
}
Result<ChromiumAutoninjaBackupCompletionReceipt> read_backup_completion_receipt(const std::filesystem::path& path) {
  return parse_backup_completion_receipt(TRY(read_gn_record_bytes(path)));
}

Status write_backup_intent(const std::filesystem::path& backup_root, const ChromiumAutoninjaBackupIntent& r) {
  // Records are compared with ==, so a new field has to enter that operator as well as the table,
  // the serializer and the parser.
  return write_parsed_gn_record(backup_root, kBackupIntentName, kBackupIntentStaging, r, parse_backup_intent,
                                std::equal_to<>());
}
Status write_backup_intent_at(int backup_root_fd, const ChromiumAutoninjaBackupIntent& r) {
  return write_parsed_gn_record_at(backup_root_fd, kBackupIntentName, kBackupIntentStaging, r, parse_backup_intent,
                                   std::equal_to<>());
}
// The receipt goes into the backup's own folder, where verification looks for it as a fifth
// member, while the intent is written to the backup root above.
Status write_backup_completion_receipt_at(int backup_dir_fd, const ChromiumAutoninjaBackupCompletionReceipt& r) {
  return write_parsed_gn_record_at(backup_dir_fd, kBackupCompletionReceiptName, kBackupCompletionReceiptStaging, r,
                                   parse_backup_completion_receipt, std::equal_to<>());
}
Status write_backup_completion_receipt(const std::filesystem::path& backup_dir,
                                       const ChromiumAutoninjaBackupCompletionReceipt& r) {
  return write_parsed_gn_record(backup_dir, kBackupCompletionReceiptName, kBackupCompletionReceiptStaging, r,
                                parse_backup_completion_receipt, std::equal_to<>());
}

}  // namespace dovevid::chromium_build
