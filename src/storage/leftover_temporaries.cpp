/*
 * Deletes files named like the atomic writer's temporaries from a list of folders and puts the
 * outcome into one message. The sweep passes the name test to the platform's directory helper and
 * gathers counts and problem texts; a folder that fails does not keep the later ones from being
 * swept.
 */
#include "storage/leftover_temporaries.hpp"

#include <algorithm>
#include <cerrno>

#include "base/format.hpp"
#include "base/uuid.hpp"
#include "platform/directory.hpp"

namespace dovevid::storage {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kMarker = ".tmp-";
constexpr std::size_t kUuidLength = 36;
}  // namespace

bool is_atomic_write_temporary_name(std::string_view name) {
  // The minimum is 1 + 1 + 5 + 36 = 43 characters, as in ".a.tmp-" followed by a UUID. Checking it
  // first keeps the unsigned subtractions below from wrapping.
  if (name.size() < 1 + 1 + kMarker.size() + kUuidLength || name.front() != '.') return false;
  std::string_view uuid = name.substr(name.size() - kUuidLength);
  std::string_view marker = name.substr(name.size() - kUuidLength - kMarker.size(), kMarker.size());
  return marker == kMarker && is_uuid_v4_text(uuid);
}

LeftoverSweep sweep_atomic_write_temporaries(const std::vector<fs::path>& folders) {
  LeftoverSweep sweep;
  std::vector<fs::path> seen;
  for (const auto& folder : folders) {
    // The workspace is the data root itself while no account is selected.
    if (folder.empty() || std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
    // Paths are compared as spelled, so two spellings of one folder count as two.
    seen.push_back(folder);
    auto removal = platform::remove_matching_regular_files(folder, is_atomic_write_temporary_name);
    if (!removal) {
      // A missing folder is passed over silently; any other error is reported.
      if (removal.error() != ENOENT)
        sweep.problems.push_back(format_message("无法读取目录 {}：{}", folder.string(), os_error_text(removal.error())));
      continue;
    }
    sweep.removed += removal->removed;
    for (const auto& failure : removal->failures)
      sweep.problems.push_back(format_message("无法删除残留临时文件 {}：{}", (folder / failure.name).string(),
                                              os_error_text(failure.error_number)));
  }
  return sweep;
}

std::string leftover_sweep_message(const LeftoverSweep& sweep) {
  std::string text = format_message("已清理 {} 个写入中断留下的临时文件", sweep.removed);
  for (const auto& problem : sweep.problems) text.append("；").append(problem);
  return text;
}

}  // namespace dovevid::storage
