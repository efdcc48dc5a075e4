#include "local_api/state.hpp"

#include <pthread.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "access_control/access_control.hpp"
#include "api_access/principal.hpp"
#include "base/format.hpp"
#include "base/uuid.hpp"
#include "local_api/http.hpp"
#include "local_api/router.hpp"
#include "platform/credentials.hpp"
#include "platform/loopback_socket.hpp"
#include "platform/socket_owner.hpp"

namespace dovevid::local_api {
namespace pf = dovevid::platform;

RateInstant rate_clock_now() { return access_control::boot_clock_now(); }

Result<std::string> generate_local_api_token() {
  std::string a = new_uuid_v4(), b = new_uuid_v4();
  std::erase(a, '-');
  std::erase(b, '-');
  return "qv_" + a + b;
}

bool try_take_slot(std::atomic<std::uint64_t>& counter, std::uint64_t limit) {
  std::uint64_t current = counter.load();
  while (current < limit)
    if (counter.compare_exchange_weak(current, current + 1)) return true;
  return false;
}

Result<StartCommit> commit_local_api_start(LocalApiShared& state, const std::string& token,
                                           const std::string& endpoint) {
  StartCommit out;
  out.runtime_lock_healed = state.runtime.is_poisoned();
  auto runtime = state.runtime.lock_even_if_poisoned();
  out.token_lock_healed = state.token.is_poisoned();
  auto stored = state.token.lock_even_if_poisoned();
  if (state.rate_window.is_poisoned()) {
    out = {};
    return fail("本地 API 限流状态锁定失败");
  }
  *stored = token;
  *runtime = LocalApiRuntime{true, endpoint, std::nullopt};
  stored.clear_poison();
  runtime.clear_poison();
  state.listener_stop = false;
  return out;
}

void record_local_api_start_failure(LocalApiShared& state, std::string message, std::optional<std::string> token) {
  state.listener_stop = true;
  auto runtime = state.runtime.lock_even_if_poisoned();
  const bool token_poisoned = state.token.is_poisoned();
  auto stored = state.token.lock_even_if_poisoned();
  if (token) *stored = std::move(*token);
  else if (token_poisoned) stored->clear();
  *runtime = LocalApiRuntime{false, {}, std::move(message)};
  stored.clear_poison();
  runtime.clear_poison();
}

bool stop_local_api(LocalApiShared& state, std::string_view message) {
  state.listener_stop = true;
  const bool poisoned = state.runtime.is_poisoned();
  auto runtime = state.runtime.lock_even_if_poisoned();
  *runtime = LocalApiRuntime{false, {}, std::string(message)};
  runtime.clear_poison();
  return poisoned;
}

std::optional<std::uint64_t> count_requests_last_minute(LocalApiShared& state) {
  auto window = state.rate_window.lock("");
  if (!window) return std::nullopt;
  const RateInstant now = rate_clock_now();
  while (!(*window)->empty() && now - (*window)->front() >= std::chrono::seconds(60)) (*window)->pop_front();
  return (*window)->size();
}

SpawnOutcome record_worker_spawn_failure(LocalApiShared& state) {
  constexpr std::string_view kMessage = "本地 API 请求工作线程启动失败，连接已关闭";
  if (state.runtime.is_poisoned()) {
    auto runtime = state.runtime.lock_even_if_poisoned();
    *runtime = LocalApiRuntime{false, {}, std::string(kMessage)};
    runtime.clear_poison();
    state.listener_stop = true;
    return SpawnOutcome::StopListening;
  }
  auto runtime = state.runtime.lock_even_if_poisoned();
  if (runtime->enabled) {
    runtime->last_error = std::string(kMessage);
    return SpawnOutcome::KeepListening;
  }
  state.listener_stop = true;
  return SpawnOutcome::StopListening;
}

namespace {

// Loopback TCP is open to every local user: a connection is served only when its other end belongs to a
// process of our own user. Another user (root too) or an owner that cannot be found is closed unanswered.
bool peer_is_own_user(int fd) {
  auto key = pf::peer_view_of_socket(fd);
  if (!key) return false;
  auto row = pf::find_tcp_socket(*key);
  return row && *row && (*row)->uid == geteuid();
}

void name_thread(const char* short_name) { pthread_setname_np(pthread_self(), short_name); }

}  // namespace

void answer_overloaded_connection(pf::UniqueFd connection) {
  name_thread("dovevid-lapi-ov");
  if (!peer_is_own_user(connection.get())) return;
  const auto deadline = std::chrono::steady_clock::now() + kRequestTime;
  (void)read_local_api_request(connection.get(), deadline);
  LocalApiResponse response = error_response(429, "connection limit exceeded");
  response.body["retryAfterSeconds"] = 1;
  write_local_api_response(connection.get(), response, deadline);
  pf::shutdown_sending(connection.get());
}

namespace {

// A thread that owns the connection and the permit; when it cannot be started both are dropped at once.
template <class Body>
SpawnOutcome spawn(LocalApiShared& state, Body body) {
  try {
    std::thread(std::move(body)).detach();
    return SpawnOutcome::Started;
  } catch (const std::exception&) {
    return record_worker_spawn_failure(state);
  }
}

void run_listener(std::shared_ptr<LocalApiShared> state, pf::UniqueFd listener, command::AppContext* app) {
  auto workers = std::shared_ptr<std::atomic<std::uint64_t>>(state, &state->active_workers);
  auto responders = std::make_shared<std::atomic<std::uint64_t>>(0);
  while (true) {
    if (state->token.is_poisoned()) return (void)stop_local_api(*state, kTokenStateStopped);
    if (state->rate_window.is_poisoned()) return (void)stop_local_api(*state, kRateStateStopped);
    if (state->runtime.is_poisoned()) return (void)stop_local_api(*state, kRuntimeStateStopped);
    if (state->listener_stop) return;
    auto accepted = pf::accept_connection(listener.get());
    if (!accepted) {
      if (accepted.error() == EAGAIN || accepted.error() == EWOULDBLOCK) {
        // A pause that ends as soon as a connection is waiting.
        (void)pf::wait_readable(listener.get(), -1, kAcceptPause);
        continue;
      }
      if (pf::accept_failure_action(accepted.error()) == pf::AcceptFailureAction::RetryNow) continue;
      return (void)stop_local_api(*state, "本地 API 监听异常停止，请重启应用");
    }
    if (state->listener_stop) return;
    SpawnOutcome outcome = SpawnOutcome::Started;
    auto connection = std::make_shared<pf::UniqueFd>(std::move(accepted->socket));
    if (try_take_slot(state->active_workers, kMaxWorkers)) {
      ConnectionPermit permit(workers);
      state->worker_permits_granted.fetch_add(1);
      outcome = spawn(*state, [state, app, connection, permit = std::make_shared<ConnectionPermit>(std::move(permit))] {
        name_thread("dovevid-lapi-rq");
        if (peer_is_own_user(connection->get())) handle_local_api_request(std::move(*connection), *app, *state);
        permit->release();
      });
    } else if (try_take_slot(*responders, kMaxOverloadResponders)) {
      auto permit = std::make_shared<ConnectionPermit>(responders);
      outcome = spawn(*state, [connection, permit] {
        answer_overloaded_connection(std::move(*connection));
        permit->release();
      });
    }
    if (outcome == SpawnOutcome::StopListening) return;
  }
}

std::string credential_failure(std::string_view prefix, const pf::CredentialError& error) {
  return std::string(prefix) + error.detail;
}

}  // namespace

void start_local_api(command::AppContext& app, bool ephemeral_token) {
  std::shared_ptr<LocalApiShared> state = app.state<LocalApiState>().shared;
  std::string token;
  if (ephemeral_token) {
    auto made = generate_local_api_token();
    if (!made) return record_local_api_start_failure(*state, made.error(), std::nullopt);
    token = *made;
  } else {
    const std::string service(kCredentialService), account(kCredentialAccount);
    auto stored = pf::read_credential(service, account);
    if (!stored) {
      const std::string_view prefix = stored.error().kind == pf::CredentialErrorKind::Unavailable
                                          ? "无法访问本地 API 凭据："
                                          : "无法读取本地 API 令牌：";
      return record_local_api_start_failure(*state, credential_failure(prefix, stored.error()), std::nullopt);
    }
    if (*stored && (*stored)->size() >= kShortestStoredToken) {
      token = **stored;
    } else {
      auto made = generate_local_api_token();
      if (!made) return record_local_api_start_failure(*state, made.error(), std::nullopt);
      token = *made;
      if (auto written = pf::write_credential(service, account, token); !written)
        return record_local_api_start_failure(*state, credential_failure("无法保存本地 API 令牌：", written.error()),
                                              std::nullopt);
    }
  }

  auto listener = pf::bind_tcp_listener(pf::SocketAddress::ipv4({127, 0, 0, 1}, kPreferredPort));
  if (!listener) listener = pf::bind_tcp_listener(pf::SocketAddress::ipv4({127, 0, 0, 1}, 0));
  if (!listener)
    return record_local_api_start_failure(*state, "本地 API 监听失败：" + os_error_text(listener.error()), token);
  auto address = pf::local_address_of(listener->get());
  if (!address)
    return record_local_api_start_failure(*state, "无法读取本地 API 地址：" + os_error_text(address.error()), token);
  const std::string endpoint = "http://" + address->text();
  if (!pf::set_nonblocking(listener->get()))
    return record_local_api_start_failure(*state, "本地 API 监听器无法进入可中止模式", token);

  // The listener serves nothing before the commit has put the token in place and marked the server enabled:
  // it waits for the go signal, and the set-up waits until it has taken it.
  auto go = std::make_shared<std::promise<bool>>();
  auto taken = std::make_shared<std::promise<void>>();
  std::future<void> taken_future = taken->get_future();
  try {
    std::thread([state, fd = std::make_shared<pf::UniqueFd>(std::move(*listener)), app = &app,
                 go_future = go->get_future(), taken]() mutable {
      name_thread("dovevid-lapi");
      const bool serve = go_future.get();
      taken->set_value();
      if (serve) run_listener(state, std::move(*fd), app);
    }).detach();
  } catch (const std::exception& e) {
    return record_local_api_start_failure(*state, std::string("本地 API 服务线程启动失败：") + e.what(), token);
  }
  auto committed = commit_local_api_start(*state, token, endpoint);
  if (!committed) {
    go->set_value(false);
    return record_local_api_start_failure(*state, committed.error(), token);
  }
  go->set_value(true);
  taken_future.wait();
}

}  // namespace dovevid::local_api
