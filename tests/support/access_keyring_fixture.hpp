#pragma once
// The fixture of the tests that need the credential store: a fresh workspace, no stored verifier, the
// application handle with its state on the hand-moved clock, and the way the pages turn access control on.
#include <string>
#include <vector>

#include "access_control/administrator_verifier.hpp"
#include "access_control/policy_changes.hpp"
#include "access_control/test_fixture.hpp"
#include "audit/audit_reading.hpp"
#include "command/app_context.hpp"

namespace dovevid::access_control::testing {

class KeyringTest : public AccessControlTest {
 protected:
  void SetUp() override {
    DOVEVID_REQUIRE_KEYRING();
    AccessControlTest::SetUp();
    ASSERT_TRUE(remove_administrator_verifier(*open_administrator_verifier_entry()));
    use_fake_clock(state());
  }
  void TearDown() override {
    if (have_session_bus()) (void)remove_administrator_verifier(*open_administrator_verifier_entry());
    AccessControlTest::TearDown();
  }

  AccessControlState& state() { return app_.state<AccessControlState>(); }

  static AccessPolicyInput input(bool enabled, std::string role = "operator", std::uint16_t minutes = 30) {
    return AccessPolicyInput{enabled, std::move(role), minutes};
  }

  // Preview then commit, as the pages do.
  Result<AccessControlStatus> change(const AccessPolicyInput& to, std::optional<std::string> passphrase) {
    auto preview = build_access_policy_preview(app_, workspace_, state(), to);
    if (!preview) return fail(preview.error());
    return commit_access_policy(app_, to, passphrase, preview->token);
  }

  // Access control on with the operator role; the commit leaves an administrator session open, which this
  // closes again.
  void enable_locked(const std::string& passphrase, std::string role = "operator", std::uint16_t minutes = 30) {
    auto on = change(input(true, role, minutes), passphrase);
    ASSERT_TRUE(on) << on.error();
    ASSERT_TRUE(lock_access_control(state()));
  }

  std::vector<audit::AuditEvent> audit_events(std::string_view action) {
    std::vector<audit::AuditEvent> out;
    auto page = audit::read_audit_page(workspace_, 200);
    if (!page) return out;
    for (auto& event : *page)
      if (event.action == action) out.push_back(event);
    return out;
  }

  command::AppContext app_;
};

}  // namespace dovevid::access_control::testing
