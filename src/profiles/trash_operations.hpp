#pragma once
// Moving profiles into the trash and back, removing records for good (one, or the expired ones under a
// digest-bound authorisation), the read-back that every trash write runs, the start-up repair of moves a
// crash interrupted and the clean-up of orphan proxy passwords.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "profiles/profile_credentials.hpp"
#include "profiles/profile_record.hpp"
#include "profiles/runtime_state.hpp"
#include "profiles/trash.hpp"

namespace dovevid::profiles {

inline constexpr std::string_view kTrashRecoveryAuditAction = "recover-trash";
inline constexpr std::string_view kOrphanProfileCredentialAuditAction = "retry-orphan-profile-credentials";

enum class TrashWriteAction { Trash, Restore, PermanentDelete };

// The read-back of a trash write; the receipt, or the message of what disagrees.
Result<Json> verify_trash_write(command::AppContext& app, RuntimeState& state, TrashWriteAction action,
                                const std::optional<std::string>& requested_profile_id,
                                const std::optional<std::string>& requested_trash_id, std::string_view profile_id,
                                const std::optional<BrowserProfile>& expected_profile,
                                const std::optional<TrashRecord>& expected_record);

// Snapshots of a profile (the storage maintenance owns them; nothing to remove until it does). The number
// removed, or the first failure.
using ProfileSnapshotRemover = std::function<Result<std::uint64_t>(command::AppContext&, std::string_view)>;
void install_profile_snapshot_remover(ProfileSnapshotRemover remover);
Result<std::uint64_t> remove_profile_snapshots(command::AppContext& app, std::string_view profile_id);

// The clock of the retention (tests move it).
void set_trash_clock_for_tests(UtcTime (*clock)());

Result<Json> delete_profile(command::AppContext& app, std::string_view id);
Result<Json> list_deleted_profiles(command::AppContext& app);
Result<Json> restore_deleted_profile(command::AppContext& app, std::string_view trash_id);
Result<Json> preview_expired_trash(command::AppContext& app);
Result<Json> purge_expired_trash(command::AppContext& app, const std::vector<std::string>& expected_ids,
                                 std::string_view expected_digest);
Result<Json> permanently_delete_profile(command::AppContext& app, std::string_view trash_id);

// ----- Start-up and the orphan queue -----
struct TrashRepairCounts {
  std::uint64_t completed = 0, rolledBack = 0, manual = 0;
  bool operator==(const TrashRepairCounts&) const = default;
};
// Settles what a crash left: a delete is rolled back or counted finished, a restore cut before its save is
// finished, and the folder of a create cut before its save is removed (its proxy password queued for the orphan
// clean-up). What it cannot tell apart is counted for a person and left as it is.
Result<TrashRepairCounts> repair_interrupted_trash_operations(const std::filesystem::path& workspace);
// Row "recover-trash": audited when something was rolled back or left for a person; a message stops the start.
Status recover_trash_at_startup(const std::filesystem::path& workspace);

Result<ProfileCredentialCleanupRetrySummary> retry_orphan_credential_cleanup(const std::filesystem::path& dir);
Result<ProfileCredentialCleanupRetrySummary> retry_orphan_profile_credentials(command::AppContext& app);
// Row "retry-orphan-profile-credentials": audited only, never stops the start.
void retry_orphan_profile_credentials_at_startup(const std::filesystem::path& workspace);

}  // namespace dovevid::profiles
