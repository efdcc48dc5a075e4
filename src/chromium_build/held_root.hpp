#pragma once
// A stage root (a backup or restore root) opened once, after its checks: moves go through this descriptor, and
// before each the path must still name the same folder, so a link swapped in for the root never redirects them.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"

namespace dovevid::chromium_build {

class HeldRoot {
 public:
  static Result<HeldRoot> open(const std::filesystem::path& root, std::string_view unsafe) {
    auto fd = platform::open_directory_no_follow(root);
    if (!fd) return fail(std::string(unsafe));
    auto info = platform::stat_fd(fd->get());
    if (!info) return fail(std::string(unsafe));
    return HeldRoot(root, std::move(*fd), *info);
  }
  Status rename(const std::string& from, const std::string& to, std::string_view message) const {
    auto now = platform::stat_no_follow(path_);
    if (!now || !now->same_file(info_) || now->is_reparse_point ||
        !platform::rename_at_no_replace(fd_.get(), from, fd_.get(), to) || !platform::sync_fd(fd_.get()))
      return fail(std::string(message));
    return ok();
  }

 private:
  HeldRoot(std::filesystem::path path, platform::UniqueFd fd, platform::FileInfo info)
      : path_(std::move(path)), fd_(std::move(fd)), info_(info) {}
  std::filesystem::path path_;
  platform::UniqueFd fd_;
  platform::FileInfo info_;
};

}  // namespace dovevid::chromium_build
