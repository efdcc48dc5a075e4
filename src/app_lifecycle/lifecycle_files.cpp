#include "app_lifecycle/lifecycle_files.hpp"

#include <cerrno>
#include <chrono>

#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "platform/files.hpp"

namespace dovevid::app_lifecycle {
namespace fs = std::filesystem;

Result<std::optional<std::string>> read_bounded_regular_file(const fs::path& path, std::uint64_t max_bytes,
                                                            std::string_view label) {
  auto fd = platform::open_read_no_follow(path);
  if (!fd) {
    switch (fd.error()) {
      case ENOENT: return std::optional<std::string>{};
      // O_NOFOLLOW on a link, and the kinds that cannot be opened for reading at all (sockets, devices).
      case ELOOP:
      case ENXIO:
      case ENODEV: return fail(format_message("{}不是安全的普通文件", label));
      default: {
        // The open refuses both a path that cannot be looked at and a file that may not be read (its mode):
        // only the first is a failure to read the entry's attributes.
        auto info = platform::stat_no_follow(path);
        if (info) return fail(format_message("无法读取{}：{}", label, os_error_text(fd.error())));
        if (info.error() == ENOENT) return std::optional<std::string>{};
        return fail(format_message("无法读取{}元数据：{}", label, os_error_text(info.error())));
      }
    }
  }
  auto file = platform::read_fd_bounded(fd->get(), max_bytes);
  if (!file) {
    switch (file.error().kind) {
      case platform::ReadFailureKind::NotFound: return std::optional<std::string>{};
      case platform::ReadFailureKind::Link:
      case platform::ReadFailureKind::NotRegular: return fail(format_message("{}不是安全的普通文件", label));
      case platform::ReadFailureKind::TooLarge: return fail(format_message("{}超过安全上限", label));
      case platform::ReadFailureKind::Changed:
        return fail(format_message("无法读取{}：{}", label, "文件在读取期间被修改"));
      case platform::ReadFailureKind::Io:
        return fail(format_message("无法读取{}：{}", label, os_error_text(file.error().error_number)));
    }
  }
  return std::optional<std::string>(std::move(file->bytes));
}

Result<bool> preserve_invalid_lifecycle_file(const fs::path& path, std::string_view label) {
  // Gone already: there is nothing to keep.
  if (!platform::stat_no_follow(path)) return false;
  fs::path parent = path.parent_path();
  if (parent.empty()) return fail(format_message("{}缺少父目录", label));
  std::string stem = path.stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) stem = "app-lifecycle";
  fs::path target = parent / (stem + ".invalid-" + new_uuid_v4() + ".json");
  // Never over an existing file: every piece of evidence is kept.
  if (auto renamed = platform::rename_no_replace(path, target); !renamed)
    return fail(format_message("无法保留损坏的{}：{}", label, os_error_text(renamed.error())));
  return true;
}

Status check_lifecycle_timestamp(std::string_view text, std::string_view label) {
  auto instant = parse_rfc3339(text);
  if (!instant) return fail(format_message("{}时间无效", label));
  if (*instant > now_utc() + std::chrono::seconds(300)) return fail(format_message("{}时间异常", label));
  return ok();
}

bool is_version_text(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '+' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool parses_as_uuid(std::string_view text) { return parse_uuid_text(text).has_value(); }

std::string lifecycle_now_text() { return format_rfc3339(now_utc()); }

}  // namespace dovevid::app_lifecycle
