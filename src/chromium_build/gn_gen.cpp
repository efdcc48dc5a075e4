/*
 * Runs gn gen for the fixed output folder as a recoverable step and checks the ninja files it
 * leaves. run_gn_gen validates its inputs, takes the folder lock, records an intent, starts the
 * tool, then commits a generation receipt and a second receipt over the whole tree before it
 * removes the intent. The records found in the folder steer a later call: a receipt leads to
 * verification and reuse without starting the tool, while an intent alone leads to another run
 * with identical inputs. preflight_gn_output compares build.ninja and toolchain.ninja with
 * expected digests, both on its own and as a step of run_gn_gen.
 */
#include "chromium_build/gn_gen.hpp"

#include <errno.h>

#include "base/time.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/report_json.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/source_checkout.hpp"
#include "chromium_build/stage_locks.hpp"
#include "chromium_build/tool_runner.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

using platform::FileKind;

// Stored in each intent and receipt and compared when they are read back, so a new value makes
// run_gn_gen refuse the records already on disk.
constexpr std::string_view kGenerationPolicy = "chromium-gn-generation-v1-2026-08-28";
constexpr std::string_view kTreeReceiptPolicy = "chromium-gn-generated-tree-v1-2026-08-28";
// Read limits in bytes: 4 MiB for the gn entry, then 64 MiB for build.ninja and 16 MiB for
// toolchain.ninja. The last two serve both the preflight and the hashing after a run, so a file
// accepted by one isn't too large for the other.
constexpr std::uint64_t kEntryMaximumBytes = 4194304;
constexpr std::uint64_t kBuildNinjaMaximum = 67108864;
constexpr std::uint64_t kToolchainNinjaMaximum = 16777216;

// Lowercase digits are refused because digests are compared as plain strings, where "AB" and "ab"
// would differ.
bool is_upper_digest(std::string_view v) {
  if (v.size() != 64) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool file_ready(const FileHashCheck& c) {
  return c.exists && c.plain_file && c.size_within_bounds && c.stable_read && c.matches_expected;
}

// The command as recorded in the intent and the receipt and compared on a later call. The process
// itself is started from what check_gn_entry_for_cmd returns, so editing this list changes the
// records, not the run.
const std::vector<std::string>& gn_command() {
  static const std::vector<std::string> command{"gn", "gen", "out/Dovevid"};
  return command;
}

// The arguments preflight is ready and read exactly the plan's digest from args.gn.
Result<bool> gn_args_ready_with(const std::string& workspace, const std::string& checkout,
                                const std::string& expected_revision, const std::string& args_sha256) {
  auto report = TRY(preflight_gn_args(workspace, checkout, expected_revision));
  return report.ready && report.gn_args_file.actual_sha256 == args_sha256;
}

}  // namespace

// Leans towards true: when in doubt the name counts as taken, so a record that can't be examined
// isn't treated as absent and replaced.
bool record_present(const fs::path& path) {
  auto info = platform::stat_follow(path);
  if (info) return true;
  // ENOENT and ENOTDIR alone can mean absence. With EACCES, for example, something may well be
  // there, so the answer is true.
  if (info.error() != ENOENT && info.error() != ENOTDIR) return true;
  // A dangling link is something standing under the name.
  return static_cast<bool>(platform::stat_no_follow(path));
}

