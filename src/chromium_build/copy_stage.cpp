/*
 * Takes one verified backup out of its backup root, in steps that the restore and transfer stages
 * share. Selection finds the single backup that matches the pins and returns it with a held lock
 * and the listings of both roots, which the stability check later compares with fresh ones.
 * Filling writes into a partial folder and ends by verifying the payload against the digest and
 * counts in RestoreSource. Functions that take paths open the folders and hand over to those that
 * take descriptors, so each check is written once. The last functions judge the names in a copy
 * root, test a confirmation's form and write report members.
 */
#include "chromium_build/copy_stage.hpp"

#include <fcntl.h>

#include <cerrno>

#include <limits>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/uuid.hpp"
#include "chromium_build/backup.hpp"
#include "chromium_build/backup_payload.hpp"
#include "chromium_build/gn_gen.hpp"
#include "chromium_build/paths.hpp"
#include "platform/files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

std::string says(std::string_view pattern, std::string_view word) { return format_message(pattern, word); }

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing a with the maximum less b avoids the wrap that a + b could suffer. With b = 1, a one
  // below the maximum gives the exact sum, which is the maximum, while a at the maximum is greater
  // than maximum - 1 and stays there.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool plain_directory_with_safe_ancestors(const fs::path& p) {
  return is_plain_directory(p) && ancestors_free_of_reparse_points(p);
}

bool plain_file_within(const fs::path& p, std::uint64_t limit) {
  // The query does not follow a final link, so a link fails the kind test whatever it points to. A
  // file of exactly limit bytes passes.
  auto info = platform::stat_no_follow(p);
  return info && info->kind == platform::FileKind::Regular && !info->is_reparse_point && info->size <= limit &&
         ancestors_free_of_reparse_points(p);
}

Rfc3339Options any_rfc3339() {
  Rfc3339Options o;
  o.space_separator = true;
  return o;
}

bool backup_intent_pending(const fs::path& backup_root) {
  // Either name counts, so an intent that still stands under its staging name blocks a copy as
  // well.
  return record_present(backup_root / std::string(kBackupIntentName)) ||
         record_present(backup_root / std::string(kBackupIntentStaging));
}

