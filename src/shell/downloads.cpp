/*
 * Decides which downloads are accepted and prepares the file they go into. A caller checks the
 * address, reduces the suggested name to one component, finds the folder and then reserves a file
 * there. Each step returns a value or a message for the user, and only the last one touches the
 * disk for writing. Reserving expects a name that has already been reduced, since it joins the
 * name to the folder as given.
 */
#include "shell/downloads.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/shell.hpp"

namespace dovevid::shell {

namespace fs = std::filesystem;

namespace {

// Counts the plain name too, so the numbered names run from " (1)" to " (999)".
constexpr int kMaxNameAttempts = 1000;

bool has_control(std::string_view text) {
  // Reading the bytes as unsigned keeps UTF-8 names usable; as negative values they would count as
  // below 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The value of one `XDG_DOWNLOAD_DIR="…"` line, with "$HOME" expanded; nothing when absent or unusable.
std::string configured_folder(std::string_view home, const fs::path& file) {
  // A missing file simply yields no lines, and so an empty result.
  std::ifstream in(file);
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(key)) continue;
    std::string_view value = std::string_view(line).substr(key.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // Dropping the 5 characters of "$HOME" keeps the slash: with home "/home/u", "$HOME/dl"
    // becomes "/home/u/dl". A later matching line replaces an earlier one.
    if (value.starts_with("$HOME/"))
      found = std::string(home) + std::string(value.substr(5));
    else if (value.starts_with('/'))
      found = std::string(value);
  }
  // The user-dirs format has no escapes we expand; a value with quotes or "$" elsewhere is not used.
  if (found.find_first_of("\"$") != std::string::npos || has_control(found)) return {};
  return found;
}

fs::path normal(const fs::path& path) {
  fs::path n = path.lexically_normal();
  // A trailing slash leaves an empty last component, so "/home/u/" is reduced to "/home/u" and the
  // two compare equal.
  return n.has_filename() ? n : n.parent_path();
}

}  // namespace

bool is_own_blob_uri(std::string_view uri) {
  const std::string prefix = "blob:" + std::string(kOrigin) + "/";
  if (!uri.starts_with(prefix)) return false;
  std::string_view id = uri.substr(prefix.size());
  if (id.empty() || id.size() > 64) return false;
  // Only hex digits and dashes may follow the prefix, which rules out further slashes, queries and
  // fragments.
  for (char c : id)
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '-')) return false;
  return true;
}

Result<std::string> download_file_name(std::string_view suggested) {
  const auto slash = suggested.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || has_control(name) || name.size() > 255)
    return fail("下载文件名无效");
  return std::string(name);
}

Result<fs::path> download_folder(std::string_view home, std::string_view config_home) {
  if (home.empty() || !home.starts_with('/')) return fail("无法确定下载目录：HOME 无效");
  // A relative or empty config home is ignored in favour of ~/.config.
  const fs::path config = config_home.starts_with('/') ? fs::path(config_home) : fs::path(home) / ".config";
  std::string folder = configured_folder(home, config / "user-dirs.dirs");
  // A configured folder equal to the home folder itself means "no download folder" in user-dirs.
  if (folder.empty() || normal(folder) == normal(fs::path(home)))
    return fs::path(home) / "Downloads";
  return fs::path(folder);
}

Result<fs::path> reserve_download_file(const fs::path& folder, std::string_view name) {
  // Only the last component is created; a missing parent is an error. EEXIST says nothing about
  // what is there, so the next check looks.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(std::string("无法创建下载目录：") + std::strerror(errno));
  struct stat info {};
  // `lstat` does not follow a link, so a link in the folder's place is seen as a link and refused.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    return fail("下载目录不是本用户的普通目录");
  const fs::path plain(name);
  const std::string stem = plain.stem().string();
  const std::string extension = plain.extension().string();
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    // The number goes before the last extension: "a.tar.gz" becomes "a.tar (1).gz".
    const std::string candidate =
        attempt == 0 ? std::string(name) : stem + " (" + std::to_string(attempt) + ")" + extension;
    const fs::path path = folder / candidate;
    // O_CREAT with O_EXCL tests and creates in one step, so two callers cannot get the same name,
    // and a link under the name counts as taken.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      // The empty file stays behind and keeps the name occupied until the download is written.
      return path;
    }
    // Only a taken name is worth another try; a full disk or missing permission would fail for the
    // next name as well.
    if (errno != EEXIST) return fail(std::string("无法创建下载文件：") + std::strerror(errno));
  }
  return fail("下载目录中同名文件过多");
}

}  // namespace dovevid::shell