// Problems with the folder or the files come back as blockers in a normal report. An error is
// returned for malformed expected digests or when the arguments preflight itself fails.
Result<ChromiumGnOutputReport> preflight_gn_output(const std::string& workspace, const std::string& checkout,
                                                   const std::string& expected_revision,
                                                   const std::string& expected_build_ninja_sha256,
                                                   const std::string& expected_toolchain_ninja_sha256) {
  if (!is_upper_digest(expected_build_ninja_sha256) || !is_upper_digest(expected_toolchain_ninja_sha256))
    return fail("GN 生成文件预期 SHA-256 必须是 64 位大写十六进制");
  ChromiumGnOutputReport r;
  r.gn_args = TRY(preflight_gn_args(workspace, checkout, expected_revision));
  const fs::path out = gn_output_root(checkout), dir = gn_output_directory(checkout);
  auto& o = r.gn_output;
  // Looks at the folder without following links, so a link named like the output folder is present
  // but not plain.
  auto own = platform::stat_no_follow(dir);
  o.directory_present = own.has_value();
  const bool dir_is_plain = own && own->kind == FileKind::Directory && !own->is_reparse_point;
  // The flags depend on each other from the checkout down: the checkout and ancestors first, then
  // the out folder, then the output folder. An early stop leaves the remaining flags at false.
  if (!ancestors_free_of_reparse_points(dir) || !is_plain_directory(checkout)) {
    // both false
  } else if (!path_exists(out)) {
    // A missing out folder is not unsafe, merely empty. Marking it secure lets the report name the
    // missing directory as the blocker.
    o.ancestors_secure = true;
    o.directory_plain = o.directory_present && dir_is_plain;
  } else if (auto out_own = platform::stat_no_follow(out); !out_own) {
    // both false
  } else {
    o.ancestors_secure = out_own->kind == FileKind::Directory && !out_own->is_reparse_point;
    o.directory_plain = o.ancestors_secure && o.directory_present && dir_is_plain;
  }
  auto check_file = [&](std::string_view name, std::uint64_t max, const std::string& expected) {
    const fs::path file = dir / std::string(name);
    // Whether the parent can be relied on is worked out per file and passed along with the limits.
    // The lower limit of 16 bytes puts an empty or nearly empty ninja file out of bounds.
    const bool parent_secure = o.directory_plain && ancestors_free_of_reparse_points(file);
    return hash_plain_file_bounded(file, parent_secure, 16, max, expected);
  };
  o.build_ninja = check_file("build.ninja", kBuildNinjaMaximum, expected_build_ninja_sha256);
  o.toolchain_ninja = check_file("toolchain.ninja", kToolchainNinjaMaximum, expected_toolchain_ninja_sha256);
  r.gn_output_ready = o.directory_present && o.directory_plain && o.ancestors_secure && file_ready(o.build_ninja) &&
                      file_ready(o.toolchain_ninja);

  const auto& b = o.build_ninja;
  const auto& t = o.toolchain_ninja;
  if (!r.gn_args.ready) r.blockers.emplace_back("gn_args_not_ready");
  // This chain adds at most one blocker, the most basic one, since later tests mean little once an
  // earlier one fails. If build.ninja is a link and toolchain.ninja is missing, the result is
  // gn_output_path_unsafe. The arguments blocker above is independent, so a report can hold two.
  if (!o.directory_present)
    r.blockers.emplace_back("gn_output_directory_missing");
  else if (!o.directory_plain || !o.ancestors_secure)
    r.blockers.emplace_back("gn_output_path_unsafe");
  else if ((b.exists && !b.plain_file) || (t.exists && !t.plain_file))
    r.blockers.emplace_back("gn_output_path_unsafe");
  else if (!b.exists || !t.exists)
    r.blockers.emplace_back("gn_output_file_missing");
  else if (!b.size_within_bounds || !b.stable_read || !t.size_within_bounds || !t.stable_read)
    r.blockers.emplace_back("gn_output_file_invalid");
  else if (!b.matches_expected || !t.matches_expected)
    r.blockers.emplace_back("gn_output_hash_mismatch");
  r.gn_args_ready = r.gn_args.ready;
  r.supported = r.gn_args.supported;
  // Lack of support adds no blocker of its own here, so an empty list alone doesn't mean ready.
  r.ready = r.supported && r.blockers.empty();
  stamp_report(r, "chromium-gn-output-v1-2026-08-28", expected_revision);
  return r;
}

