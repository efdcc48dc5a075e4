#pragma once
// The build tools' entries in depot_tools and the controlled run of a tool. An entry is the script of the
// first complete depot_tools folder on PATH; its path must obey the command-interpreter rule the Windows
// pipeline applies (so that what Windows refuses is refused here too). A run starts the entry itself (never a
// shell) held before exec, binds it to a kill-on-close job, lets it go, polls it every 50 ms and, at the time
// limit or at any end, kills whatever is left of the tree.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace dovevid::chromium_build {

// 1 to 512 bytes, no control character (U+0000..U+001F, U+007F..U+009F), none of ! " % & < > ^ |.
bool obeys_command_interpreter_rule(std::string_view path);

Result<std::string> resolve_gn_entry();
Result<std::string> resolve_autoninja_entry();

struct ToolCommand {
  std::string program;                 // the resolved entry, executed directly
  std::vector<std::string> arguments;  // argv, the entry first
  std::filesystem::path working_directory;
};

Result<ToolCommand> check_gn_entry_for_cmd(const std::string& entry, const std::filesystem::path& checkout);
Result<ToolCommand> check_autoninja_entry_for_cmd(const std::string& entry, const std::filesystem::path& checkout);

struct ToolRunOutcome {
  std::int32_t exit_code = 0;  // 128 + the signal for a tool ended by a signal; 124 after a time-out
  bool timed_out = false;
};

// Blocks until the tool has ended; standard streams on the null device, the caller's environment.
Result<ToolRunOutcome> run_tool_in_job(ToolCommand command, std::uint64_t timeout_seconds);

}  // namespace dovevid::chromium_build
