#include "platform/socket_owner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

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

TEST(SocketOwner, ASocketInTransitHasNoHolderUntilTheLimit) {
  Listener listener;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  {
    auto client = connect_tcp(listener.address, 2s);
    ASSERT_TRUE(client.has_value());
    // Queue the descriptor on the Unix socket and close ours: only the message holds it now.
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
    ASSERT_EQ(sendmsg(a.get(), &message, 0), 1);
  }
  UniqueFd accepted = listener.accept();
  auto peer = identify_loopback_peer(accepted.get(), {60ms, 20ms});
  ASSERT_FALSE(peer.has_value());
  EXPECT_EQ(peer.error(), PeerRefusal::NoHolder);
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
