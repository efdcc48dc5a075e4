/*
 * Builds, names, writes and reads back the intent record of a restored-archive import, and
 * computes the confirmation value that goes with it. A new intent derives its target and partial
 * names from the archive's pins and the restore receipt digest, so the same inputs give the same
 * names on a later run. Writing and parsing share one field layout: the writer emits the fields in
 * the order of the field table, and the parser picks them up by their position in it. A change to
 * the record has to be made in the table, the writer and the parser together.
 */
#include "chromium_build/restore_archive_import_records.hpp"

#include <array>

#include "chromium_build/finalization_records.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/records.hpp"
#include "chromium_build/stage_roots.hpp"

namespace dovevid::chromium_build {

namespace {

using T = RecordFieldType;

// The position of an entry is its index in the parser, from 0 for formatVersion to 14 for
// privateInputsOmitted. Inserting a field in the middle shifts each later index there.
constexpr RecordField kIntentFields[] = {
    {"formatVersion", T::Byte},           {"policyRevision", T::Text},
    {"expectedRevision", T::Text},        {"inputTreeSha256", T::Text},
    {"outputTreeSha256", T::Text},        {"buildReceiptSha256", T::Text},
    {"finalizationReceiptSha256", T::Text}, {"sourceCompletionReceiptSha256", T::Text},
    {"restoreCompletionReceiptSha256", T::Text}, {"archiveEntryCount", T::Count},
    {"archiveBytes", T::Count},           {"confirmation", T::Text},
    {"targetName", T::Text},              {"partialName", T::Text},
    {"privateInputsOmitted", T::Flag}};

// An unsigned number is read directly, so values above the signed 64-bit maximum survive. Other
// numbers pass through a signed read, where -1 would wrap to the largest 64-bit value; callers
// must therefore hand in a non-negative integer.
std::uint64_t count(const Json& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

}  // namespace

// A free function around the defaulted operator, so that the comparison can be handed to the
// record writers as an argument.
bool restore_archive_import_intent_eq(const ChromiumAutoninjaRestoreArchiveImportIntent& a,
                                      const ChromiumAutoninjaRestoreArchiveImportIntent& b) {
  return a == b;
}

// The digest is cut to its first 16 characters, and a shorter one is taken whole. A digest
// starting 0123456789abcdef99 ends the name in "-0123456789abcdef". Two restores of one archive
// thus get different partial names as long as those 16 characters differ.
std::string restore_archive_import_partial_name(std::string_view revision, std::string_view restore_receipt_sha256) {
  return std::string(kImportPartialPrefix) + std::string(revision) + "-" +
         std::string(restore_receipt_sha256.substr(0, 16));
}

// The format version and the omitted-inputs flag keep their struct defaults, 1 and true. The
// target name depends on the archive alone, while the partial name also depends on the restore
// receipt, so imports of one archive from different restores aim at the same target.
ChromiumAutoninjaRestoreArchiveImportIntent new_restore_archive_import_intent(const ArchiveIdentity& archive,
                                                                              std::string_view source_receipt_sha256,
                                                                              std::string_view restore_receipt_sha256,
                                                                              std::string_view confirmation) {
  ChromiumAutoninjaRestoreArchiveImportIntent i;
  i.policy_revision = std::string(kImportExecutionPolicy);
  i.archive = archive;
  i.source_completion_receipt_sha256 = std::string(source_receipt_sha256);
  i.restore_completion_receipt_sha256 = std::string(restore_receipt_sha256);
  i.confirmation = std::string(confirmation);
  i.target_name = autoninja_archive_name(archive.expected_revision, archive.build_receipt_sha256);
  i.partial_name = restore_archive_import_partial_name(archive.expected_revision, restore_receipt_sha256);
  return i;
}

Result<std::string> restore_import_confirmation_value(const std::filesystem::path& workspace,
                                                     const std::filesystem::path& checkout,
                                                     const std::filesystem::path& restore_root, const ArchiveIdentity& a,
                                                     std::string_view source_receipt_sha256,
                                                     std::string_view restore_receipt_sha256) {
  constexpr std::string_view kUnbound = "Chromium autoninja 回灌确认值无法绑定目录身份";
  // Each folder must yield an identity; the first that can't ends the computation with no value at
  // all, rather than one bound to fewer folders.
  std::string ws = TRY(bind_directory_identity(workspace, kUnbound));
  std::string co = TRY(bind_directory_identity(checkout, kUnbound));
  std::string rr = TRY(bind_directory_identity(restore_root, kUnbound));
  // The preflight's value and a later recomputation match only if the same eleven lines are passed
  // in the same order. The archive's entry count and byte size are not among them.
  const std::array<std::string, 11> lines{std::string(kImportConfirmationPrefix),
                                          a.expected_revision,
                                          a.input_tree_sha256,
                                          a.output_tree_sha256,
                                          a.build_receipt_sha256,
                                          a.finalization_receipt_sha256,
                                          std::string(source_receipt_sha256),
                                          std::string(restore_receipt_sha256),
                                          std::move(ws),
                                          std::move(co),
                                          std::move(rr)};
  return confirmation_value(lines);
}

Result<std::string> serialize_record(const ChromiumAutoninjaRestoreArchiveImportIntent& r) {
  IndentedRecordWriter w;
  w.count("formatVersion", r.format_version);
  w.text("policyRevision", r.policy_revision);
  w.text("expectedRevision", r.archive.expected_revision);
  w.text("inputTreeSha256", r.archive.input_tree_sha256);
  w.text("outputTreeSha256", r.archive.output_tree_sha256);
  w.text("buildReceiptSha256", r.archive.build_receipt_sha256);
  w.text("finalizationReceiptSha256", r.archive.finalization_receipt_sha256);
  w.text("sourceCompletionReceiptSha256", r.source_completion_receipt_sha256);
  // This field is written by a helper instead of w.text, but its place still matters: it sits
  // between the source receipt and the entry count, as index 8 does in kIntentFields.
  serialize_restore_completion_receipt_sha256_field(w, r.restore_completion_receipt_sha256);
  w.count("archiveEntryCount", r.archive.archive_entry_count);
  w.count("archiveBytes", r.archive.archive_bytes);
  w.text("confirmation", r.confirmation);
  w.text("targetName", r.target_name);
  w.text("partialName", r.partial_name);
  w.flag("privateInputsOmitted", r.private_inputs_omitted);
  return w.finish();
}

// Only the field table is given to the decoder, and the values are then copied as they stand.
// Comparing the policy, names or confirmation with those of the current run is left to the caller.
Result<ChromiumAutoninjaRestoreArchiveImportIntent> parse_restore_archive_import_intent(std::string_view bytes) {
  auto v = TRY(decode_archive_record(bytes, kIntentFields));
  ChromiumAutoninjaRestoreArchiveImportIntent r;
  // The narrowing to 8 bits leans on the field being declared as a Byte in kIntentFields.
  r.format_version = static_cast<std::uint8_t>(count(v[0]));
  r.policy_revision = v[1].get<std::string>();
  // Positional initialisation: the values must follow the member order of ArchiveIdentity. The
  // indices jump from 6 to 9 because the two completion receipt digests lie between the archive's
  // pins and its sizes in the record.
  r.archive = {v[2].get<std::string>(), v[3].get<std::string>(), v[4].get<std::string>(),
               v[5].get<std::string>(), v[6].get<std::string>(), count(v[9]),
               count(v[10])};
  r.source_completion_receipt_sha256 = v[7].get<std::string>();
  r.restore_completion_receipt_sha256 = v[8].get<std::string>();
  r.confirmation = v[11].get<std::string>();
  r.target_name = v[12].get<std::string>();
  r.partial_name = v[13].get<std::string>();
  r.private_inputs_omitted = v[14].get<bool>();
  return r;
}

Result<ChromiumAutoninjaRestoreArchiveImportIntent> read_restore_archive_import_intent(const std::filesystem::path& path) {
  return parse_restore_archive_import_intent(TRY(read_gn_record_bytes(path)));
}

// The parser and the comparison go along with the record, so the bytes written can be parsed and
// compared with r. The path-based variant below must use the same names and functions, or the two
// would produce different files.
Status write_restore_archive_import_intent_at(int output_root_fd, const ChromiumAutoninjaRestoreArchiveImportIntent& r) {
  return write_parsed_gn_record_at(output_root_fd, kImportIntentName, kImportIntentStaging, r,
                                   parse_restore_archive_import_intent, restore_archive_import_intent_eq);
}

Status write_restore_archive_import_intent(const std::filesystem::path& output_root,
                                           const ChromiumAutoninjaRestoreArchiveImportIntent& r) {
  return write_parsed_gn_record(output_root, kImportIntentName, kImportIntentStaging, r,
                                parse_restore_archive_import_intent, restore_archive_import_intent_eq);
}

}  // namespace dovevid::chromium_build
