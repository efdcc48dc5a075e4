#pragma once
// What a policy commit needs of the profile store, which is built on top of this module: the
// profile-operation lock that launches and stops take too (so no profile starts or stops between the checked
// preview and the write, and two commits never overlap), and the number of profiles marked running. The
// profile store installs its own at start-up; until it does, a lock of this module and a direct count of
// "profiles.json" stand in.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/result.hpp"
#include "command/app_context.hpp"

namespace dovevid::access_control {

struct ProfileStoreLink {
  // A guard that holds the profile-operation lock until it is destroyed, or the refusal.
  Result<std::shared_ptr<void>> (*acquire_profile_operation_lock)(command::AppContext& app) = nullptr;
  Result<std::uint64_t> (*count_running_profiles)(command::AppContext& app,
                                                  const std::filesystem::path& workspace_root) = nullptr;
};

// Installs the profile store's operations; a member left null keeps the stand-in.
void install_profile_store_link(const ProfileStoreLink& link);

Result<std::shared_ptr<void>> acquire_profile_operation_lock(command::AppContext& app);
Result<std::uint64_t> count_running_profiles(command::AppContext& app, const std::filesystem::path& workspace_root);

}  // namespace dovevid::access_control
