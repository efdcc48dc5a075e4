#pragma once
// How the pages, the write results and the bulk previews see a profile: the stored record plus whether it can
// launch now, the one reason why not, and what is known about its running browser; and the proof that running
// proxied browsers stay isolated from each other.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "command/app_context.hpp"
#include "profiles/profile_record.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::profiles {

enum class ProfileRuntimeRecoveryState { Stopped, Live, RecoveredVerified, RecoveredProxyRestartRequired, RecoveredUnverifiable };
std::string_view recovery_state_word(ProfileRuntimeRecoveryState state);
enum class ProxyRuntimeState { Inactive, NotManaged, ManagedVerified, ManagedPreviousLease, ManagedAssignmentChanged, Unverifiable };
std::string_view proxy_runtime_state_word(ProxyRuntimeState state);

struct ProfileView {
  BrowserProfile profile;
  bool launchReady = true;
  std::optional<std::string> launchBlocker;
  ProfileRuntimeRecoveryState runtimeRecoveryState = ProfileRuntimeRecoveryState::Stopped;
  ProxyRuntimeState proxyRuntimeState = ProxyRuntimeState::Inactive;
  void block(std::string message) {
    launchReady = false;
    launchBlocker = std::move(message);
  }
};
Json to_json(const ProfileView& view);

// What a view needs of one stored proxy record (the proxy store fills it).
struct ProxyRecordFacts {
  std::string id;
  bool enabled = true;
  std::optional<std::string> expiresOn;  // YYYY-MM-DD
  bool checking = false;                 // a check of it runs now
  std::string status;                    // "online", ...
  std::optional<std::string> exitIp;
  std::optional<std::string> confirmedExitIp;
  std::optional<std::string> lastCheckTransport;
  std::optional<std::string> lastCheckedAt;
  std::optional<std::string> currentTransport;  // the route a check would use now
};

// The neighbours the views ask; each has a stand-in that errs on the blocking side until its owner installs
// the real one.
struct ProfileViewSources {
  // The stored proxies (stand-in: none, so every bound proxy "no longer exists").
  std::function<Result<std::vector<ProxyRecordFacts>>(const std::filesystem::path&)> proxies;
  // Whether Microsoft Edge (or its stand-in browser) is installed (stand-in: not found).
  std::function<bool()> edge_available;
  // The kernel an unpinned Chromium profile would run (stand-in: none found).
  std::function<Status(const std::filesystem::path&)> unpinned_kernel;
  // The extension launch gate (stand-in: no refusal, as with no policy).
  std::function<Status(const std::filesystem::path&, const BrowserProfile&)> extension_gate;
  // The recovered-proxy stop-evidence blocker of one stopped profile (stand-in: any entry of the evidence
  // folder is unscoped damage and blocks every launch).
  std::function<Result<std::function<std::optional<std::string>(const std::string&)>>(const std::filesystem::path&)>
      stop_evidence;
  // The live check of a manual proxy before a launch (stand-in: refused).
  std::function<Result<Json>(const BrowserProfile&, const std::optional<std::string>&)> launch_proxy_check;
};
void install_profile_view_sources(const ProfileViewSources& sources);  // members left empty keep the stand-in
// The sources in force, for the launch's own checks of the same conditions.
ProfileViewSources profile_view_sources();

struct ConfirmedExit {
  std::string managedProxyIdSha256;
  std::string confirmedProxyExitSha256;
};
using ConfirmedExitIndex = std::map<std::string, ConfirmedExit>;
struct ExitIsolationProof {
  std::set<std::string> exits;
  bool unproven = false;
};

ConfirmedExitIndex index_confirmed_exits(const std::vector<BrowserProfile>& profiles,
                                         const std::vector<ProxyRecordFacts>& proxies);
Result<ProfileRuntimeRecoveryState> classify_runtime_recovery_state(const BrowserProfile& profile,
                                                                    const std::filesystem::path& data_dir,
                                                                    bool readopted,
                                                                    const std::optional<LeaseBindingFacts>& reaudit);
bool managed_exit_binding_matches(const LeaseBindingFacts& binding, const ConfirmedExit& entry);
Result<ProxyRuntimeState> classify_proxy_runtime_state(const std::optional<LeaseBindingFacts>& binding,
                                                       const ConfirmedExit* entry);
Status annotate_runtime_recovery_states(const std::filesystem::path& workspace, std::vector<ProfileView>& views,
                                        const std::vector<RuntimeObservation>& observations);
Status annotate_proxy_runtime_states(std::vector<ProfileView>& views, const std::vector<RuntimeObservation>& observations,
                                     const ConfirmedExitIndex& index);
Status check_running_exit_isolation(std::string_view profile_id, const std::optional<LeaseBindingFacts>& binding,
                                    const ConfirmedExitIndex& index, ExitIsolationProof& proof);
Result<ExitIsolationProof> verify_running_exit_isolation(const std::vector<RuntimeObservation>& observations,
                                                         const ConfirmedExitIndex& index);
// The launch gate of a profile bound to a confirmed exit, against the running browsers' proof.
Status check_confirmed_exit_isolation(std::string_view exit_digest, const ExitIsolationProof& proof);
void apply_exit_conflict_blockers(std::vector<ProfileView>& views, const ConfirmedExitIndex& index,
                                  const ExitIsolationProof& proof);
// The base launch readiness of each profile, in store order.
std::vector<ProfileView> build_profile_views(const std::vector<BrowserProfile>& profiles,
                                             const std::vector<ProxyRecordFacts>& proxies, bool edge_available,
                                             UtcTime now);
void sort_profiles_for_views(std::vector<BrowserProfile>& profiles);

Result<std::vector<ProfileView>> list_profile_views(const std::filesystem::path& workspace, RuntimeState& state);
Result<std::vector<ProfileView>> list_profile_views_for_app(command::AppContext& app);

// None when the profile has no manual proxy; else the live check's result or the refusal.
Result<std::optional<Json>> check_manual_proxy_before_launch(const BrowserProfile& profile,
                                                             const std::optional<std::string>& password);

// The result of a single-profile write, after the stored record was read back and compared.
Result<Json> verify_profile_write(command::AppContext& app, RuntimeState& state, std::string_view action,
                                  const std::optional<std::string>& requested_id, const BrowserProfile& written);

}  // namespace dovevid::profiles
