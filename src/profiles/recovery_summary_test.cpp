/*
 * Tests the counting, the consistency check and the JSON form on hand-made views, with no
 * workspace or browser. The first test sends views through counting and checking, the second edits
 * a valid summary case by case, and the third writes one to JSON and reads it back.
 */
#include "profiles/recovery_summary.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace dovevid::profiles {
namespace {

using State = ProfileRuntimeRecoveryState;

// Sets just what the counting reads. The cases expecting one blocked profile rely on block()
// clearing launchReady.
ProfileView view(State state, bool running, bool ready = true) {
  ProfileView v;
  v.profile.running = running;
  v.runtimeRecoveryState = state;
  if (!ready) v.block("blocked");
  return v;
}

TEST(RuntimeRecoverySummary, ActionRuleTable) {
  struct Case {
    std::vector<ProfileView> views;
    std::string action, status;
    std::uint64_t blocked = 0;
  };
  // An unready view in a proxy-restart or unverifiable state expects 0 blocked, because it counts
  // under its own state; an unready stopped view expects 1.
  const std::vector<Case> cases = {
      {{}, "none", "healthy"},
      {{view(State::RecoveredVerified, true)}, "none", "healthy"},
      {{view(State::RecoveredProxyRestartRequired, true, false)}, "stop-then-restart-proxy", "action-required"},
      {{view(State::Stopped, false, false)}, "resolve-other-launch-blockers", "action-required", 1},
      {{view(State::RecoveredUnverifiable, true, false)}, "review-runtime-before-restart", "action-required"},
      {{view(State::RecoveredUnverifiable, true, false), view(State::RecoveredProxyRestartRequired, true, false)},
       "review-recovery-and-launch-blockers", "action-required"},
      {{view(State::RecoveredProxyRestartRequired, true, false), view(State::Stopped, false, false)},
       "review-recovery-and-launch-blockers", "action-required", 1},
  };
  for (const Case& c : cases) {
    auto s = count_runtime_recovery(c.views);
    EXPECT_EQ(s.operatorAction, c.action);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.otherLaunchBlocked, c.blocked);
    EXPECT_TRUE(runtime_recovery_operator_actions(s)) << c.action;
  }
}

TEST(RuntimeRecoverySummary, ConsistencyCheckTable) {
  // No views give a healthy summary of zeros. Each case edits a copy of it, so cases cannot affect
  // each other.
  auto base = count_runtime_recovery({});
  struct Case {
    std::function<void(ProfileRuntimeRecoverySummary&)> edit;
    std::optional<std::string> error;
  };
  // The expected message shows which group of rules answers first. The version case works only
  // while kAppVersion differs from its literal.
  const std::vector<Case> cases = {
      {[](auto& s) { s.totalProfiles = 5000; }, std::nullopt},
      {[](auto& s) { s.totalProfiles = 5001; }, "恢复代理聚合摘要关系无效"},
      {[](auto& s) { s.totalProfiles = 2; s.runningProfiles = 2; s.liveProfiles = 1; }, "恢复代理聚合摘要关系无效"},
      {[](auto& s) { s.appVersion = "11.0.27"; }, "恢复代理聚合摘要关系无效"},
      {[](auto& s) { s.readOnly = false; }, "恢复代理聚合摘要关系无效"},
      {[](auto& s) { s.operatorAction = "stop-then-restart-proxy"; }, "恢复代理聚合摘要状态与处置关系无效"},
      {[](auto& s) { s.observationStable = false; }, "恢复代理聚合摘要状态与处置关系无效"},
      {[](auto& s) { s = unverifiable_runtime_recovery_summary(); }, std::nullopt},
      {[](auto& s) { s = unverifiable_runtime_recovery_summary(); s.totalProfiles = 1; }, "恢复代理聚合摘要不可确认状态无效"},
  };
  for (const Case& c : cases) {
    auto s = base;
    c.edit(s);
    auto checked = runtime_recovery_operator_actions(s);
    if (c.error) {
      // Stops the test here on an unexpected success, before error() is read.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
  }
}

TEST(RuntimeRecoverySummary, SixteenMembersInOrderReadBackExactly) {
  auto s = count_runtime_recovery({view(State::Live, true)});
  Json j = to_json(s);
  ASSERT_EQ(j.size(), 16u);
  // Needs a Json that keeps insertion order; sorted keys would put appVersion first.
  EXPECT_EQ(j.begin().key(), "formatVersion");
  EXPECT_EQ((--j.end()).key(), "privateInputsOmitted");
  auto back = runtime_recovery_summary_from_json(j);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(to_json(*back), j);
  // One member too many must be refused, even with the sixteen others intact.
  j["extra"] = 1;
  EXPECT_FALSE(runtime_recovery_summary_from_json(j));
}

}  // namespace
}  // namespace dovevid::profiles
