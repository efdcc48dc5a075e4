/*
 * Measures, verifies and copies backup payloads, working on open directory descriptors so that a
 * path swapped during the work is not followed. The path forms open a folder or its parents once
 * and hand the descriptors to the `_at` forms, which do the real work. Verification goes from
 * cheap to costly: the set of names, then the digests of trees and receipts, then the total size,
 * and last the completion receipt if one is required. Copying makes each member under a name that
 * is still free, then hashes source and copy again before reporting success. Every failure comes
 * back as a message, and whatever a failed copy has already created stays in place for the caller
 * to deal with.
 */
#include "chromium_build/backup_payload.hpp"

#include <fcntl.h>

#include <vector>

#include "base/text.hpp"
#include "base/time.hpp"
#include "chromium_build/archive_state.hpp"
#include "chromium_build/finalization_records.hpp"
#include "chromium_build/gn_gen.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/records.hpp"
#include "chromium_build/stage_roots.hpp"
#include "chromium_build/tree_copy.hpp"
#include "chromium_build/tree_identity.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

using platform::FileInfo;
using platform::FileKind;

// Case is strict: with `upper` set, "ab" fails and "AB" passes, and the reverse without it. An
// empty string passes, so the caller has to fix the length first, as parse_backup_dir_name does.
bool hex_of(std::string_view s, bool upper) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f')))) return false;
  return true;
}

// The stat does not follow links, so a link under `name` is seen as a link and fails the Regular
// test, even if it points to a regular file. A missing entry gives the same message.
Result<std::uint64_t> size_at(int directory_fd, const std::string& name, std::string_view message) {
  auto info = platform::stat_at_no_follow(directory_fd, name);
  if (!info || info->kind != FileKind::Regular) return fail(std::string(message));
  return info->size;
}

// The test runs before the sum because unsigned addition would wrap silently. With `total` at
// UINT64_MAX - 3 and `more` at 4, the room left is 3, so it fails and `total` keeps its old value.
Status add(std::uint64_t& total, std::uint64_t more, std::string_view overflow) {
  if (total > UINT64_MAX - more) return fail(std::string(overflow));
  total += more;
  return ok();
}

}  // namespace

namespace {

// Depth-first walk that counts what lies below the root but not the root itself. A root holding a
// file b of 5 bytes and a folder a with a file c of 7 bytes gives 3 entries and 12 bytes. The
// limits are tested at each entry, so an oversized tree stops the walk early instead of being
// listed to the end.
Result<BackupTreeSize> measure_open_tree_within(const platform::UniqueFd& root_fd, const FileInfo& root_info,
                                                std::uint64_t entry_limit, std::uint64_t byte_limit,
                                                const TreeMeasureMessages& m) {
  struct Pending {
    std::string relative;
    FileInfo info;
  };
  // The empty relative path stands for the root, so the first turn of the loop handles it like any
  // other folder.
  std::vector<Pending> stack{{"", root_info}};
  BackupTreeSize size;
  while (!stack.empty()) {
    // Moved out before the pop, not held by reference: the push_back further down may reallocate
    // the stack while `folder` is still in use.
    Pending folder = std::move(stack.back());
    stack.pop_back();
    auto fd = open_directory_below(root_fd.get(), folder.relative, folder.info);
    if (!fd) return fail(std::string(m.enumerate_failed));
    auto names = platform::list_directory_fd(fd->get());
    if (!names) return fail(std::string(m.enumerate_failed));
    for (const std::string& name : *names) {
      auto info = platform::stat_at_no_follow(fd->get(), name);
      if (!info) return fail(std::string(m.metadata_failed));
      // Needed for a caller that passes UINT64_MAX as the limit: the comparison below could then
      // never fire, and the increment would wrap to zero.
      if (size.entries == UINT64_MAX) return fail(std::string(m.count_overflow));
      ++size.entries;
      // The entry is counted before it is compared, so a tree of exactly `entry_limit` entries
      // passes and the next one fails. The kind test lets only folders and regular files through;
      // links, sockets and devices end the walk rather than being skipped, since a skipped entry
      // would make the totals untrue.
      if (size.entries > entry_limit || info->is_reparse_point ||
          (info->kind != FileKind::Directory && info->kind != FileKind::Regular))
        return fail(std::string(m.reparse_or_limit));
      if (info->kind == FileKind::Directory) {
        // Children of the root get no leading slash, so paths grow as "a", then "a/b", and stay
        // relative to the root descriptor. The entry's metadata travels along for the later open.
        stack.push_back({folder.relative.empty() ? name : folder.relative + "/" + name, *info});
        continue;
      }
      // Only regular files reach this line, so the size a file system reports for a folder never
      // enters the total. Overflow is ruled out first, otherwise a wrapped sum could slip under
      // `byte_limit`. A total equal to the limit is accepted.
      TRY(add(size.bytes, info->size, m.size_overflow));
      if (size.bytes > byte_limit) return fail(std::string(m.size_limit));
    }
  }
  return size;
}

// The strings are matched to the fields of TreeMeasureMessages by position, so a field added or
// moved there must be added or moved here too.
constexpr TreeMeasureMessages kBackupTreeMessages{
    "Chromium autoninja 备份树容量根目录不安全", "Chromium autoninja 备份树容量枚举失败",
    "Chromium autoninja 备份树容量元数据读取失败", "Chromium autoninja 备份树容量条目计数溢出",
    "Chromium autoninja 备份树包含重解析点或条目超限", "Chromium autoninja 备份树容量溢出",
    "Chromium autoninja 备份树容量超限"};

}  // namespace

