/*
 * Audits the finished build archives below the checkout's out folder and returns a report, or the
 * first error met. The audit first refuses while a finalization or prune is unfinished, then lists
 * the archives and checks each against its own stored receipt by working out the archive's state
 * again from disk. Before the report is filled in, the pending state and the archive count are
 * checked once more, so a change during the long verification does not go unnoticed. The to_json
 * overloads turn the result into the report's external form.
 */
#include "chromium_build/archive_audit.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "chromium_build/archive_root.hpp"
#include "chromium_build/archive_state.hpp"
#include "chromium_build/build_plan.hpp"
#include "chromium_build/gn_gen.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/prune_records.hpp"
#include "chromium_build/records.hpp"
#include "chromium_build/report_json.hpp"
#include "chromium_build/stage_locks.hpp"
#include "platform/files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

// Written into each report as its policy revision, so readers can tell which rules the audit
// applied.
constexpr std::string_view kAuditPolicy = "chromium-autoninja-archive-audit-v1-2026-08-29";
constexpr std::string_view kPruneIntentName = ".dovevid-autoninja-prune-intent.json";
constexpr std::string_view kPruneIntentStaging = ".dovevid-autoninja-prune-intent.partial";
// Matched as a prefix, so one leftover quarantine folder, whatever its suffix, blocks the audit.
constexpr std::string_view kPruneQuarantinePrefix = ".dovevid-autoninja-prune-quarantine-";

// One name that is not valid UTF-8 fails the whole listing, even if it has nothing to do with
// archives. The order of the names is not fixed here; the caller sorts what it keeps.
Result<std::vector<std::string>> list_root(const fs::path& output_root) {
  auto names = platform::list_directory_names(output_root, SIZE_MAX - 1);
  if (!names) return fail("Chromium autoninja 归档审计枚举失败");
  for (const std::string& name : *names)
    if (!is_valid_utf8(name)) return fail("Chromium autoninja 归档审计条目名称无效");
  return std::move(*names);
}

// The staging name counts as well, so a finalization interrupted before its intent got the final
// name still blocks the audit.
bool finalization_pending(const fs::path& output_root) {
  return record_present(output_root / std::string(kFinalizationIntentName)) ||
         record_present(output_root / std::string(kFinalizationIntentStaging));
}

// Checks the receipt only against the folder name, the plan's args digest and the expected text
// form. The tree and executable digests just have to be 64 upper-case hex digits here; audit_one
// compares them with the disk later. The build receipt digest must also begin with the prefix
// carried in the folder name, which ties the folder to one build.
bool receipt_sound(const ChromiumAutoninjaFinalizationReceipt& r, const ArchiveDirName& name, std::string_view dir_name,
                   const std::string& args) {
  return r.format_version == 1 && r.policy_revision == kFinalizationPolicy &&
         r.expected_revision == name.expected_revision && r.archive_name == dir_name && r.args_sha256 == args &&
         r.reset_args_sha256 == args && is_upper_hex_text(r.input_tree_sha256, 64) &&
         is_upper_hex_text(r.output_tree_sha256, 64) && is_upper_hex_text(r.build_receipt_sha256, 64) &&
         is_upper_hex_text(r.chrome_executable_sha256, 64) && r.build_receipt_sha256.starts_with(name.build_receipt_prefix);
}

