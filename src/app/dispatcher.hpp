#pragma once
// The command gate and the exact-match dispatcher of the pages' named commands.
#include <atomic>
#include <span>
#include <string_view>

#include "command/command.hpp"

namespace dovevid::app {

// The table, sorted by name length and then by bytes; built at compile time.
std::span<const command::CommandEntry> command_table();
// Exact match: same length, same bytes. Nothing is allocated.
const command::CommandEntry* find_command(std::string_view name);

// True when a command of that name exists (the call was answered, or handed to a task that will answer it);
// false when not found, and the call has not been answered.
bool dispatch_command(command::Call& call, command::AppContext& app);
// The same over another table, sorted the same way (tests).
bool dispatch_command_in(std::span<const command::CommandEntry> table, command::Call& call, command::AppContext& app);
const command::CommandEntry* find_command_in(std::span<const command::CommandEntry> table, std::string_view name);

inline constexpr std::string_view kGateMessage = "软件正在准备浏览器内核，请稍候；已有环境数据保持保留";

// Until `ready` is set only cloud_status, app_startup_status and app_startup_rendered reach the dispatcher;
// every other call is answered with the gate's message, its arguments unread.
bool gate_command_until_kernel_ready(command::Call& call, command::AppContext& app, const std::atomic<bool>& ready);

// The answer to an asynchronous command that arrives while the program is ending.
std::string command_refused_at_exit_message(std::string_view name);
// The shell's answer for a name that no command has.
std::string command_not_found_message(std::string_view name);

}  // namespace dovevid::app