Result<BackupTreeSize> measure_tree_within(const fs::path& root, std::uint64_t entry_limit, std::uint64_t byte_limit,
                                           const TreeMeasureMessages& m) {
  // The path is judged and opened once. From there on the walk uses the descriptor, so renaming
  // the root later does not change which tree is measured.
  if (!is_own_directory_entry(root)) return fail(std::string(m.root_unsafe));
  auto root_fd = platform::open_directory_no_follow(root);
  if (!root_fd) return fail(std::string(m.root_unsafe));
  auto root_info = platform::stat_fd(root_fd->get());
  if (!root_info) return fail(std::string(m.root_unsafe));
  return measure_open_tree_within(*root_fd, *root_info, entry_limit, byte_limit, m);
}

Result<BackupTreeSize> measure_tree_within_at(int parent_fd, const std::string& name, std::uint64_t entry_limit,
                                              std::uint64_t byte_limit, const TreeMeasureMessages& m) {
  auto entry = platform::stat_at_no_follow(parent_fd, name);
  if (!entry || entry->kind != FileKind::Directory || entry->is_reparse_point) return fail(std::string(m.root_unsafe));
  auto root_fd = platform::open_directory_at(parent_fd, name);
  if (!root_fd) return fail(std::string(m.root_unsafe));
  auto root_info = platform::stat_fd(root_fd->get());
  // The entry was examined by name before it was opened. Comparing that result with the descriptor
  // catches a folder put in its place between the two calls.
  if (!root_info || !root_info->same_file(*entry)) return fail(std::string(m.root_unsafe));
  return measure_open_tree_within(*root_fd, *root_info, entry_limit, byte_limit, m);
}

Result<BackupTreeSize> measure_backup_tree(const fs::path& root, std::uint64_t entry_limit, std::uint64_t byte_limit) {
  return measure_tree_within(root, entry_limit, byte_limit, kBackupTreeMessages);
}

Result<BackupTreeSize> measure_backup_tree_at(int parent_fd, const std::string& name, std::uint64_t entry_limit,
                                              std::uint64_t byte_limit) {
  return measure_tree_within_at(parent_fd, name, entry_limit, byte_limit, kBackupTreeMessages);
}

