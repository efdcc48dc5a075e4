#pragma once
// Real peer programs for tests (proxies, servers): started with an argument list, their listening port read
// from the kernel's TCP table (they are started on port 0), stopped when the object goes.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovevid::testing {

class PeerProcess {
 public:
  // Starts `argv` (argv[0] a path) with its output going to `log_path` (or /dev/null when empty).
  explicit PeerProcess(std::vector<std::string> argv, const std::string& log_path = {});
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The first listening TCP port held by the process (or one of its children), waited for up to `limit`.
  std::optional<std::uint16_t> listening_port(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  void stop();

 private:
  pid_t pid_ = -1;
};

// Listening TCP ports (IPv4 and IPv6) held by the process or its descendants.
std::vector<std::uint16_t> listening_ports_of(pid_t pid);

}  // namespace dovevid::testing
