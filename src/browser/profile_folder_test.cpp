// The profile's data folder as real Chromium (the Edge role) finds it and leaves it: links planted in it refuse
// the launch, unusual folder names launch, nothing the browser writes is readable by others, and what it
// leaves after a stop is exactly what the leftovers rule exempts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "browser/browser_stop.hpp"
#include "browser/profile_launch.hpp"
#include "browser/profile_leftovers.hpp"
#include "browser/profile_tree_links.hpp"
#include "platform/files.hpp"
#include "platform/loopback_socket.hpp"
#include "profiles/test_profiles.hpp"
#include "support/test_env.hpp"

namespace dovevid::browser {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string relative;
  platform::FileKind kind;
  mode_t mode;
};

// Every entry below the folder, read without following anything.
std::vector<Entry> walk(const fs::path& folder) {
  std::vector<Entry> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    auto info = platform::stat_no_follow(it->path());
    if (!info) continue;  // gone while we looked
    out.push_back({it->path().lexically_relative(folder).string(), info->kind, info->mode});
  }
  return out;
}

bool entry_exists(const fs::path& path) { return platform::stat_no_follow(path).has_value(); }

class ProfileFolder : public testing::IsolatedTest {
 protected:
  void TearDown() override {
    if (browser_) (void)stop_browser_gracefully(*browser_);
  }

  Result<ManagedBrowser> launch(const fs::path& data) {
    ProfileLaunchRequest r;
    r.profile = profiles::test::sample_profile("a");
    r.profile.startUrl = "about:blank";
    r.dataDirectory = data;
    auto probe = platform::bind_tcp_listener(platform::SocketAddress::ipv4({127, 0, 0, 1}, 0));
    if (!probe) return fail(std::string("no free port"));
    r.debuggingPort = platform::local_address_of(probe->get()).value().port;
    r.headless = true;
    return launch_profile_browser(r);
  }

  // Launches, waits until the browser has written its profile, and keeps it for the test.
  void launch_and_wait(const fs::path& data) {
    auto started = launch(data);
    ASSERT_TRUE(started) << started.error();
    browser_.emplace(std::move(*started));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!entry_exists(data / "Last Version") || !entry_exists(data / "SingletonLock")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the browser never wrote its profile";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void stop() {
    ASSERT_TRUE(browser_);
    auto stopped = stop_browser_gracefully(*browser_);
    browser_.reset();
    ASSERT_TRUE(stopped) << stopped.error();
  }

  std::optional<ManagedBrowser> browser_;
};

TEST_F(ProfileFolder, ALinkInsideTheFolderRefusesTheLaunch) {
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);
  testing::write_file(outside / "file", "x");
  struct Case {
    const char* link;
    fs::path target;
  };
  const Case cases[] = {
      {"Default", outside},
      {"Default/Cookies", outside / "file"},
      {"Default/Extensions/x", outside},
      {"Local State", outside / "file"},
      // Chromium's names in places where it never puts them.
      {"Default/SingletonLock", outside},
      {".vodu-runtime-tmp/SingletonSocket", outside},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path data = root() / "data" / "profiles" / ("p" + std::to_string(n++));
    const fs::path link = data / c.link;
    fs::create_directories(link.parent_path());
    fs::create_symlink(c.target, link);
    auto refused = find_unexempt_profile_link(data);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->value_or(""), c.link);
    auto started = launch(data);
    ASSERT_FALSE(started) << c.link;
    EXPECT_EQ(started.error(), kProfileFolderLinkRefused) << c.link;
    // Nothing was written through the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << c.link;
  }
  // The data folder itself as a link.
  fs::create_directory_symlink(outside, root() / "data" / "profiles" / "linked");
  EXPECT_EQ(find_unexempt_profile_link(root() / "data" / "profiles" / "linked").error(), kProfileFolderLinkRefused);
  // Chromium's own leftovers do not count.
  const fs::path used = root() / "data" / "profiles" / "used";
  fs::create_directories(used / ".vodu-runtime-tmp" / "org.chromium.Chromium.Ab12Cd");
  fs::create_directories(used / "Default" / "Extensions" / "Temp");
  fs::create_symlink("host-1", used / "SingletonLock");
  fs::create_symlink(used / ".vodu-runtime-tmp" / "org.chromium.Chromium.Ab12Cd" / "SingletonSocket",
                     used / "SingletonSocket");
  fs::create_symlink("123", used / ".vodu-runtime-tmp" / "org.chromium.Chromium.Ab12Cd" / "SingletonCookie");
  fs::create_symlink(outside, used / "Default" / "Extensions" / "Temp" / "inside-an-exempt-folder");
  auto none = find_unexempt_profile_link(used);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none) << **none;
}

