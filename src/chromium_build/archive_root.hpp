#pragma once
// The archive root (the checkout's out/, where finalisation leaves one folder per archived build): the form of
// an archive folder's name and the count of archives, which the archive, backup and prune stages bound.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dovevid::chromium_build {

struct ArchiveDirName {
  std::string expected_revision;      // 40 of 0-9, a-f
  std::string build_receipt_prefix;   // 16 of 0-9, A-F
};
// ".dovevid-autoninja-archive-" + revision + "-" + 16 upper-case hex; else "Chromium autoninja 归档目录前缀无效"
// (another prefix) or "Chromium autoninja 归档目录身份无效".
Result<ArchiveDirName> parse_archive_dir_name(std::string_view name);

// The archive folders of the root; each must be a plain directory of that name form. Other names are ignored.
Result<std::uint64_t> list_archive_root_entries(const std::filesystem::path& archive_root);

}  // namespace dovevid::chromium_build
