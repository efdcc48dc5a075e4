#include "app/instance_guard.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "operation_history/history_files.hpp"
#include "support/test_env.hpp"

extern char** environ;

using namespace dovevid;
using namespace dovevid::app;
namespace fs = std::filesystem;

namespace {

// The other process of the cross-process tests: this test binary again, running only InstanceChild.Run with
// the root and the expected outcome in its environment. It gets other XDG_RUNTIME_DIR and TMPDIR values than
// ours, as a process started by sudo, cron or a launcher would: the locks must meet all the same.
int run_child(const fs::path& data_root, const std::string& action) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=InstanceChild.Run";
  fs::path other = data_root.parent_path() / "child-environment";
  fs::create_directories(other / "run");
  fs::create_directories(other / "tmp");
  fs::permissions(other / "run", fs::perms::owner_all, fs::perm_options::replace);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("TMPDIR=")) continue;
    env_text.emplace_back(entry);
  }
  env_text.push_back("XDG_RUNTIME_DIR=" + (other / "run").string());
  env_text.push_back("TMPDIR=" + (other / "tmp").string());
  env_text.push_back("DOVEVID_CHILD_ROOT=" + data_root.string());
  env_text.push_back("DOVEVID_CHILD_ACTION=" + action);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class InstanceGuardTest : public dovevid::testing::IsolatedTest {
 protected:
  InstanceGuardTest() : data_root_(root() / "data" / "com.dovevid.desktop.cloud-candidate") {
    fs::create_directories(data_root_);
  }

  fs::path socket_path() {
    auto key = platform::instance_key_for_path(data_root_);
    return platform::user_runtime_directory().value() / activation_socket_name(key.value());
  }

  // Connects to the running instance's socket as a misbehaving peer would.
  int connect_raw() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
  }

  InstanceGuard first_instance(std::atomic<int>& shown, bool can_show = true) {
    auto first = acquire_instance_or_activate(data_root_);
    EXPECT_TRUE(first.has_value()) << first.error();
    EXPECT_FALSE(first->activated);
    EXPECT_TRUE(first->guard.has_channel());
    EXPECT_TRUE(start_wakeup_thread(first->guard.channel(), [&shown, can_show] {
      ++shown;
      return can_show;
    }));
    return std::move(first->guard);
  }

  fs::path data_root_;
};

TEST_F(InstanceGuardTest, SecondStartInAnotherProcessActivatesTheFirst) {
  std::atomic<int> shown = 0;
  InstanceGuard guard = first_instance(shown);
  struct stat st{};
  ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(run_child(data_root_, "activated"), 0);
  EXPECT_EQ(shown.load(), 1);
  EXPECT_EQ(run_child(data_root_, "activated"), 0);
  EXPECT_EQ(shown.load(), 2);
  EXPECT_EQ(guard.channel()->state.acknowledged_sequence.load(), 2u);

  // The end of the run removes the socket and frees the root for the next start.
  guard.release();
  EXPECT_NE(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_EQ(run_child(data_root_, "first"), 0);
}

TEST_F(InstanceGuardTest, LockIsHeldAcrossProcesses) {
  auto held = acquire_instance_lock(data_root_);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(run_child(data_root_, "lock-refused"), 0);
  held->release();
  EXPECT_EQ(run_child(data_root_, "lock-acquired"), 0);
}

TEST_F(InstanceGuardTest, OperationHistoryWriterIsHeldAcrossProcesses) {
  auto writer = operation_history::acquire_operation_history_writer(data_root_);
  ASSERT_TRUE(writer) << writer.error();
  EXPECT_EQ(run_child(data_root_, "writer-refused"), 0);
}

TEST_F(InstanceGuardTest, RootFolderHeldFromAnotherRuntimeFolder) {
  // What a process of another user (root) leaves us to see: its named lock and socket live in its own runtime
  // folder, only the lock on the data-root folder is shared.
  auto other = platform::try_lock_folder(data_root_);
  ASSERT_EQ(other.state, platform::LockAttempt::Acquired);
  EXPECT_EQ(run_child(data_root_, "root-in-use"), 0);
  EXPECT_EQ(run_child(data_root_, "lock-refused"), 0);
  other.lock.release();
  EXPECT_EQ(run_child(data_root_, "first"), 0);

  // And the other way round: a running instance keeps the folder itself locked.
  std::atomic<int> shown = 0;
  InstanceGuard guard = first_instance(shown);
  EXPECT_EQ(platform::try_lock_folder(data_root_).state, platform::LockAttempt::HeldElsewhere);
  guard.release();
  EXPECT_EQ(platform::try_lock_folder(data_root_).state, platform::LockAttempt::Acquired);
}

TEST_F(InstanceGuardTest, MalformedRequestsAreIgnoredAndTheChannelKeepsWorking) {
  std::atomic<int> shown = 0;
  InstanceGuard guard = first_instance(shown);

  auto request = [](std::uint64_t magic, std::uint64_t number) {
    std::string bytes(16, '\0');
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<char>(magic >> (8 * i));
      bytes[8 + i] = static_cast<char>(number >> (8 * i));
    }
    return bytes;
  };
  const std::string bad_requests[] = {request(0x1122334455667788ULL, 1), request(kActivationMagic, 0),
                                      std::string("QVAV"), std::string(40, 'x'), std::string()};
  for (const auto& bytes : bad_requests) {
    int fd = connect_raw();
    if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buffer[64];
    // The hello comes first; then the peer is dropped without an acknowledgement.
    ssize_t total = 0, n;
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) total += n;
    EXPECT_EQ(total, 16);
    ::close(fd);
  }
  EXPECT_EQ(shown.load(), 0);

  // A second start in this very process conflicts on the lock as another process would.
  auto second = acquire_instance_or_activate(data_root_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->activated);
  EXPECT_EQ(shown.load(), 1);
}

