/*
 * Runs the stale-folder scan over a table of folder shapes, each built in its own directory under
 * the test root. A case gives a function that shapes the profiles folder and either an expected
 * error text or an expected number of stale folders. The limits are tested from both sides: the
 * last value that passes and the first that fails.
 */
#include "browser/proxy_auth_scan.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <functional>

#include "support/test_env.hpp"

namespace dovevid::browser {
namespace {

namespace fs = std::filesystem;
using clock = std::chrono::system_clock;

// Sets the time of the path itself, in whole seconds with zero nanoseconds.
void set_mtime(const fs::path& p, clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{s, 0}, {s, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class ProxyAuthScan : public testing::IsolatedTest {};

TEST_F(ProxyAuthScan, Table) {
  // Cut to whole seconds to match set_mtime. With a reference ending in .5 s, the cutoff would
  // also end in .5 s, and the folder meant to be exactly 48 hours old would fall half a second
  // below it and count as stale.
  const clock::time_point reference =
      clock::time_point(std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()));
  const auto two_days = std::chrono::seconds(172800);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> shape;  // given the profiles folder
    std::optional<std::string> error;
    std::size_t stale = 0;
  };
  // Creates the profile and its temporary folder and returns the latter's path for the case to
  // fill or age.
  auto temp = [](const fs::path& profiles, std::string_view profile) {
    fs::path t = profiles / profile / kProxyAuthTempFolderName;
    fs::create_directories(t);
    return t;
  };
  const std::vector<Case> cases = {
      {"no profiles folder", [](const fs::path& p) { fs::remove_all(p); }, std::nullopt, 0},
      {"a stray file", [](const fs::path& p) { testing::write_file(p / "stray", "x"); },
       "环境目录根包含异常项，已拒绝扫描认证临时目录"},
      {"exactly 48 hours is not stale, a second more is",
       [&](const fs::path& p) {
         // This time equals the cutoff and is not stale; the next folder lies one second below it
         // and is the one counted.
         set_mtime(temp(p, "a"), reference - two_days);
         set_mtime(temp(p, "b"), reference - two_days - std::chrono::seconds(1));
       },
       std::nullopt, 1},
      {"127 files pass", [&](const fs::path& p) {
         auto t = temp(p, "a");
         // 127 files and the folder itself make 128 items, the largest total accepted.
         for (int i = 0; i < 127; ++i) testing::write_file(t / std::to_string(i), "");
       }, std::nullopt, 0},
      {"128 files do not", [&](const fs::path& p) {
         auto t = temp(p, "a");
         for (int i = 0; i < 128; ++i) testing::write_file(t / std::to_string(i), "");
       }, "代理认证临时项超过 128 个安全上限"},
      {"depth 8 passes", [&](const fs::path& p) {
         auto t = temp(p, "a");
         // Eight nested folders below the temporary folder, which has depth 0, put the deepest at
         // depth 8.
         for (int i = 0; i < 8; ++i) t /= "d";
         fs::create_directories(t);
       }, std::nullopt, 0},
      {"depth 9 does not", [&](const fs::path& p) {
         auto t = temp(p, "a");
         for (int i = 0; i < 9; ++i) t /= "d";
         fs::create_directories(t);
       }, "代理认证临时目录深度超过 8 层安全上限"},
      {"a link inside", [&](const fs::path& p) { fs::create_symlink("/", temp(p, "a") / "l"); },
       "代理认证临时目录包含链接或重解析点，已拒绝清理"},
      {"the folder is a file", [&](const fs::path& p) {
         fs::create_directories(p / "a");
         testing::write_file(p / "a" / std::string(kProxyAuthTempFolderName), "");
       }, "代理认证临时目录不是普通本地目录，已拒绝处理"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each case a fresh directory, so one case's entries cannot affect the next.
    const fs::path profiles = root() / ("case" + std::to_string(n++)) / "profiles";
    fs::create_directories(profiles);
    c.shape(profiles);
    auto got = scan_stale_proxy_auth_dirs(profiles, reference);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      // Comparing the full text ensures that the scan was refused for the intended reason and not
      // by an earlier check.
      EXPECT_EQ(got.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(got->size(), c.stale) << c.name;
    }
  }
}

}  // namespace
}  // namespace dovevid::browser
