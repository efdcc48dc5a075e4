#include "browser/profile_leftovers.hpp"

namespace dovevid::browser {
namespace {

namespace pf = dovevid::platform;

bool is_singleton_name(std::string_view name) {
  return name == "SingletonLock" || name == "SingletonSocket" || name == "SingletonCookie";
}

// Chromium's socket folder: "org.chromium.Chromium." and the random suffix mkdtemp gives it (letters and
// digits only).
bool is_singleton_socket_folder_name(std::string_view name) {
  constexpr std::string_view prefix = "org.chromium.Chromium.";
  if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 32) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

bool is_exempt_profile_entry(std::string_view relative, pf::FileKind kind) {
  // The profile's own temporary folder (TMPDIR of its browser).
  constexpr std::string_view tmp = ".vodu-runtime-tmp";
  // The three links at the top; Chromium writes them as links and nothing else.
  if (relative.find('/') == std::string_view::npos)
    return is_singleton_name(relative) && kind == pf::FileKind::Symlink;
  if (relative == "Default/Extensions/Temp") return kind == pf::FileKind::Directory;
  if (!relative.starts_with(tmp) || relative.size() <= tmp.size() + 1 || relative[tmp.size()] != '/') return false;
  auto rest = relative.substr(tmp.size() + 1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos)
    return is_singleton_socket_folder_name(rest) && kind == pf::FileKind::Directory;
  if (!is_singleton_socket_folder_name(rest.substr(0, slash))) return false;
  auto leaf = rest.substr(slash + 1);
  // Inside the socket folder: the socket itself and the cookie link beside it.
  if (leaf == "SingletonSocket") return kind == pf::FileKind::Other;
  if (leaf == "SingletonCookie") return kind == pf::FileKind::Symlink;
  return false;
}

}  // namespace dovevid::browser
