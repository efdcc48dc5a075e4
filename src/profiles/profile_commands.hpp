#pragma once
// The page commands of the single-profile changes, the list, the trash and the credential clean-up.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::profiles {

Result<Json> cmd_create_profile(const command::Args& args, command::AppContext& app);
Result<Json> cmd_update_profile(const command::Args& args, command::AppContext& app);
Result<Json> cmd_duplicate_profile(const command::Args& args, command::AppContext& app);
Result<Json> cmd_list_profiles(const command::Args& args, command::AppContext& app);
Result<Json> cmd_set_profile_favorite(const command::Args& args, command::AppContext& app);
Result<Json> cmd_set_profile_launch_paused(const command::Args& args, command::AppContext& app);
Result<Json> cmd_delete_profile(const command::Args& args, command::AppContext& app);
Result<Json> cmd_list_deleted_profiles(const command::Args& args, command::AppContext& app);
Result<Json> cmd_restore_deleted_profile(const command::Args& args, command::AppContext& app);
Result<Json> cmd_preview_expired_trash(const command::Args& args, command::AppContext& app);
Result<Json> cmd_purge_expired_trash(const command::Args& args, command::AppContext& app);
Result<Json> cmd_permanently_delete_profile(const command::Args& args, command::AppContext& app);
Result<Json> cmd_retry_orphan_profile_credentials(const command::Args& args, command::AppContext& app);

inline constexpr std::array<command::CommandEntry, 13> kProfileOperationCommands{{
    {"create_profile", command::Execution::Synchronous, &cmd_create_profile},
    {"update_profile", command::Execution::Synchronous, &cmd_update_profile},
    {"duplicate_profile", command::Execution::Synchronous, &cmd_duplicate_profile},
    {"list_profiles", command::Execution::Synchronous, &cmd_list_profiles},
    {"set_profile_favorite", command::Execution::Synchronous, &cmd_set_profile_favorite},
    {"set_profile_launch_paused", command::Execution::Synchronous, &cmd_set_profile_launch_paused},
    {"delete_profile", command::Execution::Synchronous, &cmd_delete_profile},
    {"list_deleted_profiles", command::Execution::Synchronous, &cmd_list_deleted_profiles},
    {"restore_deleted_profile", command::Execution::Synchronous, &cmd_restore_deleted_profile},
    {"preview_expired_trash", command::Execution::Synchronous, &cmd_preview_expired_trash},
    {"purge_expired_trash", command::Execution::Synchronous, &cmd_purge_expired_trash},
    {"permanently_delete_profile", command::Execution::Synchronous, &cmd_permanently_delete_profile},
    {"retry_orphan_profile_credentials", command::Execution::Synchronous, &cmd_retry_orphan_profile_credentials},
}};

}  // namespace dovevid::profiles
