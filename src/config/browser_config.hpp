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
// A kernel executable whose canonical path is longer than this many UTF-16 units is started from a verified
// short copy of its folder. Linux has no such limit either; the value keeps the same kernels copied.
inline constexpr std::size_t kKernelCopyTriggerUnits = 240;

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

// The class part of WM_CLASS that a browser program gives its windows, by the program's file name; the window
// of a managed browser must carry exactly this. Chromium keeps its class under any --user-data-dir (only the
// instance part names the data folder); kernels built from Chromium keep Chromium's.
inline constexpr std::string_view expected_browser_window_class(std::string_view program_file_name) {
  if (program_file_name == "msedge") return "Microsoft-edge";
  if (program_file_name == "chromium" || program_file_name == "chrome") return "Chromium-browser";
  return {};
}

}  // namespace dovevid::config
