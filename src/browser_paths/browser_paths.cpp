/*
 * Opens folder paths one component at a time from "/" and gives long ones a short symbolic link to
 * stand in for them. Both preparation functions hold the folder's chain first and return its
 * canonical path when that fits. Otherwise they derive a link name from the folder's digest,
 * create or find the link, read it back and follow it to the held folder. The descriptors opened
 * on the way are returned with the path. A link that leads elsewhere is refused and left as it is.
 */
#include "browser_paths/browser_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "browser/labeled_digests.hpp"
#include "platform/held_files.hpp"

namespace dovevid::browser_paths {
namespace {

std::unexpected<std::string> refuse() { return fail(std::string(kUnverifiable)); }

// Starts at index 1 because the text is taken to begin with "/". Empty components are kept, so
// "/a//b" gives "a", "" and "b" for is_plain_absolute_path to reject. A trailing slash adds no
// component and has to be tested separately there.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  const std::string& text = path.native();
  std::size_t start = 1;
  while (start < text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Compares text only, so both paths must be canonical. Equal paths count as inside, and the
// separator test keeps "/data/ab" from lying inside "/data/a".
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const std::string& a = inner.native();
  const std::string& b = outer.native();
  return a == b || (a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/');
}

std::size_t units(const std::filesystem::path& p) { return path_utf16_units(p); }

Result<std::string> read_link_at(int directory_fd, const std::string& name) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlinkat(directory_fd, name.c_str(), buf.data(), buf.size());
  // readlinkat does not report truncation, so a result that fills the buffer may have been cut and
  // is refused; the longest accepted text is 4095 bytes.
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return refuse();
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// An existing symbolic link `name` in the held folder must name `target`; a missing one is made.
Status ensure_link(int directory_fd, const std::string& name, const std::filesystem::path& target) {
  // EEXIST is no failure here: a new link and one already present go through the same checks
  // below.
  if (::symlinkat(target.c_str(), directory_fd, name.c_str()) != 0 && errno != EEXIST) return refuse();
  struct stat st {};
  // Without AT_SYMLINK_NOFOLLOW the folder behind the link would be examined, and S_ISLNK would
  // not hold.
  if (::fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return refuse();
  if (st.st_uid != ::geteuid()) return refuse();
  auto text = TRY(read_link_at(directory_fd, name));
  if (text != target.native()) return refuse();
  return ok();
}

// The link `link` (in `folder`) leads, through one link, to the folder held by `target_chain`.
Result<platform::UniqueFd> verify_link(int folder_fd, const std::filesystem::path& link, const std::string& name,
                                       const std::filesystem::path& target,
                                       const std::vector<platform::UniqueFd>& target_chain) {
  auto text = TRY(read_link_at(folder_fd, name));
  // The text must equal the canonical path byte for byte, so a relative link to the same folder is
  // refused as well.
  if (text != target.native()) return refuse();
  auto resolved = platform::final_path(link);
  if (!resolved || *resolved != target) return refuse();
  if (browser::data_directory_digest(*resolved) != browser::data_directory_digest(target)) return refuse();
  // This open follows the link on purpose, without O_NOFOLLOW, so that the identity reached
  // through it can be compared with the folder already held.
  int fd = ::openat(folder_fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return refuse();
  platform::UniqueFd followed(fd);
  auto through = TRY(file_identity(followed.get()));
  auto held = TRY(file_identity(target_chain.back().get()));
  if (through != held) return refuse();
  // Nothing moved while we looked.
  auto again = platform::final_path(link);
  if (!again || *again != target) return refuse();
  return followed;
}

void append(std::vector<platform::UniqueFd>& to, std::vector<platform::UniqueFd>&& from) {
  for (auto& fd : from) to.push_back(std::move(fd));
}

// The verified chains of a path and of its canonical form, which must end at the same folder.
Result<std::pair<std::filesystem::path, std::vector<platform::UniqueFd>>> verify_folder(
    const std::filesystem::path& path) {
  if (!is_plain_absolute_path(path)) return refuse();
  // The chain of the path as given is opened before the path is resolved, so a link among its
  // components is refused here and not resolved away.
  auto given = TRY(open_verified_directory(path));
  auto canonical = TRY(canonical_path(path));
  auto chain = TRY(open_verified_directory(canonical));
  if (TRY(file_identity(given.back().get())) != TRY(file_identity(chain.back().get()))) return refuse();
  // The canonical chain comes first and the given one last. Both end at the same folder, so back()
  // is that folder, as verify_link expects.
  append(chain, std::move(given));
  return std::pair{canonical, std::move(chain)};
}

}  // namespace

std::size_t path_utf16_units(const std::filesystem::path& path) {
  // When no length can be computed, SIZE_MAX makes the path count as too long, not as short.
  return utf16_length(to_valid_utf8_lossy(path.native())).value_or(SIZE_MAX);
}

bool is_plain_absolute_path(const std::filesystem::path& path) {
  const std::string& t = path.native();
  // "/" alone is shorter than two characters and therefore not plain; open_verified_directory
  // admits it with a test of its own.
  if (t.size() < 2 || t.front() != '/' || t.back() == '/' || t.find('\0') != std::string::npos) return false;
  for (const auto& c : components(path))
    if (c.empty() || c == "." || c == "..") return false;
  return true;
}

// Two identities are worth comparing only while both files are held open, since an inode number
// can be reused once its file is gone.
Result<FileIdentity> file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse();
  return FileIdentity{st.st_dev, st.st_ino};
}

Result<std::vector<platform::UniqueFd>> open_verified_directory(const std::filesystem::path& path) {
  if (!is_plain_absolute_path(path) && path != "/") return refuse();
  std::vector<platform::UniqueFd> chain;
  int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return refuse();
  chain.emplace_back(root);
  for (const auto& name : components(path)) {
    // Each name is opened relative to the descriptor before it, so renaming a folder higher up
    // cannot redirect the rest of the walk.
    auto next = platform::open_path_at(chain.back().get(), name);
    if (!next) return refuse();
    struct stat st {};
    if (::fstat(next->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse();
    chain.push_back(std::move(*next));
  }
  return chain;
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  auto resolved = platform::final_path(path);
  // Because "/" is not a plain path, a folder that resolves to the file system root is refused.
  if (!resolved || !is_plain_absolute_path(*resolved)) return refuse();
  return *resolved;
}

Result<std::filesystem::path> local_app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty XDG_DATA_HOME counts as unset, but a relative one is refused and does not fall back
  // to HOME.
  if (xdg && *xdg) {
    std::filesystem::path p(xdg);
    if (!p.is_absolute()) return refuse();
    return p;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home || home[0] != '/') return refuse();
  return std::filesystem::path(home) / ".local" / "share";
}

// The handles are returned in a fixed order: the chain of the local data folder, the chain of the
// short root, and the marker last. Callers take the second from the end as the short root itself,
// so nothing may be appended after the marker before they have done so.
Result<ShortRoot> open_short_root(const std::filesystem::path& local_app_data, bool create) {
  auto local = TRY(canonical_path(local_app_data));
  ShortRoot root;
  root.handles = TRY(open_verified_directory(local));
  const std::string name(kShortRootName);
  // A folder already there is fine; anything else that went wrong shows in the chain below.
  if (create) (void)platform::make_directory_at(root.handles.back().get(), name);
  root.path = local / name;
  auto chain = TRY(open_verified_directory(root.path));
  struct stat st {};
  if (::fstat(chain.back().get(), &st) != 0 || st.st_uid != ::geteuid()) return refuse();
  const int root_fd = chain.back().get();
  const std::string marker(kOwnerMarkerName);
  struct stat ms {};
  // Only a missing marker is written. One with other content stays in place and fails the
  // comparison below.
  if (create && ::fstatat(root_fd, marker.c_str(), &ms, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    const std::string temp = ".owner-" + new_uuid_v4() + ".tmp";
    auto file = platform::create_file_at(root_fd, temp, 0600);
    if (file) {
      // The text is synced before the name is published, so that a crash does not leave the
      // marker's name on an incomplete file.
      bool written = platform::write_all(file->get(), kOwnerMarker) && platform::sync_fd(file->get());
      file->close();
      // Published by a hard link, so that a marker is either absent or complete; one published first by
      // another instance is as good.
      if (written) ::linkat(root_fd, temp.c_str(), root_fd, marker.c_str(), 0);
      ::unlinkat(root_fd, temp.c_str(), 0);
    }
  }
  // The result of linkat was ignored, so the marker is read back here whoever published it, and
  // also when `create` is false.
  auto marker_fd = platform::open_read_at(root_fd, marker);
  if (!marker_fd) return refuse();
  struct stat fs {};
  // 22 is the length of kOwnerMarker with its newline and must change together with it.
  if (::fstat(marker_fd->get(), &fs) != 0 || !S_ISREG(fs.st_mode) || fs.st_size != 22) return refuse();
  char buf[128];
  auto n = platform::read_some(marker_fd->get(), buf, sizeof buf);
  if (!n || std::string_view(buf, *n) != kOwnerMarker) return refuse();
  append(root.handles, std::move(chain));
  root.handles.push_back(std::move(*marker_fd));
  return root;
}

Result<ShortBrowserPath> prepare_short_browser_paths(const std::filesystem::path& data_dir, std::size_t trigger_units) {
  auto [canonical, chain] = TRY(verify_folder(data_dir));
  ShortBrowserPath out;
  if (units(canonical) <= trigger_units) {
    out.path = canonical;
    out.handles = std::move(chain);
    return out;
  }
  const std::string digest = browser::data_directory_digest(canonical);
  ShortRoot root = TRY(open_short_root(TRY(local_app_data_dir()), true));
  // A data folder at or below the short root would be given an alias inside a folder that contains
  // it or is the folder itself.
  if (lies_inside(canonical, root.path)) return refuse();
  const std::string name = "p-" + ascii_lower(std::string_view(digest).substr(0, 32));
  const auto alias = root.path / name;
  // The alias name has 34 characters, so its length depends on the short root alone; under a deep
  // root it can still exceed the trigger.
  if (units(alias) > trigger_units) return refuse();
  const int root_fd = root.handles[root.handles.size() - 2].get();  // the short root itself, before the marker
  TRY(ensure_link(root_fd, name, canonical));
  auto followed = TRY(verify_link(root_fd, alias, name, canonical, chain));
  out.path = alias;
  out.handles = std::move(root.handles);
  append(out.handles, std::move(chain));
  out.handles.push_back(std::move(followed));
  return out;
}

// Asking changes nothing on disk: the root is opened with `create` false and the link is only
// read. The tests on the text come first, so most other paths are turned down before a folder is
// opened.
bool is_short_browser_path_for(const std::filesystem::path& path, std::string_view digest) {
  if (!is_plain_absolute_path(path) || units(path) > config::kDataAliasTriggerUnits) return false;
  const std::string name = path.filename().string();
  if (!name.starts_with("p-")) return false;
  auto local = local_app_data_dir();
  if (!local) return false;
  auto root = open_short_root(*local, false);
  if (!root || path.parent_path() != root->path) return false;
  if (name != "p-" + ascii_lower(digest.substr(0, 32))) return false;
  const int root_fd = root->handles[root->handles.size() - 2].get();
  auto target_text = read_link_at(root_fd, name);
  if (!target_text) return false;
  auto target = verify_folder(*target_text);
  if (!target || target->first != std::filesystem::path(*target_text)) return false;
  // The alias name carries just 32 digits of the digest; this comparison with the target's
  // recomputed digest covers all of it.
  if (browser::data_directory_digest(target->first) != digest) return false;
  return verify_link(root_fd, path, name, target->first, target->second).has_value();
}

Result<ShortBrowserPath> prepare_browser_temp_directory(const std::filesystem::path& temp_dir) {
  auto [canonical, chain] = TRY(verify_folder(temp_dir));
  ShortBrowserPath out;
  // Counted in bytes, because a socket address holds bytes: 107 - 45 leaves 62 for the folder.
  if (canonical.native().size() + kChromiumSocketSuffixBytes <= kUnixSocketPathLimit) {
    out.path = canonical;
    out.handles = std::move(chain);
    return out;
  }
  auto runtime = platform::user_runtime_directory();
  if (!runtime) return refuse();
  auto runtime_chain = TRY(open_verified_directory(*runtime));
  struct stat st {};
  // The runtime folder must belong to the user and grant nothing to others: 0700 passes, while
  // 0755 & 077 leaves 055 and is refused.
  if (::fstat(runtime_chain.back().get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return refuse();
  const std::string name = "t-" + ascii_lower(std::string_view(browser::data_directory_digest(canonical)).substr(0, 16));
  const auto link = *runtime / name;
  // The name takes 18 bytes and its slash one more, so of the 62 bytes the runtime folder itself
  // may use 43.
  if (link.native().size() + kChromiumSocketSuffixBytes > kUnixSocketPathLimit) return refuse();
  const int folder_fd = runtime_chain.back().get();
  TRY(ensure_link(folder_fd, name, canonical));
  auto followed = TRY(verify_link(folder_fd, link, name, canonical, chain));
  out.path = link;
  out.handles = std::move(runtime_chain);
  append(out.handles, std::move(chain));
  out.handles.push_back(std::move(followed));
  return out;
}

}  // namespace dovevid::browser_paths