// Ties a measurement of the whole output folder to one generation receipt through that receipt's
// digest. An existing tree receipt is not overwritten: it either matches the folder as measured
// now and is reused, or the call fails.
Result<GeneratedTreeReceiptOutcome> write_gn_generated_tree_receipt(const fs::path& output_directory,
                                                                    const std::string& generation_receipt_sha256) {
  if (!is_upper_digest(generation_receipt_sha256)) return fail("Chromium GN 主收据摘要无效");
  GeneratedTreeReceiptOutcome outcome;
  // Measured before the receipt is looked up, because both branches need it: one to compare with
  // the stored values, the other to fill the new receipt.
  outcome.tree = TRY(measure_tree_stable(output_directory, kGnGeneratedTreeEntryLimit, kGnGeneratedTreeByteLimit,
                                         kGnGeneratedTreeLabel));
  ChromiumGnGeneratedTreeReceipt expected;
  expected.policy_revision = std::string(kTreeReceiptPolicy);
  expected.generation_receipt_sha256 = generation_receipt_sha256;
  expected.output_tree_entry_count = outcome.tree.entry_count;
  expected.output_tree_file_count = outcome.tree.file_count;
  expected.output_tree_directory_count = outcome.tree.directory_count;
  expected.output_tree_bytes = outcome.tree.bytes;
  expected.output_tree_sha256 = outcome.tree.sha256;

  const fs::path path = output_directory / kGnGeneratedTreeReceiptName;
  if (record_present(path)) {
    auto stored = TRY(read_gn_generated_tree_receipt(path));
    const bool fields_equal =
        stored.format_version == 1 && stored.private_inputs_omitted && stored.policy_revision == kTreeReceiptPolicy &&
        stored.generation_receipt_sha256 == generation_receipt_sha256 &&
        stored.output_tree_entry_count == expected.output_tree_entry_count &&
        stored.output_tree_file_count == expected.output_tree_file_count &&
        stored.output_tree_directory_count == expected.output_tree_directory_count &&
        stored.output_tree_bytes == expected.output_tree_bytes && stored.output_tree_sha256 == expected.output_tree_sha256 &&
        is_upper_digest(stored.output_tree_sha256);
    // Rules out wraparound before the two counts are added below. With a directory count of 1, a
    // file count of UINT64_MAX is refused, as the sum would wrap to 0 and could pass for a real
    // total.
    if (stored.output_tree_file_count > UINT64_MAX - stored.output_tree_directory_count)
      return fail("Chromium GN 完整树收据计数溢出");
    // Checks the stored numbers against each other as well as against the measurement: 8 files and
    // 2 directories must give 10 entries. A tree with both ninja files has at least two files.
    const bool coherent =
        stored.output_tree_entry_count == stored.output_tree_file_count + stored.output_tree_directory_count &&
        stored.output_tree_entry_count <= kGnGeneratedTreeEntryLimit && stored.output_tree_file_count >= 2 &&
        stored.output_tree_bytes <= kGnGeneratedTreeByteLimit;
    if (!fields_equal || !coherent) return fail("Chromium GN 完整树收据与当前生成输出不一致");
    outcome.tree_receipt_reused = true;
    return outcome;
  }
  TRY(write_gn_record(output_directory, kGnGeneratedTreeReceiptName, kGnGeneratedTreeReceiptStaging, expected));
  // Measured again after the write to catch a folder that changed in the meantime. This relies on
  // the measurement leaving the receipt out, since the new file would otherwise change the entry
  // count and the comparison would fail on each first commit.
  auto again = TRY(measure_tree_stable(output_directory, kGnGeneratedTreeEntryLimit, kGnGeneratedTreeByteLimit,
                                       kGnGeneratedTreeLabel));
  if (!tree_summary_eq(again, outcome.tree)) return fail("Chromium GN 完整树在收据提交期间发生变化");
  outcome.tree_receipt_committed = true;
  return outcome;
}

