#pragma once
// The one aggregate answer about running profiles after a restart: how many run, how many a previous run left
// behind, in which recovery state they are and what the operator should do next; with the consistency check
// every reader applies before trusting such a summary.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "profiles/runtime_state.hpp"
#include "profiles/views.hpp"

namespace dovevid::profiles {

struct ProfileRuntimeRecoverySummary {
  std::uint64_t formatVersion = 1;
  std::string appVersion;
  std::string generatedAt;
  std::string status;
  std::string operatorAction;
  std::uint64_t totalProfiles = 0;
  std::uint64_t runningProfiles = 0;
  std::uint64_t liveProfiles = 0;
  std::uint64_t recoveredVerified = 0;
  std::uint64_t recoveredProxyRestartRequired = 0;
  std::uint64_t recoveredUnverifiable = 0;
  std::uint64_t otherLaunchBlocked = 0;
  bool observationStable = true;
  bool processIdentityBound = true;
  bool readOnly = true;
  bool privateInputsOmitted = true;
};
Json to_json(const ProfileRuntimeRecoverySummary& summary);
// Exactly the sixteen members, each of its type.
Result<ProfileRuntimeRecoverySummary> runtime_recovery_summary_from_json(const Json& value);

ProfileRuntimeRecoverySummary count_runtime_recovery(const std::vector<ProfileView>& views);
Status runtime_recovery_operator_actions(const ProfileRuntimeRecoverySummary& summary);
ProfileRuntimeRecoverySummary unverifiable_runtime_recovery_summary();
// Two complete observations one after the other; refused when they differ.
Result<ProfileRuntimeRecoverySummary> build_runtime_recovery_summary(command::AppContext& app, RuntimeState& state);
// The view of one profile, as the local API answers after a create.
Result<ProfileView> profile_runtime_view(command::AppContext& app, const BrowserProfile& profile);

}  // namespace dovevid::profiles
