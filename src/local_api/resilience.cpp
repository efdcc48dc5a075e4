/*
 * Runs four self-tests that bring a local API state into a broken condition, call the production
 * function concerned and note the outcome as named booleans. Each block builds its own fixture, so
 * no block depends on what another left behind. Where a block needs starting values, they are
 * stored before a lock is poisoned, because the setup goes through the same locks. A setup step
 * that fails ends the test at once with its own message. Otherwise the booleans go to finish,
 * which gives a report only when all of them hold.
 */
#include "local_api/resilience.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "config/app_config.hpp"
#include "local_api/commands.hpp"
#include "local_api/router.hpp"
#include "platform/loopback_socket.hpp"

namespace dovevid::local_api {
namespace pf = dovevid::platform;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using Checks = std::vector<std::pair<const char*, bool>>;

// Fixture values: fixed texts that no report may contain.
constexpr std::string_view kRuntimeToken = "fixture-runtime-token";
// These values share the prefix "fixture-", which is the text report_omits_private_inputs searches
// for. A new value without it would go unnoticed in a report.
constexpr std::string_view kRateToken = "fixture-runtime-rate-token";
constexpr std::string_view kPreviousStartupToken = "fixture-previous-startup-token";
constexpr std::string_view kPreviousStartupError = "fixture-previous-startup-error";
constexpr std::string_view kCommittedStartupToken = "fixture-committed-startup-token";
constexpr std::string_view kRatePreservedToken = "fixture-rate-preserved-token";
constexpr std::string_view kRatePreservedError = "fixture-rate-preserved-error";
constexpr std::string_view kMustNotCommitToken = "fixture-must-not-commit-code";
constexpr std::string_view kVisibleStartupFailure = "fixture-visible-startup-failure";
constexpr std::string_view kReplacementToken = "fixture-failure-replacement-token";
constexpr std::string_view kLiveToken = "fixture-live-token";
constexpr std::string_view kOldToken = "fixture-old-token";
constexpr std::string_view kNewToken = "fixture-new-token";
constexpr std::string_view kRateGuardedToken = "fixture-rate-guarded-token";
constexpr std::string_view kMustNotPersistToken = "fixture-must-not-persist";
// Lengths are pinned at compile time, so an edit that changes the length of a value must change
// its number as well.
static_assert(kRuntimeToken.size() == 21 && kRateToken.size() == 26);
static_assert(kPreviousStartupToken.size() == 30 && kPreviousStartupError.size() == 30 &&
              kCommittedStartupToken.size() == 31 && kRatePreservedToken.size() == 28 &&
              kRatePreservedError.size() == 28 && kMustNotCommitToken.size() == 28 &&
              kVisibleStartupFailure.size() == 31 && kReplacementToken.size() == 33);
static_assert(kLiveToken.size() == 18 && kOldToken.size() == 17 && kNewToken.size() == 17 &&
              kRateGuardedToken.size() == 26 && kMustNotPersistToken.size() == 24);

// The worker text is compared with what record_worker_spawn_failure writes by itself, so it must
// match the production wording exactly. The listener text is handed to stop_local_api by the test
// and only has to come back unchanged.
constexpr std::string_view kWorkerFailure = "本地 API 请求工作线程启动失败，连接已关闭";
constexpr std::string_view kListenerFailure = "本地 API 监听异常停止，请重启应用";

// Blocks that poison a lock need shared ownership, because the poison thread holds a share of the
// state. Blocks that poison nothing use a plain local state.
std::shared_ptr<LocalApiShared> new_local_api_state() { return std::make_shared<LocalApiShared>(); }

// A poison thread takes one lock and stops half-way while holding it, which leaves the lock poisoned (a lock
// that is already poisoned makes it stop at once, with the same effect). Failures are messages here, never
// exceptions, so no thread unwinds and nothing needs to be kept quiet.
template <class T>
Status run_poison_thread(std::string_view name, std::shared_ptr<Guarded<T>> target, std::string_view start_prefix,
                         std::string_view not_effective) {
  // Set as the thread's last step, so after the join it tells that the thread ran through to its
  // end.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto thread = pf::start_named_thread(name, 0, [target, stopped] {
    auto held = target->lock("poisoned");
    if (held) held->poison();
    stopped->store(true);
  });
  if (!thread) return fail(std::string(start_prefix) + os_error_text(thread.error()));
  thread->join();
  // Without this check a lock that had stayed healthy would let the later "recovered" checks pass
  // with nothing to recover from.
  if (!stopped->load() || !target->is_poisoned()) return fail(std::string(not_effective));
  return ok();
}

