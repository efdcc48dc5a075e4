/*
 * Declares the command handlers and ties each one to its command name and execution mode in a
 * single compile-time table. The handlers share one signature, which is what lets the table hold
 * them as plain function pointers. They take arguments and application context by reference and
 * answer with JSON or a failure.
 */
#pragma once
// The page commands of the proxy library.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::proxies {

Result<Json> cmd_list_proxies(const command::Args& args, command::AppContext& app);
Result<Json> cmd_preview_proxy_import(const command::Args& args, command::AppContext& app);
Result<Json> cmd_commit_proxy_import(const command::Args& args, command::AppContext& app);
Result<Json> cmd_update_proxy_metadata(const command::Args& args, command::AppContext& app);
Result<Json> cmd_delete_proxy_record(const command::Args& args, command::AppContext& app);
Result<Json> cmd_get_proxy_governance_report(const command::Args& args, command::AppContext& app);
Result<Json> cmd_acknowledge_proxy_config_recovery(const command::Args& args, command::AppContext& app);
Result<Json> cmd_acknowledge_proxy_credential_recovery(const command::Args& args, command::AppContext& app);
Result<Json> cmd_retry_orphan_proxy_credentials(const command::Args& args, command::AppContext& app);
Result<Json> cmd_check_proxy_record(const command::Args& args, command::AppContext& app);
Result<Json> cmd_check_proxy(const command::Args& args, command::AppContext& app);
Result<Json> cmd_confirm_proxy_exit_ip_change(const command::Args& args, command::AppContext& app);

// The two handlers that check a proxy are marked asynchronous and the other ten synchronous. The
// size is written out, so a new entry needs it raised: an extra initializer does not compile,
// while a size larger than the list would leave value-initialized entries at the end. As an inline
// constexpr variable the table can be included in several source files and still be one object.
inline constexpr std::array<command::CommandEntry, 12> kCommands{{
    {"list_proxies", command::Execution::Synchronous, &cmd_list_proxies},
    {"preview_proxy_import", command::Execution::Synchronous, &cmd_preview_proxy_import},
    {"commit_proxy_import", command::Execution::Synchronous, &cmd_commit_proxy_import},
    {"update_proxy_metadata", command::Execution::Synchronous, &cmd_update_proxy_metadata},
    {"delete_proxy_record", command::Execution::Synchronous, &cmd_delete_proxy_record},
    {"get_proxy_governance_report", command::Execution::Synchronous, &cmd_get_proxy_governance_report},
    {"acknowledge_proxy_config_recovery", command::Execution::Synchronous, &cmd_acknowledge_proxy_config_recovery},
    {"acknowledge_proxy_credential_recovery", command::Execution::Synchronous,
     &cmd_acknowledge_proxy_credential_recovery},
    {"retry_orphan_proxy_credentials", command::Execution::Synchronous, &cmd_retry_orphan_proxy_credentials},
    {"check_proxy_record", command::Execution::Asynchronous, &cmd_check_proxy_record},
    {"check_proxy", command::Execution::Asynchronous, &cmd_check_proxy},
    {"bbfafwj_gcbzj_wlay_uw_yrhcmh", command::Execution::Synchronous, &cmd_confirm_proxy_exit_ip_change},
}};

}  // namespace dovevid::proxies
