/*
 * Turns a transfer tree and its receipt into a sorted manifest of paths, sizes and digests, and
 * holds the rules for which paths a manifest may contain. build_envelope_manifest walks the tree,
 * passes each name through the portability check and each file through hash_stable_source_file,
 * then demands that the totals match the pins exactly. Repeated builds with the same timestamp
 * have to give the same bytes, which is why the result is sorted. The path functions apply the
 * same component rule in the other direction, when manifest paths are checked or mapped back to a
 * directory.
 */
#include "chromium_build_envelope/envelope_manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "chromium_build/paths.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"

namespace dovevid::chromium_build_envelope {

namespace fs = std::filesystem;
using platform::FileInfo;
using platform::FileKind;

namespace {

// The change time is compared besides the modification time, because an edit followed by a reset
// of the modification time still moves it. Device and inode reveal a different file put under the
// same name.
bool same_state(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified_ns == b.modified_ns &&
         a.changed_ns == b.changed_ns && a.kind == b.kind;
}

}  // namespace

// Hashes a regular file and fails unless it stayed the same file with the same state throughout.
// The state is taken from the descriptor before and after reading and from the path at the end.
// max_bytes is inclusive.
Result<StableFileDigest> hash_stable_source_file(const fs::path& path, std::uint64_t max_bytes) {
  auto first = platform::stat_no_follow(path);
  if (!first || first->kind != FileKind::Regular || first->is_reparse_point ||
      !chromium_build::ancestors_free_of_reparse_points(path))
    return fail("Chromium 转移封装源文件身份不安全");
  // O_NOFOLLOW covers a link put in place after the first stat, and O_NONBLOCK keeps the open from
  // hanging on a FIFO. The type is checked again through the descriptor, since the path may have
  // changed in between.
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) return fail("Chromium 转移封装源文件打开失败");
  platform::UniqueFd fd(raw);
  auto before = platform::stat_fd(fd.get());
  if (!before) return fail("Chromium 转移封装源文件元数据读取失败");
  if (before->kind != FileKind::Regular || before->size > max_bytes) return fail("Chromium 转移封装源文件类型或容量无效");
  Sha256 sha;
  std::vector<char> block(65536);
  std::uint64_t total = 0;
  for (;;) {
    auto n = platform::read_some(fd.get(), block.data(), block.size());
    if (!n) return fail("Chromium 转移封装源文件读取失败");
    if (*n == 0) break;
    if (total > std::numeric_limits<std::uint64_t>::max() - *n) return fail("Chromium 转移封装源文件容量溢出");
    total += *n;
    // The size check above saw the file before reading. A file that grows meanwhile is stopped
    // here, so a writer that keeps appending cannot keep the loop running.
    if (total > max_bytes) return fail("Chromium 转移封装源文件超过容量上限");
    sha.update(std::string_view(block.data(), *n));
  }
  auto after = platform::stat_fd(fd.get());
  if (!after) return fail("Chromium 转移封装源文件稳定性复核失败");
  auto now = platform::stat_no_follow(path);
  // The descriptor would not notice a rename over the path, so the path is examined again and must
  // still lead to the same inode. A file of 100 bytes that yielded 90 fails on the total.
  if (total != before->size || !same_state(*before, *after) || !now || !same_state(*before, *now) ||
      now->is_reparse_point || !chromium_build::ancestors_free_of_reparse_points(path))
    return fail("Chromium 转移封装源文件读取期间发生漂移");
  auto d = sha.finish();
  return StableFileDigest{total, hex_upper(std::span<const std::uint8_t>(d))};
}

// Accepts names that Windows can store as well. A slash is not refused here, so callers split on
// it or test for it themselves.
bool is_portable_path_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  auto units = utf16_length(c);
  // The limit counts UTF-16 units, not bytes or characters: 128 characters outside the basic plane
  // take 256 units and are refused.
  if (!units || *units > 255) return false;
  // Windows drops trailing spaces and dots, so such a name would come back as another one and
  // could collide with it.
  if (c.back() == ' ' || c.back() == '.') return false;
  std::size_t pos = 0;
  while (pos < c.size()) {
    auto cp = decode_utf8(c, pos);
    if (!cp) return false;
    char32_t ch = *cp;
    // The reverse solidus is refused too: a manifest path holding one could never be decrypted.
    if (ch < 0x20 || (ch >= 0x7f && ch <= 0x9f) || ch == '"' || ch == '*' || ch == ':' || ch == '<' || ch == '>' ||
        ch == '?' || ch == '|' || ch == '\\')
      return false;
  }
  // Device names are reserved with an extension too, so the part before the first dot decides:
  // "nul.tar.gz" gives NUL and is refused.
  std::string stem = ascii_upper(c.substr(0, std::min(c.find('.'), c.size())));
  if (stem.size() < 3) return true;
  static const std::set<std::string, std::less<>> reserved = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  if (reserved.count(stem)) return false;
  if (stem.starts_with("COM") || stem.starts_with("LPT")) {
    std::string_view rest = std::string_view(stem).substr(3);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return false;
    // Superscript one, two and three in UTF-8, which Windows treats as device digits as well. COM1
    // is refused, while COM0 and COM10 pass.
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return false;
  }
  return true;
}

