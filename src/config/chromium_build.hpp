#pragma once
// Settings of the Chromium build pipeline, with their defaults; each takes an override from one environment
// variable.
#include <string_view>

namespace dovevid::config {

// The file systems that a build workspace may lie on (names as the mount table spells them, ASCII case
// ignored, separated by commas).
inline constexpr std::string_view kChromiumBuildFileSystemsVariable = "DOVEVID_CHROMIUM_BUILD_FILE_SYSTEMS";
inline constexpr std::string_view kChromiumBuildFileSystemsDefault = "ext4,xfs,btrfs";

// The host of the official Chromium source repository; a checkout's origin must be
// "https://" + host + "/chromium/src", with or without ".git".
inline constexpr std::string_view kChromiumSourceHostVariable = "DOVEVID_CHROMIUM_SOURCE_HOST";
inline constexpr std::string_view kChromiumSourceHostDefault = "chromium.googlesource.com";

}  // namespace dovevid::config
