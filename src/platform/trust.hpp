#pragma once
// Publisher identity of a kernel executable. The Chromium build folders this program runs are ELF files,
// which carry no embedded publisher signature: the check has nothing to verify and always refuses with its
// one fixed message, so kernels are trusted through their signed packages and tree digests instead.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace dovevid::platform {

inline constexpr std::string_view kExecutablePublisherRefusal = "Chromium 内核可执行文件未通过 Windows Authenticode 信任验证";

// The signer certificate's SHA-256 as hex, or the fixed refusal.
Result<std::string> verify_chromium_executable_authenticode(const std::filesystem::path& executable);

}  // namespace dovevid::platform
