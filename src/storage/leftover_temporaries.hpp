#pragma once
// Temporary files that the atomic writer leaves behind when the process dies between creating and renaming
// them. At start-up, while the data folder's instance lock is held, no live writer can own one, so they are
// removed before any store reads its folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dovevid::storage {

// Exactly the writer's own form: "." + a non-empty target name + ".tmp-" + a lower-case version-4 UUID.
bool is_atomic_write_temporary_name(std::string_view name);

struct LeftoverSweep {
  std::uint64_t removed = 0;
  // One text per folder that could not be read and per file that could not be removed.
  std::vector<std::string> problems;
};

// Removes the writer's temporaries (regular files only, never through a link) directly inside each folder;
// nothing below the folders is entered. A folder that does not exist has nothing to sweep.
LeftoverSweep sweep_atomic_write_temporaries(const std::vector<std::filesystem::path>& folders);

inline constexpr std::string_view kLeftoverSweepAuditAction = "cleanup-write-temporaries";
// The start-up row's message: the count, then each problem.
std::string leftover_sweep_message(const LeftoverSweep& sweep);

}  // namespace dovevid::storage