TEST_F(ProfileFolder, UnusualFolderNamesLaunch) {
  fs::path long_folder = root() / "data" / "profiles";
  while (long_folder.native().size() < 200) long_folder /= "folder-of-a-long-name";
  const fs::path cases[] = {
      root() / "data" / "n\xff\xfe-\xe4\xb8" / "profiles" / "a",  // bytes that are no UTF-8
      long_folder,
  };
  for (const auto& data : cases) {
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    launch_and_wait(data);
    stop();
  }
}

TEST_F(ProfileFolder, NothingTheBrowserWritesIsReadableByOthers) {
  const fs::path data = root() / "data" / "profiles" / "a";
  fs::create_directories(data);
  ::chmod(data.c_str(), 0700);
  // A folder opened up by hand changes nothing about the files the browser makes in it.
  fs::create_directories(data / "Default");
  ::chmod((data / "Default").c_str(), 0755);
  testing::write_file(data / "Default" / "Preferences", R"({"session":{"restore_on_startup":1}})");
  launch_and_wait(data);
  stop();
  std::size_t seen = 0;
  for (const auto& e : walk(data)) {
    if (e.kind == platform::FileKind::Symlink || e.relative == "Default" || e.relative == "Default/Preferences")
      continue;
    ++seen;
    EXPECT_EQ(e.mode & 077, 0u) << e.relative << " mode " << std::oct << (e.mode & 07777);
  }
  EXPECT_GT(seen, 0u);
}

// What the browser leaves after a stop is exactly what the leftovers rule names: every link and socket found
// is exempt, and of everything else only Chromium's own folders are.
TEST_F(ProfileFolder, TheLeftoversRuleMatchesWhatChromiumLeaves) {
  const fs::path data = root() / "data" / "profiles" / "a";
  fs::create_directories(data);
  ::chmod(data.c_str(), 0700);
  launch_and_wait(data);
  stop();
  std::vector<std::string> left;
  for (const auto& e : walk(data)) {
    const bool exempt = is_exempt_profile_entry(e.relative, e.kind);
    if (e.kind == platform::FileKind::Symlink || e.kind == platform::FileKind::Other) {
      left.push_back(e.relative);
      // Inside an exempt folder the walks never look; everything else must be named by the rule itself.
      const bool below_exempt_folder = e.relative.starts_with("Default/Extensions/Temp/");
      EXPECT_TRUE(exempt || below_exempt_folder) << e.relative << " is left by Chromium and not exempt";
      // The same name in another form is not.
      EXPECT_FALSE(is_exempt_profile_entry(e.relative, platform::FileKind::Regular)) << e.relative;
    } else if (exempt) {
      EXPECT_EQ(e.kind, platform::FileKind::Directory) << e.relative;
      const std::string tmp = ".vodu-runtime-tmp/org.chromium.Chromium.";
      const bool socket_folder = e.relative.starts_with(tmp) && e.relative.find('/', tmp.size()) == std::string::npos;
      EXPECT_TRUE(socket_folder || e.relative == "Default/Extensions/Temp") << e.relative;
    }
  }
  // A stopped profile is no reason to refuse the next launch.
  auto links = find_unexempt_profile_link(data);
  ASSERT_TRUE(links) << links.error();
  EXPECT_FALSE(*links) << **links;
  // Dovevid's stop leaves the singleton's links behind; they are what the rule is for.
  EXPECT_NE(std::find(left.begin(), left.end(), "SingletonLock"), left.end()) << ::testing::PrintToString(left);
  launch_and_wait(data);
  stop();
}

TEST(BrowserEnvironment, LanguageComesFromTheProfilesLocale) {
  ::setenv("LANGUAGE", "en_US:en", 1);
  auto environment = browser_environment("/t", "zh-CN");
  ::unsetenv("LANGUAGE");
  EXPECT_EQ(std::count_if(environment.begin(), environment.end(),
                          [](const std::string& e) { return e.starts_with("LANGUAGE="); }),
            1);
  EXPECT_NE(std::find(environment.begin(), environment.end(), "LANGUAGE=zh_CN"), environment.end());
  EXPECT_NE(std::find(environment.begin(), environment.end(), "TMPDIR=/t"), environment.end());
}

}  // namespace
}  // namespace dovevid::browser
