#include "platform/desktop_opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "support/test_env.hpp"

namespace dovevid::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

// A stand-in xdg-open on PATH that writes its process id, its argument count and each argument (one per line)
// to `record`, then waits until `release` exists when that is given.
class DesktopOpener : public dovevid::testing::IsolatedTest {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? std::optional<std::string>(path) : std::nullopt;
    bin_ = root() / "bin";
    fs::create_directories(bin_);
  }
  void TearDown() override {
    if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
    else ::unsetenv("PATH");
  }
  void install_fake(bool wait_for_release) {
    std::string script = "#!/bin/sh\n{ echo \"$$\"; echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                         (root() / "record.tmp").string() + "'\nmv '" + (root() / "record.tmp").string() + "' '" +
                         (root() / "record").string() + "'\n";
    if (wait_for_release)
      script += "while [ ! -e '" + (root() / "release").string() + "' ]; do sleep 0.02; done\n";
    write_file(bin_ / "xdg-open", script);
    ::chmod((bin_ / "xdg-open").c_str(), 0755);
    // A relative entry and an empty one come first: neither is searched.
    ::setenv("PATH", ("relative-bin::" + bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  template <class F>
  static bool eventually(F condition) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }
  // The record without its first line, the fake's process id.
  std::string arguments_recorded() const {
    std::string text = read_file(root() / "record");
    return text.substr(text.find('\n') + 1);
  }
  std::uint32_t recorded_pid() const { return static_cast<std::uint32_t>(std::stoul(read_file(root() / "record"))); }
  // The state of the fake: running ('S', 'R'), ended and not collected ('Z'), or gone (0).
  static char state_of(std::uint32_t pid) {
    auto all = list_process_parents();
    if (!all) return '?';
    for (const auto& p : *all)
      if (p.pid == pid) return p.parent_pid == current_pid() ? p.state : '!';
    return 0;
  }
  fs::path bin_;
  std::optional<std::string> saved_path_;
};

TEST_F(DesktopOpener, OneArgumentExactlyAsGivenWithoutAShell) {
  install_fake(false);
  const std::string target = (root() / "归档 a b; $(touch pwned) `id` *").string();
  ASSERT_TRUE(open_with_desktop(target));
  ASSERT_TRUE(eventually([&] { return fs::exists(root() / "record"); }));
  EXPECT_EQ(arguments_recorded(), "1\n" + target + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  // It ended by itself and was collected: no zombie stays behind.
  const auto pid = recorded_pid();
  EXPECT_TRUE(eventually([&] { return state_of(pid) == 0; }));
}

TEST_F(DesktopOpener, TheCallerDoesNotWaitAndTheChildIsCollectedWhenItEnds) {
  install_fake(true);
  auto opened = std::async(std::launch::async, [&] { return open_with_desktop("https://example.com/a?b=1&c=2"); });
  // The fake runs until released: a caller that waited would still be in the call.
  ASSERT_EQ(opened.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(opened.get());
  ASSERT_TRUE(eventually([&] { return fs::exists(root() / "record"); }));
  EXPECT_EQ(arguments_recorded(), "1\nhttps://example.com/a?b=1&c=2\n");
  const auto pid = recorded_pid();
  const char running = state_of(pid);
  EXPECT_TRUE(running == 'S' || running == 'R') << running;  // our own child, still running
  write_file(root() / "release", "");
  EXPECT_TRUE(eventually([&] { return state_of(pid) == 0; }));
}

TEST_F(DesktopOpener, MissingProgramAndRefusedTargets) {
  write_file(bin_ / "xdg-open", "#!/bin/sh\ntouch '" + (root() / "ran").string() + "'\n");
  ::chmod((bin_ / "xdg-open").c_str(), 0644);  // present but not executable: not a program
  ::setenv("PATH", (bin_.string() + ":" + (root() / "none").string()).c_str(), 1);
  auto missing = open_with_desktop("/tmp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kDesktopOpenerMissing);

  install_fake(false);
  for (std::string target : {std::string(), std::string("--help"), std::string("-"), std::string("/a\0b", 4)}) {
    auto refused = open_with_desktop(target);
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error(), kDesktopOpenTargetInvalid);
  }
  EXPECT_FALSE(fs::exists(root() / "record"));
  EXPECT_FALSE(fs::exists(root() / "ran"));
}

}  // namespace
}  // namespace dovevid::platform
