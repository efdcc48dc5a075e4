#pragma once
// What the stages that copy one verified external backup out of its backup root (restore and transfer) share:
// the selection of the backup by its revision and completion receipt pins with the backup root held idle, the
// proof that a payload carries the backup's own completion receipt and adds up to the copy's counts, the
// filling of a partial copy, and the small kind checks of their roots. The texts differ only in the stage's
// word ("恢复" or "转移").
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "chromium_build/held_root.hpp"
#include "chromium_build/restore_records.hpp"
#include "chromium_build/stage_locks.hpp"
#include "chromium_build/stage_roots.hpp"

namespace dovevid::chromium_build {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
bool plain_directory_with_safe_ancestors(const std::filesystem::path& path);
// A regular file (no link, no folder) of at most `limit` bytes with no link among its ancestors.
bool plain_file_within(const std::filesystem::path& path, std::uint64_t limit);
// "t" or a space before the time, any offset.
Rfc3339Options any_rfc3339();

// The selected backup of a copy stage's preflight, with both first listings and the backup lock probe, which
// stays held until the preflight ends.
struct SelectedBackupCopy {
  RestoreSource source;
  std::uint64_t total_backup_count = 0;
  std::filesystem::path backup_directory;
  std::set<std::string> backup_listing;
  std::set<std::string> target_listing;
  StageLock backup_lock;
};

// Steps shared by the restore and transfer preflights, in their order: both pins, the target root rule, the
// backup audit and the unique match, the overlap of the roots, the backup lock probe, no unsettled backup
// intent, the backup listing and then the target root's (`target_kind`), the selected folder listed and its
// payload verified against the pins, and the copy's counts from the size of its completion receipt.
// `word` is the stage's word in the messages ("恢复", "转移").
Result<SelectedBackupCopy> select_backup_copy_source(std::string_view word, ManagedRoot target_kind,
                                                     const std::string& backup_root, const std::string& target_root,
                                                     const std::string& expected_revision,
                                                     const std::string& expected_receipt);
// Step 19's drift check: no backup intent appeared and both roots list as they did.
Status check_backup_copy_roots_stable(std::string_view word, ManagedRoot target_kind, const SelectedBackupCopy& selected,
                                      const std::filesystem::path& backup_root, const std::filesystem::path& target_root);
// The target root's volume: free and required bytes (the copy plus its margin), its file-system name and
// whether it is the source folder's volume.
struct CopyTargetVolume {
  std::uint64_t free_bytes = 0;
  std::uint64_t required_bytes = 0;
  bool capacity_sufficient = false;
  std::string file_system;
  bool same_source_volume = false;
};
Result<CopyTargetVolume> inspect_copy_target_volume(std::string_view word, const std::filesystem::path& source_directory,
                                                    const std::filesystem::path& target_root, std::uint64_t copy_bytes);
bool backup_intent_pending(const std::filesystem::path& backup_root);

// The backup intent a backup folder of this copy's source was written under, without names.
ChromiumAutoninjaBackupIntent copy_payload_expectation(const RestoreSource& source);

// `payload` holds the backup's four archive members and its own completion receipt, whose digest is the source
// receipt digest and whose size makes the copy's counts add up.
struct CopyPayloadMessages {
  std::string missing_receipt, receipt_digest, receipt_size_unreadable, size;
};
// "{word}载荷缺少源完成收据" and so on.
CopyPayloadMessages copy_payload_messages(std::string_view word);
Status verify_copy_payload(const std::filesystem::path& payload, const RestoreSource& source,
                           const CopyPayloadMessages& messages);
Status verify_copy_payload_source_receipt(std::string_view word, const std::filesystem::path& payload,
                                          const RestoreSource& source);
// The same for a payload folder the caller holds open (a held root's folder): read relative to it.
Status verify_copy_payload_at(int payload_fd, const RestoreSource& source, const CopyPayloadMessages& messages);
Status verify_copy_payload_source_receipt_at(std::string_view word, int payload_fd, const RestoreSource& source);
// The folder `name` of the held root, opened (not a link, not a mount root) and verified as above.
Status verify_copy_payload_in(std::string_view word, const HeldRoot& root, const std::string& name,
                              const RestoreSource& source, std::string_view unsafe);

// The filling of a partial copy through descriptors the caller holds: the source folder and the new partial
// folder (the paths name the same entries, for the closing checks): the four archive members and the backup's
// own completion receipt, then the payload check.
Status fill_copy_partial_tree_at(std::string_view word, int source_fd, const std::filesystem::path& source,
                                 int partial_fd, const std::filesystem::path& partial, const RestoreSource& copy);
// A new partial folder `partial_name` made in the held root (mkdirat, refused when anything stands under the
// name: "Chromium autoninja {word}部分树目标不安全") and filled from the backup folder held as `source_fd`
// (`source` names it). A failure leaves what was made for a later run to isolate.
Status create_copy_partial_tree(std::string_view word, int source_fd, const std::filesystem::path& source,
                                const HeldRoot& root, const std::string& partial_name, const RestoreSource& copy);
// The same from paths: the two parent folders are opened as held roots and the source folder through its
// parent's descriptor before anything is made.
Status create_copy_partial_tree(std::string_view word, const std::filesystem::path& source,
                                const std::filesystem::path& partial, const RestoreSource& copy);
// Renames the measured partial tree `partial_name` of `root` to `failed_prefix` + a fresh id, refusing anything
// already under that name, and checks that the rename took; `word` names the stage in the messages.
Status move_partial_tree_aside(const HeldRoot& root, const std::string& partial_name, std::string_view failed_prefix,
                               std::string_view word);
// A new partial folder `name` in the held root (mkdirat), refused when anything stands under the name.
Status make_partial_tree_in(const HeldRoot& root, const std::string& name, std::string_view target_unsafe,
                            std::string_view creation_failed);

// The audit's judgement of a copy root's names (`stage` "restore" or "transfer", `word` "恢复" or "转移"), in
// listing order: the lock a plain file, failed trees well named plain folders (at most 8), receipt candidates
// plain files, target candidates plain folders, no other name of the stage and no foreign name.
struct CopyAuditListing {
  std::vector<std::string> targets;
  std::vector<std::string> receipts;
  std::uint64_t failed_tree_count = 0;
};
Result<CopyAuditListing> judge_copy_audit_listing(std::string_view word, std::string_view stage,
                                                  const std::filesystem::path& root,
                                                  const std::set<std::string>& listing);
// The form of a preflight's confirmation value: prefix ":" revision ":" 16 upper-case hex digits.
bool is_copy_confirmation_form(std::string_view value, std::string_view prefix, std::string_view revision);

// Report members in their order: formatVersion, appVersion, the time, policyRevision, supported; the five
// archive pins; the four counts.
void put_report_head(Json& report, const std::string& app_version, std::string_view time_key, const std::string& time,
                     std::string_view policy);
void put_archive_digests(Json& report, const ArchiveIdentity& archive);
void put_copy_counts(Json& report, const RestoreSource& source, const CopyCountKeys& keys);

}  // namespace dovevid::chromium_build
