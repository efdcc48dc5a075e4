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

namespace {

void write_overload_answer(int fd) {
  LocalApiResponse response = error_response(429, "connection limit exceeded");
  response.body["retryAfterSeconds"] = 1;
  write_local_api_response(fd, response, std::chrono::steady_clock::now() + kRequestTime);
  pf::shutdown_sending(fd);
}

}  // namespace

void answer_overloaded_connection(pf::UniqueFd connection) {
  name_thread("dovevid-lapi-ov");
  if (!peer_is_own_user(connection.get())) return;
  const auto deadline = std::chrono::steady_clock::now() + kRequestTime;
  (void)read_local_api_request(connection.get(), deadline);
  write_overload_answer(connection.get());
}

void answer_overloaded_request(pf::UniqueFd connection) {
  name_thread("dovevid-lapi-ov");
  if (!peer_is_own_user(connection.get())) return;
  write_overload_answer(connection.get());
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

using Clock = std::chrono::steady_clock;

// A connection whose request is still arriving. The listener reads every such connection itself, so a peer
// that trickles its bytes, or stops sending, never holds a worker: it holds one of a few places here.
struct IncomingConnection {
  pf::UniqueFd socket;
  RequestAssembler assembler;
  Clock::time_point deadline;
};

// What the bytes that have arrived so far gave: nothing yet, an outcome to answer, or a connection to drop.
struct ReadProgress {
  bool drop = false;
  std::optional<RequestAssembler::Outcome> outcome;
};

ReadProgress read_arrived(IncomingConnection& connection) {
  std::uint8_t chunk[kReceiveChunk];
  for (;;) {
    auto got = pf::read_available(connection.socket.get(), std::span(chunk, connection.assembler.wanted()));
    if (!got) return {true, std::nullopt};
    if (!*got) return {};
    if (**got == 0) return {false, connection.assembler.peer_closed()};
    if (auto outcome = connection.assembler.feed(std::string_view(reinterpret_cast<const char*>(chunk), **got)))
      return {false, std::move(outcome)};
  }
}

struct Pools {
  std::shared_ptr<std::atomic<std::uint64_t>> workers;
  std::shared_ptr<std::atomic<std::uint64_t>> responders;
};

// A read request (or the reader's refusal of it) goes to a worker, to an overload responder when every worker
// is busy, and is closed unanswered when both pools are full.
SpawnOutcome hand_over(const std::shared_ptr<LocalApiShared>& state, command::AppContext* app, const Pools& pools,
                       pf::UniqueFd socket, RequestAssembler::Outcome read) {
  auto connection = std::make_shared<pf::UniqueFd>(std::move(socket));
  if (try_take_slot(state->active_workers, kMaxWorkers)) {
    auto permit = std::make_shared<ConnectionPermit>(pools.workers);
    state->worker_permits_granted.fetch_add(1);
    auto outcome = std::make_shared<RequestAssembler::Outcome>(std::move(read));
    return spawn(*state, [state, app, connection, permit, outcome] {
      name_thread("dovevid-lapi-rq");
      if (peer_is_own_user(connection->get()))
        handle_local_api_request(std::move(*connection), std::move(*outcome), *app, *state);
      permit->release();
    });
  }
  if (try_take_slot(*pools.responders, kMaxOverloadResponders)) {
    auto permit = std::make_shared<ConnectionPermit>(pools.responders);
    return spawn(*state, [connection, permit] {
      answer_overloaded_request(std::move(*connection));
      permit->release();
    });
  }
  return SpawnOutcome::KeepListening;
}

void run_listener(std::shared_ptr<LocalApiShared> state, pf::UniqueFd listener, command::AppContext* app) {
  const Pools pools{std::shared_ptr<std::atomic<std::uint64_t>>(state, &state->active_workers),
                    std::make_shared<std::atomic<std::uint64_t>>(0)};
  std::vector<IncomingConnection> incoming;  // oldest first
  std::vector<pf::PollItem> items;
  while (true) {
    if (state->token.is_poisoned()) return (void)stop_local_api(*state, kTokenStateStopped);
    if (state->rate_window.is_poisoned()) return (void)stop_local_api(*state, kRateStateStopped);
    if (state->runtime.is_poisoned()) return (void)stop_local_api(*state, kRuntimeStateStopped);
    if (state->listener_stop) return;

    // One pause at most, shorter when a waiting connection's time runs out sooner; a new connection or new
    // bytes end it at once.
    Clock::time_point now = Clock::now();
    Clock::duration pause = kAcceptPause;
    items.clear();
    items.push_back({listener.get(), true, false});
    for (const auto& c : incoming) {
      pause = std::min<Clock::duration>(pause, c.deadline - now);
      items.push_back({c.socket.get(), true, false});
    }
    auto waited = pf::wait_ready(items, -1, std::max<Clock::duration>(pause, Clock::duration::zero()));
    if (!waited) return (void)stop_local_api(*state, "本地 API 监听异常停止，请重启应用");
    if (state->listener_stop) return;

    // The connections already waiting go first: a peer whose bytes have come is read before any newcomer can
    // push it out.
    now = Clock::now();
    std::vector<bool> finished(incoming.size(), false);
    for (std::size_t i = 0; i < incoming.size(); ++i) {
      if (items[i + 1].readable) {
        ReadProgress progress = read_arrived(incoming[i]);
        if (progress.drop) {
          finished[i] = true;
        } else if (progress.outcome) {
          finished[i] = true;
          if (hand_over(state, app, pools, std::move(incoming[i].socket), std::move(*progress.outcome)) ==
              SpawnOutcome::StopListening)
            return;
        }
      }
      // Out of time: closed unanswered, as a receive that timed out.
      if (!finished[i] && now >= incoming[i].deadline) finished[i] = true;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < incoming.size(); ++i) {
      if (finished[i]) continue;
      if (kept != i) incoming[kept] = std::move(incoming[i]);
      ++kept;
    }
    incoming.resize(kept);

    // Pending connections are accepted back to back, a few per round, so that the waiting ones are read
    // between them.
    for (std::size_t k = 0; k < kAcceptsPerRound; ++k) {
      auto accepted = pf::accept_connection(listener.get());
      if (!accepted) {
        if (accepted.error() == EAGAIN || accepted.error() == EWOULDBLOCK) break;
        if (pf::accept_failure_action(accepted.error()) == pf::AcceptFailureAction::RetryNow) continue;
        return (void)stop_local_api(*state, "本地 API 监听异常停止，请重启应用");
      }
      if (state->listener_stop) return;
      IncomingConnection connection{std::move(accepted->socket), {}, Clock::now() + kRequestTime};
      ReadProgress progress = read_arrived(connection);
      if (progress.drop) continue;
      if (progress.outcome) {
        if (hand_over(state, app, pools, std::move(connection.socket), std::move(*progress.outcome)) ==
            SpawnOutcome::StopListening)
          return;
        continue;
      }
      // Slow senders share a small budget of their own: the one that has waited longest makes room.
      if (incoming.size() >= kMaxIncomingConnections) incoming.erase(incoming.begin());
      incoming.push_back(std::move(connection));
    }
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
