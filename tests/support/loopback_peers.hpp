#pragma once
// Loopback helpers for the gateway tests: raw socket I/O with generous limits, a scripted fake server for what
// real servers never do, and the real target (Python's http.server) started on port 0.
#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/loopback_socket.hpp"
#include "support/peer_process.hpp"

namespace dovevid::testing {

platform::UniqueFd connect_loopback(const platform::SocketAddress& address);
bool send_bytes(int fd, std::string_view bytes);
// Exactly n bytes, or fewer when the peer closed first.
std::string receive_exact(int fd, std::size_t n);
// Until the peer ends its sending (or 30 s pass).
std::string receive_all(int fd);
// True when the peer closed without sending anything more.
bool closed_without_reply(int fd);

// A listener on 127.0.0.1:0 that runs `script` on its own thread for every connection it accepts.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(platform::UniqueFd)> script);
  ~ScriptedServer();
  const platform::SocketAddress& address() const { return address_; }
  int accepted() const { return accepted_.load(); }

 private:
  platform::UniqueFd listener_;
  platform::SocketAddress address_;
  platform::WakeEvent wake_;
  std::atomic<int> accepted_{0};
  std::list<std::thread> connections_;
  std::thread thread_;
};

// python3 -m http.server on 127.0.0.1, port 0, serving `folder`.
class HttpTarget {
 public:
  explicit HttpTarget(const std::filesystem::path& folder);
  bool ready() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

 private:
  PeerProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace dovevid::testing
