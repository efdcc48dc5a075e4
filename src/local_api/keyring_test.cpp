// The bearer token's life in the real credential store (a private gnome-keyring for this binary).
#include <gtest/gtest.h>

#include "api_access/sessions.hpp"
#include "cloud_account/account_workspace.hpp"
#include "local_api/commands.hpp"
#include "local_api/router.hpp"
#include "platform/credentials.hpp"
#include "support/test_env.hpp"

namespace dovevid::local_api {
namespace {

// The name and account the tests read and write the credential under, taken from the same
// constants the API code exposes, so both sides address one entry.
const std::string kService(kCredentialService), kAccount(kCredentialAccount);

class LocalApiKeyringTest : public dovevid::testing::IsolatedTest {
 protected:
  void SetUp() override { cloud_account::reset_account_selection_for_tests(); }
  // gtest builds a new fixture, and so a new app_, for each test, but the credential store
  // outlives it. Deleting the entry here keeps one test's token from being picked up by the next
  // start.
  void TearDown() override {
    stop_local_api(state(), "test over");
    (void)platform::delete_credential(kService, kAccount);
    cloud_account::reset_account_selection_for_tests();
  }
  LocalApiShared& state() { return *app_.state<LocalApiState>().shared; }
  std::string token() { return **state().token.lock(""); }
  std::string stored() { return platform::read_credential(kService, kAccount)->value_or(""); }
  // Calls the router directly, so the answer depends on the bearer and the current state, with no
  // socket involved.
  int status_for(const std::string& bearer) {
    LocalApiRequest request;
    request.method = "GET";
    request.target = "/v2/capabilities";
    request.headers = {{"host", "localhost"}, {"authorization", "Bearer " + bearer}};
    return route_local_api_request(request, app_, state()).status;
  }
  command::AppContext app_;
};

// A stored token of 47 bytes is replaced by a fresh one of 67 characters, which is also written
// back. One of 48 bytes is kept as it is, even when made of '#' alone.
TEST_F(LocalApiKeyringTest, StoredTokensOf47And48Bytes) {
  ASSERT_TRUE(platform::write_credential(kService, kAccount, std::string(47, 'k')));
  start_local_api(app_, false);
  EXPECT_EQ(token().size(), 67u);
  EXPECT_EQ(stored(), token());
  stop_local_api(state(), "again");

  // A second context has its own shared state, so this start has to take its token from the store,
  // not from the first run's memory.
  command::AppContext second;
  ASSERT_TRUE(platform::write_credential(kService, kAccount, std::string(48, '#')));
  start_local_api(second, false);
  EXPECT_EQ(**second.state<LocalApiState>().shared->token.lock(""), std::string(48, '#'));
  stop_local_api(*second.state<LocalApiState>().shared, "over");
}

TEST_F(LocalApiKeyringTest, RotationReplacesTheTokenAndEndsSessions) {
  start_local_api(app_, false);
  // A copy, because token() reads the live value and would return the new token after the
  // rotation.
  const std::string old = token();
  auto session = api_access::create_api_session(app_, app_.state<api_access::ApiAccessState>(),
                                                api_access::ApiSessionInput{"s", {"read"}, 10, 10, true, {}});
  ASSERT_TRUE(session);
  EXPECT_EQ(status_for(old), 200);
  auto rotated = rotate_local_api_token(app_, state());
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_NE(token(), old);
  EXPECT_EQ(stored(), token());
  EXPECT_EQ(status_for(old), 401);
  EXPECT_EQ(status_for(token()), 200);
  EXPECT_EQ(status_for(session->token), 401);
  auto ws = *cloud_account::resolve_workspace_dir();
  // The logged text says that the token was rotated and 1 temporary session revoked, which is the
  // one session created above.
  EXPECT_NE(dovevid::testing::read_file(ws / "operations.jsonl").find("访问令牌已轮换；已撤销 1 个临时会话"),
            std::string::npos);
  EXPECT_EQ(*reveal_local_api_token(app_, state()), token());
}

}  // namespace
}  // namespace dovevid::local_api
