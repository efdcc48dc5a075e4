/*
 * Builds, writes and reads the JSON records of an archive prune, and derives the confirmation
 * value and quarantine name they carry. Each record has a field table that fixes keys, types and
 * positions; decoding checks the bytes against it and returns the values in table order, which the
 * parsers then pick up by index. Serializing writes the same keys in the same order, so tables,
 * writers and parsers must change together. The archive's pins form one shared block in both
 * records, handled by write_pins and read_pins at different offsets.
 */
#include "chromium_build/prune_records.hpp"

#include <array>
#include <charconv>

#include "base/time.hpp"
#include "chromium_build/gn_gen.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/records.hpp"
#include "chromium_build/stage_roots.hpp"
#include "config/app_config.hpp"

namespace dovevid::chromium_build {

namespace {

using T = RecordFieldType;

// parse_archive_prune_intent reads these by position, 0 to 15. A field inserted in the middle
// shifts the indexes after it, and it also changes the meaning of records in the positional array
// form.
constexpr RecordField kIntentFields[] = {
    {"formatVersion", T::Byte},
    {"policyRevision", T::Text},
    {"expectedRevision", T::Text},
    {"inputTreeSha256", T::Text},
    {"outputTreeSha256", T::Text},
    {"buildReceiptSha256", T::Text},
    {"finalizationReceiptSha256", T::Text},
    {"backupCompletionReceiptSha256", T::Text},
    {"archiveEntryCount", T::Count},
    {"archiveBytes", T::Count},
    {"archiveCountBefore", T::Count},
    {"remainingArchiveCount", T::Count},
    {"confirmation", T::Text},
    {"targetName", T::Text},
    {"quarantineName", T::Text},
    {"privateInputsOmitted", T::Flag}};

// Positions 0 to 23 for parse_archive_prune_execution_evidence. The pin block starts at 5 here,
// against 2 in the intent, because appVersion, completedAt and supported come before it.
constexpr RecordField kEvidenceFields[] = {
    {"formatVersion", T::Byte},
    {"appVersion", T::Text},
    {"completedAt", T::Text},
    {"policyRevision", T::Text},
    {"supported", T::Flag},
    {"expectedRevision", T::Text},
    {"inputTreeSha256", T::Text},
    {"outputTreeSha256", T::Text},
    {"buildReceiptSha256", T::Text},
    {"finalizationReceiptSha256", T::Text},
    {"backupCompletionReceiptSha256", T::Text},
    {"archiveEntryCount", T::Count},
    {"archiveBytes", T::Count},
    {"sourceCheckoutRevalidated", T::Flag},
    {"externalBackupRevalidated", T::Flag},
    {"existingIntentRecovered", T::Flag},
    {"partialIntentRecovered", T::Flag},
    {"archiveQuarantined", T::Flag},
    {"quarantineDeletionResumed", T::Flag},
    {"archiveDeleted", T::Flag},
    {"remainingArchiveCount", T::Count},
    {"externalBackupRetained", T::Flag},
    {"completed", T::Flag},
    {"privateInputsOmitted", T::Flag}};

// The JSON library keeps unsigned and signed integers as separate kinds, so the stored kind is
// asked first; reading a value above INT64_MAX as signed would not give it back correctly.
std::uint64_t count(const Json& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

// Writes the eight pins in the order read_pins expects. The backup digest is passed separately
// because ArchiveIdentity does not hold it, yet it sits between the four digests and the two size
// counts.
void write_pins(IndentedRecordWriter& w, const ArchiveIdentity& a, const std::string& backup_digest) {
  w.text("expectedRevision", a.expected_revision);
  w.text("inputTreeSha256", a.input_tree_sha256);
  w.text("outputTreeSha256", a.output_tree_sha256);
  w.text("buildReceiptSha256", a.build_receipt_sha256);
  w.text("finalizationReceiptSha256", a.finalization_receipt_sha256);
  w.text("backupCompletionReceiptSha256", backup_digest);
  w.count("archiveEntryCount", a.archive_entry_count);
  w.count("archiveBytes", a.archive_bytes);
}

// The revision, four digests, backup digest and size starting at `at`.
ArchiveIdentity read_pins(const std::vector<Json>& v, std::size_t at, std::string& backup_digest) {
  // The backup digest is the sixth value of the block, so it goes out through the parameter and
  // the identity skips from at + 4 to at + 6.
  backup_digest = v[at + 5].get<std::string>();
  return {v[at].get<std::string>(),     v[at + 1].get<std::string>(), v[at + 2].get<std::string>(),
          v[at + 3].get<std::string>(), v[at + 4].get<std::string>(), count(v[at + 6]),
          count(v[at + 7])};
}

std::optional<unsigned long long> canonical_number(std::string_view text) {
  // A single "0" is accepted, while an empty part or a leading zero as in "011" is not, so a
  // number has just one accepted spelling.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so the end has to be compared as
  // well: "28-rc" parses 28 and is refused here. A number too large for the type comes back as an
  // error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string prune_quarantine_name(std::string_view expected_revision, std::string_view confirmation) {
  // The last colon counts, so for "P:rev:AB12" the suffix is "ab12".
  const auto colon = confirmation.rfind(':');
  std::string suffix(colon == std::string_view::npos ? confirmation : confirmation.substr(colon + 1));
  for (char& c : suffix)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::string(kPruneQuarantineNamePrefix) + std::string(expected_revision) + "-" + suffix;
}

Result<std::string> prune_confirmation_value(const fs::path& workspace, const fs::path& checkout, const fs::path& backup_root,
                                             const ArchiveIdentity& a, std::string_view backup_digest) {
  constexpr std::string_view kUnbound = "Chromium autoninja 清理预检确认值无法绑定目录身份";
  // The order of the lines is part of the value: moving, adding or dropping one changes the
  // confirmation and no longer matches intents already written. The three folders are bound by
  // identity, so each must exist when this runs, and one that cannot be bound ends the call with
  // an error.
  const std::array<std::string, 12> lines{std::string(kPruneConfirmationPrefix),
                                          a.expected_revision,
                                          a.input_tree_sha256,
                                          a.output_tree_sha256,
                                          a.build_receipt_sha256,
                                          a.finalization_receipt_sha256,
                                          std::string(backup_digest),
                                          std::to_string(a.archive_entry_count),
                                          std::to_string(a.archive_bytes),
                                          TRY(bind_directory_identity(workspace, kUnbound)),
                                          TRY(bind_directory_identity(checkout, kUnbound)),
                                          TRY(bind_directory_identity(backup_root, kUnbound))};
  return confirmation_value(lines);
}

bool is_accepted_prune_evidence_app_version(std::string_view text) {
  std::array<unsigned long long, 3> parts{};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? text.find('.', at) : text.size();
    if (dot == std::string_view::npos) return false;
    auto n = canonical_number(text.substr(at, dot - at));
    if (!n) return false;
    parts[static_cast<std::size_t>(i)] = *n;
    at = dot + 1;
  }
  const std::array<unsigned long long, 3> lowest{10, 338, 0};
  const std::array<unsigned long long, 3> highest{config::kAppVersionMajor, config::kAppVersionMinor,
                                                  config::kAppVersionPatch};
  // Arrays compare part by part from the left: 10.999.99 lies below 11.0.0 whatever its later
  // parts, and 10.337.9 is under the lower bound because 337 is less than 338.
  return parts >= lowest && parts <= highest;
}

ChromiumAutoninjaArchivePruneExecutionEvidence new_archive_prune_execution_evidence(
    const ChromiumAutoninjaArchivePruneIntent& intent, bool intent_found, bool staging_found, bool deletion_resumed) {
  // Fields not set below keep the struct's defaults, which state a completed prune: revalidated,
  // quarantined, deleted, backup retained. Call this once those steps have succeeded.
  ChromiumAutoninjaArchivePruneExecutionEvidence e;
  e.app_version = std::string(config::kAppVersion);
  e.completed_at = format_rfc3339(now_utc());
  e.policy_revision = std::string(kPruneExecutionPolicy);
  e.archive = intent.archive;
  e.backup_completion_receipt_sha256 = intent.backup_completion_receipt_sha256;
  e.existing_intent_recovered = intent_found;
  // A leftover staging file or a resumed deletion is recorded just when the intent itself was
  // found; without it both flags stay false.
  e.partial_intent_recovered = intent_found && staging_found;
  e.quarantine_deletion_resumed = intent_found && deletion_resumed;
  e.remaining_archive_count = intent.remaining_archive_count;
  return e;
}

Result<std::string> serialize_record(const ChromiumAutoninjaArchivePruneIntent& r) {
  IndentedRecordWriter w;
  w.count("formatVersion", r.format_version);
  w.text("policyRevision", r.policy_revision);
  // Fills positions 2 to 9, which is why the parser goes on at index 10.
  write_pins(w, r.archive, r.backup_completion_receipt_sha256);
  w.count("archiveCountBefore", r.archive_count_before);
  w.count("remainingArchiveCount", r.remaining_archive_count);
  w.text("confirmation", r.confirmation);
  w.text("targetName", r.target_name);
  w.text("quarantineName", r.quarantine_name);
  w.flag("privateInputsOmitted", r.private_inputs_omitted);
  return w.finish();
}

Result<std::string> serialize_record(const ChromiumAutoninjaArchivePruneExecutionEvidence& r) {
  IndentedRecordWriter w;
  w.count("formatVersion", r.format_version);
  w.text("appVersion", r.app_version);
  w.text("completedAt", r.completed_at);
  w.text("policyRevision", r.policy_revision);
  w.flag("supported", r.supported);
  write_pins(w, r.archive, r.backup_completion_receipt_sha256);
  w.flag("sourceCheckoutRevalidated", r.source_checkout_revalidated);
  w.flag("externalBackupRevalidated", r.external_backup_revalidated);
  w.flag("existingIntentRecovered", r.existing_intent_recovered);
  w.flag("partialIntentRecovered", r.partial_intent_recovered);
  w.flag("archiveQuarantined", r.archive_quarantined);
  w.flag("quarantineDeletionResumed", r.quarantine_deletion_resumed);
  w.flag("archiveDeleted", r.archive_deleted);
  w.count("remainingArchiveCount", r.remaining_archive_count);
  w.flag("externalBackupRetained", r.external_backup_retained);
  w.flag("completed", r.completed);
  w.flag("privateInputsOmitted", r.private_inputs_omitted);
  return w.finish();
}

Result<ChromiumAutoninjaArchivePruneIntent> parse_archive_prune_intent(std::string_view bytes) {
  // Decoding against the table comes first; the fixed indexes and typed reads below rely on it
  // having established the number and types of the values.
  auto v = TRY(decode_archive_record(bytes, kIntentFields));
  ChromiumAutoninjaArchivePruneIntent r;
  r.format_version = static_cast<std::uint8_t>(count(v[0]));
  r.policy_revision = v[1].get<std::string>();
  // The block covers 2 to 9 and also sets the backup digest through its last argument.
  r.archive = read_pins(v, 2, r.backup_completion_receipt_sha256);
  r.archive_count_before = count(v[10]);
  r.remaining_archive_count = count(v[11]);
  r.confirmation = v[12].get<std::string>();
  r.target_name = v[13].get<std::string>();
  r.quarantine_name = v[14].get<std::string>();
  r.private_inputs_omitted = v[15].get<bool>();
  return r;
}

Result<ChromiumAutoninjaArchivePruneExecutionEvidence> parse_archive_prune_execution_evidence(std::string_view bytes) {
  auto v = TRY(decode_archive_record(bytes, kEvidenceFields));
  ChromiumAutoninjaArchivePruneExecutionEvidence r;
  r.format_version = static_cast<std::uint8_t>(count(v[0]));
  r.app_version = v[1].get<std::string>();
  r.completed_at = v[2].get<std::string>();
  r.policy_revision = v[3].get<std::string>();
  r.supported = v[4].get<bool>();
  // The block covers 5 to 12, so the flags resume at 13.
  r.archive = read_pins(v, 5, r.backup_completion_receipt_sha256);
  r.source_checkout_revalidated = v[13].get<bool>();
  r.external_backup_revalidated = v[14].get<bool>();
  r.existing_intent_recovered = v[15].get<bool>();
  r.partial_intent_recovered = v[16].get<bool>();
  r.archive_quarantined = v[17].get<bool>();
  r.quarantine_deletion_resumed = v[18].get<bool>();
  r.archive_deleted = v[19].get<bool>();
  r.remaining_archive_count = count(v[20]);
  r.external_backup_retained = v[21].get<bool>();
  r.completed = v[22].get<bool>();
  r.private_inputs_omitted = v[23].get<bool>();
  return r;
}

Result<ChromiumAutoninjaArchivePruneIntent> read_archive_prune_intent(const fs::path& path) {
  return parse_archive_prune_intent(TRY(read_gn_record_bytes(path)));
}

Result<ChromiumAutoninjaArchivePruneExecutionEvidence> read_archive_prune_execution_evidence(const fs::path& path) {
  return parse_archive_prune_execution_evidence(TRY(read_gn_record_bytes(path)));
}

bool prune_intent_staging_pending(const fs::path& staging) {
  // No staging file means no prune under way. Past this point the answer is yes unless a plain
  // file fails to parse as an intent; a folder under that name therefore counts as pending.
  if (!record_present(staging)) return false;
  return !is_plain_file(staging) || read_archive_prune_intent(staging).has_value();
}

Status write_archive_prune_intent(const fs::path& output_root, const ChromiumAutoninjaArchivePruneIntent& r) {
  // The parser and the equality are handed over with the record so the writer can work with its
  // parsed form. The intent's defaulted operator== covers all its fields, so a field added to the
  // struct but not to the parser would make the comparison fail.
  return write_parsed_gn_record(output_root, kPruneIntentFileName, kPruneIntentStagingName, r, parse_archive_prune_intent,
                                std::equal_to<>());
}

}  // namespace dovevid::chromium_build
