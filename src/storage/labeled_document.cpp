/*
 * Reads a small document under a size cap and turns each kind of failure into a message carrying
 * the caller's label. The metadata is looked at first, so a wrong kind or size is refused before
 * the read; the read reports the same faults itself, because the path can change in between.
 */
#include "storage/labeled_document.hpp"

#include <cerrno>

#include "base/format.hpp"
#include "platform/files.hpp"

namespace dovevid::storage {
namespace pf = dovevid::platform;

Result<std::string> read_labeled_document(const std::filesystem::path& path, std::string_view label,
                                          std::uint64_t max_bytes) {
  auto info = pf::stat_no_follow(path);
  if (!info) return fail(format_message("无法读取{}元数据：{}", label, os_error_text(info.error())));
  auto unsafe = [&] { return fail(format_message("{}不是安全的普通文件或已超过大小限制", label)); };
  // A file of exactly max_bytes passes.
  if (info->is_reparse_point || info->kind != pf::FileKind::Regular || info->size > max_bytes) return unsafe();
  auto read = pf::read_regular_file_bounded(path, max_bytes);
  if (read) return std::move(read->bytes);
  switch (read.error().kind) {
    case pf::ReadFailureKind::NotRegular:
    case pf::ReadFailureKind::Link:
    case pf::ReadFailureKind::TooLarge:
      return unsafe();
    case pf::ReadFailureKind::NotFound:
      return fail(format_message("无法读取{}：{}", label, os_error_text(ENOENT)));
    case pf::ReadFailureKind::Changed:
      // A file that kept changing under the reader has no error number of its own; it reads like a busy file.
      return fail(format_message("无法读取{}：{}", label, os_error_text(EAGAIN)));
    case pf::ReadFailureKind::Io:
      break;
  }
  return fail(format_message("无法读取{}：{}", label, os_error_text(read.error().error_number)));
}

Result<bool> document_exists(const std::filesystem::path& path, std::string_view message_template) {
  auto info = pf::stat_no_follow(path);
  if (info) return true;
  // A link whose target is gone still counts as existing, since the look does not follow it. A
  // parent that is a plain file gives ENOTDIR, which is reported as an error.
  if (info.error() == ENOENT) return false;
  return fail(with_os_error(message_template, info.error()));
}

}  // namespace dovevid::storage
