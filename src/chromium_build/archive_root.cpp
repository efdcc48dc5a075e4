/*
 * Splits an archive folder's name into its revision and receipt prefix, and counts the folders of
 * the archive root that bear such names. The count puts each name with the archive prefix through
 * the parser, so a single malformed name, plain file or link fails the whole listing instead of
 * being skipped.
 */
#include "chromium_build/archive_root.hpp"

#include "base/text.hpp"
#include "chromium_build/finalization_records.hpp"
#include "chromium_build/held_root.hpp"
#include "chromium_build/paths.hpp"
#include "platform/files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

bool all_of_set(std::string_view s, bool upper) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f')))) return false;
  return true;
}

}  // namespace

Result<ArchiveDirName> parse_archive_dir_name(std::string_view name) {
  if (!name.starts_with(kArchivePrefix)) return fail("Chromium autoninja 归档目录前缀无效");
  std::string_view rest = name.substr(kArchivePrefix.size());
  // The rest must be 40 + 1 + 16 = 57 characters with the dash at index 40. The size test stands
  // first because rest[40] and both substr calls rely on it.
  if (rest.size() != 40 + 1 + 16 || rest[40] != '-' || !all_of_set(rest.substr(0, 40), false) ||
      !all_of_set(rest.substr(41), true))
    return fail("Chromium autoninja 归档目录身份无效");
  return ArchiveDirName{std::string(rest.substr(0, 40)), std::string(rest.substr(41))};
}

Result<std::uint64_t> list_archive_root_entries(const fs::path& archive_root) {
  const HeldRoot held = TRY(HeldRoot::open(archive_root, "Chromium autoninja 归档根目录枚举失败"));
  auto names = platform::list_directory_names_at(held.fd(), SIZE_MAX - 1);
  if (!names) return fail("Chromium autoninja 归档根目录枚举失败");
  std::uint64_t count = 0;
  for (const std::string& name : *names) {
    if (!is_valid_utf8(name)) return fail("Chromium autoninja 归档根条目名称无效");
    if (!name.starts_with(kArchivePrefix)) continue;
    TRY(parse_archive_dir_name(name));
    // The entry of the folder listed, not whatever the path names by now.
    auto own = platform::stat_at_no_follow(held.fd(), name);
    // The entry's own kind is read through the held folder; its ancestors can be checked by path
    // alone.
    if (!own || own->kind != platform::FileKind::Directory || own->is_reparse_point ||
        !ancestors_free_of_reparse_points(archive_root / name))
      return fail("Chromium autoninja 归档目录身份无效");
    ++count;
  }
  return count;
}

}  // namespace dovevid::chromium_build
