#pragma once
// The page commands of persistent API clients, and the operations the diagnostics, the self-tests and the
// SDK host mode use beside them.
#include <array>
#include <map>

#include "api_clients/request_gate.hpp"
#include "api_clients/store.hpp"
#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::api_clients {

struct ApiClientInput {
  std::string label;
  std::vector<std::string> scopes;
  bool all_profile_groups = false;
  std::vector<std::string> profile_groups;
  std::uint16_t requests_per_minute = 0;
  std::uint8_t max_concurrent_requests = 0;
};
struct ApiClientUpdateInput {
  ApiClientInput fields;
  bool enabled = true;
};
// The argument records (all members required) and their normalised objects.
const record::TypeRef& api_client_input_type();
const record::TypeRef& api_client_update_input_type();
ApiClientInput api_client_input_from_record(const Json& value);
ApiClientUpdateInput api_client_update_input_from_record(const Json& value);
// The limits, then label, scopes and groups normalised by the shared rules.
Result<ApiClientInput> validate_api_client_input(const ApiClientInput& input);

// "qvc_" and 64 lower-case hex digits from the secure random source.
Result<std::string> generate_api_client_secret();

// One client as the pages see it: the record without its digest, then the live counters.
Json build_api_client_status(const ApiClientRecord& record, const std::optional<ApiClientCounters>& counters);
// Rows of the stored clients with their counters, sorted by creation time (stored order for ties).
Result<Json> collect_api_client_status(const std::vector<ApiClientRecord>& clients, ApiClientRuntimeMap& runtime);

struct ApiClientSummary {
  std::uint64_t clients = 0;
  std::uint64_t enabled = 0;
  bool recovery_pending = false;
};
Result<ApiClientSummary> summarize_api_clients(const std::filesystem::path& data_root);
// Only the SDK host mode calls this, on its own isolated data folder: no permission, lock or audit.
Status disable_sdk_e2e_client(const std::filesystem::path& data_root, std::string_view client_id);

Result<Json> create_api_client(command::AppContext& app, ApiClientState& state, const ApiClientInput& input);
Result<Json> update_api_client(command::AppContext& app, ApiClientState& state, std::string_view client_id,
                               const ApiClientUpdateInput& input);
Result<bool> delete_api_client(command::AppContext& app, ApiClientState& state, std::string_view client_id);
Result<Json> rotate_api_client_token(command::AppContext& app, ApiClientState& state, std::string_view client_id);
Result<Json> get_api_client_status(command::AppContext& app, ApiClientState& state);
Result<bool> acknowledge_api_client_recovery(command::AppContext& app);

Result<Json> cmd_create_api_client(const command::Args& args, command::AppContext& app);
Result<Json> cmd_update_api_client(const command::Args& args, command::AppContext& app);
Result<Json> cmd_delete_api_client(const command::Args& args, command::AppContext& app);
Result<Json> cmd_rotate_api_client_token(const command::Args& args, command::AppContext& app);
Result<Json> cmd_get_api_client_status(const command::Args& args, command::AppContext& app);
Result<Json> cmd_acknowledge_api_client_recovery(const command::Args& args, command::AppContext& app);

inline constexpr std::array<command::CommandEntry, 6> kCommands{{
    {"create_api_client", command::Execution::Synchronous, &cmd_create_api_client},
    {"update_api_client", command::Execution::Synchronous, &cmd_update_api_client},
    {"delete_api_client", command::Execution::Synchronous, &cmd_delete_api_client},
    {"rotate_api_client_token", command::Execution::Synchronous, &cmd_rotate_api_client_token},
    {"get_api_client_status", command::Execution::Synchronous, &cmd_get_api_client_status},
    {"acknowledge_api_client_recovery", command::Execution::Synchronous, &cmd_acknowledge_api_client_recovery},
}};

}  // namespace dovevid::api_clients
