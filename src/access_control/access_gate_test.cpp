/*
 * Checks the permission gate from the bare role table up to the application handle. Most cases
 * write a policy into the fixture's workspace, ask the gate and compare the exact refusal text;
 * the session case also replaces the state's clock, so that a deadline can be met to the
 * nanosecond. Policies are rewritten in the middle of a test, which works because the gate reads
 * the file on every call.
 */
#include "access_control/access_control.hpp"

#include <chrono>

#include "access_control/test_fixture.hpp"
#include "command/app_context.hpp"
#include "support/test_env.hpp"

namespace dovevid::access_control {
namespace {

using namespace std::chrono_literals;
using testing::AccessControlTest;
using testing::advance_clock;
using testing::policy_text;

TEST(AccessRoles, RolePermissionMatrix) {
  // One row per role, one column per permission in enumeration order.
  struct Row {
    // A name as a policy could spell it; the last two rows show that wrong case and an empty name
    // hold nothing.
    std::string_view role;
    std::array<bool, 10> holds;
  };
  const Row rows[] = {
      {"administrator", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"operator", {1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
      {"auditor", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Administrator", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  // Written out by hand, so that a renamed or reordered permission fails here.
  const std::array<std::string_view, 10> names{"profile-manage", "profile-run", "proxy-check", "backup-create",
                                               "window-layout",  "destructive", "secrets",     "governance",
                                               "repair",         "transfer"};
  for (const auto& row : rows) {
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < kAllAccessPermissions.size(); ++i) {
      EXPECT_EQ(permission_name(kAllAccessPermissions[i]), names[i]);
      EXPECT_EQ(role_has_permission(row.role, kAllAccessPermissions[i]), row.holds[i])
          << row.role << " / " << names[i];
      // Built in column order, so the comparison below also fixes the order of the returned names.
      if (row.holds[i]) expected.emplace_back(names[i]);
    }
    EXPECT_EQ(permissions_for_role(row.role), expected) << row.role;
  }
}

using AccessGateTest = AccessControlTest;

TEST_F(AccessGateTest, GateFollowsTheDefaultRoleAndTheSession) {
  AccessControlState state;
  use_fake_clock(state);
  // Turns a decision into text: empty when allowed, otherwise the refusal message.
  auto gate = [&](AccessPermission p) {
    auto decided = require_access_permission_in(workspace_, state, p);
    return decided ? std::string() : decided.error();
  };

  // No policy at all: everybody is administrator.
  for (AccessPermission p : kAllAccessPermissions) EXPECT_EQ(gate(p), "");

  write_policy(policy_text(true, "operator"));
  // WindowLayout is the last permission the operator holds and Destructive the first one beyond
  // it.
  EXPECT_EQ(gate(AccessPermission::WindowLayout), "");
  EXPECT_EQ(gate(AccessPermission::Destructive), "当前 operator 角色没有执行此操作的权限，请管理员解锁");

  write_policy(policy_text(true, "auditor"));
  for (AccessPermission p : kAllAccessPermissions)
    EXPECT_EQ(gate(p), "当前 auditor 角色没有执行此操作的权限，请管理员解锁");

  // An open session lasts until its deadline on the session clock, not a moment longer.
  (*state.session.lock("x"))->deadline = session_deadline_from_now(state, 5);
  // Leaves one nanosecond of the session; the next step lands exactly on the deadline, which
  // already counts as over.
  advance_clock(5min - 1ns);
  EXPECT_EQ(gate(AccessPermission::Transfer), "");
  advance_clock(1ns);
  EXPECT_EQ(gate(AccessPermission::Transfer), "当前 auditor 角色没有执行此操作的权限，请管理员解锁");
  EXPECT_FALSE((*state.session.lock("x"))->deadline) << "a lapsed deadline is cleared";

  // While access control is off a leftover deadline plays no part.
  write_policy(policy_text(false, "auditor"));
  EXPECT_EQ(gate(AccessPermission::Governance), "");
}

TEST_F(AccessGateTest, GateThroughTheApplicationHandle) {
  // A fresh handle has no open session, so the default role decides; the workspace is found by
  // resolve_workspace_dir instead of being passed in.
  command::AppContext app;
  write_policy(policy_text(true, "operator"));
  EXPECT_TRUE(require_access_permission(app, AccessPermission::ProfileRun));
  auto refused = require_access_permission(app, AccessPermission::Secrets);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "当前 operator 角色没有执行此操作的权限，请管理员解锁");
}

TEST_F(AccessGateTest, PoisonedStateRefusesInsteadOfCrashing) {
  AccessControlState state;
  write_policy(policy_text(true, "operator"));
  (*state.session.lock("x")).poison();
  // The operator holds ProfileRun, so this refusal can only come from the lock.
  auto refused = require_access_permission_in(workspace_, state, AccessPermission::ProfileRun);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "访问控制状态锁定失败");
  // Off needs no state at all.
  write_policy(policy_text(false));
  EXPECT_TRUE(require_access_permission_in(workspace_, state, AccessPermission::ProfileRun));
}

TEST_F(AccessGateTest, WritingCommandLineModesRunOnlyWhileAccessControlIsOff) {
  // No policy has been written yet, which reads as off.
  EXPECT_TRUE(ensure_cli_allowed_by_access_policy());
  write_policy(policy_text(true, "operator"));
  auto refused = ensure_cli_allowed_by_access_policy();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "访问控制已启用；写入型 CLI 已停用，请在桌面应用中按角色权限操作");
  // A damaged policy must refuse as well and not pass for one that is off.
  dovevid::testing::write_file(policy_path(), "{");
  refused = ensure_cli_allowed_by_access_policy();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "访问控制策略 JSON 已损坏");
}

}  // namespace
}  // namespace dovevid::access_control
