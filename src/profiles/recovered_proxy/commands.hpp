/*
 * Declares the command handlers and binds each to its public name in one compile-time table.
 * Handlers share a single signature, so the table can hold plain function pointers, and a failure
 * travels back in the Result.
 */
#pragma once
// The page commands of the recovered-proxy stop, restart, batch restart and its resumption, and of the review
// of older stop evidence.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::profiles::recovered_proxy {

Result<Json> cmd_preview_recovered_proxy_stop(const command::Args& args, command::AppContext& app);
Result<Json> cmd_commit_recovered_proxy_stop(const command::Args& args, command::AppContext& app);
Result<Json> cmd_preview_recovered_proxy_restart(const command::Args& args, command::AppContext& app);
Result<Json> cmd_commit_recovered_proxy_restart(const command::Args& args, command::AppContext& app);
// The batch preview takes a list of ids, while its commit takes the authorization alone.
Result<Json> cmd_preview_recovered_proxy_restart_batch(const command::Args& args, command::AppContext& app);
Result<Json> cmd_commit_recovered_proxy_restart_batch(const command::Args& args, command::AppContext& app);
Result<Json> cmd_preview_interrupted_recovered_proxy_restart_batch(const command::Args& args, command::AppContext& app);
Result<Json> cmd_commit_interrupted_recovered_proxy_restart_batch(const command::Args& args, command::AppContext& app);
// The preview answers with a token, its two times and the set count. The commit expects these back
// inside the authorization, together with a confirmation text.
Result<Json> cmd_preview_recovered_proxy_stop_legacy_review(const command::Args& args, command::AppContext& app);
Result<Json> cmd_commit_recovered_proxy_stop_legacy_review(const command::Args& args, command::AppContext& app);

// Each name is the handler's name without the cmd_ prefix; keep the two in step when adding a
// pair. The size is written out: an eleventh entry does not compile until the 10 is raised, but
// removing an entry without lowering it still compiles and leaves a last element with no command
// in it. Being inline, the table is one object however many sources include it.
inline constexpr std::array<command::CommandEntry, 10> kCommands{{
    {"preview_recovered_proxy_stop", command::Execution::Synchronous, &cmd_preview_recovered_proxy_stop},
    {"commit_recovered_proxy_stop", command::Execution::Synchronous, &cmd_commit_recovered_proxy_stop},
    {"preview_recovered_proxy_restart", command::Execution::Synchronous, &cmd_preview_recovered_proxy_restart},
    {"commit_recovered_proxy_restart", command::Execution::Synchronous, &cmd_commit_recovered_proxy_restart},
    {"preview_recovered_proxy_restart_batch", command::Execution::Synchronous, &cmd_preview_recovered_proxy_restart_batch},
    {"commit_recovered_proxy_restart_batch", command::Execution::Synchronous, &cmd_commit_recovered_proxy_restart_batch},
    {"preview_interrupted_recovered_proxy_restart_batch", command::Execution::Synchronous,
     &cmd_preview_interrupted_recovered_proxy_restart_batch},
    {"commit_interrupted_recovered_proxy_restart_batch", command::Execution::Synchronous,
     &cmd_commit_interrupted_recovered_proxy_restart_batch},
    {"preview_recovered_proxy_stop_legacy_review", command::Execution::Synchronous,
     &cmd_preview_recovered_proxy_stop_legacy_review},
    {"commit_recovered_proxy_stop_legacy_review", command::Execution::Synchronous,
     &cmd_commit_recovered_proxy_stop_legacy_review},
}};

}  // namespace dovevid::profiles::recovered_proxy
