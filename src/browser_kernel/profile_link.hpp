#pragma once
// What kernel changes need of the profile store: the exclusive maintenance (its flag and the profile-operation
// lock, held for a whole kernel command), the number of running profiles, and the profile records for
// pre-change pinning. The profile store installs its own at start-up; until it does, stand-ins of this module
// serve: a process-wide flag with the access gate's profile-operation lock, its running count, and
// "profiles.json" read and written as the array of records it is.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"

namespace dovevid::browser_kernel {

struct KernelProfileLink {
  Result<std::shared_ptr<void>> (*begin_exclusive_maintenance)(command::AppContext& app) = nullptr;
  Result<std::uint64_t> (*count_running_profiles)(command::AppContext& app, const std::filesystem::path& root) = nullptr;
  // The records of profiles.json in stored order (an empty array without the file).
  Result<Json> (*read_profile_store)(const std::filesystem::path& root) = nullptr;
  Status (*write_profile_store)(const std::filesystem::path& root, const Json& records) = nullptr;
};

void install_kernel_profile_link(const KernelProfileLink& link);

Result<std::shared_ptr<void>> begin_exclusive_maintenance(command::AppContext& app);
Result<std::uint64_t> count_running_profiles(command::AppContext& app, const std::filesystem::path& root);
Result<Json> read_profile_store(const std::filesystem::path& root);
Status write_profile_store(const std::filesystem::path& root, const Json& records);

// Pins every Chromium profile that follows the active kernel to it before the active kernel changes.
Status backfill_profile_kernel_pins(const std::filesystem::path& root);

}  // namespace dovevid::browser_kernel
