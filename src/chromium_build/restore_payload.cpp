#include "chromium_build/restore_payload.hpp"

#include <limits>

#include "chromium_build/backup_payload.hpp"
#include "chromium_build/gn_gen.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/stage_roots.hpp"
#include "platform/files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

Result<std::set<std::string>> list_restore_root_entries(const fs::path& restore_root) {
  return list_root_entries(ManagedRoot::Restore, restore_root);
}

ChromiumAutoninjaBackupIntent restore_payload_expectation(const ChromiumAutoninjaBackupRestoreIntent& intent) {
  ChromiumAutoninjaBackupIntent e;
  e.policy_revision = std::string(kBackupExecutionPolicy);
  e.archive = intent.source.archive;
  return e;
}

Status verify_restore_payload_source_receipt(const fs::path& payload, const ChromiumAutoninjaBackupRestoreIntent& intent) {
  auto verified = TRY(verify_backup_payload(payload, restore_payload_expectation(intent), true));
  if (!verified) return fail("Chromium autoninja 恢复载荷缺少源完成收据");
  const RestoreSource& s = intent.source;
  if (verified->sha256 != s.source_completion_receipt_sha256) return fail("Chromium autoninja 恢复载荷源完成收据摘要不一致");
  auto receipt = platform::stat_follow(payload / std::string(kBackupCompletionReceiptName));
  if (!receipt) return fail("Chromium autoninja 恢复载荷源完成收据容量读取失败");
  if (s.restore_entry_count != saturating_add(s.archive.archive_entry_count, 1) ||
      s.restore_bytes != saturating_add(s.archive.archive_bytes, receipt->size))
    return fail("Chromium autoninja 恢复载荷物理规模不一致");
  return {};
}

Status create_restore_partial_tree(const fs::path& source, const fs::path& partial,
                                   const ChromiumAutoninjaBackupRestoreIntent& intent) {
  // Anything under the name, a dangling link included, and a failed query are refused before anything is
  // written.
  if (record_present(partial) || !ancestors_free_of_reparse_points(partial))
    return fail("Chromium autoninja 恢复部分树目标不安全");
  if (!platform::create_directory_exclusive(partial)) return fail("Chromium autoninja 恢复部分树创建失败");
  TRY(copy_archive_members(source, partial, intent.source.archive));
  TRY(copy_backup_receipt(source / std::string(kBackupCompletionReceiptName),
                          partial / std::string(kBackupCompletionReceiptName),
                          intent.source.source_completion_receipt_sha256));
  return verify_restore_payload_source_receipt(partial, intent);
}

}  // namespace dovevid::chromium_build