Result<SelectedBackupCopy> select_backup_copy_source(std::string_view word, ManagedRoot target_kind,
                                                     const std::string& backup_root_text,
                                                     const std::string& target_root_text,
                                                     const std::string& expected_revision,
                                                     const std::string& expected_receipt) {
  // The pins are tested as text first, so a malformed one is refused before any folder is read.
  if (!is_lower_hex_text(expected_revision, 40)) return fail(says("Chromium autoninja 备份{}预检要求 40 位小写提交 pin", word));
  if (!is_upper_hex_text(expected_receipt, 64))
    return fail(says("Chromium autoninja 备份{}预检要求规范大写完成收据 SHA-256 pin", word));
  if (!is_plain_absolute_root(target_root_text))
    return fail(says("Chromium autoninja 备份{}预检要求现有、本地、普通绝对目标目录", word));
  const fs::path backup_root(backup_root_text), target_root(target_root_text);
  // The audit runs before the lock is held, so its findings may be out of date by the time they
  // are used. The listing lookup and the payload verification further down repeat the check on the
  // chosen folder under the lock.
  const auto audit = TRY(audit_external_backups(backup_root_text));
  if (!audit.completed) return fail(says("Chromium autoninja 备份{}预检源审计未完成", word));
  // Points into audit.backups, so audit has to stay alive and unchanged for as long as this is
  // used.
  const ChromiumAutoninjaBackupAuditEntry* selected = nullptr;
  std::size_t matches = 0;
  for (const auto& e : audit.backups)
    if (e.archive.expected_revision == expected_revision && e.completion_receipt_sha256 == expected_receipt) {
      selected = &e;
      ++matches;
    }
  // The loop counts on instead of stopping at the first hit, so two backups with the same pins are
  // refused just as none is. Past this line selected is not null.
  if (matches != 1) return fail(says("Chromium autoninja 备份{}预检无法唯一匹配提交与完成收据 pin", word));
  if (TRY(paths_overlap(backup_root, target_root))) return fail(says("Chromium autoninja {}目标根必须位于备份根之外", word));
  SelectedBackupCopy s;
  // Held to the end of the preflight: no backup writer changes the backup root while it is looked at.
  s.backup_lock = TRY(probe_backup_lock_idle(backup_root));
  // Asked after the lock probe, so no backup writer can add or settle an intent between this test
  // and the listing.
  if (backup_intent_pending(backup_root)) return fail(says("Chromium autoninja 备份{}预检发现未收敛源意图", word));
  s.backup_listing = TRY(list_backup_root_entries(backup_root));
  s.target_listing = TRY(list_root_entries(target_kind, target_root));
  const ArchiveIdentity& a = selected->archive;
  // The folder name comes from the revision and the finalization receipt digest, whereas the
  // backup was chosen by its completion receipt digest; the two digests must not be mixed up.
  const std::string dir_name = backup_target_name(a.expected_revision, a.finalization_receipt_sha256);
  if (!s.backup_listing.count(dir_name)) return fail(says("Chromium autoninja 备份{}预检选定源目录已漂移", word));
  s.backup_directory = backup_root / dir_name;
  // The expected intent is rebuilt from the archive identity and the derived names, so the payload
  // is held against values that do not come from the folder itself.
  ChromiumAutoninjaBackupIntent backup_intent = new_backup_intent(a);
  backup_intent.target_name = dir_name;
  backup_intent.partial_name = dir_name + ".partial";
  auto verified = TRY(verify_backup_payload(s.backup_directory, backup_intent, true));
  // An empty result has to be ruled out first, since the digest and the archive are read through
  // it. Comparing the whole archive identity also catches a receipt that belongs to different
  // contents.
  if (!verified || verified->sha256 != expected_receipt || !(verified->receipt.archive == a))
    return fail(says("Chromium autoninja 备份{}预检选定源复核不一致", word));
  // The receipt is copied along with the archive members, so its size is needed for the copy's
  // byte count.
  auto receipt_size = platform::stat_follow(s.backup_directory / std::string(kBackupCompletionReceiptName));
  if (!receipt_size) return fail(says("Chromium autoninja 备份{}预检无法读取源完成收据容量", word));
  s.source = TRY(copy_source(a, expected_receipt, receipt_size->size, says("Chromium autoninja 备份{}预检条目计数溢出", word),
                             says("Chromium autoninja 备份{}预检容量溢出", word)));
  s.total_backup_count = audit.backup_count;
  return s;
}

Status check_backup_copy_roots_stable(std::string_view word, ManagedRoot target_kind, const SelectedBackupCopy& s,
                                      const fs::path& backup_root, const fs::path& target_root) {
  // The sets are compared whole, so an entry added, removed or renamed in either root counts as
  // drift. Only names are compared; a change inside a folder does not show here.
  if (backup_intent_pending(backup_root) || TRY(list_backup_root_entries(backup_root)) != s.backup_listing ||
      TRY(list_root_entries(target_kind, target_root)) != s.target_listing)
    return fail(says("Chromium autoninja 备份{}预检提交前目录状态发生漂移", word));
  return ok();
}

Result<CopyTargetVolume> inspect_copy_target_volume(std::string_view word, const fs::path& dir,
                                                    const fs::path& target_root, std::uint64_t copy_bytes) {
  CopyTargetVolume v;
  v.free_bytes = TRY(backup_root_free_bytes(target_root));
  v.required_bytes = TRY(required_free_bytes_with_margin(copy_bytes));
  // Exactly the required amount is enough. Too little space is no error at this point: it comes
  // back as a flag for the caller to judge, while an unreadable volume fails.
  v.capacity_sufficient = v.free_bytes >= v.required_bytes;
  auto file_system = volume_file_system_name(target_root);
  if (!file_system) return fail(says("Chromium autoninja 备份{}预检无法识别目标文件系统", word));
  v.file_system = *file_system;
  auto source_volume = volume_root_path(dir);
  if (!source_volume) return fail(says("Chromium autoninja 备份{}预检无法识别源卷身份", word));
  auto target_volume = volume_root_path(target_root);
  if (!target_volume) return fail(says("Chromium autoninja 备份{}预检无法识别目标卷身份", word));
  v.same_source_volume = *source_volume == *target_volume;
  return v;
}

