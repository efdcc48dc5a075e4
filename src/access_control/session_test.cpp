/*
 * Exercises the administrator session from unlock to expiry or explicit lock, together with the
 * limit on failed unlocks and the audit events left behind. Session time moves by advance_clock,
 * so deadlines are checked to the millisecond without sleeping. Tests that need protection
 * switched on call enable_locked first, then act through the small fixture wrappers and look at
 * the returned status, the shared session state or the audit log.
 */
#include <barrier>
#include <chrono>
#include <thread>

#include "access_control/access_control.hpp"
#include "support/access_keyring_fixture.hpp"
#include "base/time.hpp"

namespace dovevid::access_control {
namespace {

using namespace std::chrono_literals;
using testing::advance_clock;

constexpr const char* kPassphrase = "administrator passphrase";

class SessionTest : public testing::KeyringTest {
 protected:
  Result<AccessControlStatus> unlock(std::string_view passphrase) {
    return unlock_administrator(workspace_, state(), passphrase);
  }
  Result<AccessControlStatus> status() { return build_access_control_status(workspace_, state()); }
  // Success gives an empty string, so comparing with an expected error text also fails when an
  // unlock unexpectedly works.
  std::string unlock_error(std::string_view passphrase) {
    auto outcome = unlock(passphrase);
    return outcome ? std::string() : outcome.error();
  }
};

TEST_F(SessionTest, UnlockWhileOffChangesNothing) {
  auto outcome = unlock("anything");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->role, "administrator");
  EXPECT_FALSE(outcome->elevated);
  EXPECT_FALSE(outcome->session_expires_at);
  EXPECT_FALSE((*state().session.lock("x"))->deadline);
  EXPECT_TRUE(audit_events("unlock-administrator").empty());
}

TEST_F(SessionTest, UnlockLockAndExpiry) {
  enable_locked(kPassphrase, "operator", 5);
  auto locked = status();
  ASSERT_TRUE(locked) << locked.error();
  EXPECT_EQ(locked->role, "operator");
  EXPECT_FALSE(locked->elevated);

  EXPECT_EQ(unlock_error("wrong passphrase"), "管理员口令错误");
  auto opened = unlock(kPassphrase);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->role, "administrator");
  EXPECT_TRUE(opened->elevated);
  EXPECT_EQ(opened->permissions.size(), 10u);
  ASSERT_TRUE(opened->session_expires_at);
  auto expires = parse_rfc3339(*opened->session_expires_at);
  ASSERT_TRUE(expires);
  // The reported expiry is wall-clock time, which the hand-moved clock does not control, so it is
  // compared with a tolerance.
  EXPECT_LT(std::chrono::abs(*expires - (now_utc() + 5min)), 5s);

  // The session ends after its length on the session clock, however it is used meanwhile.
  advance_clock(5min - 1ms);
  ASSERT_TRUE(require_access_permission_in(workspace_, state(), AccessPermission::Destructive));
  // The two steps add up to exactly 5 minutes, so a session whose deadline is just reached has
  // already ended.
  advance_clock(1ms);
  auto lapsed = status();
  ASSERT_TRUE(lapsed);
  EXPECT_EQ(lapsed->role, "operator");
  EXPECT_FALSE(lapsed->elevated);
  EXPECT_FALSE(lapsed->session_expires_at);

  ASSERT_TRUE(unlock(kPassphrase));
  ASSERT_TRUE(lock_access_control(state()));
  EXPECT_EQ(status()->role, "operator");
  // Locking without a session is still recorded.
  ASSERT_TRUE(lock_access_control(state()));

  auto unlocks = audit_events("unlock-administrator");
  // One wrong attempt, the first success and the second success after expiry.
  ASSERT_EQ(unlocks.size(), 3u);
  EXPECT_FALSE(unlocks[0].success);
  EXPECT_EQ(unlocks[0].message, "管理员口令验证失败");
  EXPECT_TRUE(unlocks[1].success);
  EXPECT_EQ(unlocks[1].message, "管理员会话已解锁");
  auto locks = audit_events("lock-access-control");
  // The other two are the explicit calls above; the session that lapsed by time added no lock
  // event.
  ASSERT_EQ(locks.size(), 3u);  // one of them by enable_locked
  EXPECT_EQ(locks.back().message, "管理员会话已锁定");
  auto everything = audit::read_audit_page(workspace_, 200);
  ASSERT_TRUE(everything);
  for (const auto& event : *everything) EXPECT_EQ(event.message.find(kPassphrase), std::string::npos);
}

TEST_F(SessionTest, SuccessfulUnlockForgetsEarlierFailures) {
  enable_locked(kPassphrase);
  // Four failures stay one below the limit of five. If the success did not clear them, the next
  // four would bring the total to eight and some would get the throttle message instead.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(unlock_error("wrong passphrase"), "管理员口令错误");
  ASSERT_TRUE(unlock(kPassphrase));
  EXPECT_TRUE((*state().session.lock("x"))->failed_attempts.empty());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(unlock_error("wrong passphrase"), "管理员口令错误");
  EXPECT_TRUE(unlock(kPassphrase));
}

TEST_F(SessionTest, ThrottleHoldsUnderParallelAttempts) {
  enable_locked(kPassphrase);
  constexpr int kThreads = 12;
  std::vector<std::string> outcomes(kThreads);
  // The barrier releases all twelve threads together so that their attempts overlap. Each thread
  // writes only its own slot of outcomes, which is read after the joins.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      outcomes[i] = unlock_error("wrong passphrase");
    });
  for (auto& t : threads) t.join();
  int wrong = 0, throttled = 0;
  for (const auto& o : outcomes) {
    if (o == "管理员口令错误") ++wrong;
    if (o.starts_with("管理员解锁失败次数过多，请在 ")) ++throttled;
  }
  // Attempts still being checked must count towards the limit, or several threads could pass
  // before the first failure is stored.
  EXPECT_EQ(wrong, 5);
  EXPECT_EQ(throttled, kThreads - 5);
  EXPECT_EQ(audit_events("unlock-administrator").size(), 5u) << "a throttled attempt is not recorded";

  // Even the right passphrase waits until the oldest failure is 300 seconds old.
  EXPECT_EQ(unlock_error(kPassphrase), "管理员解锁失败次数过多，请在 300 秒后重试");
  advance_clock(250400ms);
  // 49.6 seconds remain and the fraction is dropped.
  EXPECT_EQ(unlock_error(kPassphrase), "管理员解锁失败次数过多，请在 49 秒后重试");
  advance_clock(49500ms);
  // Only 0.1 seconds remain; the message says 1, not 0.
  EXPECT_EQ(unlock_error(kPassphrase), "管理员解锁失败次数过多，请在 1 秒后重试");
  advance_clock(100ms);
  auto opened = unlock(kPassphrase);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->elevated);
}

TEST_F(SessionTest, MissingVerifierIsNotCountedAsAFailure) {
  enable_locked(kPassphrase);
  ASSERT_TRUE(remove_administrator_verifier(*open_administrator_verifier_entry()));
  // Six tries exceed the limit of five, yet the last still reports the missing credential and not
  // the throttle.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(unlock_error(kPassphrase), "管理员凭据缺失，请检查诊断并恢复凭据");
  auto s = state().session.lock("x");
  EXPECT_TRUE((*s)->failed_attempts.empty());
  // Each failed try must also give back its in-flight place, or these would use up the limit.
  EXPECT_EQ((*s)->attempts_in_flight, 0u);
}

}  // namespace
}  // namespace dovevid::access_control
