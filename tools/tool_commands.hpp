#pragma once
// Commands that only the test tools (dovevid-devcmd, dovevid-window-driver) answer, through the program's real
// dispatcher: what a test needs to drive the program into a state on purpose.
//
//   tool_slow_command {"milliseconds": N, "startedFile": PATH}  an asynchronous command that writes PATH (when
//   given) once it runs, then takes N milliseconds (at most 10 000) and answers {"slept": N}. The end of a
//   program while it runs is what the exit tests need.
#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/dispatcher.hpp"
#include "command/command.hpp"

namespace dovevid::tools {

inline Result<Json> cmd_tool_slow_command(const command::Args& args, command::AppContext&) {
  std::uint64_t ms = TRY(args.u64("milliseconds"));
  if (ms > 10000) return fail("milliseconds 不能超过 10000");
  auto started = TRY(args.optional_string("startedFile"));
  if (started) std::ofstream(*started) << "started\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return Json{{"slept", ms}};
}

inline constexpr std::array<command::CommandEntry, 1> kToolCommands{{
    {"tool_slow_command", command::Execution::Asynchronous, &cmd_tool_slow_command},
}};

// True when the call names a tool command (then it is answered, now or by its task).
inline bool dispatch_tool_command(command::Call& call, command::AppContext& app) {
  return app::dispatch_command_in(kToolCommands, call, app);
}

}  // namespace dovevid::tools