ChromiumAutoninjaBackupIntent copy_payload_expectation(const RestoreSource& source) {
  // The target and partial names stay unset, unlike in the selection step, where the folder's name
  // is known.
  ChromiumAutoninjaBackupIntent e;
  e.policy_revision = std::string(kBackupExecutionPolicy);
  e.archive = source.archive;
  return e;
}

CopyPayloadMessages copy_payload_messages(std::string_view word) {
  return {says("Chromium autoninja {}载荷缺少源完成收据", word), says("Chromium autoninja {}载荷源完成收据摘要不一致", word),
          says("Chromium autoninja {}载荷源完成收据容量读取失败", word), says("Chromium autoninja {}载荷物理规模不一致", word)};
}

Status verify_copy_payload(const fs::path& payload, const RestoreSource& s, const CopyPayloadMessages& m) {
  // The descriptor stays open until the verification returns, so all reads relative to it go to
  // the folder opened here, even if the path is renamed meanwhile.
  const platform::UniqueFd fd = TRY(open_backup_payload(payload));
  return verify_copy_payload_at(fd.get(), s, m);
}

Status verify_copy_payload_at(int payload_fd, const RestoreSource& s, const CopyPayloadMessages& m) {
  auto verified = TRY(verify_backup_payload_at(payload_fd, copy_payload_expectation(s), true));
  if (!verified) return fail(m.missing_receipt);
  if (verified->sha256 != s.source_completion_receipt_sha256) return fail(m.receipt_digest);
  auto receipt = platform::stat_at_no_follow(payload_fd, std::string(kBackupCompletionReceiptName));
  if (!receipt) return fail(m.receipt_size_unreadable);
  // The receipt adds one entry and its own size to the archive. An archive of 4 entries and 1000
  // bytes with a 200-byte receipt needs a restore_entry_count of 5 and restore_bytes of 1200.
  // Saturating sums keep an overflow from wrapping round to a small number that happens to match.
  if (s.restore_entry_count != saturating_add(s.archive.archive_entry_count, 1) ||
      s.restore_bytes != saturating_add(s.archive.archive_bytes, receipt->size))
    return fail(m.size);
  return {};
}

Status verify_copy_payload_source_receipt(std::string_view word, const fs::path& payload, const RestoreSource& s) {
  return verify_copy_payload(payload, s, copy_payload_messages(word));
}

Status verify_copy_payload_source_receipt_at(std::string_view word, int payload_fd, const RestoreSource& s) {
  return verify_copy_payload_at(payload_fd, s, copy_payload_messages(word));
}

Status verify_copy_payload_in(std::string_view word, const HeldRoot& root, const std::string& name,
                              const RestoreSource& s, std::string_view unsafe) {
  const platform::UniqueFd fd = TRY(root.open_directory(name, unsafe));
  return verify_copy_payload_source_receipt_at(word, fd.get(), s);
}

Status fill_copy_partial_tree_at(std::string_view word, int source_fd, const fs::path& source, int partial_fd,
                                 const fs::path& partial, const RestoreSource& copy) {
  // The members go first and the receipt after them, so a copy that stops among the members has no
  // receipt and is refused by the payload check.
  TRY(copy_archive_members_at(source_fd, source, partial_fd, partial, copy.archive));
  const std::string receipt(kBackupCompletionReceiptName);
  TRY(copy_backup_receipt_at(source_fd, source / receipt, partial_fd, partial / receipt,
                             copy.source_completion_receipt_sha256));
  // The finished folder is read back through the same descriptor it was filled through, so success
  // means that the copy itself was verified and not just its source.
  return verify_copy_payload_source_receipt_at(word, partial_fd, copy);
}

