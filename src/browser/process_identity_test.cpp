/*
 * Pins down how a process identity is written, ordered, compared and looked up again. The tests on
 * JSON, order and names use made-up values and need no process. The LiveIdentity tests start a
 * copy of sleep, read its identity and ask about that one value while the process runs, while it
 * is a zombie and after it has been reaped, since each stage has its own error text. The fixture
 * records its children and kills and reaps them in TearDown.
 */
#include "browser/process_identity.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "support/test_env.hpp"

namespace dovevid::browser {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChrome = "/opt/google/chrome/chrome";

TEST(ProcessIdentityJson, IsWrittenInOrderAndReadStrictly) {
  // The creation time lies above 2^63, so passing it through a signed 64-bit integer or a double
  // would change it. The quotes and the backslash in the path must come out escaped.
  const ProcessIdentity id{4321, 0xA1B2'0000'0012'3456ULL, "/opt/odd \"dir\"\\x/chrome"};
  const Json json = to_json(id);
  EXPECT_EQ(*dump_json_compact(json),
            R"({"pid":4321,"creationTime":11651375185962087510,"executable":"/opt/odd \"dir\"\\x/chrome"})");
  auto back = process_identity_from_json(json, "bad identity");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, id);

  // Each text departs from the written form in one way. 4294967296 is 2^32, one more than a pid
  // can hold, and 1.0 is refused because it is not written as an integer.
  for (const char* text : {
           R"({"pid":1,"creationTime":2})",
           R"({"pid":1,"creationTime":2,"executable":"/x","extra":0})",
           R"({"creationTime":2,"pid":1,"executable":"/x"})",
           R"({"pid":4294967296,"creationTime":2,"executable":"/x"})",
           R"({"pid":-1,"creationTime":2,"executable":"/x"})",
           R"({"pid":1.0,"creationTime":2,"executable":"/x"})",
           R"({"pid":"1","creationTime":2,"executable":"/x"})",
           R"({"pid":1,"creationTime":-2,"executable":"/x"})",
           R"({"pid":1,"creationTime":2,"executable":null})",
           R"([1,2,"/x"])",
       }) {
    // Parsing must succeed here, so that the refusal below comes from the identity reader and not
    // from the JSON parser.
    auto parsed = parse_json_strict(text, "bad json");
    ASSERT_TRUE(parsed) << text;
    auto r = process_identity_from_json(*parsed, "bad identity");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "bad identity");
  }
  // Both numbers at their largest are still accepted, and so is an empty path: the reader checks
  // type and range, not whether such a process could exist.
  auto max = parse_json_strict(R"({"pid":4294967295,"creationTime":18446744073709551615,"executable":""})", "x");
  EXPECT_TRUE(process_identity_from_json(*max, "bad identity"));
}

TEST(ProcessIdentityOrder, ComparesPidThenCreationTimeThenBytes) {
  // Paths compare as unsigned bytes: Z is 0x5A, z is 0x7A and the first byte of the accented
  // letter is 0xC3, so it sorts last. The second /z disappears because sorting puts equal entries
  // side by side, where std::unique finds them.
  std::vector<ProcessIdentity> ids = {
      {2, 1, "/a"}, {1, 9, "/a"}, {1, 1, "/\xC3\xA9"}, {1, 1, "/z"}, {1, 1, "/z"}, {1, 1, "/Z"},
  };
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const std::vector<ProcessIdentity> expected = {
      {1, 1, "/Z"}, {1, 1, "/z"}, {1, 1, "/\xC3\xA9"}, {1, 9, "/a"}, {2, 1, "/a"},
  };
  EXPECT_EQ(ids, expected);
}

TEST(BrowserImageName, IsExactlyOneOfTheBrowsers) {
  for (const char* yes : {"chrome", "chromium", "msedge"}) EXPECT_TRUE(is_browser_image_name(yes)) << yes;
  // Linux appends " (deleted)" to the exe link of a program whose file was removed, so a browser
  // replaced on disk while it runs no longer has a browser's name.
  for (const char* no : {"Chrome", "CHROMIUM", "chrome.exe", "msedge.exe", "chrome2", "chrom", "chromium-browser",
                         " chrome", "", "chrome (deleted)"})
    EXPECT_FALSE(is_browser_image_name(no)) << no;
}

TEST(BrowserProcessComparison, NeedsSameTimeSameBytesAndABrowser) {
  const ProcessIdentity stored{100, 5000, kChrome};
  struct Case {
    ProcessIdentity live;
    bool same;
    bool same_or_later;
  };
  // With 5000 as the stored time, 5001 is not the same process but may be a later one, and 4999 is
  // neither. The last three rows differ by one letter's case or a trailing space.
  const Case cases[] = {
      {{100, 5000, kChrome}, true, true},
      {{999, 5000, kChrome}, true, true},  // the pid is the caller's business
      {{100, 5001, kChrome}, false, true},
      {{100, 4999, kChrome}, false, false},
      {{100, 5000, "/opt/google/chrome/Chrome"}, false, false},
      {{100, 5000, "/opt/google/Chrome/chrome"}, false, false},
      {{100, 5000, "/opt/google/chrome/chrome "}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_same_browser_process(c.live, stored), c.same) << c.live.executable << " " << c.live.creationTime;
    EXPECT_EQ(is_same_or_later_browser_process(c.live, stored), c.same_or_later)
        << c.live.executable << " " << c.live.creationTime;
  }
  // Equal identities of a program that is no browser never count.
  for (const char* exe : {"/usr/bin/sleep", "/opt/chrome/", "/usr/lib/chromium/chromium.sh", "chromium"}) {
    // The file name is what follows the last slash: nothing for "/opt/chrome/", and the whole
    // string for "chromium", the one entry expected to count.
    const ProcessIdentity other{1, 5, exe};
    EXPECT_EQ(is_same_browser_process(other, other), std::string_view(exe) == "chromium") << exe;
    EXPECT_EQ(is_same_or_later_browser_process(other, other), std::string_view(exe) == "chromium") << exe;
  }
}

