#pragma once
// Temporary API sessions: short-lived bearer credentials for the loopback API with a label, one to three
// scopes, profile groups, a lifetime and a request budget. They live in memory only and end with the process;
// of a token only its digest is kept.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_access/principal.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"
#include "base/wipe.hpp"
#include "command/app_context.hpp"

namespace dovevid::api_access {

inline constexpr std::string_view kSessionLockMessage = "API 会话状态锁定失败";

// Instants of the boot clock (CLOCK_BOOTTIME): a session's expiry is decided by it alone, so neither a change
// of the wall clock nor a suspend lengthens a session.
using SessionInstant = std::chrono::nanoseconds;
SessionInstant session_clock_now();

struct ApiSession {
  std::string id;
  std::string label;
  std::vector<std::string> scopes;
  std::string created_at;
  std::string expires_at;
  std::vector<std::string> profile_groups;
  std::optional<std::string> last_used_at;
  std::uint64_t request_count = 0;
  std::uint32_t request_limit = 0;
  bool all_profile_groups = false;
  SessionInstant expiry{};
  Sha256Digest token_digest{};
};

struct ApiSessionInput {
  std::string label;
  std::vector<std::string> scopes;
  std::uint16_t duration_minutes = 0;
  std::uint32_t request_limit = 0;
  bool all_profile_groups = false;
  std::vector<std::string> profile_groups;
};
// The argument record: exactly the six members, each of its type and width.
const record::TypeRef& api_session_input_type();
// From the record reader's normalised object.
ApiSessionInput api_session_input_from_record(const Json& value);

// The new token is shown once; every copy of this value wipes it when dropped.
struct ApiSessionCreated {
  std::string token;
  ApiSession session;
  ~ApiSessionCreated() { wipe_string(token); }
};

// One per run. Tests install their own clock.
struct ApiAccessState {
  Guarded<std::vector<ApiSession>> sessions;
  std::atomic<SessionInstant (*)()> clock{&session_clock_now};
  SessionInstant now() const { return clock.load()(); }
};

Json api_session_summary_to_json(const ApiSession& session);
Json api_session_created_to_json(const ApiSessionCreated& created);

// Drops sessions whose expiry has passed or whose budget is spent. Runs under the session lock.
void prune_api_sessions(std::vector<ApiSession>& sessions, SessionInstant now);

Result<ApiSessionCreated> create_api_session(command::AppContext& app, ApiAccessState& state,
                                             const ApiSessionInput& input);
// Pruned, newest first; equal creation times in id order.
Result<std::vector<ApiSession>> snapshot_api_sessions(ApiAccessState& state);
Result<bool> revoke_api_session(command::AppContext& app, ApiAccessState& state, std::string_view session_id);
Result<std::uint64_t> revoke_all_api_sessions(command::AppContext& app, ApiAccessState& state);
// Empties the list even when its lock is poisoned, and heals the lock; never fails.
std::uint64_t clear_api_sessions(ApiAccessState& state);

// Proves the healing path on a private state: a thread poisons the lock, clearing heals it.
bool check_api_session_poison_recovery();

}  // namespace dovevid::api_access