Status create_copy_partial_tree(std::string_view word, int source_fd, const fs::path& source, const HeldRoot& root,
                                const std::string& partial_name, const RestoreSource& copy) {
  const std::string creation_failed = says("Chromium autoninja {}部分树创建失败", word);
  TRY(make_partial_tree_in(root, partial_name, says("Chromium autoninja {}部分树目标不安全", word), creation_failed));
  // Opened through the root's descriptor and not by path, so the fill stays within the held root
  // even if the root's path comes to name something else.
  const platform::UniqueFd partial = TRY(root.open_directory(partial_name, creation_failed));
  return fill_copy_partial_tree_at(word, source_fd, source, partial.get(), root.path() / partial_name, copy);
}

Status create_copy_partial_tree(std::string_view word, const fs::path& source, const fs::path& partial,
                                const RestoreSource& copy) {
  const std::string target_unsafe = says("Chromium autoninja {}部分树目标不安全", word);
  constexpr std::string_view kSourceUnsafe = "Chromium autoninja 备份复制树路径不安全";
  // A link above the partial name is refused as unsafe; a parent that is not there, as a folder not made.
  if (!ancestors_free_of_reparse_points(partial)) return fail(target_unsafe);
  const HeldRoot target_root =
      TRY(HeldRoot::open(partial.parent_path(), says("Chromium autoninja {}部分树创建失败", word)));
  const HeldRoot source_root = TRY(HeldRoot::open(source.parent_path(), kSourceUnsafe));
  const platform::UniqueFd source_fd = TRY(source_root.open_directory(source.filename().string(), kSourceUnsafe));
  // A path that ends in a slash has an empty filename; for the partial path that name is refused
  // when the folder is to be made.
  return create_copy_partial_tree(word, source_fd.get(), source, target_root, partial.filename().string(), copy);
}

Status move_partial_tree_aside(const HeldRoot& root, const std::string& partial_name, std::string_view failed_prefix,
                               std::string_view word) {
  const std::string stage = "Chromium autoninja " + std::string(word);
  std::string id = new_uuid_v4();
  // A UUID is 36 characters with 4 hyphens; without them 32 hex digits remain, the form the audit
  // demands after the failed-tree prefix.
  std::erase(id, '-');
  const std::string failed_name = std::string(failed_prefix) + id;
  const fs::path failed = root.path() / failed_name;
  // Tested before the rename because a POSIX rename can replace an empty directory that already
  // has the new name.
  if (record_present(failed) || !ancestors_free_of_reparse_points(failed)) return fail(stage + "失败树目标不安全");
  TRY(root.rename(partial_name, failed_name, stage + "部分树隔离失败"));
  // Both ends are looked at again: the old name must be free for the next attempt, and the new one
  // must be a real folder.
  if (record_present(root.path() / partial_name) || !is_plain_directory(failed))
    return fail(stage + "部分树隔离后复核失败");
  return ok();
}

Status make_partial_tree_in(const HeldRoot& root, const std::string& name, std::string_view target_unsafe,
                            std::string_view creation_failed) {
  // Anything under the name, a dangling link included, and a failed query are refused before anything is made;
  // so is a name that is not one entry of the root.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return fail(std::string(target_unsafe));
  auto taken = platform::stat_at_no_follow(root.fd(), name);
  if (taken || taken.error() != ENOENT) return fail(std::string(target_unsafe));
  // mkdirat fails on a name that exists, so an entry that appears after the query above is not
  // taken over.
  return root.make_directory(name, creation_failed);
}

