#pragma once
// A real squid for tests, started under a service name and in a folder of its own, so that two tests (or a
// user's squid) never meet in the shared-memory segments that squid names after its service; the segments,
// which squid leaves in /dev/shm even after a normal exit, go when the peer is stopped.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/peer_process.hpp"

namespace dovevid::testing {

class SquidPeer {
 public:
  // Starts squid on 127.0.0.1:`port` with its configuration, pid file, logs and cache state in `folder`;
  // with a user and password it demands Basic authentication from that one user.
  SquidPeer(const std::filesystem::path& folder, std::uint16_t port, const std::string& user = {},
            const std::string& password = {});
  ~SquidPeer();
  SquidPeer(const SquidPeer&) = delete;
  SquidPeer& operator=(const SquidPeer&) = delete;

  std::optional<std::uint16_t> listening_port(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // What squid said (its output and its cache log), for failure messages.
  std::string log() const;
  const std::string& service_name() const { return service_; }
  void stop();

 private:
  std::filesystem::path folder_;
  std::string service_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace dovevid::testing
