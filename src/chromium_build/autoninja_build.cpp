/*
 * Runs the autoninja build of chrome so that an interrupted or failed run can be undone. Under the
 * output root's lock it first settles what an earlier run left: a receipt is re-verified and
 * reused, an intent leads to recovery. A new run then writes its intent, renames the GN tree to
 * the baseline, builds in an exact copy, and commits a receipt before removing the intent. That
 * order matters, because the next run tells from the intent, baseline and receipt it finds how far
 * the last one got. Failures after the rename go through with_restore.
 */
#include "chromium_build/autoninja_build.hpp"

#include "base/encoding.hpp"
#include "chromium_build/autoninja_baseline.hpp"
#include "chromium_build/build_artifact.hpp"
#include "chromium_build/gn_args.hpp"
#include "chromium_build/gn_gen.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/report_json.hpp"
#include "chromium_build/source_checkout.hpp"
#include "chromium_build/tool_runner.hpp"
#include "chromium_build/tree_copy.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"

namespace dovevid::chromium_build {

namespace {

using platform::FileKind;

constexpr std::uint64_t kEntryMaximumBytes = 4194304;
// From ten minutes to 24 hours; verify_archive_completion_state tests a receipt against the same
// two numbers, so a wider range here would yield builds that it refuses.
constexpr std::uint64_t kTimeoutMinimum = 600;
constexpr std::uint64_t kTimeoutMaximum = 86400;
constexpr std::string_view kManagementFiles[] = {"args.gn", ".dovevid-gn-gen-receipt.json",
                                                 ".dovevid-gn-generated-tree-receipt.json"};

// The values are positional: the two limits and then the messages must keep the order of the
// fields in TreeCopyRules.
constexpr TreeCopyRules kBaselineCopy{
    kGnGeneratedTreeEntryLimit,
    kGnGeneratedTreeByteLimit,
    "Chromium autoninja 基线目录枚举失败",
    "Chromium autoninja 基线元数据读取失败",
    "Chromium autoninja 基线条目计数溢出",
    "Chromium autoninja 基线包含重解析点或超过条目上限",
    "Chromium autoninja 基线目录复制失败",
    "Chromium autoninja 基线大小计数溢出",
    "Chromium autoninja 基线超过大小上限",
    "Chromium autoninja 基线文件复制失败",
    "Chromium autoninja 基线文件复制身份复核失败",
};

bool is_plain_own_directory(const fs::path& p) {
  auto info = platform::stat_no_follow(p);
  return info && info->kind == FileKind::Directory && !info->is_reparse_point;
}

// Compares both receipts' digests as well as the tree summary, so a tree with equal contents but a
// different receipt does not match.
bool identity_matches(const AutoninjaInputTreeIdentity& got, const AutoninjaExpectedIdentity& want) {
  return got.generation_receipt_sha256 == want.generation_receipt_sha256 &&
         got.input_tree_receipt_sha256 == want.input_tree_receipt_sha256 && tree_summary_eq(got.input_tree, want.input_tree);
}

AutoninjaExpectedIdentity expected_of(const AutoninjaInputTreeIdentity& identity) {
  return {identity.generation_receipt_sha256, identity.input_tree_receipt_sha256, identity.input_tree};
}

// Shared by the new run and the reuse of a receipt, so that both measure under the same limits and
// their figures can be compared.
Result<TreeSummary> measure_output_tree(const fs::path& work_tree) {
  return measure_tree_stable(work_tree, kAutoninjaOutputTreeEntryLimit, kAutoninjaOutputTreeByteLimit,
                             kAutoninjaOutputTreeLabel);
}

Result<bool> build_plan_ready(const std::string& workspace, const std::string& checkout, const std::string& revision) {
  return TRY(preflight_build_plan(workspace, checkout, revision)).ready;
}

// The entry resolves to the same path and still has the digest recorded before the intent.
Result<bool> entry_unchanged(const std::string& entry, const std::string& digest) {
  const std::string now = TRY(resolve_autoninja_entry());
  // A changed path gives false without hashing; a failure to resolve or read the entry is passed
  // on as an error instead.
  if (fs::path(now) != fs::path(entry)) return false;
  return TRY(hash_gn_generated_file(now, 1, kEntryMaximumBytes)) == digest;
}

// A failed step after the baseline exists: the partial tree is isolated, the baseline put back, and the
// step's message carries what happened.
std::string with_restore(const std::string& message, std::string_view restored, const fs::path& output_root,
                         const fs::path& work_tree, const fs::path& baseline, const fs::path& intent) {
  auto restore = restore_autoninja_baseline(output_root, work_tree, baseline, intent);
  // When the restore fails too, both messages are joined and the text claiming a restored baseline
  // is left out.
  if (!restore) return message + "；" + restore.error();
  return message + std::string(restored);
}

}  // namespace

// Turns the verified GN tree into the baseline by renaming it, then builds the work tree as a
// copy. The baseline is thus the very tree that was verified, and autoninja writes to the copy. An
// error can come before or after the rename, so the caller looks for the baseline on disk to
// decide whether a restore is needed.
Status build_autoninja_baseline(const AutoninjaBaselineInputs& in) {
  // An existing baseline may be the sole clean tree left by an earlier run, so it must not be
  // there when a new one is taken.
  if (record_present(in.baseline) || !is_plain_own_directory(in.work_tree))
    return fail("Chromium autoninja 基线创建前目录状态不安全");
  {
    auto root = platform::open_directory_no_follow(in.work_tree.parent_path());
    if (!root || !platform::rename_at_no_replace(root->get(), in.work_tree.filename().string(), root->get(),
                                                 in.baseline.filename().string()) ||
        !platform::sync_fd(root->get()))
      return fail("Chromium autoninja 生成树基线原子改名失败");
  }
  // Looks again after the rename: the baseline must be a plain folder and the work tree's name
  // must be free before the copy starts.
  if (!is_plain_own_directory(in.baseline) || !ancestors_free_of_reparse_points(in.baseline) ||
      record_present(in.work_tree) || !ancestors_free_of_reparse_points(in.work_tree))
    return fail("Chromium autoninja 基线复制路径不安全");
  // Creation is exclusive, so the copy starts in a folder made here and does not merge into one
  // that appeared meanwhile.
  if (!platform::create_directory_exclusive(in.work_tree)) return fail("Chromium autoninja 工作树根目录创建失败");
  TRY(copy_tree_exact(in.baseline, in.work_tree, kBaselineCopy));

  // Both trees are measured after the copy under the same limits, so a change to the baseline
  // during copying shows up as well as a faulty copy.
  const TreeSummary kept =
      TRY(measure_tree_stable(in.baseline, kGnGeneratedTreeEntryLimit, kGnGeneratedTreeByteLimit, kGnGeneratedTreeLabel));
  const TreeSummary copy =
      TRY(measure_tree_stable(in.work_tree, kGnGeneratedTreeEntryLimit, kGnGeneratedTreeByteLimit, kGnGeneratedTreeLabel));
  if (!tree_summary_eq(kept, copy)) return fail("Chromium autoninja 工作树复制后摘要不一致");
  // The arguments and the two GN receipts are also compared one by one, as later steps depend on
  // these files directly.
  for (std::string_view name : kManagementFiles) {
    const std::string a = TRY(hash_gn_generated_file(in.baseline / std::string(name), 1, kRecordFileLimit));
    const std::string b = TRY(hash_gn_generated_file(in.work_tree / std::string(name), 1, kRecordFileLimit));
    if (a != b) return fail("Chromium autoninja 工作树管理文件复制后漂移");
  }
  // Equality with the baseline is not enough, since both could have changed alike; this ties the
  // copy to the identity recorded before the intent was written.
  auto identity = TRY(verify_autoninja_input_tree(in.work_tree, in.expected_revision, in.plan.gn_args_sha256,
                                                  in.expected_input_tree_sha256, false));
  if (!identity_matches(identity, in.identity)) return fail("Chromium autoninja 工作树未精确复制生成树基线");
  return ok();
}

// Checks the inputs, runs the tool, then checks inputs and result again, because the build may
// take hours in which the checkout or the tool can change. It changes nothing back on failure; the
// caller restores the baseline for any error returned from here.
Result<AutoninjaRunOutcome> run_autoninja_process(const AutoninjaRunInputs& in) {
  const AutoninjaBaselineInputs& t = in.tree;
  const auto args = TRY(preflight_gn_args(in.workspace, in.checkout, t.expected_revision));
  const std::string entry_now = TRY(resolve_autoninja_entry());
  // The baseline is verified once more right before the start, since it is what a failed run falls
  // back to.
  const auto kept =
      TRY(verify_autoninja_input_tree(t.baseline, t.expected_revision, t.plan.gn_args_sha256, t.expected_input_tree_sha256, false));
  {
    bool unchanged = args.ready && fs::path(entry_now) == fs::path(in.entry);
    // Hashes the entry only while the path still agrees, and compares with the digest that the
    // intent recorded.
    if (unchanged) unchanged = TRY(hash_gn_generated_file(entry_now, 1, kEntryMaximumBytes)) == in.autoninja_executable_sha256;
    if (!unchanged || !identity_matches(kept, t.identity))
      return fail("Chromium autoninja 启动前构建输入、工具或基线发生漂移");
  }
  ToolCommand command = TRY(check_autoninja_entry_for_cmd(in.entry, in.checkout));
  const ToolRunOutcome run = TRY(run_tool_in_job(std::move(command), in.timeout_seconds));
  // The timeout is tested before the exit code, so that a run cut short is reported as such and
  // not as a failed build.
  if (run.timed_out) return fail("Chromium autoninja 执行超时，进程树已回收");
  if (run.exit_code != 0) return fail("Chromium autoninja 执行失败，进程树已收敛");

  // An exit code of 0 says nothing about what was built from: a source or tool changed during the
  // run makes the result unusable even if the build succeeded.
  const bool plan_ready = TRY(build_plan_ready(in.workspace, in.checkout, t.expected_revision));
  if (!plan_ready || !TRY(entry_unchanged(in.entry, in.autoninja_executable_sha256)))
    return fail("Chromium autoninja 执行后构建输入或工具发生漂移");
  // The digest measured here is handed to the artifact check, which ties it to the checkout and to
  // the two Ninja digests from before the run.
  const ChromeExecutableIdentity chrome = TRY(verify_built_chrome_exe(t.work_tree));
  const auto artifact = TRY(preflight_build_artifact(in.workspace, in.checkout, t.expected_revision, in.build_ninja_sha256,
                                                     in.toolchain_ninja_sha256, chrome.chrome_executable_sha256));
  if (!artifact.ready) return fail("Chromium autoninja 成功退出但固定 x64 PE 产物门禁未通过");
  AutoninjaRunOutcome outcome;
  outcome.chrome_executable_sha256 = chrome.chrome_executable_sha256;
  outcome.chrome_executable_bytes = chrome.chrome_executable_bytes;
  outcome.exit_code = 0;
  // The whole tree is measured last, when the executable has been accepted; these figures go into
  // the receipt and must be met again on reuse.
  outcome.output_tree = TRY(measure_output_tree(t.work_tree));
  return outcome;
}

ChromiumAutoninjaBuildIntent build_autoninja_intent(const std::string& expected_revision, const std::string& args_sha256,
                                                    const std::string& generation_receipt_sha256,
                                                    const std::string& input_tree_receipt_sha256,
                                                    const std::string& input_tree_sha256,
                                                    const std::string& autoninja_executable_sha256,
                                                    std::uint64_t timeout_seconds) {
  ChromiumAutoninjaBuildIntent intent;
  intent.policy_revision = std::string(kAutoninjaBuildPolicy);
  intent.expected_revision = expected_revision;
  intent.args_sha256 = args_sha256;
  intent.generation_receipt_sha256 = generation_receipt_sha256;
  intent.input_tree_receipt_sha256 = input_tree_receipt_sha256;
  intent.input_tree_sha256 = input_tree_sha256;
  intent.autoninja_executable_sha256 = autoninja_executable_sha256;
  intent.timeout_seconds = timeout_seconds;
  // These four words are compared literally in verify_archive_completion_state, so a change here
  // must be made there too.
  intent.command = {"autoninja", "-C", "out/Dovevid", "chrome"};
  return intent;
}

namespace {

// Rebuilds the intent from the inputs as they are now. Comparing the result with a stored intent
// or receipt shows whether that record belongs to the present request, including its timeout.
ChromiumAutoninjaBuildIntent intent_from(const std::string& revision, const ChromiumBuildPlan& plan,
                                         const AutoninjaInputTreeIdentity& identity, const std::string& entry_sha256,
                                         std::uint64_t timeout_seconds) {
  return build_autoninja_intent(revision, plan.gn_args_sha256, identity.generation_receipt_sha256,
                                identity.input_tree_receipt_sha256, identity.input_tree.sha256, entry_sha256,
                                timeout_seconds);
}

// The request, the fixed plan, the tool's identity and the paths, filled in once by
// run_autoninja_build before it looks at any record and then shared by the helpers.
struct BuildContext {
  std::string workspace, checkout, revision, input_tree_sha256;
  std::uint64_t timeout_seconds = 0;
  ChromiumBuildPlan plan;
  std::string entry, entry_sha256;
  fs::path output_root, work_tree, baseline, intent_path, receipt_path;
};

// Answers a repeated request from the receipt without starting a process. The receipt is not taken
// at its word: inputs, whole output tree and executable are checked afresh, and a mismatch is an
// error that leaves the trees as they are.
Result<ChromiumAutoninjaBuildReport> reuse_receipt(const BuildContext& c, const ChromiumAutoninjaBuildReceipt& receipt,
                                                   const std::optional<ChromiumAutoninjaBuildIntent>& found) {
  if (!is_plain_directory(c.baseline) || !is_plain_directory(c.work_tree))
    return fail("Chromium autoninja 完成收据缺少基线或当前工作树");
  // The baseline stands for the input, as the work tree now also holds build output and no longer
  // matches the input digest.
  const auto kept = TRY(verify_autoninja_input_tree(c.baseline, c.revision, c.plan.gn_args_sha256, c.input_tree_sha256, false));
  const auto intent = intent_from(c.revision, c.plan, kept, c.entry_sha256, c.timeout_seconds);
  bool agrees = autoninja_receipt_binds_intent(receipt, intent) && receipt.exit_code == 0;
  if (agrees) {
    // Refuses counts whose sum would wrap: 1 directory and UINT64_MAX files would add up to 0
    // entries.
    if (receipt.output_tree_file_count > UINT64_MAX - receipt.output_tree_directory_count)
      return fail("Chromium autoninja 完成收据计数溢出");
    agrees = receipt.output_tree_entry_count == receipt.output_tree_file_count + receipt.output_tree_directory_count &&
             receipt.output_tree_entry_count <= kAutoninjaOutputTreeEntryLimit &&
             receipt.output_tree_bytes <= kAutoninjaOutputTreeByteLimit &&
             is_upper_hex_text(receipt.chrome_executable_sha256, 64) && is_upper_hex_text(receipt.output_tree_sha256, 64) &&
             receipt.baseline_retained && receipt.private_inputs_omitted &&
             (!found || autoninja_build_intent_eq(*found, intent));
  }
  if (!agrees) return fail("Chromium autoninja 完成收据与本次受控输入不一致");
  const TreeSummary now = TRY(measure_output_tree(c.work_tree));
  // A file added, removed or altered since the receipt was written shows here, since every figure
  // of the fresh measurement must agree.
  if (now.sha256 != receipt.output_tree_sha256 || now.entry_count != receipt.output_tree_entry_count ||
      now.file_count != receipt.output_tree_file_count || now.directory_count != receipt.output_tree_directory_count ||
      now.bytes != receipt.output_tree_bytes)
    return fail("Chromium autoninja 完成收据对应输出树已漂移");
  const auto artifact = TRY(preflight_build_artifact(c.workspace, c.checkout, c.revision,
                                                     kept.generation_receipt.build_ninja_sha256,
                                                     kept.generation_receipt.toolchain_ninja_sha256,
                                                     receipt.chrome_executable_sha256));
  const ChromeExecutableIdentity chrome = TRY(verify_built_chrome_exe(c.work_tree));
  if (!artifact.ready || chrome.chrome_executable_bytes != receipt.chrome_executable_bytes ||
      chrome.chrome_executable_sha256 != receipt.chrome_executable_sha256)
    return fail("Chromium autoninja 完成收据对应 x64 PE 已漂移");
  // An intent beside a receipt means the earlier run stopped between committing the receipt and
  // this removal. It is cleared once everything has agreed, so a refused receipt keeps its intent
  // as evidence.
  if (found && !remove_record_file(c.intent_path)) return fail("Chromium autoninja 已完成意图清理失败");

  ChromiumAutoninjaBuildReport r;
  r.input_tree_sha256 = kept.input_tree.sha256;
  r.input_tree_receipt_sha256 = kept.input_tree_receipt_sha256;
  // Nothing was run or renamed here, so the fields for a created baseline and a started process
  // are not set.
  r.existing_intent_recovered = found.has_value();
  r.existing_receipt_reused = true;
  r.chrome_executable_bytes = chrome.chrome_executable_bytes;
  r.chrome_executable_sha256 = chrome.chrome_executable_sha256;
  r.output_tree = now;
  return r;
}

// Adds the fields common to a reused and a new build, so both reports are stamped in the same way.
ChromiumAutoninjaBuildReport finish(ChromiumAutoninjaBuildReport r, const BuildContext& c) {
  r.autoninja_executable_sha256 = c.entry_sha256;
  r.timeout_seconds = c.timeout_seconds;
  stamp_report(r, std::string(kAutoninjaBuildPolicy), c.revision);
  return r;
}

}  // namespace

// Goes from the request's form to the plan and tool, then takes the lock and settles earlier
// records, and only then starts a new build. The same request can be repeated after an
// interruption; one with other pins does not take over the state it finds.
Result<ChromiumAutoninjaBuildReport> run_autoninja_build(const std::string& workspace, const std::string& checkout,
                                                         const std::string& expected_revision,
                                                         const std::string& expected_input_tree_sha256,
                                                         std::uint64_t timeout_seconds, const std::string& confirmation) {
  if (!is_git_revision(expected_revision) || !is_upper_hex_text(expected_input_tree_sha256, 64))
    return fail("Chromium autoninja 预期提交或完整生成树 SHA-256 无效");
  if (timeout_seconds < kTimeoutMinimum || timeout_seconds > kTimeoutMaximum)
    return fail("Chromium autoninja 超时必须在 600 到 86400 秒之间");
  // For a revision of forty a's, a tree digest starting with sixteen B's and 600 seconds, the
  // value is RUN-AUTONINJA:, the forty a's, a colon, the sixteen B's and :600. The length check
  // above guarantees the 16 characters.
  if (confirmation != "RUN-AUTONINJA:" + expected_revision + ":" + expected_input_tree_sha256.substr(0, 16) + ":" +
                          std::to_string(timeout_seconds))
    return fail("Chromium autoninja 执行确认值无效");

  BuildContext c;
  c.workspace = workspace;
  c.checkout = checkout;
  c.revision = expected_revision;
  c.input_tree_sha256 = expected_input_tree_sha256;
  c.timeout_seconds = timeout_seconds;
  c.plan = fixed_chromium_build_plan();
  if (!c.plan.valid) return fail("Chromium autoninja 固定构建计划无效");
  {
    // The plan on disk must have the same argument digest as the fixed plan, and must be one that
    // reports no execution.
    const auto report = TRY(preflight_build_plan(workspace, checkout, expected_revision));
    if (!report.ready || report.plan.gn_args_sha256 != c.plan.gn_args_sha256 || report.plan.execution_performed)
      return fail("Chromium autoninja 执行前构建输入或计划未就绪");
  }
  c.entry = TRY(resolve_autoninja_entry());
  // Path and digest are taken once here; the intent records the digest, and the checks around the
  // run compare with both.
  c.entry_sha256 = TRY(hash_gn_generated_file(c.entry, 1, kEntryMaximumBytes));

  c.output_root = gn_output_root(checkout);
  c.work_tree = gn_output_directory(checkout);
  c.baseline = c.output_root / std::string(kAutoninjaBaselineName);
  c.intent_path = c.output_root / std::string(kAutoninjaIntentName);
  c.receipt_path = c.output_root / std::string(kAutoninjaReceiptName);
  // The lock file lies inside this folder, so the folder is checked before the lock is taken. The
  // lock is held until the method returns, covering all reads and changes of records and trees
  // below.
  if (!is_plain_directory(c.output_root) || !ancestors_free_of_reparse_points(c.output_root))
    return fail("Chromium autoninja 输出根目录不安全");
  auto lock = TRY(acquire_autoninja_lock(c.output_root));
  // Leftover staging files may be cleared just because the lock is held; without it they could
  // belong to a run that is still writing.
  TRY(clear_stale_record_staging(c.output_root, kAutoninjaIntentStaging));
  TRY(clear_stale_record_staging(c.output_root, kAutoninjaReceiptStaging));

  std::optional<ChromiumAutoninjaBuildIntent> found;
  // The intent is read before the receipt is acted on, because reuse must compare it and clean it
  // up.
  if (record_present(c.intent_path)) found = TRY(read_autoninja_build_intent(c.intent_path));
  // A receipt decides the matter even if an intent is also present: the build was finished, and
  // restoring the baseline would move its output aside.
  if (record_present(c.receipt_path))
    return finish(TRY(reuse_receipt(c, TRY(read_autoninja_build_receipt(c.receipt_path)), found)), c);

  ChromiumAutoninjaBuildReport r;
  const bool baseline_found = record_present(c.baseline);
  // A run writes its intent before it creates the baseline, so a baseline alone cannot be ascribed
  // to a known request and is left untouched.
  if (baseline_found && !found) return fail("Chromium autoninja 存在未被意图认领的基线现场");
  if (found) {
    // With a baseline the work tree may be partial, so the baseline is the tree to verify. Without
    // one, the run stopped before the rename or after a restore, and the work tree itself should
    // be the clean GN tree.
    const fs::path examined = baseline_found ? c.baseline : c.work_tree;
    const auto identity =
        TRY(verify_autoninja_input_tree(examined, expected_revision, c.plan.gn_args_sha256, expected_input_tree_sha256, false));
    if (!autoninja_build_intent_eq(*found, intent_from(expected_revision, c.plan, identity, c.entry_sha256, timeout_seconds)))
      return fail("Chromium autoninja 中断意图与本次受控输入不一致");
    if (!baseline_found) {
      // No tree was moved, so dropping the intent is the whole recovery.
      if (!remove_record_file(c.intent_path)) return fail("Chromium autoninja 未启动意图清理失败");
    } else {
      // This also removes the intent, as its last step; true means that a partial work tree was
      // moved aside.
      r.partial_tree_quarantined = TRY(restore_autoninja_baseline(c.output_root, c.work_tree, c.baseline, c.intent_path));
    }
    r.existing_intent_recovered = true;
  }

  {
    // Runs after the recovery, since the restored tree has just become the work tree whose
    // arguments are checked here.
    const auto args = TRY(preflight_gn_args(workspace, checkout, expected_revision));
    if (!args.ready || args.gn_args_file.actual_sha256 != c.plan.gn_args_sha256)
      return fail("Chromium autoninja 恢复后规范参数或构建输入未就绪");
  }
  // The identity is taken anew from the work tree, whichever way it got there, and becomes the
  // reference for the copy, the run and the receipt.
  const auto identity =
      TRY(verify_autoninja_input_tree(c.work_tree, expected_revision, c.plan.gn_args_sha256, expected_input_tree_sha256, true));
  const auto intent = intent_from(expected_revision, c.plan, identity, c.entry_sha256, timeout_seconds);
  // A failed run needs a free place for its partial tree. With 7 isolated trees the run may start,
  // and its failure would make 8; at 8 the later restore would refuse, so the run stops before it
  // changes anything.
  if (TRY(list_isolated_worktrees(c.output_root)) >= kIsolatedWorktreeLimit)
    return fail("Chromium autoninja 隔离工作树已达上限，拒绝开始新构建");
  // The intent must be on disk before the first rename, or a crash right after that rename would
  // leave a baseline that the next run refuses as unclaimed.
  TRY(write_autoninja_build_intent(c.output_root, intent));

  AutoninjaRunInputs run;
  run.workspace = workspace;
  run.checkout = checkout;
  // Filled by position in the field order of AutoninjaBaselineInputs: baseline, work tree,
  // revision, plan, tree digest, identity.
  run.tree = {c.baseline, c.work_tree, expected_revision, c.plan, expected_input_tree_sha256, expected_of(identity)};
  run.entry = c.entry;
  run.autoninja_executable_sha256 = c.entry_sha256;
  run.timeout_seconds = timeout_seconds;
  run.build_ninja_sha256 = identity.generation_receipt.build_ninja_sha256;
  run.toolchain_ninja_sha256 = identity.generation_receipt.toolchain_ninja_sha256;

  if (auto taken = build_autoninja_baseline(run.tree); !taken) {
    // No baseline means the rename did not take place, so there is nothing to put back. The intent
    // stays, and the next run clears it after verifying the work tree.
    if (!record_present(c.baseline)) return std::unexpected(taken.error());
    return fail(with_restore(taken.error(), "；生成树基线已恢复", c.output_root, c.work_tree, c.baseline, c.intent_path));
  }
  // From here a failure leaves a work tree with partial output, so it is isolated before the
  // baseline takes its name again.
  auto outcome = run_autoninja_process(run);
  if (!outcome)
    return fail(with_restore(outcome.error(), "；部分工作树已隔离且生成树基线已恢复", c.output_root, c.work_tree,
                             c.baseline, c.intent_path));

  // The receipt repeats the intent's fields, which is what lets a later run tie it to the same
  // inputs, and adds the measured result.
  ChromiumAutoninjaBuildReceipt receipt;
  receipt.policy_revision = intent.policy_revision;
  receipt.expected_revision = intent.expected_revision;
  receipt.args_sha256 = intent.args_sha256;
  receipt.generation_receipt_sha256 = intent.generation_receipt_sha256;
  receipt.input_tree_receipt_sha256 = intent.input_tree_receipt_sha256;
  receipt.input_tree_sha256 = intent.input_tree_sha256;
  receipt.autoninja_executable_sha256 = intent.autoninja_executable_sha256;
  receipt.timeout_seconds = intent.timeout_seconds;
  receipt.command = intent.command;
  receipt.exit_code = 0;
  receipt.chrome_executable_bytes = outcome->chrome_executable_bytes;
  receipt.chrome_executable_sha256 = outcome->chrome_executable_sha256;
  receipt.output_tree_entry_count = outcome->output_tree.entry_count;
  receipt.output_tree_file_count = outcome->output_tree.file_count;
  receipt.output_tree_directory_count = outcome->output_tree.directory_count;
  receipt.output_tree_bytes = outcome->output_tree.bytes;
  receipt.output_tree_sha256 = outcome->output_tree.sha256;
  if (auto written = write_autoninja_build_receipt(c.output_root, receipt); !written) {
    // The write reported an error but a receipt exists, so it may have been committed. Restoring
    // now could move the finished tree away from under its receipt; the trees stay, and the next
    // run decides through reuse_receipt.
    if (record_present(c.receipt_path)) return fail("Chromium autoninja 完成收据提交结果需下次复核：" + written.error());
    return fail(with_restore(written.error(), "；未获收据的工作树已隔离且基线已恢复", c.output_root, c.work_tree,
                             c.baseline, c.intent_path));
  }
  // Removed after the receipt, so the build is on record throughout. If this fails, the call
  // reports an error although the build is complete, and a repeated call reuses the receipt and
  // tries the removal again.
  if (!remove_record_file(c.intent_path)) return fail("Chromium autoninja 完成意图清理失败");

  r.input_tree_sha256 = identity.input_tree.sha256;
  r.input_tree_receipt_sha256 = identity.input_tree_receipt_sha256;
  r.baseline_created = true;
  r.process_started = true;
  r.process_bound_to_kill_on_close_job = true;
  r.timed_out = outcome->timed_out;
  r.exit_code = outcome->exit_code;
  r.chrome_executable_bytes = outcome->chrome_executable_bytes;
  r.chrome_executable_sha256 = outcome->chrome_executable_sha256;
  r.output_tree = outcome->output_tree;
  return finish(std::move(r), c);
}

// Flattens the report into the common head and camel-case keys, with the tree summary spread over
// five outputTree keys. Consumers read these names, so they are part of the output format.
Json to_json(const ChromiumAutoninjaBuildReport& r) {
  Json o = report_head(r);
  o["inputTreeSha256"] = r.input_tree_sha256;
  o["inputTreeReceiptSha256"] = r.input_tree_receipt_sha256;
  o["autoninjaExecutableSha256"] = r.autoninja_executable_sha256;
  o["timeoutSeconds"] = r.timeout_seconds;
  o["confirmationValid"] = r.confirmation_valid;
  o["gnTreeReady"] = r.gn_tree_ready;
  o["exactExecutableReady"] = r.exact_executable_ready;
  o["writerLockAcquired"] = r.writer_lock_acquired;
  o["existingIntentRecovered"] = r.existing_intent_recovered;
  o["existingReceiptReused"] = r.existing_receipt_reused;
  o["baselineCreated"] = r.baseline_created;
  o["baselineRetained"] = r.baseline_retained;
  o["partialTreeQuarantined"] = r.partial_tree_quarantined;
  o["processStarted"] = r.process_started;
  o["processBoundToKillOnCloseJob"] = r.process_bound_to_kill_on_close_job;
  o["timedOut"] = r.timed_out;
  // An exit code that was not set is written as null, which keeps it distinct from a real exit
  // code of 0.
  o["exitCode"] = r.exit_code ? Json(*r.exit_code) : Json(nullptr);
  o["target"] = r.target;
  o["chromeExecutableBytes"] = r.chrome_executable_bytes;
  o["chromeExecutableSha256"] = r.chrome_executable_sha256;
  o["outputTreeEntryCount"] = r.output_tree.entry_count;
  o["outputTreeFileCount"] = r.output_tree.file_count;
  o["outputTreeDirectoryCount"] = r.output_tree.directory_count;
  o["outputTreeBytes"] = r.output_tree.bytes;
  o["outputTreeSha256"] = r.output_tree.sha256;
  o["receiptCommitted"] = r.receipt_committed;
  o["completed"] = r.completed;
  o["privateInputsOmitted"] = r.private_inputs_omitted;
  return o;
}

}  // namespace dovevid::chromium_build
