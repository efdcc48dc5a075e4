#include "app/instance_guard.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <thread>

#include "base/format.hpp"

namespace dovevid::app {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMessageSize = 16;
using Message = std::array<unsigned char, kMessageSize>;

// A second start waits this long for another second start to finish with the channel.
constexpr auto kRequestLockWait = 4000ms;
constexpr int kOpenTries = 50;
constexpr auto kOpenRetryPause = 20ms;
// How long one opening try waits for the running instance's hello.
constexpr auto kHelloWait = 100ms;
constexpr auto kAcknowledgementWait = 3s;
// How long the running instance gives a connected peer to send its request. A peer that never sends must
// not hold the wake-up thread, or no later second start could be answered.
constexpr auto kRequestReadWait = 1000ms;

Message encode(std::uint64_t magic, std::uint64_t number) {
  Message m{};
  for (int i = 0; i < 8; ++i) {
    m[i] = static_cast<unsigned char>(magic >> (8 * i));
    m[8 + i] = static_cast<unsigned char>(number >> (8 * i));
  }
  return m;
}

std::pair<std::uint64_t, std::uint64_t> decode(const Message& m) {
  std::uint64_t magic = 0, number = 0;
  for (int i = 0; i < 8; ++i) {
    magic |= std::uint64_t(m[i]) << (8 * i);
    number |= std::uint64_t(m[8 + i]) << (8 * i);
  }
  return {magic, number};
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

enum class ReadEnd { Complete, TimedOut, Closed, Failed };
struct ReadOutcome {
  ReadEnd end;
  int error_number = 0;
};

// Reads exactly one message before the deadline.
ReadOutcome read_message(int fd, Message& out, Clock::time_point deadline) {
  std::size_t have = 0;
  while (have < out.size()) {
    int wait = remaining_ms(deadline);
    if (wait == 0) return {ReadEnd::TimedOut};
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {ReadEnd::Failed, errno};
    }
    if (r == 0) return {ReadEnd::TimedOut};
    ssize_t n = ::recv(fd, out.data() + have, out.size() - have, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return {ReadEnd::Failed, errno};
    }
    if (n == 0) return {ReadEnd::Closed};
    have += static_cast<std::size_t>(n);
  }
  return {ReadEnd::Complete};
}

// One message, without SIGPIPE when the peer has gone.
int send_message(int fd, const Message& m) {
  std::size_t sent = 0;
  while (sent < m.size()) {
    ssize_t n = ::send(fd, m.data() + sent, m.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    sent += static_cast<std::size_t>(n);
  }
  return 0;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof(cred)) return false;
  return cred.uid == ::geteuid();
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

constexpr std::string_view kRootInUseMessage = "应用数据正在被另一个进程使用，现有进程无法建立窗口唤醒协议";

// The lock on the data-root folder itself; `held_message` when another process has it.
Result<platform::NamedLock> lock_root_folder(const fs::path& root, std::string_view held_message) {
  auto attempt = platform::try_lock_folder(root);
  if (attempt.state == platform::LockAttempt::HeldElsewhere) return fail(std::string(held_message));
  if (attempt.state == platform::LockAttempt::Failed)
    return fail(with_os_error("无法创建单实例锁：{}", attempt.error_number));
  return std::move(attempt.lock);
}

struct RootKey {
  std::uint64_t key;
};

Result<RootKey> root_key(const fs::path& root) {
  auto key = platform::instance_key_for_path(root);
  if (!key) return fail(with_os_error("无法创建单实例锁：{}", key.error()));
  return RootKey{*key};
}

Result<fs::path> socket_path_for(std::uint64_t key, std::string_view failure_template) {
  auto dir = platform::user_runtime_directory();
  if (!dir) return fail(with_os_error(failure_template, dir.error()));
  return *dir / activation_socket_name(key);
}

// The running instance's listening socket, in place of any socket a crashed earlier instance left behind
// (the caller holds the root's lock, so no live instance can own that name).
Result<std::shared_ptr<ActivationChannel>> create_channel(std::uint64_t key) {
  constexpr std::string_view kCreateFailed = "无法创建窗口唤醒通道：{}";
  constexpr std::string_view kNameTaken = "窗口唤醒通道名称已被其他进程占用";
  auto path = TRY(socket_path_for(key, kCreateFailed));
  auto address = socket_address(path);
  if (!address) return fail(with_os_error(kCreateFailed, ENAMETOOLONG));

  struct stat existing{};
  if (::lstat(path.c_str(), &existing) == 0) {
    // Something that is not a socket is never removed.
    if (!S_ISSOCK(existing.st_mode)) return fail(std::string(kNameTaken));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(with_os_error(kCreateFailed, errno));
  } else if (errno != ENOENT) {
    return fail(with_os_error(kCreateFailed, errno));
  }

  int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (raw < 0) return fail(with_os_error(kCreateFailed, errno));
  auto channel = std::make_shared<ActivationChannel>();
  channel->listener = platform::UniqueFd(raw);
  if (::bind(raw, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
    if (errno == EADDRINUSE) return fail(std::string(kNameTaken));
    return fail(with_os_error(kCreateFailed, errno));
  }
  // From here the name is ours; the channel's destructor removes it again on every failure path.
  channel->path = path;
  if (::chmod(path.c_str(), 0600) != 0) return fail(with_os_error(kCreateFailed, errno));
  auto identity = platform::stat_no_follow(path);
  if (!identity) return fail(with_os_error(kCreateFailed, identity.error()));
  channel->identity = *identity;
  if (::listen(raw, 16) != 0) return fail(with_os_error(kCreateFailed, errno));
  return channel;
}

enum class OpenTry { Opened, Retry, WrongProtocol };

OpenTry open_channel_once(const sockaddr_un& address, platform::UniqueFd& out, std::uint64_t& latest) {
  // Non-blocking while connecting: when the running instance does not accept (it has not started answering
  // yet, or never will), its queue fills up with our earlier tries, and a blocking connect would then wait
  // without any time limit. A full queue is one more failed try.
  int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (raw < 0) return OpenTry::Retry;
  platform::UniqueFd fd(raw);
  int r;
  do {
    r = ::connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_un));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return OpenTry::Retry;
  int flags = ::fcntl(raw, F_GETFL);
  if (flags < 0 || ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK) != 0) return OpenTry::Retry;
  // Only a running instance of the same user may answer for this root.
  if (!peer_is_same_user(raw)) return OpenTry::Retry;
  Message hello{};
  if (read_message(raw, hello, Clock::now() + kHelloWait).end != ReadEnd::Complete) return OpenTry::Retry;
  auto [magic, number] = decode(hello);
  if (magic != kActivationMagic) return OpenTry::WrongProtocol;
  latest = number;
  out = std::move(fd);
  return OpenTry::Opened;
}

// The second start's side: request lock, channel, request, acknowledgement.
Status activate_running_instance(std::uint64_t key) {
  platform::NamedLock request_lock;
  auto lock_deadline = Clock::now() + kRequestLockWait;
  for (;;) {
    auto attempt = platform::try_acquire_named_lock(activation_request_lock_name(key));
    if (attempt.state == platform::LockAttempt::Acquired) {
      request_lock = std::move(attempt.lock);
      break;
    }
    if (attempt.state == platform::LockAttempt::Failed)
      return fail(with_os_error("无法创建窗口唤醒请求锁：{}", attempt.error_number));
    if (Clock::now() >= lock_deadline) return fail("窗口唤醒请求繁忙，请稍后重试");
    std::this_thread::sleep_for(10ms);
  }

  auto path = TRY(socket_path_for(key, "无法创建窗口唤醒请求锁：{}"));
  auto address = socket_address(path);
  platform::UniqueFd connection;
  std::uint64_t latest = 0;
  bool opened = false;
  for (int attempt = 0; attempt < kOpenTries && address; ++attempt) {
    auto outcome = open_channel_once(*address, connection, latest);
    if (outcome == OpenTry::WrongProtocol) return fail("窗口唤醒协议版本不匹配");
    if (outcome == OpenTry::Opened) {
      opened = true;
      break;
    }
    std::this_thread::sleep_for(kOpenRetryPause);
  }
  // Also the answer while a mode without a window holds the root: it has the lock but no channel.
  if (!opened) return fail(std::string(kRootInUseMessage));

  std::uint64_t mine = next_request_number(latest);
  if (send_message(connection.get(), encode(kActivationMagic, mine)) != 0)
    return fail("Dovevid已在运行，但无法发送窗口唤醒信号");

  auto deadline = Clock::now() + kAcknowledgementWait;
  for (;;) {
    Message answer{};
    auto read = read_message(connection.get(), answer, deadline);
    if (read.end == ReadEnd::Failed) return fail(with_os_error("等待窗口唤醒确认失败：{}", read.error_number));
    // A running instance that could not show its window closes without an acknowledgement.
    if (read.end != ReadEnd::Complete) return fail("Dovevid已在运行，但现有窗口未在限定时间内响应");
    auto [magic, acknowledged] = decode(answer);
    if (magic != kActivationMagic) return fail("窗口唤醒确认返回了未知状态");
    if (acknowledged == mine) return ok();
    if (acknowledged > mine) return fail("窗口唤醒确认序号超出当前请求");
    // An older acknowledgement: keep waiting for ours.
  }
}

// One connection on the running instance's side. Anything malformed is dropped without an answer.
void serve_connection(int fd, ActivationChannel& channel, const std::function<bool()>& bring_forward) {
  if (!peer_is_same_user(fd)) return;
  ActivationState& state = channel.state;
  std::uint64_t magic = state.magic.load();
  if (send_message(fd, encode(magic, state.request_sequence.load())) != 0) return;
  Message request{};
  if (read_message(fd, request, Clock::now() + kRequestReadWait).end != ReadEnd::Complete) return;
  auto number = read_activation_request(
      std::string_view(reinterpret_cast<const char*>(request.data()), request.size()));
  if (!number || state.magic.load() != kActivationMagic) return;
  state.request_sequence.store(*number);
  bool shown = false;
  try {
    shown = bring_forward();
  } catch (...) {
    shown = false;
  }
  // Without a window to show there is no acknowledgement; the second start reports that it got no answer.
  if (shown) (void)acknowledge_activation(fd, state, *number);
}

void wakeup_loop(std::shared_ptr<ActivationChannel> channel, std::function<bool()> bring_forward) {
  int listener = channel->listener.get();
  for (;;) {
    int raw = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (raw < 0) {
      int error = errno;
      if (error == EBADF || error == EINVAL || error == ENOTSOCK || error == EOPNOTSUPP) return;
      // Interrupted, aborted or out of descriptors for a moment: wait again.
      if (error != EINTR && error != ECONNABORTED) std::this_thread::sleep_for(20ms);
      continue;
    }
    platform::UniqueFd connection(raw);
    serve_connection(raw, *channel, bring_forward);
  }
}

}  // namespace

