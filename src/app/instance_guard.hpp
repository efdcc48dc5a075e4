#pragma once
// One window instance per application-data root. The first start holds the root's named lock and listens on
// a small activation socket beside it; a second start finds the lock taken, asks the running instance over
// that socket to bring its main window forward, waits for the acknowledgement and ends. The first start also
// holds a lock on the data-root folder itself, which a process of another user (root) sees too, though its
// runtime folder and so its named lock and socket are elsewhere.
//
// The socket lives in the per-user runtime folder (0700), is itself 0600, and both ends check that the other
// side runs as the same user. Each exchange is three fixed 16-byte messages, every one the 8 bytes of the
// protocol magic and one 64-bit number, little-endian:
//   hello (running instance, on accept)   magic, latest request number (0: none yet)
//   request (second start)                magic, its request number: the hello's number + 1, never 0
//   acknowledgement (running instance)    magic, highest request number acknowledged
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "platform/files.hpp"
#include "platform/named_lock.hpp"

namespace dovevid::app {

// The number whose eight bytes, most significant first, read "QVAV0001".
inline constexpr std::uint64_t kActivationMagic = 0x5156415630303031ULL;

// How long the running instance may take to show its window for a second start: well inside the time the
// second start waits for the acknowledgement.
inline constexpr std::chrono::milliseconds kBringForwardLimit{2000};

inline constexpr std::string_view kInstanceRunningMessage = "Dovevid已在运行，请切换到现有窗口";
inline constexpr std::string_view kStartupErrorCaption = "Dovevid启动提示";

// The running instance's side of the protocol. Only the wake-up thread changes it.
struct ActivationState {
  std::atomic<std::uint64_t> magic{kActivationMagic};
  std::atomic<std::uint64_t> request_sequence{0};
  std::atomic<std::uint64_t> acknowledged_sequence{0};
};

// The listening socket and its protocol state; shared by the guard and the wake-up thread.
struct ActivationChannel {
  platform::UniqueFd listener;
  std::filesystem::path path;
  platform::FileInfo identity;
  ActivationState state;
  ~ActivationChannel();
};

// The held instance for the whole run: the root's named lock, and in the window instance the channel.
class InstanceGuard {
 public:
  InstanceGuard() = default;
  InstanceGuard(platform::NamedLock lock, platform::NamedLock root_lock, std::shared_ptr<ActivationChannel> channel)
      : lock_(std::move(lock)), root_lock_(std::move(root_lock)), channel_(std::move(channel)) {}
  InstanceGuard(InstanceGuard&&) noexcept = default;
  InstanceGuard& operator=(InstanceGuard&&) noexcept = default;
  ~InstanceGuard();

  bool held() const { return lock_.held(); }
  bool has_channel() const { return static_cast<bool>(channel_); }
  const std::shared_ptr<ActivationChannel>& channel() const { return channel_; }
  // Removes the socket's name (when it is still ours) and frees the lock; the end of the run.
  void release();

 private:
  platform::NamedLock lock_;
  platform::NamedLock root_lock_;
  std::shared_ptr<ActivationChannel> channel_;
};

struct InstanceStart {
  bool activated = false;  // another instance was brought forward: end quietly with status 0
  InstanceGuard guard;     // the first instance's guard, with its channel
};

// The normal start of the window application on the root's key: first instance, activated, or a message.
Result<InstanceStart> acquire_instance_or_activate(const std::filesystem::path& app_data_root);
// The locks alone, without a channel (the modes that run without a window). Held elsewhere:
// "Dovevid已在运行，请切换到现有窗口".
Result<InstanceGuard> acquire_instance_lock(const std::filesystem::path& app_data_root);

// Starts the detached wake-up thread of the first instance. `bring_forward` runs for each valid request and
// tells whether the window could be shown; only then is the request acknowledged. A malformed or foreign
// request is dropped and the thread goes on waiting. Fails with "failed to spawn thread".
Status start_wakeup_thread(const std::shared_ptr<ActivationChannel>& channel, std::function<bool()> bring_forward);

// The next request number after `latest`: never 0, and after the largest value comes 1.
constexpr std::uint64_t next_request_number(std::uint64_t latest) {
  std::uint64_t next = latest + 1;
  return next == 0 ? 1 : next;
}
// A second start's request as the running instance reads it: exactly 16 bytes, our magic and a request number
// other than 0 (both little-endian). Anything else is none and is dropped without an answer.
std::optional<std::uint64_t> read_activation_request(std::string_view bytes);
// Moves the acknowledged number up to `sequence` (never down) and sends the acknowledgement on `fd`.
Status acknowledge_activation(int fd, ActivationState& state, std::uint64_t sequence);

// The socket's and the request lock's names for a root's key.
std::string activation_socket_name(std::uint64_t key);
std::string activation_request_lock_name(std::uint64_t key);

}  // namespace dovevid::app
