#include "platform/socket_owner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/loopback_socket.hpp"
#include "support/test_env.hpp"

namespace dovevid::platform {
namespace {

using namespace std::chrono_literals;

struct Listener {
  UniqueFd fd;
  SocketAddress address;
  Listener() {
    fd = std::move(bind_tcp_listener(SocketAddress::ipv4({127, 0, 0, 1}, 0)).value());
    address = local_address_of(fd.get()).value();
  }
  UniqueFd accept() { return std::move(accept_connection(fd.get()).value().socket); }
};

// A forked child that connects to `address`, reports readiness on a pipe and waits until released. With
// `second_holder` the child forks once more after connecting, so two processes hold the socket.
class ConnectingChild {
 public:
  ConnectingChild(const SocketAddress& address, bool second_holder = false) {
    int ready[2], release[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(release, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      auto s = connect_tcp(address, 2s);
      if (!s) _exit(3);
      pid_t second = second_holder ? fork() : 1;
      if (second < 0) _exit(4);
      char c = 'r';
      if (second > 0) (void)!write(ready[1], &c, 1);
      while (read(release[0], &c, 1) < 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    release_ = release[1];
  }
  ~ConnectingChild() {
    close(release_);
    int status;
    waitpid(pid_, &status, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST(SocketOwner, FindsTheOneProcessHoldingTheOtherEnd) {
  Listener listener;
  ConnectingChild child(listener.address);
  UniqueFd accepted = listener.accept();
  auto peer = identify_loopback_peer(accepted.get());
  ASSERT_TRUE(peer.has_value()) << static_cast<int>(peer.error());
  EXPECT_EQ(peer->pid, child.pid());
  EXPECT_TRUE(process_holds_socket(child.pid(), peer->inode));
  EXPECT_FALSE(process_holds_socket(static_cast<std::uint32_t>(getpid()), peer->inode));
}

TEST(SocketOwner, OurOwnConnectionIsOurs) {
  Listener listener;
  auto client = connect_tcp(listener.address, 2s);
  ASSERT_TRUE(client.has_value());
  UniqueFd accepted = listener.accept();
  auto peer = identify_loopback_peer(accepted.get());
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->pid, static_cast<std::uint32_t>(getpid()));
}

TEST(SocketOwner, TheProcTableAgreesWithSockDiag) {
  Listener listener;
  auto client = connect_tcp(listener.address, 2s);
  ASSERT_TRUE(client.has_value());
  UniqueFd accepted = listener.accept();
  auto key = peer_view_of_socket(accepted.get());
  ASSERT_TRUE(key.has_value());
  auto diag = find_tcp_socket(*key);
  auto table = find_tcp_socket_in_proc_table(*key);
  ASSERT_TRUE(diag.has_value() && diag->has_value());
  ASSERT_TRUE(table.has_value() && table->has_value());
  EXPECT_EQ((*diag)->inode, (*table)->inode);
  EXPECT_EQ((*diag)->uid, geteuid());
  EXPECT_EQ((*table)->state, kTcpEstablished);
  // Our own end is a different row: the pair must match exactly.
  TcpConnectionKey swapped{key->remote, key->local};
  auto ours = find_tcp_socket(swapped);
  ASSERT_TRUE(ours.has_value() && ours->has_value());
  EXPECT_NE((*ours)->inode, (*diag)->inode);
}

TEST(SocketOwner, RefusesASocketHeldByTwoProcesses) {
  Listener listener;
  ConnectingChild child(listener.address, /*second_holder=*/true);
  UniqueFd accepted = listener.accept();
  auto peer = identify_loopback_peer(accepted.get());
  ASSERT_FALSE(peer.has_value());
  EXPECT_EQ(peer.error(), PeerRefusal::SeveralHolders);
}

TEST(SocketOwner, RefusesAClientThatLeftAtOnce) {
  Listener listener;
  {
    auto client = connect_tcp(listener.address, 2s);
    ASSERT_TRUE(client.has_value());
  }
  UniqueFd accepted = listener.accept();
  auto peer = identify_loopback_peer(accepted.get(), {10s, 25ms});
  ASSERT_FALSE(peer.has_value());
  // Closed (FIN_WAIT) or gone: refused without waiting out the limit either way.
  EXPECT_TRUE(peer.error() == PeerRefusal::NotEstablished || peer.error() == PeerRefusal::NoRow);
}

// Connects to `address`, queues the client descriptor on the Unix socket `carrier` and closes ours: only the
// message holds the client end then.
void connect_in_transit(const SocketAddress& address, int carrier) {
  auto client = connect_tcp(address, 2s);
  ASSERT_TRUE(client.has_value());
  char byte = 'x';
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  int fd = client->get();
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ASSERT_EQ(sendmsg(carrier, &message, 0), 1);
}

TEST(SocketOwner, ASocketInTransitHasNoHolderUntilTheLimit) {
  Listener listener;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  connect_in_transit(listener.address, a.get());
  UniqueFd accepted = listener.accept();
  auto peer = identify_loopback_peer(accepted.get(), {60ms, 20ms});
  ASSERT_FALSE(peer.has_value());
  EXPECT_EQ(peer.error(), PeerRefusal::NoHolder);
}

TEST(SocketOwner, AWakeEndsTheWaitForAHolder) {
  Listener listener;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  connect_in_transit(listener.address, a.get());
  UniqueFd accepted = listener.accept();
  auto wake = WakeEvent::create();
  ASSERT_TRUE(wake.has_value());
  wake->signal();
  // Without the wake this would wait out the whole minute.
  auto peer = identify_loopback_peer(accepted.get(), {60s, 25ms}, wake->fd());
  ASSERT_FALSE(peer.has_value());
  EXPECT_EQ(peer.error(), PeerRefusal::NoHolder);
}

// Lookups at the same time share scans of the process table: each must still get its own holder (and a
// socket with two holders stays refused).
TEST(SocketOwner, ConcurrentLookupsEachFindTheirOwnHolder) {
  Listener listener;
  constexpr int kChildren = 6;
  std::vector<std::unique_ptr<ConnectingChild>> children;
  std::vector<UniqueFd> accepted;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(std::make_unique<ConnectingChild>(listener.address, /*second_holder=*/i == 2));
    accepted.push_back(listener.accept());
  }
  std::vector<std::expected<LoopbackPeer, PeerRefusal>> results(kChildren, std::unexpected(PeerRefusal::Unreadable));
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> lookups;
    for (int i = 0; i < kChildren; ++i)
      lookups.emplace_back([&, i] { results[i] = identify_loopback_peer(accepted[i].get()); });
    for (auto& t : lookups) t.join();
    for (int i = 0; i < kChildren; ++i) {
      if (i == 2) {
        ASSERT_FALSE(results[i].has_value());
        EXPECT_EQ(results[i].error(), PeerRefusal::SeveralHolders);
      } else {
        ASSERT_TRUE(results[i].has_value()) << i << ": " << static_cast<int>(results[i].error());
        EXPECT_EQ(results[i]->pid, children[i]->pid()) << i;
      }
    }
  }
  // Each later child inherited the release pipes of the earlier ones: release the last first.
  while (!children.empty()) children.pop_back();
}

// Gateway threads kept by records that live until the process ends still look up holders while exit() runs
// the static destructors: the shared scans must still be there for them. The exit waits, after every
// destructor, until each thread has gone on looking up for a while, so that a freed queue would be met (and
// a thread stopped by a sanitizer's report holds the exit until that report has ended the process).
constexpr int kExitLookupThreads = 4;
std::atomic<int> exit_lookups[kExitLookupThreads];
void keep_looking_up(int index) {
  for (;;) {
    (void)processes_holding_socket(1);
    exit_lookups[index].fetch_add(1);
  }
}
void wait_for_lookups_after_destructors() {
  int seen[kExitLookupThreads];
  for (int i = 0; i < kExitLookupThreads; ++i) seen[i] = exit_lookups[i].load();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; i < kExitLookupThreads; ++i)
    while (exit_lookups[i].load() < seen[i] + 25 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
}

TEST(SocketOwner, LookupsDuringProcessExitFindTheScansAlive) {
  // A fresh process: the handler must be registered before the scans are first used, so that it runs after
  // their destruction (if they were destroyed).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(wait_for_lookups_after_destructors);
        for (int i = 0; i < kExitLookupThreads; ++i) std::thread(keep_looking_up, i).detach();
        for (auto& lookups : exit_lookups)
          while (lookups.load() < 10) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SocketOwner, RefusesAnotherUsersConnection) {
  if (!dovevid::testing::running_as_root()) GTEST_SKIP() << "needs root to connect as another user";
  Listener listener;
  pid_t child = fork();
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(5);
    auto s = connect_tcp(listener.address, 2s);
    if (!s) _exit(3);
    pause();
    _exit(0);
  }
  UniqueFd accepted = listener.accept();
  auto peer = identify_loopback_peer(accepted.get());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_FALSE(peer.has_value());
  EXPECT_EQ(peer.error(), PeerRefusal::OtherUser);
}

}  // namespace
}  // namespace dovevid::platform