ActivationChannel::~ActivationChannel() {
  if (path.empty()) return;
  // Only our own socket's name is removed: a later instance may have put its own in place already.
  auto current = platform::stat_no_follow(path);
  if (current && current->same_file(identity)) (void)platform::remove_file(path);
}

InstanceGuard::~InstanceGuard() = default;

void InstanceGuard::release() {
  if (channel_) {
    ActivationChannel& channel = *channel_;
    auto current = platform::stat_no_follow(channel.path);
    if (current && current->same_file(channel.identity)) (void)platform::remove_file(channel.path);
    channel.path.clear();
  }
  lock_.release();
  root_lock_.release();
}

std::string activation_socket_name(std::uint64_t key) { return fmt::format("Dovevid-Activate-{:016x}.sock", key); }

std::string activation_request_lock_name(std::uint64_t key) {
  return fmt::format("Dovevid-Activate-Request-{:016x}", key);
}

std::optional<std::uint64_t> read_activation_request(std::string_view bytes) {
  if (bytes.size() != kMessageSize) return std::nullopt;
  Message message{};
  std::memcpy(message.data(), bytes.data(), kMessageSize);
  auto [magic, number] = decode(message);
  if (magic != kActivationMagic || number == 0) return std::nullopt;
  return number;
}

Status acknowledge_activation(int fd, ActivationState& state, std::uint64_t sequence) {
  if (sequence == 0) return fail("窗口唤醒确认缺少有效序号");
  if (state.magic.load() != kActivationMagic) return fail("窗口唤醒协议版本不匹配");
  std::uint64_t current = state.acknowledged_sequence.load();
  while (current < sequence && !state.acknowledged_sequence.compare_exchange_weak(current, sequence)) {
  }
  if (int error = send_message(fd, encode(kActivationMagic, state.acknowledged_sequence.load())); error != 0)
    return fail(with_os_error("窗口唤醒确认失败：{}", error));
  return ok();
}

