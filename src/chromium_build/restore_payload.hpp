#pragma once
// A restored copy of an external backup: the restore root's listing, the filling of a partial target from a
// backup folder, and the proof that a payload (a backup folder, a partial or a finished restore) still carries
// its backup's completion receipt with the pinned digest and the size the intent states. Nothing here takes
// a lock or moves anything; the restore stage holds the restore root's lock around it.
#include <filesystem>
#include <set>
#include <string>

#include "base/result.hpp"
#include "chromium_build/held_root.hpp"
#include "chromium_build/restore_records.hpp"

namespace dovevid::chromium_build {

// At most 512 names, each valid UTF-8 of 1 to 1024 bytes without control characters, in byte order.
Result<std::set<std::string>> list_restore_root_entries(const std::filesystem::path& restore_root);

// The backup intent a backup folder of this restore's source was written under, without names.
ChromiumAutoninjaBackupIntent restore_payload_expectation(const ChromiumAutoninjaBackupRestoreIntent& intent);

Status verify_restore_payload_source_receipt(const std::filesystem::path& payload,
                                             const ChromiumAutoninjaBackupRestoreIntent& intent);

// `partial` (a name not yet taken) made a verified copy of the backup folder `source`: its four archive members
// and the backup's own completion receipt. A failure leaves what was made for a later run to isolate.
Status create_restore_partial_tree(const std::filesystem::path& source, const std::filesystem::path& partial,
                                   const ChromiumAutoninjaBackupRestoreIntent& intent);
// The same from a backup folder held open into the held restore root.
Status create_restore_partial_tree(int source_fd, const std::filesystem::path& source, const HeldRoot& root,
                                   const ChromiumAutoninjaBackupRestoreIntent& intent);

}  // namespace dovevid::chromium_build