// A real process under a browser's file name: a copy of sleep called "chromium".
class LiveIdentity : public testing::IsolatedTest {
 protected:
  pid_t start(const fs::path& program) {
    std::string path = program.string();
    char seconds[] = "60";
    char* argv[] = {path.data(), seconds, nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp), 0);
    children_.push_back(pid);
    return pid;
  }
  fs::path browser_copy() {
    // The kernel reports the resolved path of a program, so a link in the test root would make the
    // comparison with this path fail.
    const auto path = fs::canonical(root()) / "chromium";
    fs::copy_file("/bin/sleep", path);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // Ended, but not yet reaped.
  static void end_and_keep_zombie(pid_t pid) {
    kill(pid, SIGKILL);
    siginfo_t info{};
    // WNOWAIT waits for the end but leaves the child unreaped, so its pid stays taken and the
    // callers see a zombie. Without the wait, the kill might not have taken effect yet.
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::vector<pid_t> children_;
};

TEST_F(LiveIdentity, ARunningBrowserMatchesUntilItEnds) {
  const auto program = browser_copy();
  const pid_t pid = start(program);
  auto read = read_process_identity(static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(read->executable, program.string());
  auto again = read_process_identity(static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);

  EXPECT_TRUE(process_identity_matches(*read));
  EXPECT_EQ(probe_process_identity(*read), IdentityProbe::Alive);
  auto held = open_verified_browser_process(*read);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held->pid(), static_cast<std::uint32_t>(pid));
  auto held_identity = fill_process_identity(*held);
  ASSERT_TRUE(held_identity);
  EXPECT_EQ(*held_identity, *read);

  // The same id with another creation time is another process.
  ProcessIdentity older = *read;
  older.creationTime -= 1;
  EXPECT_FALSE(process_identity_matches(older));
  EXPECT_EQ(probe_process_identity(older), IdentityProbe::Gone);
  EXPECT_EQ(open_verified_browser_process(older).error(), "浏览器进程身份已变化，已拒绝窗口操作");

  end_and_keep_zombie(pid);
  EXPECT_EQ(read_process_identity(static_cast<std::uint32_t>(pid)).error(), "进程已经退出或无法确认活动状态");
  EXPECT_FALSE(process_identity_matches(*read));
  EXPECT_EQ(probe_process_identity(*read), IdentityProbe::Gone);
  EXPECT_EQ(open_verified_browser_process(*read).error(), "浏览器进程已结束，已拒绝窗口操作");
  // The zombie still occupies its pid, but the pidfd opened earlier already reports that the
  // process has ended.
  EXPECT_FALSE(platform::process_is_running(*held).value());

  waitpid(pid, nullptr, 0);
  // This child has been reaped, so TearDown must not signal a pid that may by now belong to
  // another process.
  children_.clear();
  EXPECT_EQ(read_process_identity(static_cast<std::uint32_t>(pid)).error(), "进程不存在或无法读取");
  EXPECT_EQ(probe_process_identity(*read), IdentityProbe::Gone);
  EXPECT_EQ(open_verified_browser_process(*read).error(), "运行中的环境进程已结束或无法读取");
}

TEST_F(LiveIdentity, AnotherProgramCanBeProbedButNeverMatches) {
  const pid_t pid = start("/bin/sleep");
  auto read = read_process_identity(static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(probe_process_identity(*read), IdentityProbe::Alive);
  EXPECT_FALSE(process_identity_matches(*read));
  EXPECT_EQ(open_verified_browser_process(*read).error(), "浏览器进程身份已变化，已拒绝窗口操作");
  ProcessIdentity renamed = *read;
  // The pid and creation time still match; the differing path alone makes the probe answer Gone.
  renamed.executable += "x";
  EXPECT_EQ(probe_process_identity(renamed), IdentityProbe::Gone);
}

TEST(ProcessIdentityRead, UnknownAndHiddenProcesses) {
  const ProcessIdentity nobody{0xFFFFFFF0u, 1, kChrome};
  EXPECT_EQ(read_process_identity(nobody.pid).error(), "进程不存在或无法读取");
  EXPECT_EQ(probe_process_identity(nobody), IdentityProbe::Gone);
  EXPECT_FALSE(process_identity_matches(nobody));

  // pid 1 hides its image from ordinary users (and, in containers, often from root as well).
  auto init = platform::read_live_process(1);
  if (init || init.error().kind != platform::ProcessReadError::AccessDenied)
    GTEST_SKIP() << "the image of pid 1 is readable here";
  EXPECT_EQ(read_process_identity(1).error(), "进程不存在或无法读取");
  // The creation time is made up, yet the answer is not Gone: while the image cannot be read,
  // nothing shows that the process ended. The read above gives the same text as for a missing pid,
  // so the probe is what tells the two apart.
  EXPECT_EQ(probe_process_identity({1, 1, "/sbin/init"}), IdentityProbe::Indeterminate);
}

}  // namespace
}  // namespace dovevid::browser