Result<InstanceGuard> acquire_instance_lock(const fs::path& app_data_root) {
  auto key = TRY(root_key(app_data_root)).key;
  auto attempt = platform::try_acquire_named_lock(platform::named_lock_name(key));
  if (attempt.state == platform::LockAttempt::HeldElsewhere) return fail(std::string(kInstanceRunningMessage));
  if (attempt.state == platform::LockAttempt::Failed)
    return fail(with_os_error("无法创建单实例锁：{}", attempt.error_number));
  auto root_lock = TRY(lock_root_folder(app_data_root, kInstanceRunningMessage));
  return InstanceGuard(std::move(attempt.lock), std::move(root_lock), nullptr);
}

Result<InstanceStart> acquire_instance_or_activate(const fs::path& app_data_root) {
  auto key = TRY(root_key(app_data_root)).key;
  auto attempt = platform::try_acquire_named_lock(platform::named_lock_name(key));
  if (attempt.state == platform::LockAttempt::Failed)
    return fail(with_os_error("无法创建单实例锁：{}", attempt.error_number));
  if (attempt.state == platform::LockAttempt::HeldElsewhere) {
    TRY(activate_running_instance(key));
    return InstanceStart{true, InstanceGuard()};
  }
  // Free in our runtime folder but held on the folder itself: a process of another user or with another
  // runtime folder runs on this root, and its channel is out of our reach.
  auto root_lock = TRY(lock_root_folder(app_data_root, kRootInUseMessage));
  // On a failure here the locks are dropped, and the channel removes its own name.
  auto channel = TRY(create_channel(key));
  return InstanceStart{false, InstanceGuard(std::move(attempt.lock), std::move(root_lock), std::move(channel))};
}

Status start_wakeup_thread(const std::shared_ptr<ActivationChannel>& channel, std::function<bool()> bring_forward) {
  if (!channel) return ok();
  try {
    std::thread(wakeup_loop, channel, std::move(bring_forward)).detach();
  } catch (const std::exception&) {
    return fail("failed to spawn thread");
  }
  return ok();
}

}  // namespace dovevid::app
