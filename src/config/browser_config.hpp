#pragma once
// Browser launch settings fixed at build time.
#include <cstddef>
#include <string_view>

namespace dovevid::config {

// The value `DOVEVID_MVP_CHROMIUM_EVIDENCE` must hold before a Chromium profile without a cloud account may
// open a loopback debugging port.
inline constexpr std::string_view kChromiumDebuggingEvidence = "PERMIT_VISIBLE_PROBE_WHEN_SIGNED_SMOKE_RECORD";

// A data folder whose canonical path is longer than this many UTF-16 units is given to the browser through
// a short alias. Linux itself has no such limit; the value is kept so that the same folders get aliases.
inline constexpr std::size_t kDataAliasTriggerUnits = 120;

// The development Chromium kernel's `chrome` and the tree digest of its folder. Release builds leave them
// unset, so a development kernel is refused there.
inline constexpr std::string_view kDevelopmentKernelVersion = "148.0.7778.215";
#ifdef DOVEVID_DEV_KERNEL_CHROME_SIZE
inline constexpr std::size_t kDevelopmentKernelChromeSize = DOVEVID_DEV_KERNEL_CHROME_SIZE;
inline constexpr std::string_view kDevelopmentKernelChromeSha256 = DOVEVID_DEV_KERNEL_CHROME_SHA256;
inline constexpr std::string_view kDevelopmentKernelTreeSha256 = DOVEVID_DEV_KERNEL_TREE_SHA256;
inline constexpr bool kDevelopmentKernelPinned = true;
#else
inline constexpr std::size_t kDevelopmentKernelChromeSize = 0;
inline constexpr std::string_view kDevelopmentKernelChromeSha256 = "";
inline constexpr std::string_view kDevelopmentKernelTreeSha256 = "";
inline constexpr bool kDevelopmentKernelPinned = false;
#endif

}  // namespace dovevid::config
