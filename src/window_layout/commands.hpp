/*
 * Declares the two page commands and registers both as asynchronous. They work as a pair: commit
 * must be given the token of a preview, and refuses if a fresh plan yields another.
 */
#pragma once
// The page commands of window layout.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::window_layout {

Result<Json> cmd_preview_window_layout(const command::Args& args, command::AppContext& app);
Result<Json> cmd_commit_window_layout(const command::Args& args, command::AppContext& app);

inline constexpr std::array<command::CommandEntry, 2> kCommands{{
    {"preview_window_layout", command::Execution::Asynchronous, &cmd_preview_window_layout},
    {"commit_window_layout", command::Execution::Asynchronous, &cmd_commit_window_layout},
}};

}  // namespace dovevid::window_layout
