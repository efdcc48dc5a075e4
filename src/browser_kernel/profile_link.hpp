#pragma once
// What kernel changes need of the profile store: exclusive maintenance of the runtime state (its flag and the
// profile-operation lock, held for a whole kernel command), the number of running profiles, and the profile
// records for pre-change pinning. Tests may put their own running count behind the same call.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/result.hpp"
#include "command/app_context.hpp"

namespace dovevid::browser_kernel {

struct KernelProfileLink {
  Result<std::shared_ptr<void>> (*begin_exclusive_maintenance)(command::AppContext& app) = nullptr;
  Result<std::uint64_t> (*count_running_profiles)(command::AppContext& app) = nullptr;
};

// A member left null keeps the runtime state's own operation.
void install_kernel_profile_link(const KernelProfileLink& link);

Result<std::shared_ptr<void>> begin_exclusive_maintenance(command::AppContext& app);
Result<std::uint64_t> count_running_profiles(command::AppContext& app);

// Pins every Chromium profile that follows the active kernel to it before the active kernel changes.
Status backfill_profile_kernel_pins(const std::filesystem::path& root);

}  // namespace dovevid::browser_kernel
