#pragma once
// The kernel store's page commands. Every command that changes the store runs one frame: the governance
// permission, exclusive maintenance for the whole run, refusal while any profile runs, the workspace root, the
// work, one audit record, and the fresh status report as its result.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::browser_kernel {

Result<Json> cmd_get_chromium_kernel_status(const command::Args& args, command::AppContext& app);
Result<Json> cmd_activate_chromium_kernel(const command::Args& args, command::AppContext& app);
Result<Json> cmd_rollback_chromium_kernel(const command::Args& args, command::AppContext& app);
Result<Json> cmd_import_chromium_kernel_package(const command::Args& args, command::AppContext& app);
Result<Json> cmd_cleanup_chromium_kernel_staging(const command::Args& args, command::AppContext& app);
Result<Json> cmd_update_chromium_kernel_publisher_policy(const command::Args& args, command::AppContext& app);
Result<Json> cmd_preview_chromium_kernel_publisher_policy_recovery(const command::Args& args, command::AppContext& app);
Result<Json> cmd_recover_chromium_kernel_publisher_policy(const command::Args& args, command::AppContext& app);

inline constexpr std::array<command::CommandEntry, 8> kCommands{{
    {"get_chromium_kernel_status", command::Execution::Asynchronous, &cmd_get_chromium_kernel_status},
    {"activate_chromium_kernel", command::Execution::Synchronous, &cmd_activate_chromium_kernel},
    {"rollback_chromium_kernel", command::Execution::Synchronous, &cmd_rollback_chromium_kernel},
    {"import_chromium_kernel_package", command::Execution::Synchronous, &cmd_import_chromium_kernel_package},
    {"cleanup_chromium_kernel_staging", command::Execution::Synchronous, &cmd_cleanup_chromium_kernel_staging},
    {"update_chromium_kernel_publisher_policy", command::Execution::Synchronous,
     &cmd_update_chromium_kernel_publisher_policy},
    {"preview_chromium_kernel_publisher_policy_recovery", command::Execution::Synchronous,
     &cmd_preview_chromium_kernel_publisher_policy_recovery},
    {"recover_chromium_kernel_publisher_policy", command::Execution::Synchronous,
     &cmd_recover_chromium_kernel_publisher_policy},
}};

}  // namespace dovevid::browser_kernel