// Uses the aliasing constructor of shared_ptr: the result points at one member but keeps the whole
// state alive, so the lock cannot vanish under the thread that poisons it.
template <class T>
std::shared_ptr<Guarded<T>> share(const std::shared_ptr<LocalApiShared>& state, Guarded<T> LocalApiShared::*member) {
  return std::shared_ptr<Guarded<T>>(state, &((*state).*member));
}

// The steady clock does not run backwards, so the cast to unsigned is in range. Fractions are cut
// off: 1.9 ms counts as 1.
std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Field order is part of the report: version, then the checks in the order they were pushed, then
// the flag and the duration. Check names become keys, so a name used twice in one test would leave
// one field with the later value.
Json report_of(const Checks& checks, bool private_inputs_omitted, std::uint64_t duration_ms) {
  Json out = Json::object();
  out["appVersion"] = std::string(config::kAppVersion);
  for (const auto& [name, value] : checks) out[name] = value;
  out["privateInputsOmitted"] = private_inputs_omitted;
  out["durationMs"] = duration_ms;
  return out;
}

// Assembles the report, runs the privacy check over its text and gives it only when everything held.
Result<Json> finish(const Checks& checks, Clock::time_point start, std::string_view failure, bool privacy_check = true) {
  // Measured once and used for both the checked text and the final report, so that the two differ
  // only in the privacy flag, which is not known until the text has been searched.
  const std::uint64_t duration = elapsed_ms(start);
  bool omitted = true;
  if (privacy_check) omitted = report_omits_private_inputs(dump_json_compact(report_of(checks, false, duration)));
  // One false check withholds the whole report. The caller then gets the test's single failure
  // text, which does not name the check that failed.
  const bool all = omitted && std::all_of(checks.begin(), checks.end(), [](const auto& c) { return c.second; });
  if (!all) return fail(std::string(failure));
  return report_of(checks, omitted, duration);
}

// Replaces the whole record under its lock. A poisoned lock makes this fail with the given
// message, so it has to run before the block poisons the runtime.
Status set_runtime(LocalApiShared& state, LocalApiRuntime record, std::string_view message) {
  auto runtime = state.runtime.lock("");
  if (!runtime) return fail(std::string(message));
  **runtime = std::move(record);
  return ok();
}

Status set_token(LocalApiShared& state, std::string_view token, std::string_view message) {
  auto held = state.token.lock("");
  if (!held) return fail(std::string(message));
  **held = std::string(token);
  return ok();
}

// Also false when the lock is poisoned, so a true answer shows two things: the token has the
// expected value and its lock can be used.
bool token_is(LocalApiShared& state, std::string_view expected) {
  auto held = state.token.lock("");
  return held && **held == expected;
}

// Compares the three fields the fixtures set. A poisoned runtime lock counts as a mismatch.
bool runtime_is(LocalApiShared& state, const LocalApiRuntime& expected) {
  auto held = state.runtime.lock("");
  return held && (*held)->enabled == expected.enabled && (*held)->endpoint == expected.endpoint &&
         (*held)->last_error == expected.last_error;
}

// Reads through build_local_api_status instead of the lock, so it checks what a status query would
// show: disabled, no endpoint, and the given message.
bool status_stopped_with(LocalApiShared& state, std::string_view message) {
  auto status = build_local_api_status(state);
  return status && !status->enabled && status->endpoint.empty() && status->last_error == message;
}