// Builds the intent for the current inputs; run_gn_gen writes it before a run and compares a
// stored one with it. The timeout is part of it, so an interrupted run started with 600 seconds
// can't be resumed with 900.
ChromiumGnGenerationIntent expected_gn_generation_intent(const std::string& expected_revision,
                                                         const std::string& args_sha256,
                                                         const std::string& gn_executable_sha256,
                                                         std::uint64_t timeout_seconds) {
  ChromiumGnGenerationIntent intent;
  intent.policy_revision = std::string(kGenerationPolicy);
  intent.expected_revision = expected_revision;
  intent.args_sha256 = args_sha256;
  intent.gn_executable_sha256 = gn_executable_sha256;
  intent.timeout_seconds = timeout_seconds;
  intent.command = gn_command();
  return intent;
}

// A failure after the intent is written leaves it in place, so a later call with the same
// revision, arguments, gn entry and timeout can resume. The order of records is intent, generation
// receipt, tree receipt, removal of the intent; the recovery logic depends on it.
Result<ChromiumGnGenerationReport> run_gn_gen(const std::string& workspace, const std::string& checkout,
                                              const std::string& expected_revision, std::uint64_t timeout_seconds,
                                              const std::string& confirmation) {
  if (!is_git_revision(expected_revision))
    return fail("Chromium GN 执行预期提交必须是 40 位小写十六进制 Git revision");
  if (timeout_seconds < 60 || timeout_seconds > 3600) return fail("Chromium GN 执行超时必须在 60 到 3600 秒之间");
  const ChromiumBuildPlan plan = fixed_chromium_build_plan();
  if (!plan.valid) return fail("Chromium GN 执行固定构建计划无效");
  const std::string& args_sha256 = plan.gn_args_sha256;
  // The confirmation spells out what is about to run, so it can't be carried over to other inputs.
  // For a timeout of 600 it is RUN-GN-GEN, the revision, the first 16 digits of the arguments
  // digest and 600, joined by colons.
  if (confirmation != "RUN-GN-GEN:" + expected_revision + ":" + args_sha256.substr(0, 16) + ":" +
                          std::to_string(timeout_seconds))
    return fail("Chromium GN 执行确认值无效");
  if (!TRY(gn_args_ready_with(workspace, checkout, expected_revision, args_sha256)))
    return fail("Chromium GN 执行前规范参数或构建输入未就绪");
  const std::string entry = TRY(resolve_gn_entry());
  // This path and digest are the reference for the whole call; the entry is resolved and hashed
  // again just before the start and after the exit.
  const std::string gn_executable_sha256 = TRY(hash_gn_generated_file(entry, 1, kEntryMaximumBytes));
  const fs::path dir = gn_output_directory(checkout);
  // The folder must exist already, since this function doesn't create it. It is checked before the
  // lock file is placed inside it.
  if (!is_plain_directory(dir) || !ancestors_free_of_reparse_points(dir)) return fail("Chromium GN 执行输出目录不安全");

  // Held in a local until the function returns, so the records below are read, written and removed
  // under the lock.
  auto lock = TRY(acquire_gn_gen_lock(dir));
  // Staging files are cleared after the lock is taken; before that, one could belong to a writer
  // still at work.
  TRY(clear_stale_record_staging(dir, kGnGenerationIntentStaging));
  TRY(clear_stale_record_staging(dir, kGnGenerationReceiptStaging));
  TRY(clear_stale_record_staging(dir, kGnGeneratedTreeReceiptStaging));
  TRY(check_gn_output_tree_bounds(dir));
  const ChromiumGnGenerationIntent intent =
      expected_gn_generation_intent(expected_revision, args_sha256, gn_executable_sha256, timeout_seconds);

  const fs::path intent_path = dir / kGnGenerationIntentName;
  const fs::path receipt_path = dir / kGnGenerationReceiptName;
  const fs::path tree_receipt_path = dir / kGnGeneratedTreeReceiptName;
  const bool tree_receipt_found = record_present(tree_receipt_path);
  const bool receipt_found = record_present(receipt_path);
  // The generation receipt is written first, so an interrupted run can leave it without a tree
  // receipt but not the other way round.
  if (tree_receipt_found && !receipt_found) return fail("Chromium GN 完整树收据缺少对应主收据");
  const bool intent_found = record_present(intent_path);
  if (intent_found) {
    auto stored = TRY(read_gn_generation_intent(intent_path));
    // An intent for other inputs is refused, not replaced, because the output in the folder may
    // stem from that other run.
    if (!gn_generation_intent_eq(stored, intent)) return fail("Chromium GN 中断意图与本次受控输入不一致");
  }

  ChromiumGnGenerationReport r;
  r.expected_revision = expected_revision;
  r.args_sha256 = args_sha256;
  r.gn_executable_sha256 = gn_executable_sha256;
  r.timeout_seconds = timeout_seconds;
  r.existing_intent_recovered = intent_found;
  // Zero holds for both branches: a stored receipt must record exit code 0, and a run with another
  // code returns an error instead of a report.
  r.exit_code = 0;
  GeneratedTreeReceiptOutcome tree;

  if (receipt_found) {
    auto receipt = TRY(read_gn_generation_receipt(receipt_path));
    // The receipt must agree with the intent this call would write, field by field. A changed
    // timeout or gn entry is thus refused and doesn't trigger a new run.
    const bool agrees = receipt.private_inputs_omitted == intent.private_inputs_omitted &&
                        receipt.policy_revision == intent.policy_revision &&
                        receipt.expected_revision == intent.expected_revision &&
                        receipt.args_sha256 == intent.args_sha256 &&
                        receipt.gn_executable_sha256 == intent.gn_executable_sha256 &&
                        receipt.timeout_seconds == intent.timeout_seconds && receipt.command == intent.command &&
                        receipt.exit_code == 0 && is_upper_digest(receipt.gn_executable_sha256) &&
                        is_upper_digest(receipt.build_ninja_sha256) && is_upper_digest(receipt.toolchain_ninja_sha256) &&
                        receipt.format_version == 1;
    if (!agrees) return fail("Chromium GN 完成收据与本次受控输入不一致");
    // The digests from the receipt serve as the expected values, so the ninja files are hashed
    // again and reuse doesn't rest on the receipt alone.
    auto output = TRY(preflight_gn_output(workspace, checkout, expected_revision, receipt.build_ninja_sha256,
                                          receipt.toolchain_ninja_sha256));
    if (!output.ready) return fail("Chromium GN 完成收据对应输出已漂移");
    const std::string receipt_sha256 = TRY(hash_gn_generated_file(receipt_path, 1, kRecordFileLimit));
    // Also completes a run that stopped between the two receipts: the missing tree receipt is
    // written here.
    tree = TRY(write_gn_generated_tree_receipt(dir, receipt_sha256));
    // A leftover intent means the earlier run stopped before its last step. It is removed once
    // both receipts are in place.
    if (intent_found && !remove_record_file(intent_path)) return fail("Chromium GN 已完成意图清理失败");
    r.existing_receipt_reused = true;
    r.build_ninja_sha256 = receipt.build_ninja_sha256;
    r.toolchain_ninja_sha256 = receipt.toolchain_ninja_sha256;
  } else {
    if (!intent_found) {
      // Asked just when there is no intent. With one, partial output from the interrupted run is
      // expected and this check would block the recovery.
      TRY(check_first_gn_gen_output_dir(dir));
      // Must precede the start of the tool, so that whatever gn leaves behind can be traced to a
      // known set of inputs.
      TRY(write_gn_generation_intent(dir, intent));
    }
    // Inputs and the entry once more right before the start: nothing is recorded for inputs that changed.
    const bool args_ready = TRY(gn_args_ready_with(workspace, checkout, expected_revision, args_sha256));
    const std::string entry_now = TRY(resolve_gn_entry());
    // Path and content must both match: the same bytes found at another path are refused as well.
    if (!args_ready || entry_now != entry || TRY(hash_gn_generated_file(entry_now, 1, kEntryMaximumBytes)) != gn_executable_sha256)
      return fail("Chromium GN 启动前构建输入或可执行入口发生漂移");
    TRY(check_gn_output_tree_bounds(dir));
    ToolCommand command = TRY(check_gn_entry_for_cmd(entry, checkout));
    const ToolRunOutcome run = TRY(run_tool_in_job(std::move(command), timeout_seconds));
    // Before the outcome is looked at: an oversized or unsafe tree is reported even after a time-out.
    TRY(check_gn_output_tree_bounds(dir));
    if (run.timed_out) return fail("Chromium GN 执行超时，进程树已回收并保留恢复意图");
    // The intent and the partial output stay, which lets the next call take the recovery path.
    if (run.exit_code != 0) return fail("Chromium GN 执行失败，已保留恢复意图和普通输出现场");
    {
      // Repeats the input checks after the exit, because a change made while gn was running would
      // tie the output to inputs it wasn't generated from.
      const bool ready_after = TRY(preflight_gn_args(workspace, checkout, expected_revision)).ready;
      const std::string entry_after = TRY(resolve_gn_entry());
      const std::string digest_after = TRY(hash_gn_generated_file(entry_after, 1, kEntryMaximumBytes));
      if (!ready_after || entry_after != entry || digest_after != gn_executable_sha256)
        return fail("Chromium GN 执行后构建输入或可执行入口发生漂移");
    }
    r.build_ninja_sha256 = TRY(hash_gn_generated_file(dir / "build.ninja", 16, kBuildNinjaMaximum));
    r.toolchain_ninja_sha256 = TRY(hash_gn_generated_file(dir / "toolchain.ninja", 16, kToolchainNinjaMaximum));
    // Hashes both files a second time against the digests just taken, so a file still being
    // written between the two reads fails here and gets no receipt.
    auto output = TRY(preflight_gn_output(workspace, checkout, expected_revision, r.build_ninja_sha256,
                                          r.toolchain_ninja_sha256));
    if (!output.ready) return fail("Chromium GN 成功退出但生成输出未通过稳定校验");
    // The shared fields are copied from the intent, which is what the reuse branch compares them
    // with on a later call.
    ChromiumGnGenerationReceipt receipt;
    receipt.policy_revision = intent.policy_revision;
    receipt.expected_revision = intent.expected_revision;
    receipt.args_sha256 = intent.args_sha256;
    receipt.gn_executable_sha256 = intent.gn_executable_sha256;
    receipt.timeout_seconds = intent.timeout_seconds;
    receipt.command = intent.command;
    receipt.exit_code = 0;
    receipt.build_ninja_sha256 = r.build_ninja_sha256;
    receipt.toolchain_ninja_sha256 = r.toolchain_ninja_sha256;
    TRY(write_gn_generation_receipt(dir, receipt));
    // Hashes the receipt as it stands on disk. The reuse branch hashes the same file, so the tree
    // receipt keeps matching as long as those bytes don't change.
    const std::string receipt_sha256 = TRY(hash_gn_generated_file(receipt_path, 1, kRecordFileLimit));
    tree = TRY(write_gn_generated_tree_receipt(dir, receipt_sha256));
    // Last on purpose: if the process stops earlier, the intent remains beside the receipt and the
    // next call finishes the cleanup through the reuse branch.
    if (!remove_record_file(intent_path)) return fail("Chromium GN 完成意图清理失败");
    // Set in this branch alone, so a report built from a stored receipt keeps the defaults and can
    // be told apart from one that started gn.
    r.process_started = true;
    r.process_bound_to_kill_on_close_job = true;
  }
  r.output_tree = tree.tree;
  r.tree_receipt_reused = tree.tree_receipt_reused;
  r.tree_receipt_committed = tree.tree_receipt_committed;
  r.app_version = std::string(config::kAppVersion);
  r.generated_at = format_rfc3339(now_utc());
  r.policy_revision = std::string(kGenerationPolicy);
  return r;
}

