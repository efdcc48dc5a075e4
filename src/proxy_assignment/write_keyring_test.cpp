// The assignment write against a real Secret Service (gnome-keyring on a private session bus, started by
// with_keyring.sh): a replaced manual proxy password goes only once profiles.json holds the new binding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "profiles/profile_credentials.hpp"
#include "proxies/test_fixture.hpp"
#include "proxy_assignment/operations.hpp"

namespace dovevid::proxy_assignment {
namespace {

namespace fs = std::filesystem;
using profiles::BrowserProfile;

constexpr std::string_view kManualId = "6a1f0c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kPlainId = "7b2e1d3f-4c5e-4f60-9b0c-1d2e3f4a5b6c";

// Holds one starting state for the tests: a profile with a manual proxy and a stored password, a
// plain profile, one pool proxy, and a plan binding the first profile to it. Each test alters the
// plan, the list or the workspace, then applies the plan.
class AssignmentWriteTest : public proxies::testing::ProxyTest {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Without a session bus there is no Secret Service to talk to, so the test is skipped before
    // anything is written.
    if (!bus || !*bus) GTEST_SKIP() << "no session bus: run through src/platform/linux/with_keyring.sh";
    ProxyTest::SetUp();
    auto manual = profiles::test::sample_profile(std::string(kManualId), "手动");
    manual.proxyMode = "socks5";
    manual.proxyHost = "127.0.0.1";
    manual.proxyPort = 1080;
    manual.proxyUsername = "alice";
    manual.hasProxyPassword = true;
    auto plain = profiles::test::sample_profile(std::string(kPlainId), "空白");
    // The order matters: tests reach the manual profile as index 0 and the plain one as index 1.
    list_ = {manual, plain};
    ASSERT_TRUE(profiles::write_profile_store(workspace_, list_));
    // The flag set on the profile above is only metadata; the secret itself goes to the keyring
    // under the profile's id.
    ASSERT_TRUE(profiles::store_profile_proxy_password(kManualId, "Wq7-manual-pw"));
    auto r = proxies::testing::online_record("pool-a", "198.51.100.20");
    r.proxy_mode = "socks5";
    r.has_authentication = true;
    pool_ = {r};
    plan_.pairs = {{std::string(kManualId), "手动", "pool-a", r.name, 120, r.country, true}};
    plan_.assignable = 1;
  }
  void TearDown() override {
    (void)profiles::delete_profile_proxy_password(kManualId);
    ProxyTest::TearDown();
  }
  // Reads the raw bytes, so comparing two results shows any change in the stored content,
  // formatting included.
  std::string stored_bytes() const {
    std::ifstream in(workspace_ / "profiles.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Returns nothing both for an absent password and for a failed read, but a failed read also
  // fails the test here, so the two cannot be confused.
  std::optional<std::string> stored_password() const {
    auto read = profiles::read_profile_proxy_password(kManualId);
    EXPECT_TRUE(read) << read.error();
    if (!read || !*read) return std::nullopt;
    return std::string((*read)->view());
  }

  std::vector<BrowserProfile> list_;
  std::vector<proxies::ProxyRecord> pool_;
  ProxyAssignmentPreview plan_;
};

TEST_F(AssignmentWriteTest, AFailedSaveKeepsTheFileAndThePassword) {
  const std::string before = stored_bytes();
  // A directory now occupies the name of the backup file, which makes the save fail. The file has
  // to go first, because a directory cannot be created over it.
  fs::remove(workspace_ / "profiles.last-good.json");
  fs::create_directory(workspace_ / "profiles.last-good.json");
  auto applied = apply_proxy_assignments(workspace_, list_, pool_, plan_);
  ASSERT_FALSE(applied);
  EXPECT_EQ(stored_bytes(), before);
  EXPECT_EQ(stored_password(), "Wq7-manual-pw");
}

TEST_F(AssignmentWriteTest, APairForAProfileDeletedSincePlanningWritesNothing) {
  const std::string before = stored_bytes();
  // This id is not in the list, while the first pair is still valid. The unchanged file and
  // password below therefore show that one bad pair stops the whole plan.
  plan_.pairs.push_back({"8c3f2e4a-5d6f-4a71-8c1d-2e3f4a5b6c7d", "已删除", "pool-a", "x", 120, "", false});
  plan_.assignable = 2;
  auto applied = apply_proxy_assignments(workspace_, list_, pool_, plan_);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "环境不存在");
  EXPECT_EQ(stored_bytes(), before);
  EXPECT_EQ(stored_password(), "Wq7-manual-pw");
}

TEST_F(AssignmentWriteTest, TheBindingIsWrittenThenTheManualPasswordGoes) {
  list_[1].running = true;  // a stale flag in memory is never stored
  auto applied = apply_proxy_assignments(workspace_, list_, pool_, plan_);
  ASSERT_TRUE(applied) << applied.error();
  ASSERT_EQ(applied->receipts.size(), 1u);
  const BrowserProfile& moved = applied->profiles[0];
  EXPECT_EQ(moved.proxyId, "pool-a");
  EXPECT_EQ(moved.proxyHost, "198.51.100.20");
  // The manual "alice" must not survive the move, even though the pool record has its own
  // authentication.
  EXPECT_EQ(moved.proxyUsername, "");
  EXPECT_TRUE(moved.hasProxyPassword);  // the credential now stays with the pool proxy
  for (const auto& p : applied->profiles) EXPECT_FALSE(p.running);
  EXPECT_EQ(stored_password(), std::nullopt);
}

}  // namespace
}  // namespace dovevid::proxy_assignment
