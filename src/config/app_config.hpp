#pragma once
// Build constants of the application's identity.
#include <string_view>

namespace dovevid::config {

inline constexpr std::string_view kBundleIdentifier = "com.dovevid.desktop.cloud-candidate";
// The release identifier: only a build with this identifier defers the kernel bootstrap to the maintenance
// thread and keeps the command gate closed until it is done.
inline constexpr std::string_view kReleaseBundleIdentifier = "com.dovevid.desktop.cloud-candidate";
inline constexpr std::string_view kAppVersion = "11.0.28";
inline constexpr std::string_view kProductName = "Dovevid";

}  // namespace dovevid::config