Result<CopyAuditListing> judge_copy_audit_listing(std::string_view word, std::string_view stage, const fs::path& root,
                                                  const std::set<std::string>& listing) {
  // The branches below depend on their order. Failed-tree and receipt names also begin with the
  // entry prefix, so they are tested first; otherwise a receipt would be judged as a target. A
  // receipt-like name without .json does fall through to the target branch and is refused there
  // unless it is a folder.
  const std::string ns = ".dovevid-autoninja-" + std::string(stage);
  const std::string lock = ns + ".lock", failed_prefix = ns + "-failed-", receipt_prefix = ns + "-receipt-",
                    entry_prefix = ns + "-";
  CopyAuditListing out;
  for (const std::string& name : listing) {
    const fs::path path = root / name;
    if (name == lock) {
      if (!is_plain_file(path)) return fail(says("Chromium autoninja {}审计执行锁类型无效", word));
    } else if (name.starts_with(failed_prefix)) {
      if (!is_32_lower_hex(std::string_view(name).substr(failed_prefix.size())) ||
          !is_own_directory_entry(path))
        return fail(says("Chromium autoninja {}审计失败树身份不安全", word));
      // Tested before the count goes up, so eight failed trees pass and the ninth is refused.
      if (out.failed_tree_count >= 8) return fail(says("Chromium autoninja {}审计失败树超过策略上限", word));
      ++out.failed_tree_count;
    } else if (name.starts_with(receipt_prefix) && name.ends_with(".json")) {
      if (!is_plain_file(path) || !ancestors_free_of_reparse_points(path))
        return fail(says("Chromium autoninja {}审计完成收据身份不安全", word));
      out.receipts.push_back(name);
    } else if (name.starts_with(entry_prefix)) {
      if (!is_own_directory_entry(path)) return fail(says("Chromium autoninja {}审计目标身份不安全", word));
      out.targets.push_back(name);
    } else if (name.starts_with(ns)) {
      // Reached by names that begin like the stage's own but continue with neither a hyphen nor
      // exactly .lock, for example .dovevid-autoninja-restoreX.
      return fail(says("Chromium autoninja {}审计根包含未认领管理项", word));
    } else {
      return fail(says("Chromium autoninja {}审计根包含未受控条目", word));
    }
  }
  // The lock and the failed trees are optional, but an empty root fails here. Whether the one
  // receipt belongs to the one target is not judged by this function.
  if (out.targets.size() != 1 || out.receipts.size() != 1)
    return fail(says("Chromium autoninja {}审计要求唯一完成目标和唯一完成收据", word));
  return out;
}

bool is_copy_confirmation_form(std::string_view value, std::string_view prefix, std::string_view revision) {
  const std::string head = std::string(prefix) + ":" + std::string(revision) + ":";
  // The length is tested first, so the rest after the head is exactly 16 characters. A 7-character
  // prefix and a 40-digit revision make a head of 49, and the value must then have 65. Only the
  // form is tested, not whether the digits are the expected ones.
  return value.size() == head.size() + 16 && value.starts_with(head) && is_upper_hex_text(value.substr(head.size()), 16);
}

void put_report_head(Json& o, const std::string& app, std::string_view time_key, const std::string& time,
                     std::string_view policy) {
  o["formatVersion"] = 1;
  o["appVersion"] = app;
  // The caller supplies the key, so each report can name its time after its own event.
  o[std::string(time_key)] = time;
  o["policyRevision"] = std::string(policy);
  o["supported"] = true;
}

void put_archive_digests(Json& o, const ArchiveIdentity& a) {
  o["expectedRevision"] = a.expected_revision;
  o["inputTreeSha256"] = a.input_tree_sha256;
  o["outputTreeSha256"] = a.output_tree_sha256;
  o["buildReceiptSha256"] = a.build_receipt_sha256;
  o["finalizationReceiptSha256"] = a.finalization_receipt_sha256;
}

void put_copy_counts(Json& o, const RestoreSource& s, const CopyCountKeys& keys) {
  o["archiveEntryCount"] = s.archive.archive_entry_count;
  o["archiveBytes"] = s.archive.archive_bytes;
  // These two keys come from the caller while the archive's stay fixed; the values exceed the
  // archive's by the completion receipt.
  o[std::string(keys.entries)] = s.restore_entry_count;
  o[std::string(keys.bytes)] = s.restore_bytes;
}

}  // namespace dovevid::chromium_build
