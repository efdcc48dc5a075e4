/*
 * Decides which browser program a profile runs. For Edge, a list of candidates is tried until one
 * passes check_trusted_browser_program, and its version is looked up in dpkg's records. For
 * Chromium, the app root is derived from the data directory and a kernel store is asked for the
 * pinned or active kernel, unless a development folder is named and allowed; that one is checked
 * by size and digests. The store's functions are shared state in g_store under a mutex, and they
 * refuse until install_chromium_kernel_store has supplied real ones.
 */
#include "browser/executable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/text.hpp"
#include "browser/process_identity.hpp"
#include "config/browser_config.hpp"
#include "platform/files.hpp"

namespace dovevid::browser {
namespace {

constexpr std::uint64_t kMaxProgramBytes = 512ull * 1024 * 1024;

// Mode 0755 passes and 0775 does not: root must be the owner, and neither group nor others may
// write.
bool owned_by_root_and_locked(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> getenv_text(const char* name) {
  // A variable set to nothing gives an empty string and not nullopt, and the callers treat the two
  // differently. The text is copied because later changes to the environment may invalidate
  // getenv's pointer.
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// "Package: x" stanzas of dpkg's status file; the version of an installed one.
std::optional<std::string> status_version(std::string_view package) {
  auto status = platform::read_regular_file_bounded("/var/lib/dpkg/status", 64ull << 20);
  if (!status) return std::nullopt;
  std::string_view text = status->bytes;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find("\n\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view stanza = text.substr(pos, end - pos);
    // After the last stanza end is the text size, so this steps past it and the loop stops.
    pos = end + 2;
    std::string_view name, version, state;
    std::size_t line_start = 0;
    while (line_start < stanza.size()) {
      std::size_t nl = stanza.find('\n', line_start);
      if (nl == std::string_view::npos) nl = stanza.size();
      std::string_view line = stanza.substr(line_start, nl - line_start);
      line_start = nl + 1;
      // Continuation lines in this format begin with a blank, so a "Version: " inside a long
      // description does not match.
      if (line.starts_with("Package: ")) name = line.substr(9);
      else if (line.starts_with("Version: ")) version = line.substr(9);
      else if (line.starts_with("Status: ")) state = line.substr(8);
    }
    // "install ok installed" counts, "deinstall ok config-files" does not. The blank before the
    // word also keeps out "not-installed".
    if (name == package && state.ends_with(" installed") && !version.empty()) return std::string(version);
  }
  return std::nullopt;
}

// Compares whole lines, so a line for /usr/lib/chromium/chromium-extra does not stand for
// /usr/lib/chromium/chromium. A list that cannot be read counts as not naming the file.
bool list_names_file(const std::filesystem::path& list, std::string_view file) {
  auto content = platform::read_regular_file_bounded(list, 64ull << 20);
  if (!content) return false;
  std::string_view text = content->bytes;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    if (text.substr(pos, nl - pos) == file) return true;
    pos = nl + 1;
  }
  return false;
}

// Lists of multi-arch packages carry the architecture: "libc6:amd64.list" loses its extension and
// then everything from the colon, leaving "libc6" as the status file has it.
std::string package_of_list(const std::filesystem::path& list) {
  std::string name = list.stem().string();
  std::size_t colon = name.find(':');
  if (colon != std::string::npos) name.resize(colon);
  return name;
}

}  // namespace

std::string_view browser_engine_text(BrowserEngine engine) {
  return engine == BrowserEngine::Edge ? "edge" : "chromium";
}

// Inverse of browser_engine_text. The match is exact, so "Edge" with a capital gives nullopt.
std::optional<BrowserEngine> parse_browser_engine(std::string_view text) {
  if (text == "edge") return BrowserEngine::Edge;
  if (text == "chromium") return BrowserEngine::Chromium;
  return std::nullopt;
}

// The order is the preference: locate_edge_executable takes the first entry that passes its check,
// so Chromium is used only when Edge is not accepted.
std::vector<std::filesystem::path> default_edge_candidates() {
  return {"/opt/microsoft/msedge/msedge", "/usr/lib/chromium/chromium"};
}

// Goes by the file name and not by the engine field, because locate_edge_executable sets that to
// Edge even when it settled on Chromium.
std::string edge_role_display_name(const BrowserExecutable& program) {
  if (program.executable.filename() == "msedge") return "Microsoft Edge";
  return program.version ? "系统 Chromium " + *program.version : std::string("系统 Chromium");
}

// Returns the path with its links resolved, which is the one the checks were made on, so callers
// should go on with it and not with the candidate. Each refusal carries the same text and does not
// tell which check failed.
Result<std::filesystem::path> check_trusted_browser_program(const std::filesystem::path& candidate) {
  const std::string refused(kEdgeNotFound);
  if (!candidate.is_absolute()) return fail(refused);
  auto canonical = platform::final_path(candidate);
  if (!canonical) return fail(refused);
  const std::filesystem::path& path = *canonical;
  if (!is_browser_image_name(path.filename().string())) return fail(refused);
  struct stat st {};
  // The path was just resolved, so a link found here means that it changed in between; lstat does
  // not follow it and the type test refuses it.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(refused);
  // The lower bound is tested first, so the cast to unsigned never sees a negative size.
  if (st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kMaxProgramBytes) return fail(refused);
  if (!owned_by_root_and_locked(st)) return fail(refused);
  // The program itself, never a launcher script in front of it (Debian's /usr/bin/chromium is one).
  {
    auto fd = platform::open_read_no_follow(path);
    if (!fd) return fail(refused);
    char magic[4] = {};
    // The literal is split because E is a hex digit and would otherwise be read as part of the \x
    // escape.
    if (::pread(fd->get(), magic, sizeof magic, 0) != 4 || std::string_view(magic, 4) != "\x7f" "ELF")
      return fail(refused);
  }
  // Whoever can write to a folder can replace what is in it, whatever the file's own mode, so each
  // level up must pass the same ownership test. For /usr/lib/chromium/chromium these are
  // /usr/lib/chromium, /usr/lib, /usr and /. The root is its own parent, so the loop needs the
  // break after testing it.
  for (std::filesystem::path dir = path.parent_path();; dir = dir.parent_path()) {
    struct stat ds {};
    if (::lstat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode) || !owned_by_root_and_locked(ds)) return fail(refused);
    if (dir == dir.root_path()) break;
  }
  return path;
}

// Debian versions have the form epoch:upstream-revision, with the first and last part optional.
// "2:120.0.1-1~deb12u1" loses "2:" and then "-1~deb12u1", which leaves "120.0.1". The last dash is
// the one that counts, as the upstream part may contain dashes itself.
std::string debian_upstream_version(std::string_view version) {
  std::size_t colon = version.find(':');
  if (colon != std::string_view::npos) version.remove_prefix(colon + 1);
  std::size_t dash = version.rfind('-');
  if (dash != std::string_view::npos) version = version.substr(0, dash);
  return std::string(version);
}

// Searches dpkg's file lists for the exact path and takes the version of the package whose list
// names it. The first such package settles the matter: if it has no installed version the result
// is nullopt, and no further list is read.
std::optional<std::string> installed_package_version(const std::filesystem::path& file) {
  const std::filesystem::path info = "/var/lib/dpkg/info";
  const std::string wanted = file.string();
  // The package is usually named after the program; look there before reading every list.
  std::vector<std::filesystem::path> lists;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(info, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".list") lists.push_back(it->path());
  }
  // Directory order is unspecified, so sorting makes the search repeatable. The stable partition
  // then moves the likely package to the front and keeps the rest sorted.
  std::sort(lists.begin(), lists.end());
  const std::string guess = file.filename().string();
  std::stable_partition(lists.begin(), lists.end(), [&](const std::filesystem::path& p) {
    return package_of_list(p) == guess;
  });
  for (const auto& list : lists) {
    if (!list_names_file(list, wanted)) continue;
    auto version = status_version(package_of_list(list));
    if (!version) return std::nullopt;
    return debian_upstream_version(*version);
  }
  return std::nullopt;
}