Json to_json(const FileHashCheck& c) {
  Json o = Json::object();
  o["present"] = c.exists;
  o["regularFile"] = c.plain_file;
  o["bounded"] = c.size_within_bounds;
  o["stableRead"] = c.stable_read;
  o["expectedSha256"] = c.expected_sha256;
  // Null means that no digest could be taken, which a reader can tell apart from a digest that
  // doesn't match.
  o["actualSha256"] = c.sha256 ? Json(*c.sha256) : Json(nullptr);
  o["hashMatches"] = c.matches_expected;
  return o;
}

Json to_json(const ChromiumGnOutputReport& r) {
  Json o = report_head(r);
  o["gnArgsReady"] = r.gn_args_ready;
  o["gnOutputReady"] = r.gn_output_ready;
  o["ready"] = r.ready;
  o["blockers"] = string_list(r.blockers);
  Json out = Json::object();
  out["directoryPresent"] = r.gn_output.directory_present;
  out["directoryPlain"] = r.gn_output.directory_plain;
  out["ancestorsSecure"] = r.gn_output.ancestors_secure;
  out["buildNinja"] = to_json(r.gn_output.build_ninja);
  out["toolchainNinja"] = to_json(r.gn_output.toolchain_ninja);
  out["executionPerformed"] = r.gn_output.execution_performed;
  o["gnOutput"] = std::move(out);
  o["gnArgs"] = to_json(r.gn_args);
  o["privateInputsOmitted"] = r.private_inputs_omitted;
  return o;
}

