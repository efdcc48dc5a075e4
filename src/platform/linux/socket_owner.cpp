#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace dovevid::platform {
namespace {

constexpr std::size_t kProcTableBound = 64 * 1024 * 1024;

bool is_loopback(const TcpEndpoint& e) {
  if (!e.ipv6) return e.address[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return e.address == kLoopback6;
}

std::optional<TcpEndpoint> endpoint_from(const sockaddr_storage& s) {
  TcpEndpoint e;
  if (s.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    std::memcpy(e.address.data(), &a.sin_addr, 4);
    e.port = ntohs(a.sin_port);
    return e;
  }
  if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    e.port = ntohs(a.sin6_port);
    // An IPv4 connection on a dual-stack socket is the same connection as its IPv4 form.
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      std::memcpy(e.address.data(), reinterpret_cast<const std::uint8_t*>(&a.sin6_addr) + 12, 4);
    } else {
      e.ipv6 = true;
      std::memcpy(e.address.data(), &a.sin6_addr, 16);
    }
    return e;
  }
  return std::nullopt;
}

// sock_diag's answer for an exact address pair: the row, nothing (ENOENT), or the error that made it unable
// to answer.
SysResult<std::optional<TcpSocketRow>> find_by_sock_diag(const TcpConnectionKey& key) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::unexpected(errno);
  UniqueFd owned(fd);
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = key.local.ipv6 ? AF_INET6 : AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = htons(key.local.port);
  message.request.id.idiag_dport = htons(key.remote.port);
  std::memcpy(message.request.id.idiag_src, key.local.address.data(), key.local.ipv6 ? 16 : 4);
  std::memcpy(message.request.id.idiag_dst, key.remote.address.data(), key.remote.ipv6 ? 16 : 4);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(errno);

  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EPROTO);
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::unexpected(EPROTO);
        int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (error == ENOENT) return std::optional<TcpSocketRow>();
        return std::unexpected(error == 0 ? EPROTO : error);
      }
      if (h->nlmsg_type == NLMSG_DONE) return std::optional<TcpSocketRow>();
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::unexpected(EPROTO);
      const auto* row = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The kernel falls back to a listening socket on the same local end; only the exact pair counts.
      TcpConnectionKey got;
      got.local.ipv6 = got.remote.ipv6 = row->idiag_family == AF_INET6;
      std::memcpy(got.local.address.data(), row->id.idiag_src, got.local.ipv6 ? 16 : 4);
      std::memcpy(got.remote.address.data(), row->id.idiag_dst, got.remote.ipv6 ? 16 : 4);
      got.local.port = ntohs(row->id.idiag_sport);
      got.remote.port = ntohs(row->id.idiag_dport);
      if (!(got.local == key.local) || !(got.remote == key.remote)) return std::optional<TcpSocketRow>();
      return std::optional<TcpSocketRow>(TcpSocketRow{row->idiag_state, row->idiag_uid, row->idiag_inode});
    }
  }
}

SysResult<std::string> read_whole_proc_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  UniqueFd owned(fd);
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > kProcTableBound) return std::unexpected(EOVERFLOW);
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

template <class T>
bool parse_hex(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return ec == std::errc() && end == text.data() + text.size();
}
template <class T>
bool parse_decimal(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90": each group of 8 hex digits is a 32-bit word as the kernel held it in memory, so copying
// the parsed value back into memory gives the address bytes in network order on any byte order.
bool parse_proc_endpoint(std::string_view text, bool ipv6, TcpEndpoint& out) {
  std::size_t colon = text.find(':');
  std::size_t words = ipv6 ? 4 : 1;
  if (colon != words * 8) return false;
  out.ipv6 = ipv6;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word;
    if (!parse_hex(text.substr(i * 8, 8), word)) return false;
    std::memcpy(out.address.data() + i * 4, &word, 4);
  }
  return parse_hex(text.substr(colon + 1), out.port);
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

SysResult<std::optional<TcpSocketRow>> scan_proc_table(const char* path, bool ipv6, const TcpConnectionKey& key) {
  auto text = read_whole_proc_file(path);
  if (!text) return std::unexpected(text.error());
  return find_tcp_socket_in_table_text(*text, ipv6, key);
}

}  // namespace