// Verifies one archive in order of cost: name and layout, presence of the parts, plausibility of
// the receipt, and only then the full state of the trees. The entry is filled after all of this
// has passed.
Result<ChromiumAutoninjaArchiveAuditEntry> audit_one(const fs::path& archive, const std::string& dir_name,
                                                     const std::string& args) {
  const ArchiveDirName name = TRY(parse_archive_dir_name(dir_name));
  TRY(check_deterministic_archive_layout(archive));
  const CompletionPaths paths = archive_completion_paths(archive);
  const fs::path receipt_path = archive / std::string(kFinalizationReceiptName);
  // A leftover staging receipt refuses the archive even when the final receipt is present too.
  if (record_present(archive / std::string(kFinalizationReceiptStaging)) || !is_plain_directory(paths.built_dir) ||
      !is_plain_directory(paths.gn_input_dir) || !is_plain_file(paths.build_receipt_file) || !is_plain_file(receipt_path))
    return fail("Chromium autoninja 归档审计发现不完整归档");
  // The digest is taken before the receipt is parsed and compared again at the end, so a receipt
  // replaced at any point between is noticed.
  const std::string receipt_sha256 = TRY(hash_gn_generated_file(receipt_path, 1, kRecordFileLimit));
  const auto r = TRY(read_finalization_receipt(receipt_path));
  if (!receipt_sound(r, name, dir_name, args)) return fail("Chromium autoninja 归档完成收据语义无效");
  // Tested before adding because an unsigned sum wraps: UINT64_MAX files and 2 directories would
  // add up to 1 and could match an entry count of 1.
  if (r.input_tree_file_count > UINT64_MAX - r.input_tree_directory_count) return fail("Chromium autoninja 归档审计输入计数溢出");
  if (r.input_tree_file_count + r.input_tree_directory_count != r.input_tree_entry_count)
    return fail("Chromium autoninja 归档完成收据语义无效");
  if (r.output_tree_file_count > UINT64_MAX - r.output_tree_directory_count)
    return fail("Chromium autoninja 归档审计输出计数溢出");
  // The limits are applied to the receipt's claims before the trees are read, so an implausible
  // receipt is refused early. The executable must have between 1 MiB and 2 GiB, both ends
  // included.
  if (r.output_tree_file_count + r.output_tree_directory_count != r.output_tree_entry_count ||
      r.output_tree_entry_count > kAutoninjaOutputTreeEntryLimit || r.input_tree_entry_count > kGnGeneratedTreeEntryLimit ||
      r.input_tree_bytes > kGnGeneratedTreeByteLimit || r.output_tree_bytes > kAutoninjaOutputTreeByteLimit ||
      r.chrome_executable_bytes < 1048576 || r.chrome_executable_bytes > 2147483648ull || !r.private_inputs_omitted)
    return fail("Chromium autoninja 归档完成收据语义无效");

  // The expected digests come from the receipt itself, while the args digest comes from the fixed
  // plan.
  const FinalizationPins pins{r.expected_revision, r.input_tree_sha256, r.output_tree_sha256, r.build_receipt_sha256};
  const ArchiveCompletionState state = TRY(verify_archive_completion_state(paths, pins, args));
  const auto intent = new_finalization_intent(r.expected_revision, args, r.input_tree_sha256, r.output_tree_sha256,
                                              r.build_receipt_sha256);
  // Builds the receipt anew from the verified state and requires it to equal the stored one, so
  // the stored counts and sizes are not accepted on their word alone.
  if (!finalization_receipt_eq(new_finalization_receipt(intent, state), r) ||
      TRY(hash_gn_generated_file(receipt_path, 1, kRecordFileLimit)) != receipt_sha256)
    return fail("Chromium autoninja 归档审计期间内容发生漂移");

  ChromiumAutoninjaArchiveAuditEntry e;
  e.expected_revision = r.expected_revision;
  // From here on the values come from the verified state rather than from the receipt.
  e.input_tree_sha256 = state.input_tree.sha256;
  e.output_tree_sha256 = state.output_tree.sha256;
  e.build_receipt_sha256 = state.build_receipt_sha256;
  e.finalization_receipt_sha256 = receipt_sha256;
  e.chrome_executable_sha256 = state.chrome_executable_sha256;
  e.chrome_executable_bytes = state.chrome_executable_bytes;
  e.input_tree_entry_count = state.input_tree.entry_count;
  e.input_tree_bytes = state.input_tree.bytes;
  e.output_tree_entry_count = state.output_tree.entry_count;
  e.output_tree_bytes = state.output_tree.bytes;
  return e;
}

}  // namespace

