#pragma once
// What the benchmarks that run real peers share: a helper program started with its output discarded and
// killed at the end, a free loopback port, and the wait until something listens on one.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/loopback_socket.hpp"

extern char** environ;

namespace dovevid::bench {

class HelperProcess {
 public:
  explicit HelperProcess(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

inline std::uint16_t free_loopback_port() {
  auto l = platform::bind_tcp_listener(platform::SocketAddress::ipv4({127, 0, 0, 1}, 0)).value();
  return platform::local_address_of(l.get()).value().port;
}

inline bool wait_for_loopback_port(std::uint16_t port) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 1000; ++i) {
    if (platform::connect_tcp(platform::SocketAddress::ipv4({127, 0, 0, 1}, port), 100ms)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace dovevid::bench
