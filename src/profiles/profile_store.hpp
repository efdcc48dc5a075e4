#pragma once
// profiles.json and its last-good copy in the account workspace: the reader, the writer that refreshes the
// copy before every save, the start-up load that rebuilds a missing or damaged store from the copy, the
// recovery alert that tells the user about such a rebuild, and the profiles root with its data directories.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "command/app_context.hpp"
#include "profiles/profile_record.hpp"

namespace dovevid::profiles {

inline constexpr std::string_view kProfilesFileName = "profiles.json";
inline constexpr std::string_view kLastGoodFileName = "profiles.last-good.json";
inline constexpr std::string_view kRecoveryAlertFileName = "profile-config-recovery-required.json";
inline constexpr std::uint64_t kProfileStoreByteLimit = 16 * 1024 * 1024;
inline constexpr std::string_view kStoreLabel = "环境配置";
inline constexpr std::string_view kLastGoodLabel = "环境配置恢复副本";
inline constexpr std::string_view kRestoredLabel = "恢复后的环境配置";
inline constexpr std::string_view kSaveLabel = "待保存的环境配置";
inline constexpr std::string_view kStartupAuditAction = "recover-profile-config";
inline constexpr std::string_view kRecoveryConfirmation = "ROTDLOU_BXBJSJ_WWWVXKGT_DUTFCSPJ";

struct ParsedProfileStore {
  std::vector<BrowserProfile> profiles;
  std::string bytes;
};

// Reads and checks one document (`label` names it in messages); `running` is false in every record.
Result<ParsedProfileStore> parse_profile_store(const std::filesystem::path& path, std::string_view label);
// The records of profiles.json; no file (not found) is an empty store.
Result<std::vector<BrowserProfile>> read_profile_store(const std::filesystem::path& workspace);
Result<std::uint64_t> count_stored_profiles(const std::filesystem::path& workspace);
// Validates and saves the whole list, refreshing the last-good copy with the previous document first.
Status write_profile_store(const std::filesystem::path& workspace, const std::vector<BrowserProfile>& profiles);

struct ProfileStoreLoadOutcome {
  std::uint64_t restoredProfiles = 0;
  bool restoredFromLastGood = false;
  bool lastGoodInitialized = false;
  bool damagedFilePreserved = false;
  bool recoveryAlertRecorded = false;
};
Result<ProfileStoreLoadOutcome> load_profile_store_at_startup(const std::filesystem::path& workspace);
// Whether the outcome is audited, and its audit text and success.
bool startup_outcome_needs_audit(const ProfileStoreLoadOutcome& outcome);
std::string startup_outcome_message(const ProfileStoreLoadOutcome& outcome);
bool startup_outcome_success(const ProfileStoreLoadOutcome& outcome);

// The recovery alert.
Status record_profile_config_recovery(const std::filesystem::path& workspace, std::uint64_t recovered_profiles,
                                      bool corrupt_file_preserved, std::string_view backup_bytes);
struct ProfileConfigRecoveryAlert {
  std::uint64_t recoveredProfiles = 0;
  bool corruptFilePreserved = false;
};
Result<std::optional<ProfileConfigRecoveryAlert>> read_profile_config_recovery_alert(
    const std::filesystem::path& workspace);

// What a recovery would do, without changing anything.
struct ProfileStoreInspection {
  std::string mainStatus;    // "missing", "invalid" or "valid"
  std::string backupStatus;
  std::string action;        // "none", "restore-main", "seed-backup" or "blocked"
  std::uint64_t recoverableProfiles = 0;
  bool wouldPreserveCorruptFile = false;
};
ProfileStoreInspection inspect_profile_store_files(const std::filesystem::path& workspace);

// <workspace>/profiles, created when missing, which must be a plain directory.
Result<std::filesystem::path> ensure_profiles_root(const std::filesystem::path& workspace);
std::filesystem::path profiles_root(const std::filesystem::path& workspace);
// <root>/<id> as a plain directory; with `create` a missing one is made (only this one folder), without it a
// missing one is "环境数据目录缺失".
Result<std::filesystem::path> profile_data_dir_in_root(const std::filesystem::path& root, std::string_view profile_id,
                                                       bool create);
// <workspace>/profiles/<id> (the profiles root is always made), and <workspace>/collab/<id>.
Result<std::filesystem::path> profile_data_dir(const std::filesystem::path& workspace, std::string_view profile_id,
                                               bool create);
Result<std::filesystem::path> shared_profile_data_dir(const std::filesystem::path& workspace,
                                                      std::string_view profile_id, bool create);

// The workspace of the run (data root, then account workspace).
Result<std::filesystem::path> resolve_workspace_dir();
Result<std::vector<BrowserProfile>> load_workspace_profiles(command::AppContext& app);
Status save_workspace_profiles(command::AppContext& app, const std::vector<BrowserProfile>& profiles);

}  // namespace dovevid::profiles
