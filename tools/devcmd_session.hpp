#pragma once
// The line session of dovevid-devcmd (--session): after one start-up, every line of `in` is one call
// "NAME JSON" (the name, one space, a JSON object of arguments), answered by one line on `out`:
// {"ok":true,"value":…} or {"ok":false,"error":…}. The page events sent while the call runs are written before
// its answer, one line each: {"event":…,"payload":…}. A line that is not a call gets an error line and the
// session goes on; the session ends at the end of `in`. Everything the run keeps in memory (previews, tokens,
// sessions) lives from one line to the next, since every call goes to the same application handle.
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "command/app_context.hpp"
#include "command/command.hpp"

namespace dovevid::tools {

inline constexpr std::string_view kSessionLineMessage = "会话的每一行必须是“命令名 参数 JSON 对象”";

// Hands a call on; false when no command has the name (the call was not answered).
using SessionDispatch = std::function<bool(command::Call&)>;

// The answer to a name that no command has.
using SessionNotFound = std::function<std::string(std::string_view)>;

void run_command_session(std::istream& in, std::ostream& out, command::AppContext& app,
                         const SessionDispatch& dispatch, const SessionNotFound& not_found);

}  // namespace dovevid::tools
