#pragma once
// Moving one Chromium profile to another installed kernel: never to a lower version (a newer browser may
// already have upgraded the profile's website databases), and only after a complete local copy of the
// profile's data folder, kernel-change-backups/<uuid>/profile/ with its receipt.json, has been written.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"

namespace dovevid::cloud_update {

inline constexpr std::string_view kKernelChangeConfirmation = "RFPAXA_QXBBWQW_AMYKBK_JVLW_DHOLIU";
inline constexpr std::uint64_t kMaxBackupBytes = 1073741824ull;
inline constexpr std::size_t kMaxBackupFiles = 20000;
inline constexpr std::uint64_t kBackupSpareBytes = 2147483648ull;

struct BackupFile {
  std::string relative;  // "/"-separated below the data folder
  std::uint64_t size = 0;
};

// Walks the data folder (entries in the order the system lists them) and lists every file with its size.
// Chromium's three Singleton links at the top are skipped; any other link, another mount, a special file,
// more than 1 GiB or more than 20,000 files refuse.
Status scan_profile_backup_range(const std::filesystem::path& data_dir, std::vector<BackupFile>& files,
                                 std::uint64_t& total);

// Each "."-separated part as an unsigned 32-bit number; one too large counts as 4,294,967,295.
std::vector<std::uint32_t> parse_version_components(std::string_view version);

// Tests: what the free-space check sees (the volume's own figure when null).
using FreeSpaceProbe = Result<std::uint64_t> (*)(const std::filesystem::path& path);
void set_free_space_probe_for_tests(FreeSpaceProbe probe);

// The worker body of cloud_change_profile_kernel: {"changed", "version"[, "backupCreated", "backupBytes"]}.
Result<Json> backup_and_switch_profile_kernel(command::AppContext& app, std::string_view id, std::string_view target,
                                              std::string_view expected_updated_at);

}  // namespace dovevid::cloud_update
