#pragma once
// The local API server's shared state, its start from the set-up, the listener thread (which also reads every
// request) and the two bounded pools of short-lived threads that answer them (request workers and overload
// responders). The server starts once per process and never retries: a failure is recorded for the pages and
// the server stays off.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/lock.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "platform/files.hpp"

namespace dovevid::local_api {

inline constexpr std::string_view kListenAddress = "127.0.0.1";
inline constexpr std::uint16_t kPreferredPort = 17653;
inline constexpr std::uint64_t kMaxWorkers = 32;
inline constexpr std::uint64_t kMaxOverloadResponders = 32;
inline constexpr std::uint64_t kRequestsPerMinute = 120;
inline constexpr std::size_t kShortestStoredToken = 48;
inline constexpr std::string_view kCredentialService = "com.dovevid.desktop.local-api";
inline constexpr std::string_view kCredentialAccount = "bearer-token";
inline constexpr std::chrono::milliseconds kAcceptPause{25};
// Connections whose request is still arriving, read by the listener itself; a newcomer beyond them pushes the
// one that has waited longest out (closed unanswered). A request that arrives whole never waits among them.
inline constexpr std::size_t kMaxIncomingConnections = 32;
// Connections accepted in one round before the waiting ones are read again: fewer than the places above, so a
// peer whose bytes have come is read before newcomers can push it out.
inline constexpr std::size_t kAcceptsPerRound = 8;

inline constexpr std::string_view kTokenStateStopped = "本地 API 令牌状态异常，服务已停止，请重启应用";
inline constexpr std::string_view kRateStateStopped = "本地 API 限流状态异常，服务已停止，请重启应用";
inline constexpr std::string_view kRuntimeStateStopped = "本地 API 运行状态异常，服务已停止，请重启应用";

// Boot-clock instants of the server-wide window.
using RateInstant = std::chrono::nanoseconds;
RateInstant rate_clock_now();

struct LocalApiRuntime {
  bool enabled = false;
  std::string endpoint;
  std::optional<std::string> last_error;
};

// The members the listener thread keeps references of its own to.
struct LocalApiShared {
  Guarded<std::string> token;
  Guarded<std::deque<RateInstant>> rate_window;
  std::atomic<std::uint64_t> active_workers{0};
  std::atomic<std::uint64_t> worker_permits_granted{0};
  std::atomic<bool> listener_stop{true};
  Guarded<LocalApiRuntime> runtime;
  // The server-wide window's size; only the benchmark host raises it, so that it measures the route.
  std::atomic<std::uint64_t> requests_per_minute{kRequestsPerMinute};
};

struct LocalApiState {
  std::shared_ptr<LocalApiShared> shared = std::make_shared<LocalApiShared>();
};

// "qv_" and two random UUIDs in their 32-digit form: 67 characters.
Result<std::string> generate_local_api_token();

// Called once by the set-up; success and every failure land in the runtime record.
void start_local_api(command::AppContext& app, bool ephemeral_token);

struct StartCommit {
  bool token_lock_healed = false;
  bool runtime_lock_healed = false;
};
Result<StartCommit> commit_local_api_start(LocalApiShared& state, const std::string& token, const std::string& endpoint);
void record_local_api_start_failure(LocalApiShared& state, std::string message, std::optional<std::string> token);
// True when the runtime lock had been poisoned (it is healed now).
bool stop_local_api(LocalApiShared& state, std::string_view message);
// None when the window's lock is poisoned.
std::optional<std::uint64_t> count_requests_last_minute(LocalApiShared& state);

// A counted right to serve one connection; gives its slot back when it ends.
class ConnectionPermit {
 public:
  ConnectionPermit() = default;
  explicit ConnectionPermit(std::shared_ptr<std::atomic<std::uint64_t>> counter) : counter_(std::move(counter)) {}
  ConnectionPermit(ConnectionPermit&& other) noexcept = default;
  ConnectionPermit& operator=(ConnectionPermit&& other) noexcept {
    release();
    counter_ = std::move(other.counter_);
    return *this;
  }
  ~ConnectionPermit() { release(); }
  void release() {
    if (counter_) std::exchange(counter_, nullptr)->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};
// Takes one slot of the counter unless it is at `limit` already.
bool try_take_slot(std::atomic<std::uint64_t>& counter, std::uint64_t limit);

// Reads what the peer sends (within the request time) and answers 429 "connection limit exceeded"; a peer of
// another user is closed unanswered.
void answer_overloaded_connection(platform::UniqueFd connection);
// The same answer for a connection whose request the listener has read already.
void answer_overloaded_request(platform::UniqueFd connection);

enum class SpawnOutcome { Started, KeepListening, StopListening };
SpawnOutcome record_worker_spawn_failure(LocalApiShared& state);

}  // namespace dovevid::local_api
