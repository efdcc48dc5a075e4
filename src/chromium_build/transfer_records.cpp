/*
 * Builds, names, serializes, parses and stores the two JSON records of a backup transfer. An
 * archive identity and its receipt become a `RestoreSource` with the transfer's counts; that
 * source and a confirmation value make the intent, and the completion receipt is later built from
 * the intent. Writers hand the shared record writer the matching parser and an equality check,
 * while readers load the bytes and run the same parser. The shared copy helpers do the layout
 * work, so what is particular to a transfer here is its policy, names, count keys and messages.
 */
#include "chromium_build/transfer_records.hpp"

#include <array>

#include "base/time.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/records.hpp"
#include "chromium_build/stage_roots.hpp"

namespace dovevid::chromium_build {

namespace {

using T = RecordFieldType;

// Must agree with what `serialize_copy_intent` emits under `kTransferCountKeys`: a key or type
// changed on one side only makes written intents unreadable.
constexpr RecordField kIntentFields[] = {
    {"formatVersion", T::Byte},         {"policyRevision", T::Text},
    {"expectedRevision", T::Text},      {"inputTreeSha256", T::Text},
    {"outputTreeSha256", T::Text},      {"buildReceiptSha256", T::Text},
    {"finalizationReceiptSha256", T::Text}, {"sourceCompletionReceiptSha256", T::Text},
    {"archiveEntryCount", T::Count},    {"archiveBytes", T::Count},
    {"transferEntryCount", T::Count},   {"transferBytes", T::Count},
    {"confirmation", T::Text},          {"targetName", T::Text},
    {"partialName", T::Text},           {"receiptName", T::Text},
    {"receiptPartialName", T::Text},    {"privateInputsOmitted", T::Flag}};
// The intent's 18 fields without the four entry names, plus `completedAt`: 18 - 4 + 1 = 15.
constexpr RecordField kReceiptFields[] = {
    {"formatVersion", T::Byte},         {"policyRevision", T::Text},
    {"completedAt", T::Text},           {"expectedRevision", T::Text},
    {"inputTreeSha256", T::Text},       {"outputTreeSha256", T::Text},
    {"buildReceiptSha256", T::Text},    {"finalizationReceiptSha256", T::Text},
    {"sourceCompletionReceiptSha256", T::Text}, {"archiveEntryCount", T::Count},
    {"archiveBytes", T::Count},         {"transferEntryCount", T::Count},
    {"transferBytes", T::Count},        {"confirmation", T::Text},
    {"privateInputsOmitted", T::Flag}};

}  // namespace

// Depends only on the revision and receipt digest, so a restarted run finds the tree an earlier
// one left. A digest starting 0123456789ABCDEF gives a name ending in "-0123456789ABCDEF".
std::string transfer_target_name(std::string_view revision, std::string_view receipt_sha256) {
  return ".dovevid-autoninja-transfer-" + copy_name_suffix(revision, receipt_sha256);
}
// This prefix itself begins with the target's prefix, so a scan that tests only for
// ".dovevid-autoninja-transfer-" would match receipts as well as trees.
std::string transfer_receipt_name(std::string_view revision, std::string_view receipt_sha256) {
  return ".dovevid-autoninja-transfer-receipt-" + copy_name_suffix(revision, receipt_sha256) + ".json";
}

Result<RestoreSource> transfer_source(const ArchiveIdentity& archive, std::string_view receipt_sha256,
                                      std::uint64_t receipt_bytes) {
  // The receipt counts as one more entry: 7 entries and 1000 bytes with an 812-byte receipt give 8
  // and 1812. A sum past the 64-bit range fails with the message for that count instead of
  // wrapping.
  return copy_source(archive, receipt_sha256, receipt_bytes, "Chromium autoninja 备份转移预检条目计数溢出",
                     "Chromium autoninja 备份转移预检容量溢出");
}

// The confirmation is stored as given, without a check here, so the caller must have compared it
// first. The format version and the omitted-inputs flag keep their struct defaults.
ChromiumAutoninjaBackupTransferIntent new_transfer_intent(const RestoreSource& source, std::string_view confirmation) {
  ChromiumAutoninjaBackupTransferIntent i;
  i.policy_revision = std::string(kTransferExecutionPolicy);
  i.source = source;
  i.confirmation = std::string(confirmation);
  const std::string& revision = source.archive.expected_revision;
  i.target_name = transfer_target_name(revision, source.source_completion_receipt_sha256);
  i.partial_name = i.target_name + ".partial";
  i.receipt_name = transfer_receipt_name(revision, source.source_completion_receipt_sha256);
  i.receipt_partial_name = i.receipt_name + ".partial";
  return i;
}

ChromiumAutoninjaBackupTransferCompletionReceipt new_transfer_completion_receipt(
    const ChromiumAutoninjaBackupTransferIntent& intent) {
  ChromiumAutoninjaBackupTransferCompletionReceipt r;
  r.policy_revision = std::string(kTransferExecutionPolicy);
  // Equality covers this field too, so receipts made from one intent at different times compare
  // unequal.
  r.completed_at = format_rfc3339(now_utc());
  r.source = intent.source;
  r.confirmation = intent.confirmation;
  return r;
}

// Both roots must exist, since their identities are bound first and a failure returns `kUnbound`.
// Other spellings of the same folder, such as a trailing "/./", give the same value.
Result<std::string> transfer_confirmation_value(const std::filesystem::path& backup_root,
                                                const std::filesystem::path& transfer_root, const RestoreSource& s) {
  constexpr std::string_view kUnbound = "Chromium autoninja 转移确认值无法绑定目录身份";
  const std::string backup = TRY(bind_directory_identity(backup_root, kUnbound));
  const std::string transfer = TRY(bind_directory_identity(transfer_root, kUnbound));
  const ArchiveIdentity& a = s.archive;
  // Order matters: swapping the two roots changes the value, and any reordering invalidates
  // confirmations already issued. Keep the 11 in step with the list, because a removed line would
  // otherwise still compile and leave an empty string at the end.
  const std::array<std::string, 11> lines{std::string(kTransferConfirmationPrefix),
                                          a.expected_revision,
                                          a.input_tree_sha256,
                                          a.output_tree_sha256,
                                          a.build_receipt_sha256,
                                          a.finalization_receipt_sha256,
                                          s.source_completion_receipt_sha256,
                                          std::to_string(s.restore_entry_count),
                                          std::to_string(s.restore_bytes),
                                          backup,
                                          transfer};
  return confirmation_value(lines);
}

// The count keys make `restore_entry_count` and `restore_bytes` appear as `transferEntryCount` and
// `transferBytes`, the names the field tables expect.
Result<std::string> serialize_record(const ChromiumAutoninjaBackupTransferIntent& r) {
  return serialize_copy_intent(r, kTransferCountKeys);
}

Result<std::string> serialize_record(const ChromiumAutoninjaBackupTransferCompletionReceipt& r) {
  return serialize_copy_receipt(r, kTransferCountKeys);
}

// A completion receipt or a restore intent is refused here, despite the shared layout.
Result<ChromiumAutoninjaBackupTransferIntent> parse_backup_transfer_intent(std::string_view bytes) {
  auto v = TRY(decode_archive_record(bytes, kIntentFields));
  return copy_intent_from_values<ChromiumAutoninjaBackupTransferIntent>(v);
}

Result<ChromiumAutoninjaBackupTransferCompletionReceipt> parse_backup_transfer_completion_receipt(std::string_view bytes) {
  auto v = TRY(decode_archive_record(bytes, kReceiptFields));
  return copy_receipt_from_values<ChromiumAutoninjaBackupTransferCompletionReceipt>(v);
}

Result<ChromiumAutoninjaBackupTransferIntent> read_backup_transfer_intent(const std::filesystem::path& path) {
  return parse_backup_transfer_intent(TRY(read_gn_record_bytes(path)));
}
Result<ChromiumAutoninjaBackupTransferCompletionReceipt> read_backup_transfer_completion_receipt(
    const std::filesystem::path& path) {
  return parse_backup_transfer_completion_receipt(TRY(read_gn_record_bytes(path)));
}

// The name is fixed, so a transfer root has one intent slot, whichever backup is being
// transferred.
Status write_backup_transfer_intent(const std::filesystem::path& root, const ChromiumAutoninjaBackupTransferIntent& r) {
  return write_parsed_gn_record(root, kTransferIntentName, kTransferIntentStaging, r, parse_backup_transfer_intent,
                                std::equal_to<>());
}
// The file names come from `intent` and the content from `r`, with no comparison between them
// here; pass the intent that `r` was built from.
Status write_backup_transfer_completion_receipt(const std::filesystem::path& root,
                                                const ChromiumAutoninjaBackupTransferIntent& intent,
                                                const ChromiumAutoninjaBackupTransferCompletionReceipt& r) {
  return write_parsed_gn_record(root, intent.receipt_name, intent.receipt_partial_name, r,
                                parse_backup_transfer_completion_receipt, std::equal_to<>());
}

// Working from a held descriptor keeps the write in the folder the caller opened, even if its path
// is renamed or replaced meanwhile.
Status write_backup_transfer_intent_at(int root_fd, const ChromiumAutoninjaBackupTransferIntent& r) {
  return write_parsed_gn_record_at(root_fd, kTransferIntentName, kTransferIntentStaging, r, parse_backup_transfer_intent,
                                   std::equal_to<>());
}
Status write_backup_transfer_completion_receipt_at(int root_fd, const ChromiumAutoninjaBackupTransferIntent& intent,
                                                   const ChromiumAutoninjaBackupTransferCompletionReceipt& r) {
  return write_parsed_gn_record_at(root_fd, intent.receipt_name, intent.receipt_partial_name, r,
                                   parse_backup_transfer_completion_receipt, std::equal_to<>());
}

}  // namespace dovevid::chromium_build