Result<BrowserExecutable> locate_edge_executable() {
  std::vector<std::filesystem::path> candidates;
  // A variable that is set replaces the default list altogether. If it holds no path, there are no
  // candidates and the search ends in the not-found error.
  if (auto listed = getenv_text("DOVEVID_EDGE_EXECUTABLE")) {
    std::string_view rest = *listed;
    while (true) {
      std::size_t colon = rest.find(':');
      std::string_view part = rest.substr(0, colon);
      // Empty parts are dropped, so "/a::/b" gives two candidates.
      if (!part.empty()) candidates.emplace_back(std::string(part));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  } else {
    candidates = default_edge_candidates();
  }
  for (const auto& candidate : candidates) {
    auto checked = check_trusted_browser_program(candidate);
    // A refused candidate is no error in itself; the next one gets its turn.
    if (!checked) continue;
    BrowserExecutable found;
    found.executable = *checked;
    found.engine = BrowserEngine::Edge;
    // dpkg lists the path it installed, which may differ from the canonical one by a link above it.
    found.version = installed_package_version(candidate);
    if (!found.version && *checked != candidate) found.version = installed_package_version(*checked);
    return found;
  }
  return fail(std::string(kEdgeNotFound));
}

// Steps up two levels: /data/app/profiles/p1 gives /data/app. This works on the text of the path
// alone, so the path must be canonical; with a trailing slash the parent would be p1 itself and be
// refused.
Result<std::filesystem::path> resolve_profile_app_root(const std::filesystem::path& data_directory) {
  std::filesystem::path parent = data_directory.parent_path();
  // The file system root is its own parent, hence the comparison beside the test for empty.
  if (parent.empty() || parent == data_directory) return fail("浏览器数据目录缺少 profiles 父目录");
  const std::string name = parent.filename().string();
  if (!is_valid_utf8(name) || (name != "profiles" && name != "collab")) return fail("浏览器数据目录不在受控环境目录中");
  std::filesystem::path root = parent.parent_path();
  if (root.empty() || root == parent) return fail("浏览器数据目录缺少应用根目录");
  return root;
}

// Needs at least three parts of plain digits between dots: "120.0.6099" passes, while "120.0",
// "120..1" and "120.0.1-beta" do not.
bool is_version_folder_name(std::string_view name) {
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts >= 3;
}

// Orders versions by number without converting the parts, so long ones cannot overflow: the part
// with more digits is larger, and equal lengths compare as text. For "1.10.0" and "1.9.0" the
// first parts tie, then "10" is longer than "9" and the result is 1. A name that runs out first is
// smaller, so "1.2" comes before "1.2.0".
int compare_version_names(std::string_view a, std::string_view b) {
  // Cuts the first part off s and strips leading zeros, since the comparison by length relies on
  // that. One digit is kept, so "00" becomes "0".
  auto next = [](std::string_view& s) {
    std::size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    return part;
  };
  while (!a.empty() || !b.empty()) {
    if (a.empty()) return -1;
    if (b.empty()) return 1;
    std::string_view pa = next(a), pb = next(b);
    if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
    if (int c = pa.compare(pb); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

std::optional<std::string> latest_version_directory_name(const std::filesystem::path& folder) {
  std::optional<std::string> best;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || !is_version_folder_name(name)) continue;
    // Looks at the entry itself, so a link or a plain file with a version-like name is passed
    // over.
    auto info = platform::stat_no_follow(it->path());
    if (!info || info->kind != platform::FileKind::Directory || info->is_reparse_point) continue;
    // Strictly greater: of two names that compare equal, such as "1.2.3" and "1.02.3", the first
    // one met stays.
    if (!best || compare_version_names(name, *best) > 0) best = name;
  }
  return best;
}

std::optional<std::string> locate_webview2_runtime() { return std::nullopt; }

namespace {

std::mutex g_store_mutex;
// These defaults all refuse, so resolving a kernel before a store is installed ends in an ordinary
// error and not in a call of an empty function.
ChromiumKernelStore g_store{
    [](const std::filesystem::path&, std::string_view) -> Result<BrowserExecutable> {
      return fail(std::string(kChromiumKernelMissing));
    },
    [](const std::filesystem::path&) -> Result<BrowserExecutable> { return fail(std::string(kChromiumKernelMissing)); },
    [](const std::filesystem::path&) -> Result<std::string> { return fail("MVP Chromium 开发内核载荷属性不匹配"); },
    [](const std::filesystem::path&) -> Result<std::string> { return fail("MVP Chromium 开发内核载荷摘要不匹配"); },
};

// Returns a copy, so the lock is held only while copying. The functions themselves, which may hash
// a whole folder, run without it, and a store installed meanwhile does not affect a caller already
// under way.
ChromiumKernelStore kernel_store() {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  return g_store;
}

// Both need the 64 digits of a SHA-256, so two empty strings are no match. Letter case does not
// matter.
bool same_hex(std::string_view a, std::string_view b) {
  return a.size() == 64 && a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// A text prefix followed directly by a slash: /k/v1/chrome lies in /k/v1, but /k/v10/chrome does
// not. Both paths must be canonical, and outer must not end in a slash.
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const std::string& a = inner.native();
  const std::string& b = outer.native();
  return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/';
}

}  // namespace

// Replaces only the entries that are set, so one function can be swapped and the others kept. An
// empty entry cannot remove one.
void install_chromium_kernel_store(const ChromiumKernelStore& store) {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  if (store.pinned) g_store.pinned = store.pinned;
  if (store.active) g_store.active = store.active;
  if (store.tree_sha256) g_store.tree_sha256 = store.tree_sha256;
  if (store.file_sha256) g_store.file_sha256 = store.file_sha256;
}

// folder must already be canonical, because lies_inside compares the program's resolved path with
// it as text.
Result<std::filesystem::path> verify_development_kernel(const std::filesystem::path& folder) {
  const auto chrome = folder / "chrome";
  auto info = platform::stat_no_follow(chrome);
  if (!info) return fail("MVP Chromium 开发内核载荷缺失");
  // The size is checked before anything is hashed.
  if (info->kind != platform::FileKind::Regular || info->is_reparse_point ||
      info->size != config::kDevelopmentKernelChromeSize)
    return fail("MVP Chromium 开发内核载荷属性不匹配");
  auto canonical = platform::final_path(chrome);
  if (!canonical) return fail("无法规范化 MVP Chromium 开发内核载荷");
  const ChromiumKernelStore store = kernel_store();
  std::string digest = TRY(store.file_sha256(*canonical));
  if (!same_hex(digest, config::kDevelopmentKernelChromeSha256) || !lies_inside(*canonical, folder))
    return fail("MVP Chromium 开发内核载荷摘要不匹配");
  // Linux kernels have no second library file to pin; the whole folder's tree digest stands in for it.
  auto tree = store.tree_sha256(folder);
  // A tree digest that cannot be computed gives the same message as a wrong one, whereas a failure
  // of file_sha256 above is passed on with its own text.
  if (!tree || !same_hex(*tree, config::kDevelopmentKernelTreeSha256)) return fail("MVP Chromium 开发内核载荷摘要不匹配");
  return *canonical;
}

Result<BrowserExecutable> resolve_unpinned_chromium_kernel(const std::filesystem::path& app_root) {
  const ChromiumKernelStore store = kernel_store();
  // A build that pins no development kernel has none to look for: the variable means nothing there.
  std::optional<std::string> root;
  if (config::kDevelopmentKernelPinned) root = getenv_text("DOVEVID_MVP_CHROMIUM_ROOT");
  // The active kernel is used only when no development folder is named. Once one is, each problem
  // with it is returned as an error and there is no falling back.
  if (!root) return store.active(app_root);
  if (root->empty()) return fail("MVP Chromium 开发内核路径为空");
  // Examines the path as given, because final_path would hide that the folder itself is a link.
  auto info = platform::stat_no_follow(*root);
  if (!info) return fail("无法读取 MVP Chromium 开发内核目录");
  if (info->kind != platform::FileKind::Directory || info->is_reparse_point)
    return fail("MVP Chromium 开发内核目录不是可信普通目录");
  auto canonical = platform::final_path(*root);
  if (!canonical) return fail("无法规范化 MVP Chromium 开发内核目录");
  BrowserExecutable found;
  found.executable = TRY(verify_development_kernel(*canonical));
  // The version is the configured constant and is not read from the folder; the digests have just
  // tied the content to it.
  found.version = std::string(config::kDevelopmentKernelVersion);
  found.engine = BrowserEngine::Chromium;
  return found;
}

Result<BrowserExecutable> resolve_browser_executable(const BrowserChoice& profile,
                                                     const std::filesystem::path& canonical_data_directory) {
  // Tested first, so for Edge neither the data directory nor a kernel version in the profile has
  // any effect.
  if (profile.engine == BrowserEngine::Edge) return locate_edge_executable();
  auto root = TRY(resolve_profile_app_root(canonical_data_directory));
  // A pinned profile runs its version and never looks at the development variable.
  if (profile.chromium_kernel_version) return kernel_store().pinned(root, *profile.chromium_kernel_version);
  return resolve_unpinned_chromium_kernel(root);
}

}  // namespace dovevid::browser