Result<BackupDirName> parse_backup_dir_name(std::string_view name) {
  if (!name.starts_with(kBackupDirPrefix)) return fail("Chromium autoninja 外部备份目录前缀无效");
  const std::string_view rest = name.substr(kBackupDirPrefix.size());
  // The 57 characters are 40 for the revision, one dash at index 40 and 16 for the receipt prefix
  // at 41 to 56. The length is tested first, which keeps `rest[40]` and both substr calls in
  // range. The two parts differ in case: lower for the revision, upper for the prefix. A name with
  // a suffix such as ".partial" fails on length.
  if (rest.size() != 57 || rest[40] != '-' || !hex_of(rest.substr(0, 40), false) || !hex_of(rest.substr(41), true))
    return fail("Chromium autoninja 外部备份目录身份无效");
  return BackupDirName{std::string(rest.substr(0, 40)), std::string(rest.substr(41))};
}

Result<std::set<std::string>> list_backup_root_entries(const fs::path& root) {
  return list_root_entries(ManagedRoot::Backup, root);
}

Result<std::set<std::string>> list_backup_root_entries(const HeldRoot& root) {
  return list_root_entries(ManagedRoot::Backup, root);
}

Result<platform::UniqueFd> open_backup_payload(const fs::path& payload) {
  constexpr std::string_view kUnsafe = "Chromium autoninja 备份载荷根目录不安全";
  if (!is_own_directory_entry(payload)) return fail(std::string(kUnsafe));
  auto fd = platform::open_without_links(payload, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(std::string(kUnsafe));
  // Compares what was opened with what the path names now, so the caller does not get a descriptor
  // for a folder that has since been moved away or replaced.
  auto held = platform::stat_fd(fd->get());
  auto named = platform::stat_no_follow(payload);
  if (!held || !named || !held->same_file(*named) || held->is_reparse_point) return fail(std::string(kUnsafe));
  return std::move(*fd);
}

Result<std::optional<VerifiedBackupReceipt>> verify_backup_payload(const fs::path& payload,
                                                                   const ChromiumAutoninjaBackupIntent& expected,
                                                                   bool receipt_required) {
  // The descriptor is owned by this local, so it stays open until the check has returned. The
  // callee only borrows the number.
  const platform::UniqueFd fd = TRY(open_backup_payload(payload));
  return verify_backup_payload_at(fd.get(), expected, receipt_required);
}

// An empty optional is a success without a receipt, not a failure; it is returned exactly when
// `receipt_required` is false and all other checks passed. Members are addressed by name below
// `payload`, and the caller keeps that descriptor open.
Result<std::optional<VerifiedBackupReceipt>> verify_backup_payload_at(int payload,
                                                                      const ChromiumAutoninjaBackupIntent& expected,
                                                                      bool receipt_required) {
  auto names = platform::list_directory_names_at(payload, SIZE_MAX - 1);
  if (!names) return fail("Chromium autoninja 备份载荷枚举失败");
  std::set<std::string> found;
  for (const std::string& name : *names) {
    if (!is_valid_utf8(name)) return fail("Chromium autoninja 备份载荷条目名称无效");
    found.insert(name);
  }
  std::set<std::string> wanted{std::string(kArchiveBuiltName), std::string(kArchiveGnInputName),
                               std::string(kArchiveBuildReceiptName), std::string(kFinalizationReceiptName)};
  if (receipt_required) wanted.insert(std::string(kBackupCompletionReceiptName));
  // Set equality refuses missing and extra names alike. A payload that already holds its
  // completion receipt therefore fails when `receipt_required` is false, and one without it fails
  // when the flag is true.
  if (found != wanted) return fail("Chromium autoninja 备份载荷成员不完整或含未知项");

  const ArchiveIdentity& a = expected.archive;
  const std::string gn_input(kArchiveGnInputName), built(kArchiveBuiltName);
  const std::string build_receipt(kArchiveBuildReceiptName), final_receipt(kFinalizationReceiptName);
  const TreeSummary input = TRY(measure_tree_stable_at(payload, gn_input, kGnGeneratedTreeEntryLimit,
                                                       kGnGeneratedTreeByteLimit, kGnGeneratedTreeLabel));
  const TreeSummary output = TRY(measure_tree_stable_at(payload, built, kAutoninjaOutputTreeEntryLimit,
                                                        kAutoninjaOutputTreeByteLimit, kAutoninjaOutputTreeLabel));
  if (input.sha256 != a.input_tree_sha256) return fail("Chromium autoninja 备份载荷输入树摘要不一致");
  if (output.sha256 != a.output_tree_sha256) return fail("Chromium autoninja 备份载荷输出树摘要不一致");
  if (TRY(hash_gn_generated_file_at(payload, build_receipt, 1, kRecordFileLimit)) != a.build_receipt_sha256)
    return fail("Chromium autoninja 备份载荷编译收据摘要不一致");
  if (TRY(hash_gn_generated_file_at(payload, final_receipt, 1, kRecordFileLimit)) != a.finalization_receipt_sha256)
    return fail("Chromium autoninja 备份载荷最终收据摘要不一致");
  std::uint64_t receipts = TRY(size_at(payload, build_receipt, "Chromium autoninja 备份编译收据容量读取失败"));
  TRY(add(receipts, TRY(size_at(payload, final_receipt, "Chromium autoninja 备份最终收据容量读取失败")),
          "Chromium autoninja 备份收据容量溢出"));
  // Each tree is walked again for its totals, because the intent records one combined size for the
  // archive, not one per tree.
  const BackupTreeSize in_size =
      TRY(measure_backup_tree_at(payload, gn_input, kGnGeneratedTreeEntryLimit, kGnGeneratedTreeByteLimit));
  const BackupTreeSize out_size =
      TRY(measure_backup_tree_at(payload, built, kAutoninjaOutputTreeEntryLimit, kAutoninjaOutputTreeByteLimit));
  std::uint64_t bytes = in_size.bytes, entries = in_size.entries;
  TRY(add(bytes, out_size.bytes, "Chromium autoninja 备份载荷容量溢出"));
  TRY(add(bytes, receipts, "Chromium autoninja 备份载荷容量溢出"));
  TRY(add(entries, out_size.entries, "Chromium autoninja 备份载荷条目计数溢出"));
  // The walks leave out the roots they start from, so the four top-level members are added here:
  // two tree folders and two receipts. Trees with 10 and 100 entries give 114. The completion
  // receipt is left out of both entries and bytes, which lets the same intent match a payload
  // before and after that receipt is written.
  TRY(add(entries, 4, "Chromium autoninja 备份载荷条目计数溢出"));
  if (bytes != a.archive_bytes || entries != a.archive_entry_count) return fail("Chromium autoninja 备份载荷规模与意图不一致");
  if (!receipt_required) return std::optional<VerifiedBackupReceipt>();

  const std::string receipt_name(kBackupCompletionReceiptName);
  // The digest stays blank until the contents have been accepted; it is filled in just before the
  // return.
  VerifiedBackupReceipt verified{
      TRY(parse_backup_completion_receipt(TRY(read_gn_record_bytes_at(payload, receipt_name)))), ""};
  const auto& r = verified.receipt;
  Rfc3339Options any_separator;
  any_separator.space_separator = true;
  // At this point both totals already equal the intent's, so the receipt must agree with the
  // intent in every identity value. The revision is the one value not derived from the payload: it
  // is carried over from the intent. The completion time only has to parse; it is not compared
  // with anything.
  ArchiveIdentity measured = a;
  measured.archive_entry_count = entries;
  measured.archive_bytes = bytes;
  if (r.format_version != 1 || r.policy_revision != kBackupExecutionPolicy ||
      !parse_rfc3339_instant(r.completed_at, any_separator) || r.archive != measured || !r.private_inputs_omitted)
    return fail("Chromium autoninja 备份完成收据语义无效");
  verified.sha256 = TRY(hash_gn_generated_file_at(payload, receipt_name, 1, kRecordFileLimit));
  return std::optional<VerifiedBackupReceipt>(std::move(verified));
}

namespace {

// Nothing stands under `name` in the open folder (a dangling link, or a failed look, counts as something).
bool name_free_at(int directory_fd, const std::string& name) {
  auto info = platform::stat_at_no_follow(directory_fd, name);
  return !info && info.error() == ENOENT;
}

// Both parents of a path-given copy, opened with no link anywhere on their paths.
struct OpenParents {
  // Closed when the struct goes out of scope, so a caller must keep it alive for as long as it
  // uses the raw descriptors.
  platform::UniqueFd source, destination;
};
// Opens only the parents. The last component of each path is left to the `_at` copy, which needs
// the source to exist and the destination not to.
Result<OpenParents> open_parents(const fs::path& source, const fs::path& destination, std::string_view unsafe) {
  auto from = platform::open_without_links(source.parent_path(), O_RDONLY | O_DIRECTORY);
  auto to = platform::open_without_links(destination.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!from || !to) return fail(std::string(unsafe));
  return OpenParents{std::move(*from), std::move(*to)};
}

}  // namespace

Status copy_backup_tree_at(int source_parent, const fs::path& source, int destination_parent, const fs::path& destination,
                           bool output_tree) {
  constexpr std::string_view kUnsafe = "Chromium autoninja 备份复制树路径不安全";
  // Only the last component of each path is used; the folders come from the descriptors. A path
  // ending in a slash has an empty filename, so callers pass paths without one.
  const std::string from_name = source.filename().string(), to_name = destination.filename().string();
  auto from = platform::open_directory_at(source_parent, from_name);
  if (!from) return fail(std::string(kUnsafe));
  auto from_info = platform::stat_fd(from->get());
  if (!from_info || from_info->kind != FileKind::Directory || from_info->is_reparse_point || !name_free_at(destination_parent, to_name))
    return fail(std::string(kUnsafe));
  // From here on a failure leaves the new folder behind, perhaps partly filled. A repeated call
  // then finds the name taken and is refused until the caller has removed it.
  if (!platform::make_directory_at(destination_parent, to_name)) return fail("Chromium autoninja 备份目录创建失败");
  auto to = platform::open_directory_at(destination_parent, to_name);
  if (!to) return fail("Chromium autoninja 备份目录创建失败");
  // The copy runs under the output tree's limits for both kinds of tree. A GN input is held to its
  // own limits only by the measurement that follows, when the copy already exists.
  static constexpr TreeCopyRules kRules{
      kAutoninjaOutputTreeEntryLimit,
      kAutoninjaOutputTreeByteLimit,
      "Chromium autoninja 备份源目录枚举失败",
      "Chromium autoninja 备份源元数据读取失败",
      "Chromium autoninja 备份源包含重解析点或条目超限",
      "Chromium autoninja 备份源包含重解析点或条目超限",
      "Chromium autoninja 备份子目录创建失败",
      "Chromium autoninja 备份复制容量溢出",
      "Chromium autoninja 备份复制容量超限",
      "Chromium autoninja 备份文件复制失败",
      "Chromium autoninja 备份文件复制身份复核失败",
  };
  TRY(copy_tree_exact_at(from->get(), to->get(), kRules));
  const std::uint64_t entries = output_tree ? kAutoninjaOutputTreeEntryLimit : kGnGeneratedTreeEntryLimit;
  const std::uint64_t bytes = output_tree ? kAutoninjaOutputTreeByteLimit : kGnGeneratedTreeByteLimit;
  const std::string_view label = output_tree ? kAutoninjaOutputTreeLabel : kGnGeneratedTreeLabel;
  // Both sides measured relative to the parents held, never through what their paths name now.
  const TreeSummary copied_from = TRY(measure_tree_stable_at(source_parent, from_name, entries, bytes, label));
  const TreeSummary copied_to = TRY(measure_tree_stable_at(destination_parent, to_name, entries, bytes, label));
  if (!tree_summary_eq(copied_from, copied_to)) return fail("Chromium autoninja 备份树复制后摘要不一致");
  return ok();
}

Status copy_backup_tree(const fs::path& source, const fs::path& destination, bool output_tree) {
  auto parents = TRY(open_parents(source, destination, "Chromium autoninja 备份复制树路径不安全"));
  return copy_backup_tree_at(parents.source.get(), source, parents.destination.get(), destination, output_tree);
}

Status copy_backup_receipt_at(int source_parent, const fs::path& source, int destination_parent,
                              const fs::path& destination, const std::string& expected_sha256) {
  const std::string from_name = source.filename().string(), to_name = destination.filename().string();
  auto own = platform::stat_at_no_follow(source_parent, from_name);
  if (!own || own->kind != FileKind::Regular || !name_free_at(destination_parent, to_name))
    return fail("Chromium autoninja 备份收据复制路径不安全");
  // Checked before anything is created, so a source with the wrong contents leaves no file at the
  // destination.
  if (TRY(hash_gn_generated_file_at(source_parent, from_name, 1, kRecordFileLimit)) != expected_sha256)
    return fail("Chromium autoninja 备份源收据与 pin 不一致");
  auto in = platform::open_read_at(source_parent, from_name);
  if (!in) return fail("Chromium autoninja 备份收据复制失败");
  auto opened = platform::stat_fd(in->get());
  // The hash above went by name, so the opened file must still be the one examined at the start.
  if (!opened || !opened->same_file(*own)) return fail("Chromium autoninja 备份收据复制失败");
  auto out = platform::create_file_at(destination_parent, to_name, 0600);
  if (!out) return fail("Chromium autoninja 备份收据复制失败");
  auto copied = platform::copy_file_contents(in->get(), out->get());
  // The order matters: writing contents changes the modification time, so owner, mode and times
  // are set after the data, and the sync comes last to cover both. The file starts as 0600 and
  // takes the source's mode only once its contents are complete.
  if (!copied || !platform::copy_owner_mode_and_times(in->get(), out->get()) || !platform::sync_fd(out->get()))
    return fail("Chromium autoninja 备份收据复制失败");
  // The byte count is compared with the size seen at opening, which catches a source that grew or
  // shrank meanwhile. Both names are then hashed again, so the result holds for what stands there
  // now and not just for the descriptors used.
  if (*copied != opened->size ||
      TRY(hash_gn_generated_file_at(destination_parent, to_name, 1, kRecordFileLimit)) != expected_sha256 ||
      TRY(hash_gn_generated_file_at(source_parent, from_name, 1, kRecordFileLimit)) != expected_sha256)
    return fail("Chromium autoninja 备份收据复制后摘要不一致");
  return ok();
}

Status copy_backup_receipt(const fs::path& source, const fs::path& destination, const std::string& expected_sha256) {
  auto parents = TRY(open_parents(source, destination, "Chromium autoninja 备份收据复制路径不安全"));
  return copy_backup_receipt_at(parents.source.get(), source, parents.destination.get(), destination, expected_sha256);
}

// Stops at the first failure and keeps the members already copied. `source_fd` and `partial_fd`
// must be the folders that `source` and `partial` name, because only the member name is taken from
// each joined path.
Status copy_archive_members_at(int source_fd, const fs::path& source, int partial_fd, const fs::path& partial,
                               const ArchiveIdentity& archive) {
  auto member = [](const fs::path& folder, std::string_view name) { return folder / std::string(name); };
  TRY(copy_backup_tree_at(source_fd, member(source, kArchiveGnInputName), partial_fd, member(partial, kArchiveGnInputName),
                          false));
  TRY(copy_backup_tree_at(source_fd, member(source, kArchiveBuiltName), partial_fd, member(partial, kArchiveBuiltName), true));
  TRY(copy_backup_receipt_at(source_fd, member(source, kArchiveBuildReceiptName), partial_fd,
                             member(partial, kArchiveBuildReceiptName), archive.build_receipt_sha256));
  return copy_backup_receipt_at(source_fd, member(source, kFinalizationReceiptName), partial_fd,
                                member(partial, kFinalizationReceiptName), archive.finalization_receipt_sha256);
}

Status copy_archive_members(const fs::path& source, const fs::path& partial, const ArchiveIdentity& archive) {
  // Opens the two folders themselves, not their parents as the single-member forms do, because the
  // members lie directly inside them.
  auto from = platform::open_without_links(source, O_RDONLY | O_DIRECTORY);
  auto to = platform::open_without_links(partial, O_RDONLY | O_DIRECTORY);
  if (!from || !to) return fail("Chromium autoninja 备份复制树路径不安全");
  return copy_archive_members_at(from->get(), source, to->get(), partial, archive);
}

}  // namespace dovevid::chromium_build
