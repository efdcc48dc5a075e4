/*
 * Gives tests both ends of a loopback conversation: socket helpers bounded by time limits, and two
 * servers to talk to. The helpers turn failure into a plain value, such as an empty descriptor,
 * false or a shorter string. The scripted server accepts on one thread and runs its script on
 * another for every connection, and its destructor wakes the first before joining them all.
 */
#include "support/loopback_peers.hpp"

#include <sys/socket.h>

namespace dovevid::testing {

using namespace std::chrono_literals;
using platform::Clock;

platform::UniqueFd connect_loopback(const platform::SocketAddress& address) {
  auto s = platform::connect_tcp(address, 5s);
  return s ? std::move(*s) : platform::UniqueFd();
}

bool send_bytes(int fd, std::string_view bytes) {
  return platform::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                             Clock::now() + 30s, -1)
      .has_value();
}

std::string receive_exact(int fd, std::size_t n) {
  std::string out;
  std::uint8_t chunk[65536];
  while (out.size() < n) {
    // The deadline restarts with each read, and the min leaves bytes beyond n in the socket: for n
    // = 70000, once 65536 have arrived, the next read asks for 4464.
    auto got = platform::read_some(fd, std::span(chunk, std::min(sizeof chunk, n - out.size())), Clock::now() + 30s, -1);
    if (!got || *got == 0) break;
    out.append(reinterpret_cast<char*>(chunk), *got);
  }
  return out;
}

std::string receive_all(int fd) {
  std::string out;
  std::uint8_t chunk[65536];
  auto deadline = Clock::now() + 30s;
  for (;;) {
    auto got = platform::read_some(fd, chunk, deadline, -1);
    if (!got || *got == 0) break;
    out.append(reinterpret_cast<char*>(chunk), *got);
  }
  return out;
}

bool closed_without_reply(int fd) {
  std::uint8_t b[1];
  auto got = platform::read_some(fd, b, Clock::now() + 30s, -1);
  // A reset counts as closed too: nothing was sent.
  return !got ? got.error().kind == platform::IoErrorKind::ConnectionBroken : *got == 0;
}

ScriptedServer::ScriptedServer(std::function<void(platform::UniqueFd)> script) {
  listener_ = std::move(platform::bind_tcp_listener(platform::SocketAddress::ipv4({127, 0, 0, 1}, 0)).value());
  address_ = platform::local_address_of(listener_.get()).value();
  (void)platform::set_nonblocking(listener_.get());
  wake_ = std::move(platform::WakeEvent::create().value());
  thread_ = std::thread([this, script = std::move(script)] {
    for (;;) {
      auto ready = platform::wait_readable(listener_.get(), wake_.fd());
      if (!ready || *ready == platform::WaitOutcome::Woken) return;
      auto c = platform::accept_connection(listener_.get());
      // The listener is non-blocking, so a client that vanished after the wait sends the loop back
      // to waiting, where wake_ can still end it.
      if (!c) continue;
      ++accepted_;
      connections_.emplace_back([script, fd = std::make_shared<platform::UniqueFd>(std::move(c->socket))]() mutable {
        script(std::move(*fd));
      });
    }
  });
}

ScriptedServer::~ScriptedServer() {
  wake_.signal();
  // The accept thread is the one that appends to connections_, so it must end before the list is
  // walked.
  thread_.join();
  for (auto& t : connections_) t.join();
}

HttpTarget::HttpTarget(const std::filesystem::path& folder)
    : process_({"/usr/bin/python3", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", folder.string()}) {
  if (auto port = process_.listening_port(10s)) port_ = *port;
}

}  // namespace dovevid::testing
