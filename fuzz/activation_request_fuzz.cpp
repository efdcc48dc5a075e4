// The activation channel as a second start meets it: a real running instance's channel (in a private data
// root) with its wake-up thread; each input connects, reads the hello, sends the input after the first byte
// as its request and half-closes. The first byte's low bit says whether the window could be shown. Only a
// well-formed request of a shown window is acknowledged, with our magic and a number no lower than the
// request's, and an acknowledgement is the one message that comes back.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/instance_guard.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;

namespace {

std::atomic<bool> g_shown{true};
// The running instance's guard, held for the whole run.
app::InstanceGuard* g_guard = nullptr;

std::uint64_t little_endian(const std::string& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= std::uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

const std::filesystem::path& channel_path() {
  static const std::filesystem::path path = [] {
    fuzz::use_private_home();
    auto start = app::acquire_instance_or_activate(fuzz::scratch_subfolder("root"));
    if (!start || start->activated || !start->guard.has_channel()) fuzz::broken("activation channel");
    g_guard = new app::InstanceGuard(std::move(start->guard));
    if (!app::start_wakeup_thread(g_guard->channel(), [] { return g_shown.load(); })) fuzz::broken("wake-up thread");
    return g_guard->channel()->path;
  }();
  return path;
}

std::string read_to_end(int fd) {
  std::string out;
  char buffer[256];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = channel_path();
  auto input = fuzz::selected_input(data, size);
  if (!input) return 0;
  const auto [selector, request] = *input;
  g_shown = selector & 1;

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || !fuzz::connect_through_signals(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) fuzz::broken("connect");
  timeval limit{10, 0};  // the instance answers or closes well within its own read limit
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  std::string hello;
  while (hello.size() < 16) {
    char buffer[16];
    ssize_t n = ::recv(fd, buffer, 16 - hello.size(), 0);
    if (n < 0 && errno == EINTR) continue;  // libFuzzer's own timer
    FUZZ_REQUIRE(n > 0);
    hello.append(buffer, static_cast<std::size_t>(n));
  }
  FUZZ_REQUIRE(little_endian(hello, 0) == app::kActivationMagic);
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the instance read its 16 bytes and closed
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer = read_to_end(fd);
  ::close(fd);

  auto number = app::read_activation_request(request.substr(0, 16));
  const bool expected = number && (selector & 1);
  FUZZ_REQUIRE(answer.empty() || answer.size() == 16);
  FUZZ_REQUIRE(answer.empty() != expected);
  if (!answer.empty()) {
    FUZZ_REQUIRE(little_endian(answer, 0) == app::kActivationMagic);
    FUZZ_REQUIRE(little_endian(answer, 8) >= *number);
  }
  return 0;
}
