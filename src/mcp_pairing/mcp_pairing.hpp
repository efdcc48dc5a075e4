#pragma once
// MCP pairing: an AI tool posts a secret of its own, shows the user the code it gets back, and collects a
// temporary API session once the user has typed that code into the desktop and approved it. Nothing of it is
// written to disk; pending requests live in memory and end with the process.
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api_access/sessions.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::mcp_pairing {

// Boot-clock instants: a clock stepped back must not keep dead entries, nor a step forward void an approval.
using PairingInstant = std::chrono::nanoseconds;
inline constexpr std::size_t kMaxPendingPairings = 8;
inline constexpr std::chrono::seconds kPairingLifetime{120};

struct PendingMcpPairing {
  Sha256Digest key{};  // SHA-256 of the pairing secret as sent
  std::string code;
  std::optional<std::string> token;
  PairingInstant expiry{};
};

struct McpPairingState {
  Guarded<std::vector<PendingMcpPairing>> pending;
  std::atomic<PairingInstant (*)()> clock{&api_access::session_clock_now};
  PairingInstant now() const { return clock.load()(); }
};

struct McpPairReply {
  int status = 200;
  Json body = Json::object();  // keys in ascending byte order
};
// The route POST /mcp/pair, given the text after "Bearer " (empty without one).
McpPairReply handle_mcp_pair_request(command::AppContext& app, std::string_view bearer);

struct McpApproval {
  std::string code;
  std::optional<std::string> profile_group;
  bool allow_create = false;
  bool allow_run = false;
};
const record::TypeRef& mcp_approval_type();
McpApproval mcp_approval_from_record(const Json& value);
Result<api_access::ApiSession> approve_mcp_pairing(command::AppContext& app, McpPairingState& state,
                                                   const McpApproval& approval);

Result<Json> cmd_approve_mcp_pairing(const command::Args& args, command::AppContext& app);

inline constexpr std::array<command::CommandEntry, 1> kCommands{{
    {"approve_mcp_pairing", command::Execution::Synchronous, &cmd_approve_mcp_pairing},
}};

}  // namespace dovevid::mcp_pairing
