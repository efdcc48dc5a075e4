#pragma once
// The read-only look for stale proxy-authentication temporary folders ("<profiles>/<profile>/.dovevid-proxy-auth"
// not written for two days), for the diagnostics and the clean-up that deletes them. A profiles folder or a
// temporary folder of a shape a clean-up must not touch (a stray file, a link, a tree too deep or too full)
// refuses the whole scan.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/result.hpp"

namespace dovevid::browser {

inline constexpr std::string_view kProxyAuthTempFolderName = ".dovevid-proxy-auth";

Result<std::vector<std::filesystem::path>> scan_stale_proxy_auth_dirs(const std::filesystem::path& profiles_dir,
                                                                      std::chrono::system_clock::time_point reference);
Result<std::uint64_t> count_proxy_auth_temp_dirs(const std::filesystem::path& profiles_dir);
Status check_proxy_auth_tree(const std::filesystem::path& path, std::uint32_t depth, std::uint64_t& items);

}  // namespace dovevid::browser
