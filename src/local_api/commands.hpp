#pragma once
// The pages' view of the local API server: its status, and the reveal and rotation of its bearer token.
#include <array>
#include <functional>

#include "api_access/sessions.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"
#include "local_api/state.hpp"

namespace dovevid::local_api {

struct LocalApiStatus {
  bool enabled = false;
  std::string endpoint;
  std::string token_preview;
  std::optional<std::string> last_error;
  std::uint64_t requests_last_minute = 0;
};
Json local_api_status_to_json(const LocalApiStatus& status);
Result<LocalApiStatus> build_local_api_status(LocalApiShared& state);
Result<std::string> reveal_local_api_token(command::AppContext& app, LocalApiShared& state);
Result<LocalApiStatus> rotate_local_api_token(command::AppContext& app, LocalApiShared& state);
// The rotation's steps around the credential-store write `persist`: the token lock, then the rate window (a
// poisoned window refuses before anything is written), the write, the swap; then every temporary session
// goes. The number of sessions removed.
Result<std::uint64_t> commit_rotated_token(LocalApiShared& state, api_access::ApiAccessState& access,
                                           std::string token, const std::function<Status()>& persist);

Result<Json> cmd_get_local_api_status(const command::Args& args, command::AppContext& app);
Result<Json> cmd_reveal_local_api_token(const command::Args& args, command::AppContext& app);
Result<Json> cmd_rotate_local_api_token(const command::Args& args, command::AppContext& app);

inline constexpr std::array<command::CommandEntry, 3> kCommands{{
    {"get_local_api_status", command::Execution::Synchronous, &cmd_get_local_api_status},
    {"reveal_local_api_token", command::Execution::Synchronous, &cmd_reveal_local_api_token},
    {"rotate_local_api_token", command::Execution::Synchronous, &cmd_rotate_local_api_token},
}};

}  // namespace dovevid::local_api