// run_gn_gen returns a report just on success and doesn't assign several of the flags written
// here, among them confirmationValid, writerLockAcquired, timedOut, receiptCommitted and
// completed. Their values come from the defaults in the report type, so changing a default changes
// this JSON.
Json to_json(const ChromiumGnGenerationReport& r) {
  Json o = report_head(r);
  o["argsSha256"] = r.args_sha256;
  o["gnExecutableSha256"] = r.gn_executable_sha256;
  o["timeoutSeconds"] = r.timeout_seconds;
  o["confirmationValid"] = r.confirmation_valid;
  o["gnArgsReady"] = r.gn_args_ready;
  o["exactExecutableReady"] = r.exact_executable_ready;
  o["writerLockAcquired"] = r.writer_lock_acquired;
  o["existingIntentRecovered"] = r.existing_intent_recovered;
  o["existingReceiptReused"] = r.existing_receipt_reused;
  o["processStarted"] = r.process_started;
  o["processBoundToKillOnCloseJob"] = r.process_bound_to_kill_on_close_job;
  o["timedOut"] = r.timed_out;
  o["exitCode"] = r.exit_code ? Json(*r.exit_code) : Json(nullptr);
  o["buildNinjaSha256"] = r.build_ninja_sha256;
  o["toolchainNinjaSha256"] = r.toolchain_ninja_sha256;
  o["outputTreeEntryCount"] = r.output_tree.entry_count;
  o["outputTreeFileCount"] = r.output_tree.file_count;
  o["outputTreeDirectoryCount"] = r.output_tree.directory_count;
  o["outputTreeBytes"] = r.output_tree.bytes;
  o["outputTreeSha256"] = r.output_tree.sha256;
  o["receiptCommitted"] = r.receipt_committed;
  o["treeReceiptReused"] = r.tree_receipt_reused;
  o["treeReceiptCommitted"] = r.tree_receipt_committed;
  o["completed"] = r.completed;
  o["privateInputsOmitted"] = r.private_inputs_omitted;
  return o;
}

}  // namespace dovevid::chromium_build