// The receipt has its own fixed path; other paths need the backup/ prefix and at least one byte
// after it. Empty components fail the component check, so "backup/a//b" and "backup/a/" are both
// refused.
bool is_canonical_manifest_path(std::string_view path) {
  if (path == kManifestReceiptPath) return true;
  if (!path.starts_with("backup/") || path.size() < 8 || path.size() > 1024) return false;
  std::string_view rest = path.substr(7);
  if (rest.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rest.find('/', start);
    if (!is_portable_path_component(rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start)))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Checks each component again before appending it instead of relying on an earlier check. As ".."
// is refused and no piece can hold a slash, the result stays below tree_directory. A bare
// "backup/" fails on its empty component.
Result<fs::path> resolve_decrypted_payload_path(std::string_view manifest_path, const fs::path& tree_directory,
                                                const fs::path& receipt_path) {
  if (manifest_path == kManifestReceiptPath) return receipt_path;
  if (manifest_path.size() < 7 || !manifest_path.starts_with("backup/")) return fail("Chromium 转移解密执行载荷路径无效");
  std::string_view rest = manifest_path.substr(7);
  fs::path out = tree_directory;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rest.find('/', start);
    auto piece = rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start);
    if (!is_portable_path_component(piece)) return fail("Chromium 转移解密执行载荷路径不安全");
    out /= std::string(piece);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The pointers refer into the given vector: it must outlive them and must not be changed while
// they are in use. The order of the entries is kept.
std::vector<const EnvelopeManifestEntry*> select_file_entries(const std::vector<EnvelopeManifestEntry>& entries) {
  std::vector<const EnvelopeManifestEntry*> out;
  for (const auto& e : entries)
    if (e.kind == "file") out.push_back(&e);
  return out;
}

// Start with cursor at 0 and pass the same variable on each call. It moves past the entry
// returned, and past files on the way; nullptr means the end. In a manifest sorted by path a
// parent comes before its children, so directories can be created in this order.
const EnvelopeManifestEntry* next_directory_entry(const std::vector<EnvelopeManifestEntry>& entries,
                                                  std::size_t& cursor) {
  while (cursor < entries.size()) {
    const auto& e = entries[cursor++];
    if (e.kind == "directory") return &e;
  }
  return nullptr;
}

// The tree is walked with a stack rather than recursion. Links and names that break the path rules
// fail the whole build instead of being skipped, so the manifest describes the complete tree or
// does not exist.
Result<EnvelopeManifestBuild> build_envelope_manifest(const fs::path& transfer_root,
                                                      std::string_view transfer_directory_name,
                                                      std::string_view transfer_receipt_name,
                                                      const EnvelopeSourcePins& pins, std::string_view created_at) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const fs::path tree = transfer_root / std::string(transfer_directory_name);
  const fs::path receipt = transfer_root / std::string(transfer_receipt_name);
  auto tree_info = platform::stat_no_follow(tree);
  auto receipt_info = platform::stat_no_follow(receipt);
  if (!tree_info || tree_info->kind != FileKind::Directory || tree_info->is_reparse_point || !receipt_info ||
      receipt_info->kind == FileKind::Directory || receipt_info->is_reparse_point)
    return fail("Chromium 转移封装源载荷身份不安全");

  EnvelopeManifestBuild build;
  auto& entries = build.manifest.entries;
  std::set<std::string, std::less<>> lowered;
  // Each directory on the stack with its tree path ("" for the top).
  std::vector<std::pair<fs::path, std::string>> stack{{tree, ""}};
  while (!stack.empty()) {
    // Moved out before the pop, because the loop below pushes onto the same vector and a reference
    // into it would dangle.
    auto [dir, prefix] = std::move(stack.back());
    stack.pop_back();
    auto fd = platform::open_directory_no_follow(dir);
    if (!fd) return fail("Chromium 转移封装源目录枚举失败");
    auto names = platform::list_directory_fd(fd->get());
    if (!names) return fail("Chromium 转移封装源目录条目读取失败");
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names->size());
    // The lossy conversion gives even an invalid name a sort key; such a name is refused further
    // down. Sorting keeps the walk from depending on the order in which the file system lists
    // names.
    for (auto& n : *names) keyed.emplace_back(ascii_lower(to_valid_utf8_lossy(n)), std::move(n));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, name] : keyed) {
      auto info = platform::stat_at_no_follow(fd->get(), name);
      if (!info) return fail("Chromium 转移封装源条目元数据读取失败");
      if (info->is_reparse_point || info->kind == FileKind::Symlink) return fail("Chromium 转移封装源载荷包含重解析点");
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return fail("Chromium 转移封装清单路径包含非规范分量");
      if (!is_valid_utf8(name)) return fail("Chromium 转移封装清单路径不是有效 Unicode");
      if (!is_portable_path_component(name)) return fail("Chromium 转移封装清单路径无效");
      std::string tree_path = prefix.empty() ? name : prefix + "/" + name;
      if (tree_path.empty() || tree_path.size() > 1024) return fail("Chromium 转移封装清单路径为空或超限");
      std::string manifest_path = "backup/" + tree_path;
      // "Out" and "out" are two files here but one on a file system that ignores case, where the
      // second would overwrite the first. The folding covers ASCII letters.
      if (!lowered.insert(ascii_lower(manifest_path)).second) return fail("Chromium 转移封装清单包含大小写冲突路径");
      fs::path p = dir / name;
      if (info->kind == FileKind::Directory) {
        entries.push_back({manifest_path, "directory", 0, ""});
        stack.emplace_back(p, tree_path);
      } else {
        auto digest = TRY(hash_stable_source_file(p, kEnvelopeTreeFileLimit));
        entries.push_back({manifest_path, "file", digest.bytes, digest.sha256});
        build.payload_files.push_back({manifest_path, p, digest.sha256, digest.bytes});
      }
      // Tested inside the loop so that a tree larger than pinned stops early. The top directory is
      // not counted, and the receipt is added after the walk, so the plain transfer count is the
      // right limit here.
      if (entries.size() > pins.transfer_entry_count) return fail("Chromium 转移封装源载荷条目超过收据上限");
    }
  }
  auto receipt_digest = TRY(hash_stable_source_file(receipt, kEnvelopeReceiptFileLimit));
  // Ties the manifest to the exact receipt the caller pinned, not merely to one with the right
  // name.
  if (receipt_digest.sha256 != pins.transfer_completion_receipt_sha256)
    return fail("Chromium 转移封装源转移收据与 pin 不一致");
  entries.push_back({std::string(kManifestReceiptPath), "file", receipt_digest.bytes, receipt_digest.sha256});
  build.payload_files.push_back({std::string(kManifestReceiptPath), receipt, receipt_digest.sha256, receipt_digest.bytes});

  // Bytewise order, so "backup/a.txt" comes before "backup/a/b". Both lists use the same
  // comparison, which puts payload_files in the same order as the file entries of the manifest.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::sort(build.payload_files.begin(), build.payload_files.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  std::uint64_t sum = 0;
  for (const auto& f : build.payload_files) {
    if (sum > max - f.bytes) return fail("Chromium 转移封装载荷容量溢出");
    sum += f.bytes;
  }
  // One more than the transfer count, for the receipt: 10 pinned entries require 11. At the
  // maximum the value stays put, since adding one would wrap to zero.
  std::uint64_t expected_entries = pins.transfer_entry_count == max ? max : pins.transfer_entry_count + 1;
  if (entries.size() != expected_entries) return fail("Chromium 转移封装载荷物理规模与审计不一致");
  if (pins.transfer_bytes > max - receipt_digest.bytes) return fail("Chromium 转移封装载荷容量溢出");
  // Exact equality, not a limit: with 300 bytes pinned and a receipt of 50 the files must add up
  // to 350, so a missing byte fails as well as an extra one.
  if (sum != pins.transfer_bytes + receipt_digest.bytes) return fail("Chromium 转移封装载荷物理规模与审计不一致");

  auto& m = build.manifest;
  m.format_version = 1;
  m.app_version = std::string(config::kAppVersion);
  m.created_at = std::string(created_at);
  m.policy_revision = std::string(kEncryptionPolicyRevision);
  m.expected_revision = pins.expected_revision;
  m.input_tree_sha256 = pins.input_tree_sha256;
  m.output_tree_sha256 = pins.output_tree_sha256;
  m.build_receipt_sha256 = pins.build_receipt_sha256;
  m.finalization_receipt_sha256 = pins.finalization_receipt_sha256;
  m.source_completion_receipt_sha256 = pins.source_completion_receipt_sha256;
  m.transfer_completion_receipt_sha256 = pins.transfer_completion_receipt_sha256;
  // Counts directories and the receipt as well as the tree's files, whereas payload_bytes comes
  // from files alone.
  m.payload_entry_count = entries.size();
  m.payload_bytes = sum;
  m.private_inputs_omitted = true;
  auto json = serialize_envelope_manifest(m);
  if (!json) return fail("Chromium 转移封装清单序列化失败");
  // The serialized text is kept beside the structure because callers take its size and digest, and
  // those must refer to one and the same sequence of bytes.
  build.manifest_json = std::move(*json);
  return build;
}

}  // namespace dovevid::chromium_build_envelope
