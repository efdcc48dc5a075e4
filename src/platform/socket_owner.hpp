#pragma once
// Which local process owns the other end of a loopback TCP connection. The connection's row is found by its
// exact address pair (sock_diag, with /proc/net/tcp{,6} when sock_diag cannot answer); its inode is then
// looked up among the descriptors of our user's processes (every process when we run as root). A row of
// another user, or a socket nobody we can see holds, is never attributed to anyone.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace dovevid::platform {

// One end of a TCP connection: an IPv4 (first 4 bytes used) or IPv6 address, port in host order.
struct TcpEndpoint {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

// A connection as the owner of one socket sees it.
struct TcpConnectionKey {
  TcpEndpoint local;
  TcpEndpoint remote;
};

// The kernel's TCP states, as sock_diag and /proc/net/tcp number them.
inline constexpr std::uint8_t kTcpEstablished = 1;

struct TcpSocketRow {
  std::uint8_t state = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// The row of the socket whose local and remote ends are exactly `key`'s, or nothing when there is none.
SysResult<std::optional<TcpSocketRow>> find_tcp_socket(const TcpConnectionKey& key);
// The same from /proc/net/tcp or tcp6 alone (the fallback, open for tests).
SysResult<std::optional<TcpSocketRow>> find_tcp_socket_in_proc_table(const TcpConnectionKey& key);
// The row for `key` in the text of one such table (open for the fuzz target).
SysResult<std::optional<TcpSocketRow>> find_tcp_socket_in_table_text(std::string_view table, bool ipv6,
                                                                    const TcpConnectionKey& key);

// A listening socket: its local end, its owner's uid and its inode.
inline constexpr std::uint8_t kTcpListen = 10;
struct TcpListenRow {
  TcpEndpoint local;
  uid_t uid = 0;
  std::uint64_t inode = 0;
};
// Every listening socket on this local port, IPv4 rows first, from /proc/net/tcp and tcp6 (each table at
// most 65536 rows, else EOVERFLOW). An IPv4 address on a dual-stack IPv6 socket shows as its mapped form.
SysResult<std::vector<TcpListenRow>> find_tcp_listeners(std::uint16_t port);
// The listening rows on `port` in the text of one table, appended to `out` (open for the fuzz target).
SysStatus read_tcp_listen_rows(std::string_view table, bool ipv6, std::uint16_t port, std::vector<TcpListenRow>& out);

// Processes (ids in ascending order) holding a descriptor of the socket with this inode, among our effective
// user's processes, or every process when we run as root.
std::vector<std::uint32_t> processes_holding_socket(std::uint64_t inode);
// Whether the process holds a descriptor of this socket now (false when it cannot be looked at).
bool process_holds_socket(std::uint32_t pid, std::uint64_t inode);

// The connection of an accepted (or connected) socket as its peer sees it: local and remote swapped.
SysResult<TcpConnectionKey> peer_view_of_socket(int fd);

enum class PeerRefusal {
  NotLoopback,     // either end is not a loopback address
  NoRow,           // the peer's socket is gone (or never was)
  NotEstablished,  // the row is in another state than ESTABLISHED
  OtherUser,       // the row belongs to another user
  NoHolder,        // no process of ours held it within the limit
  SeveralHolders,  // more than one process holds it
  Unreadable,      // the socket or the tables could not be read
};

struct LoopbackPeer {
  std::uint32_t pid = 0;
  std::uint64_t inode = 0;
};

struct PeerLookupLimits {
  // Only while the row is ours and no holder is found (a descriptor in transit between processes) is the
  // lookup repeated, every `round`, until `limit` has passed.
  std::chrono::milliseconds limit{750};
  std::chrono::milliseconds round{25};
};

// The one process of our user that holds the other end of `connected_fd`, a socket on 127.0.0.0/8 or ::1.
// A signal on `wake_fd` (when given) ends the wait for a holder at once, as NoHolder.
std::expected<LoopbackPeer, PeerRefusal> identify_loopback_peer(int connected_fd, PeerLookupLimits limits = {},
                                                                int wake_fd = -1);

}  // namespace dovevid::platform
