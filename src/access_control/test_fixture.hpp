/*
 * Gives access control tests a resolved workspace, paths to the policy files and a clock that
 * stands still until a test advances it. SetUp resets the clock reading but does not attach it to
 * a state; a test does that with use_fake_clock before relying on time. The policy helpers build
 * JSON text and write it straight to disk, without going through the module's own saving code.
 */
#pragma once
// Shared pieces of the access control tests: a fresh workspace, a clock the test moves by hand, and the
// policy documents the tests write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "access_control/access_control.hpp"
#include "access_control/access_policy.hpp"
#include "cloud_account/account_workspace.hpp"
#include "support/test_env.hpp"

namespace dovevid::access_control::testing {

// Atomic because test threads may read the clock while another advances it.
inline std::atomic<std::int64_t> g_fake_clock_ns{0};
inline BootInstant fake_clock() { return BootInstant{g_fake_clock_ns.load()}; }
inline void advance_clock(std::chrono::nanoseconds by) { g_fake_clock_ns += by.count(); }

// The role is inserted unescaped and the minutes unchecked, so a test can also produce values that
// the policy reader should refuse.
inline std::string policy_text(bool enabled, std::string_view role = "operator", int minutes = 30) {
  return std::string("{\n  \"formatVersion\": 1,\n  \"enabled\": ") + (enabled ? "true" : "false") +
         ",\n  \"defaultRole\": \"" + std::string(role) + "\",\n  \"sessionTimeoutMinutes\": " +
         std::to_string(minutes) + ",\n  \"updatedAt\": null\n}";
}

class AccessControlTest : public dovevid::testing::IsolatedTest {
 protected:
  void SetUp() override {
    // Clears any selection left by an earlier test before the workspace is resolved, since the
    // selection can decide the directory.
    cloud_account::reset_account_selection_for_tests();
    auto resolved = cloud_account::resolve_workspace_dir();
    ASSERT_TRUE(resolved) << resolved.error();
    workspace_ = *resolved;
    // Restarts from one fixed reading, whatever earlier tests added.
    g_fake_clock_ns = std::chrono::nanoseconds(std::chrono::hours(1000)).count();
  }
  void TearDown() override { cloud_account::reset_account_selection_for_tests(); }

  std::filesystem::path policy_path() const { return workspace_ / std::string(kPolicyFileName); }
  std::filesystem::path copy_path() const { return workspace_ / std::string(kLastGoodFileName); }
  std::filesystem::path alert_path() const { return workspace_ / std::string(kRecoveryAlertFileName); }
  // Both files get identical bytes; a test that needs them to differ must change one afterwards.
  void write_policy(const std::string& bytes) {
    dovevid::testing::write_file(policy_path(), bytes);
    dovevid::testing::write_file(copy_path(), bytes);
  }
  // A state on the hand-moved clock.
  static void use_fake_clock(AccessControlState& state) { state.clock = &fake_clock; }

  std::filesystem::path workspace_;
};

inline bool have_session_bus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus;
}

// This is a macro because GTEST_SKIP returns from the function it stands in; inside a helper it
// would leave only the helper. The enclosing function must return void.
#define DOVEVID_REQUIRE_KEYRING()                                                                \
  do {                                                                                           \
    if (!::dovevid::access_control::testing::have_session_bus())                                 \
      GTEST_SKIP() << "no session bus: run through src/platform/linux/with_keyring.sh";          \
  } while (0)

}  // namespace dovevid::access_control::testing
