/*
 * Fits the shared copy code to a restore: each function forwards its work with the restore root
 * kind, the restore label or the intent's `source` filled in. The label ends up in error texts
 * such as "Chromium autoninja 恢复部分树目标不安全", so changing it changes messages that the tests compare
 * literally.
 */
#include "chromium_build/restore_payload.hpp"

#include "chromium_build/backup_payload.hpp"
#include "chromium_build/copy_stage.hpp"
#include "chromium_build/gn_gen.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/stage_roots.hpp"
#include "platform/files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

Result<std::set<std::string>> list_restore_root_entries(const fs::path& restore_root) {
  return list_root_entries(ManagedRoot::Restore, restore_root);
}

ChromiumAutoninjaBackupIntent restore_payload_expectation(const ChromiumAutoninjaBackupRestoreIntent& intent) {
  return copy_payload_expectation(intent.source);
}

Status verify_restore_payload_source_receipt(const fs::path& payload, const ChromiumAutoninjaBackupRestoreIntent& intent) {
  return verify_copy_payload_source_receipt("恢复", payload, intent.source);
}

Status create_restore_partial_tree(const fs::path& source, const fs::path& partial,
                                   const ChromiumAutoninjaBackupRestoreIntent& intent) {
  return create_copy_partial_tree("恢复", source, partial, intent.source);
}

Status create_restore_partial_tree(int source_fd, const fs::path& source, const HeldRoot& root,
                                   const ChromiumAutoninjaBackupRestoreIntent& intent) {
  // The target name comes from the intent here, while the path form above writes to whatever path
  // its caller gives.
  return create_copy_partial_tree("恢复", source_fd, source, root, intent.partial_name, intent.source);
}

}  // namespace dovevid::chromium_build
