/*
 * Judges a path by its own attributes and turns each reason for refusal into a labelled error
 * text.
 */
#include "storage/plain_directory.hpp"

#include <cerrno>

#include "base/format.hpp"
#include "platform/files.hpp"

namespace dovevid::storage {

Status ensure_plain_directory(const std::filesystem::path& path, std::string_view label) {
  auto info = platform::stat_no_follow(path);
  if (!info) {
    if (info.error() == ENOENT) return fail(format_message("{}缺失", label));
    return fail(format_message("无法读取{}属性", label));
  }
  // A link to a directory is refused too, since the query describes the link itself.
  if (info->kind != platform::FileKind::Directory || info->is_reparse_point)
    return fail(format_message("{}不是普通本地目录，已拒绝处理", label));
  return ok();
}

}  // namespace dovevid::storage