// The body of the idle listener: the production loop's shape (stop flag, accept, a 25 ms wait) with a
// deadline of its own, so a listener that never sees the flag answers false instead of hanging.
bool serve_idle_stop_fixture(pf::UniqueFd listener, const std::shared_ptr<std::atomic<bool>>& stop) {
  const auto deadline = Clock::now() + 2s;
  while (true) {
    // Read before accept in each round, so a raised flag is noticed after one pause at the latest,
    // even if no connection comes in.
    if (stop->load()) return true;
    auto accepted = pf::accept_connection(listener.get());
    // The test makes no connection of its own. Should one arrive, it counts as success only if the
    // stop flag is already up.
    if (accepted) return stop->load();
    // On a non-blocking socket these two codes only mean that no connection is waiting. Any other
    // error ends the loop as a failure.
    if (accepted.error() != EAGAIN && accepted.error() != EWOULDBLOCK) return false;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kAcceptPause);
  }
}

}  // namespace

// A report that could not be serialized counts as not omitting private inputs, since there is no
// text to search. The address search also catches the fixture endpoints, which all contain
// 127.0.0.1.
bool report_omits_private_inputs(const Result<std::string>& serialized) {
  return serialized && serialized->find("fixture-") == std::string::npos &&
         serialized->find("127.0.0.1") == std::string::npos;
}

Result<Json> run_local_api_worker_resilience_test() {
  const auto start = Clock::now();
  Checks checks;

  // A worker that could not be started while the runtime was healthy.
  {
    LocalApiShared state;
    TRY(set_runtime(state, {true, "http://127.0.0.1:60011", std::nullopt}, "无法准备本地 API 工作线程状态夹具"));
    // With the runtime enabled and the stop flag down, the state looks like that of a running
    // listener, so a wrongly disabled service would show in the status.
    state.listener_stop = false;
    // Replays the bookkeeping of a worker by hand: the active count goes up by one, the grant is
    // counted, and the slot is returned before the failure is recorded.
    if (!try_take_slot(state.active_workers, kMaxWorkers)) return fail("无法准备本地 API 工作线程许可夹具");
    state.worker_permits_granted.fetch_add(1);
    state.active_workers.fetch_sub(1);  // the permit goes back when the thread cannot start
    const SpawnOutcome outcome = record_worker_spawn_failure(state);
    const LocalApiStatus status = TRY(build_local_api_status(state));
    // With a usable runtime lock, one failed worker must not take the service down: the listener
    // goes on, and the failure shows only as the last error.
    checks.push_back({"rejectedWorkerKeptListenerEnabled", outcome == SpawnOutcome::KeepListening && status.enabled});
    checks.push_back({"rejectedWorkerFailureVisible", status.last_error == kWorkerFailure});
    // Reads the grant counter before and after the active count and starts over if it moved, so
    // the active count is not mixed up with a permit granted in between. Nothing else touches this
    // state, so here the first pass is enough.
    std::uint64_t active = 0;
    while (true) {
      const std::uint64_t before = state.worker_permits_granted.load();
      active = state.active_workers.load();
      if (state.worker_permits_granted.load() == before) break;
    }
    checks.push_back({"rejectedWorkerReleasedPermit", active == 0});
  }

  // The same with a poisoned runtime mutex: the listener stops and the mark is cleared.
  {
    auto state = new_local_api_state();
    TRY(set_runtime(*state, {true, "http://127.0.0.1:60012", std::nullopt}, "无法准备本地 API 异常工作线程状态夹具"));
    state->listener_stop = false;
    TRY(run_poison_thread("dovevid-poison-smoke-worker-runtime", share(state, &LocalApiShared::runtime),
                          "无法启动本地 API 工作线程状态锁异常夹具：", "本地 API 工作线程状态锁异常夹具未生效"));
    // The same call as in the healthy block, but the poisoned runtime lock turns its answer from
    // KeepListening into StopListening.
    const SpawnOutcome outcome = record_worker_spawn_failure(*state);
    const LocalApiStatus status = TRY(build_local_api_status(*state));
    checks.push_back({"poisonedRuntimeWorkerFailureStoppedListener", outcome == SpawnOutcome::StopListening &&
                                                                         !status.enabled && status.endpoint.empty() &&
                                                                         status.last_error == kWorkerFailure});
    // The mark is read after both the failure record and the status query, so it shows what the
    // two calls leave behind together.
    checks.push_back({"poisonedRuntimeWorkerFailureRecovered", !state->runtime.is_poisoned()});
  }

  // A listener failure with a poisoned runtime mutex.
  {
    auto state = new_local_api_state();
    TRY(set_runtime(*state, {true, "http://127.0.0.1:60013", std::nullopt}, "无法准备本地 API 监听失败状态夹具"));
    state->listener_stop = false;
    TRY(run_poison_thread("dovevid-poison-smoke-listener-runtime", share(state, &LocalApiShared::runtime),
                          "无法启动本地 API 监听状态锁异常夹具：", "本地 API 监听状态锁异常夹具未生效"));
    // The return value has to report that the runtime lock was poisoned on entry. The recovery
    // check below needs this as well as a cleared mark, since a cleared mark alone would not show
    // that the damage was seen.
    const bool was_poisoned = stop_local_api(*state, kListenerFailure);
    const LocalApiStatus status = TRY(build_local_api_status(*state));
    checks.push_back({"listenerFailureStoppedService", !status.enabled && status.last_error == kListenerFailure});
    checks.push_back({"listenerFailureClearedEndpoint", status.endpoint.empty()});
    checks.push_back({"listenerFailureRecoveredPoisonedRuntime", was_poisoned && !state->runtime.is_poisoned()});
  }
  return finish(checks, start, "本地 API 工作线程与监听终态韧性验证失败");
}