// Expects checkout to be the src folder of workspace. One bad archive fails the whole audit, and
// no partial report is returned; an output root without archives gives a report with a count of 0.
Result<ChromiumAutoninjaArchiveAuditReport> audit_autoninja_archives(const std::string& workspace,
                                                                     const std::string& checkout) {
  if (!checkout_is_workspace_src(fs::path(workspace), fs::path(checkout)))
    return fail("Chromium autoninja 归档审计要求精确 workspace\\src 关系");
  const fs::path output_root = fs::path(checkout) / "out";
  if (!is_plain_directory(output_root) || !ancestors_free_of_reparse_points(output_root))
    return fail("Chromium autoninja 归档审计输出根目录不安全");
  const ChromiumBuildPlan plan = fixed_chromium_build_plan();
  if (!plan.valid) return fail("Chromium autoninja 归档审计固定构建计划无效");
  // Kept in a variable up to the return, so that what the probe hands back lives through the
  // verification and the closing checks.
  auto lock = TRY(probe_autoninja_lock_idle(output_root));
  if (finalization_pending(output_root)) return fail("Chromium autoninja 存在未收敛归档意图，拒绝生成审计报告");
  // The finished intent blocks by its mere presence, whereas the staging file is judged by its own
  // helper.
  if (record_present(output_root / std::string(kPruneIntentName)) ||
      prune_intent_staging_pending(output_root / std::string(kPruneIntentStaging)))
    return fail("Chromium autoninja 存在未收敛清理意图，拒绝生成归档审计报告");
  for (const std::string& name : TRY(list_root(output_root)))
    if (name.starts_with(kPruneQuarantinePrefix)) return fail("Chromium autoninja 存在未收敛清理隔离树，拒绝生成归档审计报告");
  // This count is the reference for two later comparisons: with the names collected below and with
  // a new count after the verification.
  const std::uint64_t count = TRY(list_archive_root_entries(output_root));
  if (count > kArchiveLimit) return fail("Chromium autoninja 归档数量超过审计策略上限");

  std::vector<std::string> archives;
  for (std::string& name : TRY(list_root(output_root))) {
    if (!name.starts_with(kArchivePrefix)) continue;
    // A name with the archive prefix that does not parse is an error and is not skipped, since it
    // could hide a damaged archive.
    TRY(parse_archive_dir_name(name));
    archives.push_back(std::move(name));
  }
  // Sorting makes the report's order independent of the order in which the file system lists the
  // folder.
  std::sort(archives.begin(), archives.end());
  if (archives.size() != count) return fail("Chromium autoninja 归档审计计数发生漂移");

  ChromiumAutoninjaArchiveAuditReport report;
  for (const std::string& name : archives) {
    auto entry = TRY(audit_one(output_root / name, name, plan.gn_args_sha256));
    // Compares with the remaining room before adding, so the total itself can never wrap.
    if (report.total_input_tree_bytes > UINT64_MAX - entry.input_tree_bytes)
      return fail("Chromium autoninja 归档审计输入容量溢出");
    if (report.total_output_tree_bytes > UINT64_MAX - entry.output_tree_bytes)
      return fail("Chromium autoninja 归档审计输出容量溢出");
    report.total_input_tree_bytes += entry.input_tree_bytes;
    report.total_output_tree_bytes += entry.output_tree_bytes;
    report.archives.push_back(std::move(entry));
  }
  // Verifying the trees can take long, so both conditions are tested again before the report is
  // completed.
  if (finalization_pending(output_root)) return fail("Chromium autoninja 归档审计提交前状态发生漂移");
  if (TRY(list_archive_root_entries(output_root)) != count) return fail("Chromium autoninja 归档审计提交前状态发生漂移");
  report.archive_count = count;
  // Cannot go below zero, because a count above the limit was refused earlier; a full root gives
  // 0.
  report.remaining_archive_capacity = kArchiveLimit - count;
  report.app_version = std::string(config::kAppVersion);
  report.generated_at = format_rfc3339(now_utc());
  report.policy_revision = std::string(kAuditPolicy);
  return report;
}

Json to_json(const ChromiumAutoninjaArchiveAuditEntry& e) {
  Json o = Json::object();
  o["expectedRevision"] = e.expected_revision;
  o["inputTreeSha256"] = e.input_tree_sha256;
  o["outputTreeSha256"] = e.output_tree_sha256;
  o["buildReceiptSha256"] = e.build_receipt_sha256;
  o["finalizationReceiptSha256"] = e.finalization_receipt_sha256;
  o["chromeExecutableSha256"] = e.chrome_executable_sha256;
  o["chromeExecutableBytes"] = e.chrome_executable_bytes;
  o["inputTreeEntryCount"] = e.input_tree_entry_count;
  o["inputTreeBytes"] = e.input_tree_bytes;
  o["outputTreeEntryCount"] = e.output_tree_entry_count;
  o["outputTreeBytes"] = e.output_tree_bytes;
  // audit_one does not assign this flag, so the value is the one the entry type starts with.
  o["completed"] = e.completed;
  return o;
}

// The status flags written here are not set by the audit but keep the report type's initial
// values; what gives them meaning is that a report is returned only after every check has passed.
Json to_json(const ChromiumAutoninjaArchiveAuditReport& r) {
  Json o = Json::object();
  o["formatVersion"] = r.format_version;
  o["appVersion"] = r.app_version;
  o["generatedAt"] = r.generated_at;
  o["policyRevision"] = r.policy_revision;
  o["supported"] = r.supported;
  o["workspaceCheckoutRelationReady"] = r.workspace_checkout_relation_ready;
  o["writerLockAcquired"] = r.writer_lock_acquired;
  o["activeFinalizationAbsent"] = r.active_finalization_absent;
  o["archiveCount"] = r.archive_count;
  o["maximumArchiveCount"] = r.maximum_archive_count;
  o["remainingArchiveCapacity"] = r.remaining_archive_capacity;
  o["totalInputTreeBytes"] = r.total_input_tree_bytes;
  o["totalOutputTreeBytes"] = r.total_output_tree_bytes;
  o["allArchivedTreesVerified"] = r.all_archived_trees_verified;
  Json list = Json::array();
  // Entries keep the sorted order of the audit, and without archives the field is an empty array
  // instead of being absent.
  for (const auto& e : r.archives) list.push_back(to_json(e));
  o["archives"] = std::move(list);
  o["completed"] = r.completed;
  o["privateInputsOmitted"] = r.private_inputs_omitted;
  return o;
}

}  // namespace dovevid::chromium_build
