/*
 * Drives the pairing handshake from both ends: post plays the tool that sends a secret and polls,
 * approve plays the person who types the displayed code. Both work on the fixture's one
 * AppContext, so the request stored by a post is what a later approve finds and what the next post
 * collects. Time comes from a fake counter that the tests advance by hand, which makes expiry and
 * session lengths exact.
 */
#include "mcp_pairing/mcp_pairing.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "api_access/authentication.hpp"
#include "api_access/policy.hpp"
#include "cloud_account/account_workspace.hpp"
#include "base/time.hpp"
#include "support/test_env.hpp"

namespace dovevid::mcp_pairing {
namespace {

using namespace std::chrono_literals;
std::atomic<std::int64_t> g_clock_ns{0};
// The clock function takes no argument, so the time it returns has to live outside it, at
// namespace scope.
PairingInstant fake_clock() { return PairingInstant{g_clock_ns.load()}; }

class McpPairingTest : public dovevid::testing::IsolatedTest {
 protected:
  void SetUp() override {
    cloud_account::reset_account_selection_for_tests();
    ws_ = *cloud_account::resolve_workspace_dir();
    // The counter is global and an earlier test may have moved it, so each test starts again from
    // 1000 hours.
    g_clock_ns = std::chrono::nanoseconds(1000h).count();
    // Pairing and API access each hold a clock of their own. Both get the same one, so advancing
    // the counter moves pairing expiry and session time together.
    app_.state<McpPairingState>().clock = &fake_clock;
    app_.state<api_access::ApiAccessState>().clock = &fake_clock;
  }
  void TearDown() override { cloud_account::reset_account_selection_for_tests(); }
  McpPairReply post(std::string_view secret) { return handle_mcp_pair_request(app_, secret); }
  Result<api_access::ApiSession> approve(std::string code, bool create = false, bool run = false,
                                         std::optional<std::string> group = std::nullopt) {
    return approve_mcp_pairing(app_, app_.state<McpPairingState>(), McpApproval{std::move(code), group, create, run});
  }
  // Writes the policy file straight into the workspace. Tests call it between requests, and the
  // next post or approve goes by the new values.
  void write_policy(bool enabled, int minutes) {
    dovevid::testing::write_file(
        ws_ / std::string(api_access::kPolicyFileName),
        std::string("{\"formatVersion\":1,\"enabled\":") + (enabled ? "true" : "false") +
            ",\"allowLegacyToken\":true,\"maxActiveSessions\":20,\"maxSessionMinutes\":" + std::to_string(minutes) +
            ",\"updatedAt\":null}");
  }
  command::AppContext app_;
  std::filesystem::path ws_;
};

std::string secret(char c) { return std::string(64, c); }

TEST_F(McpPairingTest, PairApproveCollect) {
  // One digit short, one too long, the right length with a letter outside hex, and empty: all four
  // get the same answer.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    McpPairReply reply = post(bad);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body.dump(), R"({"error":"invalid MCP pairing request"})");
  }
  McpPairReply first = post(secret('a'));
  ASSERT_EQ(first.status, 200);
  const std::string code = first.body["code"];
  EXPECT_EQ(first.body.dump(), R"({"code":")" + code + R"(","state":"pending"})");
  // Polling again with the same secret after ten seconds returns the waiting request's code and
  // does not open a second request.
  g_clock_ns += std::chrono::nanoseconds(10s).count();
  EXPECT_EQ(post(secret('a')).body["code"], code);
  EXPECT_NE(post(secret('A')).body["code"], code);  // the digest is over the text as sent

  EXPECT_EQ(approve("1234567").error(), "请输入 AI 工具显示的 8 位配对码");
  EXPECT_EQ(approve("123456789").error(), "请输入 AI 工具显示的 8 位配对码");
  // Spaces around the code and lower-case letters must not matter to the person typing it.
  std::string typed = "  " + code + " ";
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto session = approve(typed, false, true);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->label, "AI MCP 临时授权");
  EXPECT_EQ(session->scopes, (std::vector<std::string>{"profile-run", "read"}));
  EXPECT_EQ(session->request_limit, 500u);
  // A code works for one approval, even while the tool has not yet collected its token.
  EXPECT_EQ(approve(code).error(), "配对码已过期或已经使用，请让 AI 再检查一次Dovevid连接");

  McpPairReply collected = post(secret('a'));
  ASSERT_EQ(collected.body["state"], "approved");
  const std::string token = collected.body["token"];
  EXPECT_EQ(api_access::authenticate_api_request(app_, token, "", "profile-run").kind,
            api_access::ApiAuthKind::Principal);
  // Collecting used up the approval, so the same secret now opens a new request under a new code.
  McpPairReply again = post(secret('a'));
  EXPECT_EQ(again.body["state"], "pending");
  EXPECT_NE(again.body["code"], code);
}

TEST_F(McpPairingTest, LimitsExpiryAndPolicy) {
  // Eight different secrets fill the waiting list, so the ninth is turned away with 429.
  for (char c : std::string("abcdef01")) ASSERT_EQ(post(secret(c)).status, 200);
  McpPairReply busy = post(secret('2'));
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body.dump(), R"({"error":"MCP pairing is busy","retryAfterSeconds":30})");
  EXPECT_EQ(post(secret('b')).status, 200);  // a waiting tool still gets its code
  g_clock_ns += std::chrono::nanoseconds(120s).count();
  EXPECT_EQ(post(secret('2')).status, 200);  // the expired eight are gone

  // The session length is the smaller of the policy's maximum and 15 minutes: 10 gives 10 here,
  // and 60 gives 15 further down.
  write_policy(true, 10);
  std::string code = post(secret('3')).body["code"];
  auto ten = approve(code, true, true, "组一");
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->scopes, (std::vector<std::string>{"profile-manage", "profile-run", "read"}));
  EXPECT_EQ(ten->profile_groups, (std::vector<std::string>{"组一"}));
  EXPECT_EQ(*parse_rfc3339(ten->expires_at) - *parse_rfc3339(ten->created_at),
            std::chrono::minutes(10));
  write_policy(true, 60);
  code = post(secret('4')).body["code"];
  auto fifteen = approve(code);
  ASSERT_TRUE(fifteen);
  EXPECT_EQ(fifteen->scopes, (std::vector<std::string>{"read"}));
  EXPECT_EQ(*parse_rfc3339(fifteen->expires_at) - *parse_rfc3339(fifteen->created_at),
            std::chrono::minutes(15));

  code = post(secret('5')).body["code"];
  auto empty_group = approve(code, false, false, std::string(""));
  EXPECT_EQ(empty_group.error(), "API 会话环境组包含空值、重复、控制字符或超长字段");
  EXPECT_TRUE(approve(code));  // the refused approval left the request waiting

  write_policy(false, 60);
  EXPECT_EQ(post(secret('6')).body.dump(), R"({"error":"local API access is disabled"})");
}

}  // namespace
}  // namespace dovevid::mcp_pairing