Result<Json> run_local_api_runtime_resilience_test() {
  const auto start = Clock::now();
  Checks checks;

  // A request meets a poisoned token lock.
  {
    auto state = new_local_api_state();
    // Uses the production start to get a running service, so token, runtime and stop flag are in
    // the state that a real start leaves.
    TRY(commit_local_api_start(*state, std::string(kRuntimeToken), "http://127.0.0.1:60021"));
    TRY(run_poison_thread("dovevid-poison-smoke-runtime-token", share(state, &LocalApiShared::token),
                          "无法启动本地 API 运行令牌异常夹具：", "本地 API 运行令牌异常夹具未生效"));
    // The refused read is itself the trigger: besides failing, it must stop the service, which the
    // checks below look at. There is no separate stop call.
    if (read_local_api_token(*state)) return fail("本地 API 运行令牌异常未被拒绝");
    const LocalApiStatus status = TRY(build_local_api_status(*state));
    checks.push_back({"tokenFailureRequestedListenerStop", state->listener_stop.load()});
    checks.push_back({"tokenFailureDisabledRuntime", !status.enabled && status.endpoint.empty()});
    checks.push_back({"tokenFailureVisible", status.last_error == kTokenStateStopped});
    // The token lock has to stay poisoned after the stop, so later reads cannot pick up a doubtful
    // token. The start-up and rotation tests show the operations that clear it, and they install a
    // new token as they do so.
    checks.push_back({"poisonedTokenPreserved", state->token.is_poisoned()});
  }

  // A request meets a poisoned rate window, with the runtime mutex poisoned as well.
  {
    auto state = new_local_api_state();
    TRY(commit_local_api_start(*state, std::string(kRateToken), "http://127.0.0.1:60022"));
    TRY(run_poison_thread("dovevid-poison-smoke-runtime-rate", share(state, &LocalApiShared::rate_window),
                          "无法启动本地 API 运行限流异常夹具：", "本地 API 运行限流异常夹具未生效"));
    // The runtime lock is broken too, because the stop has to write its reason there. This makes
    // sure that a second damaged lock does not hide the first failure.
    TRY(run_poison_thread("dovevid-poison-smoke-runtime-status", share(state, &LocalApiShared::runtime),
                          "无法启动本地 API 运行状态异常夹具：", "本地 API 运行状态异常夹具未生效"));
    // Failed is a different outcome from a normal refusal for too many requests; a broken window
    // must not let the request through.
    if (check_global_rate_limit(*state).outcome != RateOutcome::Failed) return fail("本地 API 运行限流异常未被拒绝");
    const LocalApiStatus status = TRY(build_local_api_status(*state));
    checks.push_back({"rateFailureRequestedListenerStop", state->listener_stop.load()});
    checks.push_back({"rateFailureDisabledRuntime", !status.enabled && status.endpoint.empty()});
    checks.push_back({"rateFailureVisible", status.last_error == kRateStateStopped});
    // The two locks end differently: the rate window keeps its mark because its counts are in
    // doubt, while the runtime is healed so that it can hold the visible error.
    checks.push_back({"poisonedRateWindowPreserved", state->rate_window.is_poisoned()});
    checks.push_back({"poisonedRuntimeRecovered", !state->runtime.is_poisoned()});
  }

  // An idle listener notices its stop flag within its bound.
  {
    // Port 0 lets the system pick a free port, so the test cannot collide with a running service.
    auto listener = pf::bind_tcp_listener(pf::SocketAddress::ipv4({127, 0, 0, 1}, 0));
    if (!listener) return fail("无法建立本地 API 空闲监听夹具：" + os_error_text(listener.error()));
    // A blocking accept would wait for a connection that does not come. The thread would then miss
    // both the flag and its deadline, and the join below would hang.
    if (auto made = pf::set_nonblocking(listener->get()); !made)
      return fail("无法配置本地 API 空闲监听夹具：" + os_error_text(made.error()));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto answer = std::make_shared<std::atomic<bool>>(false);
    const auto t0 = Clock::now();
    // The lambda captures a shared pointer to the descriptor, and the thread moves the descriptor
    // out into serve_idle_stop_fixture, which owns it from then on.
    auto fd = std::make_shared<pf::UniqueFd>(std::move(*listener));
    auto thread = pf::start_named_thread("dovevid-local-api-idle-stop-smoke", 0, [fd, stop, answer] {
      answer->store(serve_idle_stop_fixture(std::move(*fd), stop));
    });
    if (!thread) return fail("无法启动本地 API 空闲监听夹具：" + os_error_text(thread.error()));
    // Twice the 25 ms pause, which gives the thread time to be waiting in its loop before the flag
    // goes up.
    std::this_thread::sleep_for(50ms);
    stop->store(true);
    thread->join();
    // Both parts are needed: the answer tells that the loop ended because of the flag, and the
    // time limit, counted from before the thread started, that it did so soon enough.
    checks.push_back({"idleListenerStopBounded", answer->load() && Clock::now() - t0 <= 2s});
  }
  return finish(checks, start, "本地 API 运行状态失败关闭验证失败");
}

