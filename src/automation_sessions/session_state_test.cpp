#include "automation_sessions/session_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "browser/process_identity.hpp"
#include "support/test_env.hpp"

namespace dovevid::automation_sessions {
namespace {

namespace fs = std::filesystem;

class SessionState : public testing::IsolatedTest {
 protected:
  AutomationSessionLease lease(char n, std::string expires = "") {
    AutomationSessionLease l;
    l.id = std::string(8, n) + "-1111-4111-8111-111111111111";
    l.profileId = std::string(8, n) + "-2222-4222-8222-222222222222";
    l.port = static_cast<std::uint16_t>(40000 + n);
    const UtcTime now = now_utc();
    l.createdAt = format_rfc3339(now);
    l.expiresAt = expires.empty() ? format_rfc3339(now + std::chrono::minutes(5)) : expires;
    // This test process: a live identity (not a browser, so it never counts as the session's browser).
    auto self = browser::read_process_identity(static_cast<std::uint32_t>(getpid()));
    l.identity = self ? *self : browser::ProcessIdentity{1, 1, "/x"};
    return l;
  }
  fs::path file() const { return root() / "automation-session-leases.json"; }
};

TEST_F(SessionState, ChangesReachTheFileFirstAndFailedWritesLeaveTheMap) {
  LiveSessions live;
  ASSERT_TRUE(insert_automation_session(root(), live, lease('a')));
  EXPECT_EQ(insert_automation_session(root(), live, lease('a')).error(), "自动化会话 ID 已存在");
  ASSERT_EQ(read_automation_lease_store(root())->size(), 1u);

  // A folder in the file's place makes every write fail: the map keeps its entries and gains none.
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_FALSE(insert_automation_session(root(), live, lease('b')));
  EXPECT_EQ(live.size(), 1u);
  EXPECT_FALSE(remove_profile_sessions_persisting_first(root(), live, lease('a').profileId));
  EXPECT_EQ(live.size(), 1u);
  fs::remove(file());

  // The exact profile id only; the last session takes the file with it.
  ASSERT_TRUE(insert_automation_session(root(), live, lease('b')));
  std::string upper = lease('a').profileId;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(remove_profile_sessions_persisting_first(root(), live, upper));
  EXPECT_EQ(live.size(), 2u);
  ASSERT_TRUE(remove_profile_sessions_persisting_first(root(), live, lease('a').profileId));
  ASSERT_TRUE(remove_profile_sessions_persisting_first(root(), live, lease('b').profileId));
  EXPECT_TRUE(live.empty());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SessionState, ListBindingsAndDrift) {
  LiveSessions live;
  const std::string same = format_rfc3339(now_utc() + std::chrono::minutes(10));
  auto late = lease('1');
  auto b = lease('c', same), a = lease('b', same);
  for (auto* l : {&late, &a, &b}) ASSERT_TRUE(insert_automation_session(root(), live, *l));
  auto list = build_automation_session_list(live, now_utc());
  ASSERT_EQ(list.total, 3u);
  // By expiry, ties by id.
  EXPECT_EQ(list.sessions[0].id, late.id);
  EXPECT_EQ(list.sessions[1].id, a.id);
  EXPECT_EQ(list.sessions[2].id, b.id);
  EXPECT_EQ(list.sessions[1].endpoint, "http://127.0.0.1:" + std::to_string(a.port));
  EXPECT_TRUE(list.sessions[1].crashContainment);
  EXPECT_EQ(to_json(list).dump().find("token"), std::string::npos);

  auto leases = *read_automation_lease_store(root());
  EXPECT_EQ(count_session_id_drift(live, leases), 0u);
  leases.push_back(leases[0]);
  EXPECT_EQ(count_session_id_drift(live, leases), 1u);  // a repeated id
  leases.pop_back();
  leases.pop_back();
  EXPECT_EQ(count_session_id_drift(live, leases), 1u);  // a map entry missing from the file

  AutomationSessionState state;
  state.live_sessions = live;
  auto bindings = automation_session_bindings(state);
  ASSERT_EQ(bindings.size(), 3u);
  EXPECT_EQ(bindings[0].profileId, late.profileId);  // by profile id, not by start
  EXPECT_EQ(bindings[2].profileId, b.profileId);
}

TEST_F(SessionState, HealthIdleAndWithDrift) {
  AutomationSessionState state;
  auto idle = build_automation_session_health(root(), state, std::nullopt, now_utc());
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(idle->activeSessions + idle->persistedLeases + idle->preservedEvidence + idle->drift, 0u);
  EXPECT_FALSE(idle->recoveryPending);

  // A lease on disk the map lacks, and its identity is no browser: drift 1, nothing active, pending.
  ASSERT_TRUE(write_automation_lease_store(root(), {lease('d')}));
  auto drifted = build_automation_session_health(root(), state, std::nullopt, now_utc());
  ASSERT_TRUE(drifted);
  EXPECT_EQ(drifted->persistedLeases, 1u);
  EXPECT_EQ(drifted->drift, 1u);
  EXPECT_EQ(drifted->activeSessions, 0u);
  EXPECT_TRUE(drifted->recoveryPending);

  // A damaged file is the read's message.
  testing::write_file(file(), "[");
  EXPECT_EQ(build_automation_session_health(root(), state, std::nullopt, now_utc()).error(), "自动化会话租约 JSON 已损坏");
}

}  // namespace
}  // namespace dovevid::automation_sessions