TEST_F(InstanceGuardTest, NoAcknowledgementWhenTheWindowCannotBeShown) {
  std::atomic<int> shown = 0;
  InstanceGuard guard = first_instance(shown, false);
  auto second = acquire_instance_or_activate(data_root_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Dovevid已在运行，但现有窗口未在限定时间内响应");
}

TEST_F(InstanceGuardTest, RootHeldWithoutAChannel) {
  // A mode without a window holds the root's lock but listens on nothing.
  auto held = acquire_instance_lock(data_root_);
  ASSERT_TRUE(held);
  auto second = acquire_instance_or_activate(data_root_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "应用数据正在被另一个进程使用，现有进程无法建立窗口唤醒协议");
  EXPECT_EQ(acquire_instance_lock(data_root_).error(), "Dovevid已在运行，请切换到现有窗口");
}

TEST_F(InstanceGuardTest, RunningInstanceThatNeverAnswers) {
  // The first instance holds the root and listens, but its wake-up thread never runs (it is stuck before
  // its setup). Every opening try leaves a connection in the listener's queue; once that is full a second
  // start must still give up with its message instead of waiting on the queue for ever.
  auto first = acquire_instance_or_activate(data_root_);
  ASSERT_TRUE(first) << first.error();
  auto second = acquire_instance_or_activate(data_root_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "应用数据正在被另一个进程使用，现有进程无法建立窗口唤醒协议");
}

TEST_F(InstanceGuardTest, LeftoversOfAnEarlierRun) {
  // A socket left by a crashed instance is replaced; anything else under that name is not touched.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  std::atomic<int> shown = 0;
  {
    InstanceGuard guard = first_instance(shown);
    auto second = acquire_instance_or_activate(data_root_);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->activated);
    guard.release();
  }
  dovevid::testing::write_file(socket_path(), "not a socket");
  auto refused = acquire_instance_or_activate(data_root_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "窗口唤醒通道名称已被其他进程占用");
  EXPECT_EQ(dovevid::testing::read_file(socket_path()), "not a socket");
  fs::remove(socket_path());  // the runtime folder outlives the test's home
}

TEST(InstanceProtocol, RequestNumbersAndAcknowledgements) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::pair<std::uint64_t, std::uint64_t> numbers[] = {{0, 1}, {1, 2}, {41, 42}, {kMax - 1, kMax}, {kMax, 1}};
  for (auto [latest, next] : numbers) EXPECT_EQ(next_request_number(latest), next) << latest;

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ActivationState state;
  EXPECT_EQ(acknowledge_activation(pair[0], state, 0).error(), "窗口唤醒确认缺少有效序号");
  ASSERT_TRUE(acknowledge_activation(pair[0], state, 7));
  // An older number never moves the acknowledgement back.
  ASSERT_TRUE(acknowledge_activation(pair[0], state, 3));
  EXPECT_EQ(state.acknowledged_sequence.load(), 7u);
  state.magic = 42;
  EXPECT_EQ(acknowledge_activation(pair[0], state, 8).error(), "窗口唤醒协议版本不匹配");
  unsigned char bytes[32];
  ASSERT_EQ(::recv(pair[1], bytes, sizeof(bytes), MSG_WAITALL), 32);
  EXPECT_EQ(bytes[8], 7);   // first acknowledgement: 7
  EXPECT_EQ(bytes[24], 7);  // second: still 7
  ::close(pair[0]);
  ::close(pair[1]);

  auto request = [](std::uint64_t magic, std::uint64_t number, std::size_t size = 16) {
    std::string bytes(16, '\0');
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<char>(magic >> (8 * i));
      bytes[8 + i] = static_cast<char>(number >> (8 * i));
    }
    bytes.resize(size, '\0');
    return bytes;
  };
  const std::pair<std::string, std::optional<std::uint64_t>> requests[] = {
      {request(kActivationMagic, 9), 9},        {request(kActivationMagic, kMax), kMax},
      {request(kActivationMagic, 0), std::nullopt}, {request(kActivationMagic + 1, 9), std::nullopt},
      {request(kActivationMagic, 9, 15), std::nullopt}, {request(kActivationMagic, 9, 17), std::nullopt},
  };
  for (const auto& [bytes, number] : requests) EXPECT_EQ(read_activation_request(bytes), number);
}

// The child side of the cross-process tests; does nothing in a normal run.
TEST(InstanceChild, Run) {
  const char* root = std::getenv("DOVEVID_CHILD_ROOT");
  const char* action = std::getenv("DOVEVID_CHILD_ACTION");
  if (!root || !action) GTEST_SKIP() << "only as the other process of a cross-process test";
  std::string what = action;
  if (what == "activated" || what == "first") {
    auto start = acquire_instance_or_activate(root);
    ASSERT_TRUE(start) << start.error();
    EXPECT_EQ(start->activated, what == "activated");
  } else if (what == "lock-refused") {
    EXPECT_EQ(acquire_instance_lock(root).error(), "Dovevid已在运行，请切换到现有窗口");
  } else if (what == "lock-acquired") {
    EXPECT_TRUE(acquire_instance_lock(root));
  } else if (what == "root-in-use") {
    EXPECT_EQ(acquire_instance_or_activate(root).error(), "应用数据正在被另一个进程使用，现有进程无法建立窗口唤醒协议");
  } else if (what == "writer-refused") {
    auto writer = operation_history::acquire_operation_history_writer(root);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error(), operation_history::kWriterActiveMessage);
  } else {
    FAIL() << what;
  }
}

}  // namespace
