#pragma once
// The profile store's part in the start-up and what it lends to the modules below it.
#include <filesystem>

#include "base/result.hpp"
#include "command/app_context.hpp"

namespace dovevid::profiles {

// Puts the real profile-operation lock and running count behind the access policy's commits.
void install_profile_store_services();

// Row "recover-profile-config": the start-up load of the store, audited (actor "startup") when it did
// anything. Its message stops the start-up.
Status recover_profile_config_at_startup(const std::filesystem::path& workspace);

}  // namespace dovevid::profiles
