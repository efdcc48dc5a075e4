/*
 * Copies a whole kernel folder below the short root, for an executable whose own path is too long,
 * and checks the copy by content. The source is hashed into a sorted list, whose identity digest
 * names the control file and the copies. Under that control file's lock, existing copies are tried
 * from the highest number down, then the unnumbered name, then a new number. A copy that merely
 * lacks files is completed and verified again, while one with foreign or changed content is left
 * alone and the next is tried. The caller gets the short paths together with the descriptors that
 * hold them.
 */
#include "browser_paths/short_kernel_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "browser/labeled_digests.hpp"
#include "browser_paths/browser_paths.hpp"
#include "platform/held_files.hpp"
#include "platform/named_lock.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::browser_paths {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

namespace {

std::unexpected<std::string> refuse() { return fail(std::string(kUnverifiable)); }
// Returned when the control file's lock cannot be had or the file cannot be opened, so that a
// caller can tell this from content that failed its checks.
std::unexpected<std::string> busy() { return fail(std::string(kKernelCopyBusy)); }

constexpr std::size_t kBlock = 65536;

std::size_t units(const fs::path& p) { return path_utf16_units(p); }

// The result has at least one part: an empty text gives one empty part, and a trailing slash gives
// an empty last one. copy_entry relies on this when it takes back().
std::vector<std::string> split(std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    parts.emplace_back(relative.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Comparing by component differs from comparing text: "a/b" comes before "a-b" because "a" is less
// than "a-b", although '-' precedes '/' as a byte. The order goes into the identity digest, so
// another order would give the same kernel another name.
bool path_order(const KernelFileEntry& a, const KernelFileEntry& b) { return split(a.relative) < split(b.relative); }

struct Hashed {
  std::uint64_t size = 0;
  std::string sha256;
  mode_t mode = 0;
};

// A plain file with exactly one link, hashed in 64 KiB blocks through the descriptor it was opened with.
Result<Hashed> hash_plain_file_at(int directory_fd, const std::string& name) {
  // The file type is known only after the open. O_NONBLOCK keeps the open of a FIFO from waiting
  // for a writer, and O_NOFOLLOW makes a link fail.
  int fd = ::openat(directory_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return refuse();
  pf::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return refuse();
  Sha256 hasher;
  std::string buffer(kBlock, '\0');
  std::uint64_t total = 0;
  for (;;) {
    auto n = pf::read_some(fd, buffer.data(), buffer.size());
    if (!n) return refuse();
    if (*n == 0) break;
    hasher.update(std::string_view(buffer.data(), *n));
    total += *n;
  }
  // A file that grew or shrank between fstat and the last read is refused.
  if (total != static_cast<std::uint64_t>(st.st_size)) return refuse();
  auto digest = hasher.finish();
  return Hashed{total, hex_lower(digest), st.st_mode};
}

// A sub-folder opened without following a link; a folder on another file system is refused.
Result<pf::UniqueFd> open_subfolder(int parent_fd, const std::string& name, dev_t device) {
  auto fd = pf::open_directory_at(parent_fd, name);
  if (!fd) return refuse();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != device) return refuse();
  return std::move(*fd);
}

// Works depth first and appends in listing order; collect_kernel_files sorts afterwards. The
// recursion shares `out`, so the limit on files applies to the whole tree and not to each folder.
Status collect_from(int folder_fd, dev_t device, const std::string& prefix, std::vector<KernelFileEntry>& out) {
  auto names = pf::list_directory_fd(folder_fd);
  if (!names) return refuse();
  for (const auto& name : *names) {
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    if (!utf16_length(relative)) return refuse();  // not valid UTF-8
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return refuse();
    if (S_ISDIR(st.st_mode)) {
      auto sub = TRY(open_subfolder(folder_fd, name, device));
      TRY(collect_from(sub.get(), device, relative, out));
    } else if (S_ISREG(st.st_mode)) {
      if (out.size() >= kMaxKernelCopyFiles) return refuse();
      auto hashed = TRY(hash_plain_file_at(folder_fd, name));
      // Of the mode only the owner's execute bit is kept. copy_entry picks the mode of the copy
      // from it, and the identity digest does not include it.
      out.push_back({relative, hashed.size, hashed.sha256, (hashed.mode & S_IXUSR) != 0});
    } else {
      return refuse();  // a link, a FIFO, a socket or a device
    }
  }
  return ok();
}

// The folder chain of a relative path below a held folder, each component a plain folder of the same file
// system; `create` makes missing ones (0700).
Result<std::vector<pf::UniqueFd>> open_chain_below(int top_fd, dev_t device, const std::vector<std::string>& parts,
                                                   bool create) {
  std::vector<pf::UniqueFd> chain;
  // With no parts the chain stays empty, and the caller uses the top folder itself.
  int at = top_fd;
  for (const auto& part : parts) {
    // The result is ignored because a folder that already exists is normal; a real failure shows
    // when the folder is opened next.
    if (create) (void)pf::make_directory_at(at, part);
    auto next = TRY(open_subfolder(at, part, device));
    chain.push_back(std::move(next));
    at = chain.back().get();
  }
  return chain;
}

// Must accept the names copy_entry makes: 13 characters of head, 32 hex digits and 4 of tail, 49
// in all. A change on one side only would make leftovers of an interrupted copy count as foreign
// files.
bool is_temporary_copy_name(std::string_view name) {
  constexpr std::string_view head = ".kernel-copy-";
  constexpr std::string_view tail = ".tmp";
  if (name.size() != head.size() + 32 + tail.size()) return false;
  if (name.substr(0, head.size()) != head || name.substr(name.size() - tail.size()) != tail) return false;
  return is_hex_text(name.substr(head.size(), 32), 32);
}

struct ExpectedTree {
  // The values point into the caller's vector, which must outlive the tree and must not be resized
  // meanwhile.
  std::map<std::vector<std::string>, const KernelFileEntry*> files;
  std::set<std::vector<std::string>> folders;  // every ancestor of a file, the copy itself excluded
};

ExpectedTree expected_tree(const std::vector<KernelFileEntry>& entries) {
  ExpectedTree tree;
  for (const auto& e : entries) {
    auto parts = split(e.relative);
    tree.files[parts] = &e;
    // For "a/b/c" this adds {a} and {a, b}; the loop stops short of the full path, which is the
    // file.
    for (std::size_t n = 1; n < parts.size(); ++n) tree.folders.insert(std::vector<std::string>(parts.begin(), parts.begin() + n));
  }
  return tree;
}

// Counts the files of the copy that match their entry; anything foreign, changed or unverifiable refuses.
Status verify_copy_from(int folder_fd, dev_t device, const std::vector<std::string>& at, const ExpectedTree& tree,
                        std::size_t& verified) {
  auto names = pf::list_directory_fd(folder_fd);
  if (!names) return refuse();
  for (const auto& name : *names) {
    auto parts = at;
    parts.push_back(name);
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return refuse();
    if (S_ISDIR(st.st_mode)) {
      // A folder no entry needs is refused even when it is empty. A missing folder is no error and
      // only leaves the count lower.
      if (!tree.folders.contains(parts)) return refuse();
      auto sub = TRY(open_subfolder(folder_fd, name, device));
      TRY(verify_copy_from(sub.get(), device, parts, tree, verified));
    } else if (S_ISREG(st.st_mode)) {
      // The entries are looked up first, so a kernel file that happens to be named like a
      // temporary one is still compared. A leftover temporary file is passed over without being
      // counted.
      if (auto it = tree.files.find(parts); it != tree.files.end()) {
        auto hashed = TRY(hash_plain_file_at(folder_fd, name));
        if (hashed.size != it->second->size || hashed.sha256 != it->second->sha256) return refuse();
        ++verified;
      } else if (!is_temporary_copy_name(name) || st.st_nlink != 1) {
        return refuse();
      }
    } else {
      return refuse();
    }
  }
  return ok();
}

// An error means foreign, changed or unreadable content, while a count below entries.size() means
// the copy is incomplete. build_kernel_copy gives up the copy in the first case and fills it in
// the second. Names in a folder are unique, so an equal count means that no entry is missing.
Result<std::size_t> verify_kernel_copy_tree(int copy_fd, const std::vector<KernelFileEntry>& entries) {
  struct stat st {};
  if (::fstat(copy_fd, &st) != 0 || !S_ISDIR(st.st_mode)) return refuse();
  auto tree = expected_tree(entries);
  std::size_t verified = 0;
  TRY(verify_copy_from(copy_fd, st.st_dev, {}, tree, verified));
  return verified;
}

std::optional<std::uint32_t> parse_copy_counter(std::string_view text) {
  // Eight hex digits fit 32 bits exactly, so the conversion neither throws nor loses digits;
  // "0000000A" gives 10.
  if (text.size() != 8 || !is_hex_text(text, 8)) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(std::string(text), nullptr, 16));
}

// Waits (25 ms steps) for the control file's lock, then checks or completes its text.
Result<std::pair<pf::NamedLock, pf::UniqueFd>> open_kernel_control_file(int root_fd, const fs::path& root,
                                                                       const std::string& identity,
                                                                       std::chrono::milliseconds wait) {
  // The lock is taken on a key made from this path before the file is opened, so the file is
  // created and completed by one holder at a time.
  const std::string name = "l-" + identity.substr(0, 32);
  auto key = pf::instance_key_for_path(root / name);
  if (!key) return busy();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  pf::NamedLock lock;
  for (;;) {
    auto attempt = pf::try_acquire_named_lock(pf::named_lock_name(*key));
    if (attempt.state == pf::LockAttempt::Acquired) {
      lock = std::move(attempt.lock);
      break;
    }
    // The deadline is tested after an attempt, so even a wait of zero tries once. A failed attempt
    // is not repeated; only a lock held elsewhere is waited for.
    if (attempt.state == pf::LockAttempt::Failed || std::chrono::steady_clock::now() >= deadline) return busy();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  int fd = ::openat(root_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return busy();
  pf::UniqueFd file(fd);
  const std::string expected = std::string(kKernelControlPrefix) + "\n" + identity + "\n";
  struct stat st {};
  // The limit of 128 bytes also bounds the buffer allocated from the file's size below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size > 128 || st.st_uid != ::geteuid())
    return refuse();
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  if (st.st_size > 0 && ::pread(fd, content.data(), content.size(), 0) != st.st_size) return refuse();
  // The content must be a beginning of the expected text, and an empty file qualifies. Text that
  // differs, or runs on past the end, belongs to something else and is refused without being
  // changed.
  if (expected.compare(0, content.size(), content) != 0 || content.size() > expected.size()) return refuse();
  if (content.size() < expected.size()) {
    // A new file, or one whose first writer was interrupted: complete it.
    if (::pwrite(fd, expected.data(), expected.size(), 0) != static_cast<ssize_t>(expected.size()) ||
        ::ftruncate(fd, static_cast<off_t>(expected.size())) != 0 || !pf::sync_fd(fd))
      return refuse();
  }
  // A pair destroys its second member first, so the file is closed before the lock is released.
  return std::pair{std::move(lock), std::move(file)};
}

Status copy_file_contents(int from_fd, int to_fd) {
  std::string buffer(kBlock, '\0');
  for (;;) {
    auto n = pf::read_some(from_fd, buffer.data(), buffer.size());
    if (!n) return refuse();
    if (*n == 0) return ok();
    if (!pf::write_all(to_fd, std::string_view(buffer.data(), *n))) return refuse();
  }
}

// What a copy is made from, gathered once and then shared by the candidates tried. The chain stays
// open throughout, because source files are opened relative to its last descriptor.
struct KernelSource {
  fs::path directory;
  fs::path executable;
  std::vector<pf::UniqueFd> chain;  // the kernel folder's verified chain
  dev_t device = 0;
  std::vector<KernelFileEntry> entries;
  std::uint64_t total = 0;
};

// Copies one entry into the candidate (a temporary file beside the destination, read-only, verified, moved
// without replacing) and checks what ends up at the destination.
Status copy_entry(const KernelSource& source, int candidate_fd, dev_t candidate_device, const fs::path& candidate,
                  const KernelFileEntry& entry) {
  const fs::path destination = candidate / entry.relative;
  if (units(destination) > kMaxKernelCopyFileUnits) return refuse();
  // The last part is the file name; what remains names the folders that open_chain_below creates
  // in the copy and then opens in the source.
  auto parts = split(entry.relative);
  const std::string name = parts.back();
  parts.pop_back();
  auto folders = TRY(open_chain_below(candidate_fd, candidate_device, parts, true));
  const int parent_fd = folders.empty() ? candidate_fd : folders.back().get();
  struct stat st {};
  // A file already at the destination is not copied again but only hashed at the end, which lets
  // an interrupted copy go on where it stopped.
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return refuse();
    auto source_folders = TRY(open_chain_below(source.chain.back().get(), source.device, parts, false));
    const int source_parent = source_folders.empty() ? source.chain.back().get() : source_folders.back().get();
    int from = ::openat(source_parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (from < 0) return refuse();
    pf::UniqueFd from_fd(from);
    std::string uuid = new_uuid_v4();
    // Without its four dashes a UUID has 32 hex digits, the form is_temporary_copy_name
    // recognises.
    std::erase(uuid, '-');
    const std::string temp = ".kernel-copy-" + uuid + ".tmp";
    auto to = pf::create_file_at(parent_fd, temp, 0600);
    if (!to) return refuse();
    // The steps run in a lambda so that an early return from one of them still reaches the unlink
    // below before the error is passed on.
    Status written = [&]() -> Status {
      TRY(copy_file_contents(from_fd.get(), to->get()));
      if (!pf::sync_fd(to->get())) return refuse();
      // The mode is set last because the file is written through a descriptor opened while it was
      // still 0600.
      if (::fchmod(to->get(), entry.executable ? 0500 : 0400) != 0) return refuse();
      to->close();
      // The copy is read back from its folder, so the digest covers what was stored. It also
      // exposes a source file that changed after it was listed.
      auto hashed = TRY(hash_plain_file_at(parent_fd, temp));
      if (hashed.size != entry.size || hashed.sha256 != entry.sha256) return refuse();
      // Another preparation may have placed the file first; what is there is checked below either way.
      if (auto moved = pf::rename_at_no_replace(parent_fd, temp, parent_fd, name); !moved && moved.error() != EEXIST)
        return refuse();
      return ok();
    }();
    (void)pf::unlink_at(parent_fd, temp, false);
    // After a successful move the temporary name is gone. The unlink above matters when a step
    // failed or when the destination already existed.
    TRY(written);
  }
  auto placed = TRY(hash_plain_file_at(parent_fd, name));
  if (placed.size != entry.size || placed.sha256 != entry.sha256) return refuse();
  return ok();
}

// Unusable means that the name is taken by content that does not belong to this kernel, and
// another name may be tried. An error ends the whole preparation.
enum class Built { Usable, Unusable };

Result<Built> build_kernel_copy(const KernelSource& source, const ShortRoot& root, int root_fd, const std::string& name,
                                ShortKernelCopy& out) {
  const fs::path candidate = root.path / name;
  if (units(candidate) > kMaxKernelCopyDirectoryUnits) return refuse();
  // An existing folder is accepted here and judged by its content below.
  if (auto made = pf::make_directory_at(root_fd, name); !made && made.error() != EEXIST) return refuse();
  struct stat root_st {};
  if (::fstat(root_fd, &root_st) != 0) return refuse();
  // A link or a folder on another file system under this name is an error and not Unusable,
  // because TRY passes the refusal on.
  auto candidate_fd = TRY(open_subfolder(root_fd, name, root_st.st_dev));
  auto first = verify_kernel_copy_tree(candidate_fd.get(), source.entries);
  if (!first) return Built::Unusable;  // left as it is
  if (*first != source.entries.size()) {
    // Asks for room for the whole kernel, even when part of it is already in place.
    TRY(storage::ensure_free_disk_space(candidate, source.total));
    for (const auto& entry : source.entries) TRY(copy_entry(source, candidate_fd.get(), root_st.st_dev, candidate, entry));
    // The second pass hashes the complete tree again, so a file added or altered while the entries
    // were being copied is still noticed.
    auto again = TRY(verify_kernel_copy_tree(candidate_fd.get(), source.entries));
    if (again != source.entries.size()) return refuse();
  }
  const std::string executable_name = source.executable.filename().string();
  // The executable must be one of the hashed entries. Its parent is the source folder, so the
  // match lies at the top level and its bare name is enough to open it in the copy.
  bool contains = std::any_of(source.entries.begin(), source.entries.end(), [&](const KernelFileEntry& e) {
    return source.directory / e.relative == source.executable;
  });
  if (!contains) return refuse();
  int exe = ::openat(candidate_fd.get(), executable_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (exe < 0) return refuse();
  // `out` is written only from here on, so a candidate that turned out Unusable leaves nothing
  // behind in it for the next one.
  out.executable_fd = pf::UniqueFd(exe);
  out.directory = candidate;
  out.executable = candidate / executable_name;
  out.handles.push_back(std::move(candidate_fd));
  return Built::Usable;
}

}  // namespace

bool kernel_path_needs_short_copy(const fs::path& executable) {
  // A path of exactly the trigger length is still used in place.
  return units(executable) > config::kKernelCopyTriggerUnits;
}

bool short_kernel_copy_fits() {
  auto local = local_app_data_dir();
  if (!local) return true;  // the preparation says what is wrong
  auto canonical = canonical_path(*local);
  // The longest name a copy folder takes: "r-" + 24 digits + "-" + 8 digits.
  const fs::path longest = (canonical ? *canonical : *local) / std::string(kShortRootName) / ("r-" + std::string(24, '0') + "-" + std::string(8, '0'));
  // The numbered name has 35 characters and the "k-" form 34, so a root with room for the first
  // has room for both.
  return units(longest) <= kMaxKernelCopyDirectoryUnits;
}

// The entries must already be in path_order, or the same kernel would get another identity. The
// folder's own digest is included, so the identity depends on where the kernel lies as well as on
// its files.
std::string kernel_identity(const fs::path& kernel_directory, const std::vector<KernelFileEntry>& entries) {
  Sha256 hasher;
  hasher.update(kKernelIdentityPrefix);
  // The explicit length is needed: a view made from the literal alone would end at the zero byte
  // and be empty. A path cannot contain that byte, so it marks where one field ends.
  hasher.update(std::string_view("\0", 1));
  hasher.update(browser::data_directory_digest(kernel_directory));
  for (const auto& e : entries) {
    hasher.update(e.relative);
    hasher.update(std::string_view("\0", 1));
    hasher.update_u64_le(e.size);
    hasher.update(e.sha256);
    hasher.update(std::string_view("\0", 1));
  }
  return hex_lower(hasher.finish());
}

Result<std::vector<KernelFileEntry>> collect_kernel_files(const fs::path& kernel_directory) {
  auto chain = TRY(open_verified_directory(kernel_directory));
  if (chain.size() < 2) return refuse();
  struct stat st {};
  if (::fstat(chain.back().get(), &st) != 0) return refuse();
  // The chain's descriptors only pin their folders, so the kernel folder is opened again from its
  // parent to be listed. That takes at least two descriptors, the parent's and its own.
  auto top = TRY(open_subfolder(chain[chain.size() - 2].get(), kernel_directory.filename().string(), st.st_dev));
  std::vector<KernelFileEntry> entries;
  TRY(collect_from(top.get(), st.st_dev, "", entries));
  // A folder without files is refused, so the loops and counts that follow have at least one
  // entry.
  if (entries.empty()) return refuse();
  std::sort(entries.begin(), entries.end(), path_order);
  return entries;
}

Result<ShortKernelCopy> prepare_short_kernel_copy(const fs::path& executable, const ShortKernelCopyOptions& options) {
  const fs::path local = TRY(local_app_data_dir());
  KernelSource source;
  source.executable = TRY(canonical_path(executable));
  source.directory = source.executable.parent_path();
  // With the executable directly below "/", the whole file system would be the kernel folder.
  if (source.directory == source.executable || source.directory == "/") return refuse();
  source.chain = TRY(open_verified_directory(source.directory));
  struct stat st {};
  if (::fstat(source.chain.back().get(), &st) != 0) return refuse();
  source.device = st.st_dev;
  source.entries = TRY(collect_kernel_files(source.directory));
  for (const auto& e : source.entries) {
    // An unsigned sum that overflows comes out smaller than before, which is what this tests.
    if (source.total + e.size < source.total) return refuse();
    source.total += e.size;
  }
  const std::string identity = kernel_identity(source.directory, source.entries);

  ShortRoot root = TRY(open_short_root(local, true));
  const std::string& k = source.directory.native();
  const std::string& r = root.path.native();
  // A kernel already at or below the short root is refused, so copies are not copied in turn. The
  // test for '/' keeps a sibling folder whose name merely begins with the root's from matching.
  if (k == r || (k.size() > r.size() && k.compare(0, r.size(), r) == 0 && k[r.size()] == '/')) return refuse();
  const int root_fd = root.handles[root.handles.size() - 2].get();  // the short root itself, before its marker
  // `control` has to live until the function returns: its lock covers the choice of a number as
  // well as the building. Released earlier, it would let two preparations of one kernel pick the
  // same new number.
  auto control = TRY(open_kernel_control_file(root_fd, root.path, identity, options.control_deadline));

  const std::string numbered_head = "r-" + identity.substr(0, 24) + "-";
  auto listing = pf::open_directory_at(root_fd, ".");  // the held descriptor only pins the folder
  if (!listing) return refuse();
  auto names = pf::list_directory_fd(listing->get());
  if (!names) return refuse();
  std::vector<std::uint32_t> numbers;
  for (const auto& name : *names) {
    // Other kernels' copies, the control files and the data folder aliases share this folder and
    // are passed over by length and head.
    if (name.size() != numbered_head.size() + 8 || name.compare(0, numbered_head.size(), numbered_head) != 0) continue;
    auto number = parse_copy_counter(std::string_view(name).substr(numbered_head.size()));
    if (!number) continue;
    if (numbers.size() >= kMaxKernelCopyCandidates) return refuse();
    numbers.push_back(*number);
  }
  // Reverse iterators sort in descending order, so front() is the highest number and the newest
  // copy is tried first.
  std::sort(numbers.rbegin(), numbers.rend());
  // One more than the highest 32-bit value would wrap to 0, so the numbering ends here.
  if (!numbers.empty() && numbers.front() == 0xFFFFFFFFu) return refuse();
  // With 1 and 3 on disk the next number is 4; gaps are not filled.
  const std::uint32_t next = numbers.empty() ? 1 : numbers.front() + 1;
  std::vector<std::string> candidates;
  // Names ending in "0000000a" and "0000000A" both parse to 10, so `numbers` may hold 10 twice.
  // The inner loop then finds both names on each round, and the search in `candidates` keeps each
  // of them once.
  for (auto n : numbers) {
    // The name as it is on disk (either letter case).
    for (const auto& name : *names)
      if (name.size() == numbered_head.size() + 8 && name.compare(0, numbered_head.size(), numbered_head) == 0 &&
          parse_copy_counter(std::string_view(name).substr(numbered_head.size())) == n &&
          std::find(candidates.begin(), candidates.end(), name) == candidates.end())
        candidates.push_back(name);
  }
  // The unnumbered name is in the list even when it does not exist yet, so the first copy of a
  // kernel is made under it. A new number is taken only after this name has proved unusable.
  candidates.push_back("k-" + identity.substr(0, 32));

  ShortKernelCopy copy;
  bool built = false;
  for (const auto& name : candidates) {
    // Only Unusable moves on to the next name; an error leaves the function through TRY.
    if (TRY(build_kernel_copy(source, root, root_fd, name, copy)) == Built::Usable) {
      built = true;
      break;
    }
  }
  if (!built) {
    // Room for eight hex digits and the terminator. The zero padding gives the width
    // parse_copy_counter requires: 10 becomes "0000000a".
    char number[9];
    std::snprintf(number, sizeof number, "%08x", next);
    // No further name follows this one, so an unusable result here is a refusal.
    if (TRY(build_kernel_copy(source, root, root_fd, numbered_head + number, copy)) != Built::Usable) return refuse();
  }
  // The root's handles come first, then the copy's folder; the control file closes with `control`.
  std::vector<pf::UniqueFd> handles = std::move(root.handles);
  for (auto& h : copy.handles) handles.push_back(std::move(h));
  copy.handles = std::move(handles);
  return copy;
}

}  // namespace dovevid::browser_paths
