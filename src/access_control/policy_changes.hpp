#pragma once
// Changing the access policy by preview then commit, and acknowledging the alert of an automatic repair.
// The preview's token is a digest of everything the change depends on (the current policy, the requested
// one, whether a verifier is stored, how many profiles run); the commit recomputes it under the
// profile-operation lock and refuses when anything the user saw has changed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "access_control/access_control.hpp"
#include "access_control/access_policy.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"

namespace dovevid::access_control {

struct AccessPolicyPreview {
  bool enabled = false;
  std::string default_role;
  std::uint16_t session_timeout_minutes = 0;
  bool requires_new_passphrase = false;
  std::uint64_t active_profile_count = 0;
  std::string token;
};
Json access_policy_preview_to_json(const AccessPolicyPreview& preview);

Result<AccessPolicyPreview> build_access_policy_preview(command::AppContext& app,
                                                        const std::filesystem::path& workspace_root,
                                                        AccessControlState& state, const AccessPolicyInput& input);

Result<AccessControlStatus> commit_access_policy(command::AppContext& app, const AccessPolicyInput& input,
                                                 std::optional<std::string_view> admin_passphrase,
                                                 std::string_view expected_token);

inline constexpr std::string_view kRecoveryConfirmation = "BIAOTU_ITZZOO_CNSBFOJN_DDCZRRXS";
// True when an alert was removed, false when there was none.
Result<bool> acknowledge_access_policy_recovery(command::AppContext& app, std::string_view confirmation);

}  // namespace dovevid::access_control