Result<Json> run_local_api_startup_resilience_test() {
  const auto start = Clock::now();
  Checks checks;

  // A start over a poisoned token lock and a poisoned runtime mutex.
  {
    auto state = new_local_api_state();
    TRY(set_token(*state, kPreviousStartupToken, "无法准备本地 API 启动令牌夹具"));
    // A leftover from an earlier failed start: disabled, with an old endpoint and an old error.
    // The commit has to replace all three fields, as the last check of this block verifies.
    TRY(set_runtime(*state, {false, "http://127.0.0.1:60001", std::string(kPreviousStartupError)},
                    "无法准备本地 API 启动状态夹具"));
    // Counts one request before the start. The count must still be 1 afterwards, so a restart
    // cannot be used to reset the rate limit.
    if (take_global_rate_slot(state->rate_window, rate_clock_now()).outcome != RateOutcome::Allowed)
      return fail("无法准备本地 API 启动限流夹具");
    TRY(run_poison_thread("dovevid-poison-smoke-startup-token", share(state, &LocalApiShared::token),
                          "无法启动本地 API 启动令牌锁异常夹具：", "本地 API 启动令牌锁异常夹具未生效"));
    TRY(run_poison_thread("dovevid-poison-smoke-startup-runtime", share(state, &LocalApiShared::runtime),
                          "无法启动本地 API 启动状态锁异常夹具：", "本地 API 启动状态锁异常夹具未生效"));
    const StartCommit commit =
        TRY(commit_local_api_start(*state, std::string(kCommittedStartupToken), "http://127.0.0.1:60002"));
    // Needs both the commit's own statement that it healed the lock and a cleared mark on the lock
    // itself.
    checks.push_back({"poisonedTokenLockRecovered", commit.token_lock_healed && !state->token.is_poisoned()});
    checks.push_back({"poisonedRuntimeLockRecovered", commit.runtime_lock_healed && !state->runtime.is_poisoned()});
    checks.push_back({"successfulStartupPreservedRateWindow", count_requests_last_minute(*state) == 1u});
    checks.push_back({"startupTokenCommitted", token_is(*state, kCommittedStartupToken)});
    checks.push_back({"startupRuntimeCommitted", runtime_is(*state, {true, "http://127.0.0.1:60002", std::nullopt})});
  }

  // A start over a poisoned rate window is refused before it changes anything.
  {
    auto state = new_local_api_state();
    TRY(set_token(*state, kRatePreservedToken, "无法准备本地 API 启动拒绝令牌夹具"));
    // Kept in a variable so that the same record can be compared after the refused start.
    const LocalApiRuntime installed{false, "", std::string(kRatePreservedError)};
    TRY(set_runtime(*state, installed, "无法准备本地 API 启动拒绝状态夹具"));
    TRY(run_poison_thread("dovevid-poison-smoke-startup-rate", share(state, &LocalApiShared::rate_window),
                          "无法启动本地 API 启动限流锁异常夹具：", "本地 API 启动限流锁异常夹具未生效"));
    const bool refused = !commit_local_api_start(*state, std::string(kMustNotCommitToken), "http://127.0.0.1:60003");
    // The start must leave the damaged window poisoned. Together with the two checks below, this
    // shows that the window is examined before token or runtime are written.
    checks.push_back({"poisonedRateLockRejectedBeforeCommit", refused && state->rate_window.is_poisoned()});
    checks.push_back({"poisonedRateLockPreservedToken", token_is(*state, kRatePreservedToken)});
    checks.push_back({"poisonedRateLockPreservedRuntime", runtime_is(*state, installed)});
  }

  // A recorded start failure over two poisoned locks.
  {
    auto state = new_local_api_state();
    TRY(run_poison_thread("dovevid-poison-smoke-startup-failure-token", share(state, &LocalApiShared::token),
                          "无法启动本地 API 失败令牌锁异常夹具：", "本地 API 失败令牌锁异常夹具未生效"));
    TRY(run_poison_thread("dovevid-poison-smoke-startup-failure-runtime", share(state, &LocalApiShared::runtime),
                          "无法启动本地 API 失败状态锁异常夹具：", "本地 API 失败状态锁异常夹具未生效"));
    // Recording a failed start also installs the replacement token, so a token lock that was
    // poisoned holds a fresh value once it is healed.
    record_local_api_start_failure(*state, std::string(kVisibleStartupFailure), std::string(kReplacementToken));
    const bool healed = !state->token.is_poisoned() && !state->runtime.is_poisoned();
    checks.push_back({"failureStateRecoveredPoisonedLocks", healed && token_is(*state, kReplacementToken)});
    checks.push_back({"failureStateVisible", status_stopped_with(*state, kVisibleStartupFailure)});
  }
  return finish(checks, start, "本地 API 启动韧性验证失败");
}