SysResult<std::optional<TcpSocketRow>> find_tcp_socket_in_table_text(std::string_view table, bool ipv6,
                                                                    const TcpConnectionKey& key) {
  std::string_view rest(table);
  bool header = true;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (header) {
      header = false;
      continue;
    }
    auto f = split_fields(line);
    if (f.size() < 10) continue;
    TcpEndpoint local, remote;
    if (!parse_proc_endpoint(f[1], ipv6, local) || !parse_proc_endpoint(f[2], ipv6, remote)) continue;
    if (!(local == key.local) || !(remote == key.remote)) continue;
    TcpSocketRow row;
    unsigned state;
    if (!parse_hex(f[3], state) || !parse_decimal(f[7], row.uid) || !parse_decimal(f[9], row.inode))
      return std::unexpected(EPROTO);
    row.state = static_cast<std::uint8_t>(state);
    return std::optional<TcpSocketRow>(row);
  }
  return std::optional<TcpSocketRow>();
}

namespace {

TcpEndpoint mapped(const TcpEndpoint& v4) {
  TcpEndpoint e;
  e.ipv6 = true;
  e.address[10] = e.address[11] = 0xff;
  std::memcpy(e.address.data() + 12, v4.address.data(), 4);
  e.port = v4.port;
  return e;
}

bool is_number(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// Scans one process's descriptor folder for the socket link text.
bool folder_holds(int fd_folder, std::string_view wanted) {
  DIR* dir = ::fdopendir(fd_folder);
  if (!dir) {
    ::close(fd_folder);
    return false;
  }
  bool found = false;
  char link[64];
  while (dirent* entry = ::readdir(dir)) {
    if (!is_number(entry->d_name)) continue;
    ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, link, sizeof link);
    if (n == static_cast<ssize_t>(wanted.size()) && std::string_view(link, static_cast<std::size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::string socket_link(std::uint64_t inode) { return "socket:[" + std::to_string(inode) + "]"; }

// "PID/fd" relative to an open /proc: one path component less to walk for each of the many processes.
int open_fd_folder(int proc_folder, const char* pid_text) {
  char path[32];
  std::size_t n = std::strlen(pid_text);
  if (n + 4 > sizeof path) return -1;
  std::memcpy(path, pid_text, n);
  std::memcpy(path + n, "/fd", 4);
  return ::openat(proc_folder, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

SysResult<std::optional<TcpSocketRow>> find_tcp_socket_in_proc_table(const TcpConnectionKey& key) {
  if (key.local.ipv6 != key.remote.ipv6) return std::optional<TcpSocketRow>();
  if (key.local.ipv6) return scan_proc_table("/proc/net/tcp6", true, key);
  auto row = scan_proc_table("/proc/net/tcp", false, key);
  if (!row || *row) return row;
  // A dual-stack socket carries an IPv4 connection in the IPv6 table, as a mapped address.
  TcpConnectionKey as_mapped{mapped(key.local), mapped(key.remote)};
  auto row6 = scan_proc_table("/proc/net/tcp6", true, as_mapped);
  if (!row6 && row6.error() == ENOENT) return std::optional<TcpSocketRow>();  // no IPv6 on this kernel
  return row6;
}

namespace {

SysStatus scan_listeners(const char* path, bool ipv6, std::uint16_t port, std::vector<TcpListenRow>& out) {
  auto text = read_whole_proc_file(path);
  if (!text) return std::unexpected(text.error());
  return read_tcp_listen_rows(*text, ipv6, port, out);
}

}  // namespace

SysStatus read_tcp_listen_rows(std::string_view table, bool ipv6, std::uint16_t port, std::vector<TcpListenRow>& out) {
  std::string_view rest(table);
  bool header = true;
  std::size_t rows = 0;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (header) {
      header = false;
      continue;
    }
    if (++rows > 65536) return std::unexpected(EOVERFLOW);
    auto f = split_fields(line);
    if (f.size() < 10) continue;
    TcpEndpoint local, remote;
    if (!parse_proc_endpoint(f[1], ipv6, local) || !parse_proc_endpoint(f[2], ipv6, remote)) continue;
    unsigned state;
    if (!parse_hex(f[3], state)) return std::unexpected(EPROTO);
    if (state != kTcpListen || local.port != port) continue;
    TcpListenRow row;
    row.local = local;
    if (!parse_decimal(f[7], row.uid) || !parse_decimal(f[9], row.inode)) return std::unexpected(EPROTO);
    out.push_back(row);
  }
  return {};
}

SysResult<std::vector<TcpListenRow>> find_tcp_listeners(std::uint16_t port) {
  std::vector<TcpListenRow> rows;
  if (auto v4 = scan_listeners("/proc/net/tcp", false, port, rows); !v4) return std::unexpected(v4.error());
  if (auto v6 = scan_listeners("/proc/net/tcp6", true, port, rows); !v6 && v6.error() != ENOENT)
    return std::unexpected(v6.error());
  return rows;
}

SysResult<std::optional<TcpSocketRow>> find_tcp_socket(const TcpConnectionKey& key) {
  if (key.local.ipv6 != key.remote.ipv6) return std::optional<TcpSocketRow>();
  auto row = find_by_sock_diag(key);
  if (row && *row) return row;
  // sock_diag also answers "not found" when its TCP module is missing; the table tells the two apart (a
  // missing row is refused either way, this only avoids refusing a live one).
  return find_tcp_socket_in_proc_table(key);
}

namespace {

// The inode of a descriptor link "socket:[N]", or 0 for anything else.
std::uint64_t socket_inode_of_link(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (link.size() < prefix.size() + 2 || !link.starts_with(prefix) || link.back() != ']') return 0;
  std::uint64_t inode = 0;
  if (!parse_decimal(link.substr(prefix.size(), link.size() - prefix.size() - 1), inode)) return 0;
  return inode;
}

struct HolderRequest {
  std::uint64_t inode = 0;
  std::vector<std::uint32_t> holders;
  bool done = false;
};

// One pass over every process we can look at, for all the requested inodes at once.
void scan_for_holders(std::vector<HolderRequest*>& batch) {
  std::vector<std::pair<std::uint64_t, HolderRequest*>> wanted;
  for (auto* r : batch) wanted.emplace_back(r->inode, r);
  std::sort(wanted.begin(), wanted.end());
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  char link[64];
  while (dirent* entry = ::readdir(proc)) {
    if (!is_number(entry->d_name)) continue;
    std::uint32_t pid;
    if (!parse_decimal(std::string_view(entry->d_name), pid)) continue;
    // Another user's descriptor folder cannot be opened (unless we are root): such processes are skipped.
    int folder = open_fd_folder(::dirfd(proc), entry->d_name);
    if (folder < 0) continue;
    DIR* fds = ::fdopendir(folder);
    if (!fds) {
      ::close(folder);
      continue;
    }
    while (dirent* fd_entry = ::readdir(fds)) {
      if (!is_number(fd_entry->d_name)) continue;
      ssize_t n = ::readlinkat(::dirfd(fds), fd_entry->d_name, link, sizeof link);
      if (n <= 0) continue;
      std::uint64_t inode = socket_inode_of_link(std::string_view(link, static_cast<std::size_t>(n)));
      if (inode == 0) continue;
      auto at = std::lower_bound(wanted.begin(), wanted.end(), std::make_pair(inode, static_cast<HolderRequest*>(nullptr)));
      for (; at != wanted.end() && at->first == inode; ++at) {
        auto& holders = at->second->holders;
        // A process holding the socket twice is still one holder.
        if (holders.empty() || holders.back() != pid) holders.push_back(pid);
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
}

// Callers that ask at the same time share scans: a request waits for the next scan that begins after it was
// made (never one already under way), so each answer is as fresh as a scan of its own would be, and a burst
// of connections costs one or two scans instead of one each.
class HolderScans {
 public:
  std::vector<std::uint32_t> holders_of(std::uint64_t inode) {
    HolderRequest request;
    request.inode = inode;
    std::unique_lock lock(mutex_);
    pending_.push_back(&request);
    while (!request.done) {
      if (scanning_) {
        finished_.wait(lock);
        continue;
      }
      scanning_ = true;
      std::vector<HolderRequest*> batch;
      batch.swap(pending_);
      lock.unlock();
      scan_for_holders(batch);
      lock.lock();
      for (auto* r : batch) r->done = true;
      scanning_ = false;
      finished_.notify_all();
    }
    std::sort(request.holders.begin(), request.holders.end());
    return std::move(request.holders);
  }

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  std::vector<HolderRequest*> pending_;
  bool scanning_ = false;
};

}  // namespace

std::vector<std::uint32_t> processes_holding_socket(std::uint64_t inode) {
  // Never destroyed: gateway connection threads kept by a record that lives until the process ends still ask
  // while exit() runs the static destructors, and must not find a freed queue and mutex.
  static HolderScans& scans = *new HolderScans();
  return scans.holders_of(inode);
}

bool process_holds_socket(std::uint32_t pid, std::uint64_t inode) {
  int folder = open_fd_folder(AT_FDCWD, ("/proc/" + std::to_string(pid)).c_str());
  if (folder < 0) return false;
  return folder_holds(folder, socket_link(inode));
}

SysResult<TcpConnectionKey> peer_view_of_socket(int fd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t a = sizeof ours, b = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &a) != 0) return std::unexpected(errno);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0) return std::unexpected(errno);
  auto local = endpoint_from(theirs);
  auto remote = endpoint_from(ours);
  if (!local || !remote) return std::unexpected(EAFNOSUPPORT);
  return TcpConnectionKey{*local, *remote};
}

std::expected<LoopbackPeer, PeerRefusal> identify_loopback_peer(int connected_fd, PeerLookupLimits limits,
                                                                int wake_fd) {
  auto key = peer_view_of_socket(connected_fd);
  if (!key) return std::unexpected(PeerRefusal::Unreadable);
  if (!is_loopback(key->local) || !is_loopback(key->remote) || key->local.ipv6 != key->remote.ipv6)
    return std::unexpected(PeerRefusal::NotLoopback);
  const uid_t us = ::geteuid();
  const auto deadline = std::chrono::steady_clock::now() + limits.limit;
  for (;;) {
    // The kernel's table has no lag: a row that is missing, closed or another user's is final.
    auto row = find_tcp_socket(*key);
    if (!row) return std::unexpected(PeerRefusal::Unreadable);
    if (!*row) return std::unexpected(PeerRefusal::NoRow);
    if ((*row)->state != kTcpEstablished) return std::unexpected(PeerRefusal::NotEstablished);
    if ((*row)->uid != us) return std::unexpected(PeerRefusal::OtherUser);
    auto holders = processes_holding_socket((*row)->inode);
    if (holders.size() == 1) return LoopbackPeer{holders.front(), (*row)->inode};
    if (holders.size() > 1) return std::unexpected(PeerRefusal::SeveralHolders);
    // Ours but held by no process we see: a descriptor being passed between processes. Look again shortly.
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(PeerRefusal::NoHolder);
    auto pause = std::chrono::ceil<std::chrono::milliseconds>(
        std::min<std::chrono::steady_clock::duration>(limits.round, deadline - now));
    if (wake_fd < 0) {
      std::this_thread::sleep_for(pause);
      continue;
    }
    pollfd wake{wake_fd, POLLIN, 0};
    int r = ::poll(&wake, 1, static_cast<int>(pause.count()));
    if (r > 0) return std::unexpected(PeerRefusal::NoHolder);  // stopping
  }
}

}  // namespace dovevid::platform
