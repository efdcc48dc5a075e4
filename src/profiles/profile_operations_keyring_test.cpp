// The profile proxy passwords against a real Secret Service (gnome-keyring on a private session bus, started
// by with_keyring.sh); secret-tool looks at, removes and spoils entries from outside.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cloud_account/account_workspace.hpp"
#include "profiles/profile_operations.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/test_profiles.hpp"
#include "profiles/trash_operations.hpp"
#include "proxies/proxy_store.hpp"
#include "support/test_env.hpp"

using namespace dovevid;
using namespace dovevid::profiles;
namespace fs = std::filesystem;

namespace {

std::string secret_tool(const std::string& verb, const std::string& account, const std::string& input = "") {
  std::string command = "secret-tool " + verb + (verb == "store" ? " --label=test" : "") + " service '" +
                        std::string(kProfileCredentialService) + "' account '" + account + "' 2>/dev/null";
  if (verb == "store") command = "printf '%s' '" + input + "' | " + command;
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

ProfileDraft draft(std::string mode, std::string user, std::string password, std::optional<std::string> proxy = {}) {
  ProfileDraft d;
  d.name = "环境";
  d.group = "";
  d.color = "#3366CC";
  d.proxyMode = std::move(mode);
  d.proxyId = std::move(proxy);
  if (d.proxyMode != "none" && !d.proxyId) {
    d.proxyHost = "127.0.0.1";
    d.proxyPort = 1080;
  }
  d.proxyUsername = std::move(user);
  d.proxyPassword = std::move(password);
  d.locale = "zh-CN";
  d.startUrl = "https://example.com/";
  return d;
}

class ProfileKeyringTest : public dovevid::testing::IsolatedTest {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) GTEST_SKIP() << "no session bus: run through src/platform/linux/with_keyring.sh";
    cloud_account::reset_account_selection_for_tests();
    workspace_ = *resolve_workspace_dir();
  }
  void TearDown() override {
    install_proxy_launch_readiness_check(nullptr);
    cloud_account::reset_account_selection_for_tests();
  }
  std::string create(const ProfileDraft& d) {
    auto made = create_profile(app_, d, std::nullopt);
    EXPECT_TRUE(made) << made.error();
    return made ? std::string((*made)["profile"]["id"]) : std::string();
  }
  command::AppContext app_;
  fs::path workspace_;
};

}  // namespace

TEST_F(ProfileKeyringTest, CreateStoresThePasswordUnderTheProfilesAccount) {
  std::string id = create(draft("socks5", "alice", "pä55 wörd"));
  EXPECT_EQ(secret_tool("lookup", cloud_account::account_scoped_name(id)), "pä55 wörd");
  for (const auto& e : fs::recursive_directory_iterator(root()))
    if (e.is_regular_file()) {
      EXPECT_EQ(dovevid::testing::read_file(e.path()).find("55 w"), std::string::npos) << e.path();
    }
  // An emptied entry, or one spoiled with a control character, is refused on reading.
  secret_tool("store", id, "a\x01");
  EXPECT_EQ(read_profile_proxy_password(id).error(), "系统凭据库中的环境代理密码无效");
  secret_tool("store", id, "");
  EXPECT_EQ(read_profile_proxy_password(id).error(), "系统凭据库中的环境代理密码无效");
  // Deleting into the trash keeps the password; a permanent delete removes it.
  secret_tool("store", id, "restored");
  auto trashed = delete_profile(app_, id);
  ASSERT_TRUE(trashed) << trashed.error();
  EXPECT_EQ(secret_tool("lookup", id), "restored");
  auto removed = permanently_delete_profile(app_, std::string((*trashed)["trashRecord"]["id"]));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(secret_tool("lookup", id), "");
}

TEST_F(ProfileKeyringTest, UpdateCredentialTable) {
  auto proxy = dovevid::proxies::ProxyRecord{};
  proxy.id = "pool-1";
  proxy.name = "代理";
  proxy.provider = "代理服务";
  proxy.proxy_mode = "http";
  proxy.host = "127.0.0.1";
  proxy.port = 8080;
  proxy.has_authentication = true;
  proxy.status = "unchecked";
  proxy.created_at = "2025-02-01T00:00:00+00:00";
  proxy.updated_at = "2025-02-01T00:00:00+00:00";
  ASSERT_TRUE(dovevid::proxies::write_proxy_store(workspace_, {proxy}));
  install_proxy_launch_readiness_check([](const dovevid::proxies::ProxyRecord&, std::uint64_t) { return ok(); });

  struct Row {
    const char* what;
    bool had_password;  // the profile starts with user "alice" and this entry, or without an entry
    ProfileDraft edit;
    std::string error;       // empty: the update succeeds
    std::string entry;       // the entry afterwards ("" = none)
    bool has_password;
  } rows[] = {
      {"bound proxy", true, draft("http", "", "", "pool-1"), "", "", true},
      {"mode none", true, draft("none", "", ""), "", "", false},
      {"no user, new password", true, draft("http", "", "x"), "填写代理密码时必须同时填写账号", "old", true},
      {"no user, no password", true, draft("socks5", "", ""), "", "", false},
      {"user, nothing new, no entry", false, draft("socks5", "alice", ""), "认证代理密码不存在，请重新填写", "", false},
      {"user, nothing new, entry", true, draft("socks5", "alice", ""), "", "old", true},
      {"user, same password", true, draft("socks5", "alice", "old"), "", "old", true},
      {"user, other password", true, draft("socks5", "alice", "new"), "", "new", true},
      {"user, first password", false, draft("socks5", "alice", "new"), "", "new", true},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string id = create(draft("socks5", "alice", "old"));
    if (!row.had_password) secret_tool("clear", id);
    auto updated = update_profile(app_, id, row.edit);
    if (row.error.empty()) {
      ASSERT_TRUE(updated) << updated.error();
      EXPECT_EQ((*updated)["profile"]["hasProxyPassword"], row.has_password);
    } else {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error(), row.error);
    }
    EXPECT_EQ(secret_tool("lookup", id), row.entry);
  }

  // A legacy id cannot get a first password; its copy can.
  auto legacy = test::sample_profile("legacy-1");
  legacy.proxyMode = "socks5";
  legacy.proxyHost = "127.0.0.1";
  legacy.proxyPort = 1080;
  legacy.proxyUsername = "alice";
  auto list = read_profile_store(workspace_).value();
  list.push_back(legacy);
  ASSERT_TRUE(write_profile_store(workspace_, list));
  EXPECT_EQ(update_profile(app_, "legacy-1", draft("socks5", "alice", "new")).error(),
            "旧版环境标识不能安全创建新的系统凭据；请先复制为新环境，再在新环境中配置认证代理");
  auto copy = duplicate_profile(app_, "legacy-1");
  ASSERT_TRUE(copy) << copy.error();
  std::string copy_id = (*copy)["profile"]["id"];
  ASSERT_TRUE(update_profile(app_, copy_id, draft("socks5", "alice", "new")));
  EXPECT_EQ(secret_tool("lookup", copy_id), "new");
}