Result<Json> run_local_api_token_rotation_resilience_test() {
  const auto start = Clock::now();
  Checks checks;

  // The persistence step fails: nothing changes.
  {
    LocalApiShared state;
    TRY(set_token(state, kLiveToken, "无法准备令牌轮换失败夹具"));
    if (take_global_rate_slot(state.rate_window, rate_clock_now()).outcome != RateOutcome::Allowed)
      return fail("无法准备令牌轮换限流夹具");
    // The persistence step is a callback supplied by the test, and this one fails. The result of
    // the rotation is dropped, because the checks look at what remained in the state.
    api_access::ApiAccessState access;
    (void)commit_rotated_token(state, access, std::string(kNewToken),
                               [] { return Status(fail("controlled credential persistence failure")); });
    // The old token must stay live: had the new one been put in place before it was stored, a
    // failed store would leave clients with a token that was not saved.
    checks.push_back({"persistenceFailurePreservedLiveToken", token_is(state, kLiveToken)});
    checks.push_back({"persistenceFailurePreservedRateWindow", count_requests_last_minute(state) == 1u});
  }

  // Declared outside the block because its check is pushed last, and the order of pushing is the
  // order of the report's fields.
  bool rotated = false;
  // A rotation over a poisoned token lock heals it and keeps the counted admission.
  {
    auto state = new_local_api_state();
    TRY(set_token(*state, kOldToken, "无法准备令牌轮换恢复夹具"));
    if (take_global_rate_slot(state->rate_window, rate_clock_now()).outcome != RateOutcome::Allowed)
      return fail("无法准备令牌轮换恢复限流夹具");
    TRY(run_poison_thread("dovevid-poison-smoke-token", share(state, &LocalApiShared::token), "无法启动令牌锁异常夹具：",
                          "令牌锁异常夹具未生效"));
    api_access::ApiAccessState access;
    TRY(commit_rotated_token(*state, access, std::string(kNewToken), [] { return ok(); }));
    checks.push_back({"poisonedTokenLockRecovered", !state->token.is_poisoned()});
    // A rotation changes the token but not the window: the request counted under the old token
    // still counts.
    checks.push_back({"successfulRotationPreservedRateWindow", count_requests_last_minute(*state) == 1u});
    rotated = token_is(*state, kNewToken);
  }

  // A rotation over a poisoned rate window stops before its persistence step.
  {
    auto state = new_local_api_state();
    TRY(set_token(*state, kRateGuardedToken, "无法准备限流锁异常夹具"));
    TRY(run_poison_thread("dovevid-poison-smoke-rate", share(state, &LocalApiShared::rate_window),
                          "无法启动限流锁异常夹具：", "限流锁异常夹具未生效"));
    // Raised only inside the callback, so it shows whether the rotation got as far as the
    // persistence step.
    bool persisted = false;
    api_access::ApiAccessState access;
    const bool failed = !commit_rotated_token(*state, access, std::string(kMustNotPersistToken), [&persisted] {
      persisted = true;
      return ok();
    });
    // All four conditions make one check: the rotation failed, nothing was stored, the window kept
    // its mark, and the old token is still in place.
    checks.push_back({"poisonedRateLockRejectedBeforePersistence", failed && !persisted &&
                                                                       state->rate_window.is_poisoned() &&
                                                                       token_is(*state, kRateGuardedToken)});
  }
  // This result comes from a check in api_access and does not involve the states built above.
  checks.push_back({"poisonedSessionLockRecovered", api_access::check_api_session_poison_recovery()});
  checks.push_back({"rotatedTokenCommitted", rotated});
  return finish(checks, start, "本地 API 令牌轮换韧性验证失败", false);
}

}  // namespace dovevid::local_api
