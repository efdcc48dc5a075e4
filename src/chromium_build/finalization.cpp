/*
 * Moves a finished autoninja build into its archive directory and resets the live output
 * directory, in steps that a rerun with the same pins can resume. Pins, confirmation, plan and
 * source are checked first; then, under the lock, the records and directories on disk show how far
 * an earlier run got. If the archive's final receipt stands, the result is only verified again.
 * Otherwise the parts still live are moved, the args are reset and the receipt is written, with
 * the intent removed last.
 */
#include "chromium_build/finalization.hpp"

#include "base/encoding.hpp"
#include "chromium_build/archive_root.hpp"
#include "chromium_build/autoninja_baseline.hpp"
#include "chromium_build/autoninja_records.hpp"
#include "chromium_build/build_plan.hpp"
#include "chromium_build/gn_args.hpp"
#include "chromium_build/gn_gen.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/report_json.hpp"
#include "chromium_build/stage_roots.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"

namespace dovevid::chromium_build {

namespace {

bool plain_with_safe_ancestors(const fs::path& p) { return is_plain_directory(p) && ancestors_free_of_reparse_points(p); }

// Run before an archive is added, hence >=: 15 existing entries pass and 16 are refused.
Status refuse_seventeenth(const fs::path& output_root) {
  if (TRY(list_archive_root_entries(output_root)) >= kArchiveLimit)
    return fail("Chromium autoninja 归档已达 16 份上限，拒绝隐式删除旧归档");
  return ok();
}

// Run once the new archive is already among the entries, hence >: 16 pass and 17 fail. A listing
// error is returned and not taken as zero.
Result<std::uint64_t> count_after(const fs::path& output_root) {
  const std::uint64_t n = TRY(list_archive_root_entries(output_root));
  if (n > kArchiveLimit) return fail("Chromium autoninja 归档数量超过策略上限");
  return n;
}

// One rename from the output root into the archive, never replacing, then both folders flushed.
Status move_into_archive(int root_fd, const std::string& from, int archive_fd, std::string_view to,
                         std::string_view message) {
  // A rename changes the entries of two folders, so both need a flush. If a flush fails the rename
  // is not undone; the next run finds the part in the archive and skips the move.
  if (!platform::rename_at_no_replace(root_fd, from, archive_fd, std::string(to)) || !platform::sync_fd(archive_fd) ||
      !platform::sync_fd(root_fd))
    return fail(std::string(message));
  return ok();
}

// Exactly one of the two must stand; that one is the part's place.
Result<fs::path> one_of(const fs::path& archived, const fs::path& live, std::string_view conflict) {
  const bool a = record_present(archived), b = record_present(live);
  // Equality covers both bad cases, a part found in two places and a part found in neither.
  if (a == b) return fail(std::string(conflict));
  return a ? archived : live;
}

}  // namespace

Result<ChromiumAutoninjaFinalizationReport> finalize_autoninja_output(const std::string& workspace,
                                                                      const std::string& checkout,
                                                                      const FinalizationPins& pins,
                                                                      const std::string& confirmation) {
  // Checked before the confirmation text and the intent are built from the pins.
  if (!is_git_revision(pins.expected_revision) || !is_upper_hex_text(pins.input_tree_sha256, 64) ||
      !is_upper_hex_text(pins.output_tree_sha256, 64) || !is_upper_hex_text(pins.build_receipt_sha256, 64))
    return fail("Chromium autoninja 归档提交或 SHA-256 pin 无效");
  // The receipt prefix comes before the output prefix. For revision R, a receipt digest starting
  // 0123456789ABCDEF and an output digest starting FEDCBA9876543210, the text is
  // FINALIZE-AUTONINJA:R:0123456789ABCDEF:FEDCBA9876543210.
  if (confirmation != "FINALIZE-AUTONINJA:" + pins.expected_revision + ":" + pins.build_receipt_sha256.substr(0, 16) +
                          ":" + pins.output_tree_sha256.substr(0, 16))
    return fail("Chromium autoninja 归档确认值无效");
  const ChromiumBuildPlan plan = fixed_chromium_build_plan();
  if (!plan.valid) return fail("Chromium autoninja 归档固定构建计划无效");
  const std::string& args = plan.gn_args_sha256;
  TRY(check_archive_source_ready(workspace, checkout, pins.expected_revision));

  const fs::path output_root = gn_output_root(checkout);
  const fs::path work_tree = gn_output_directory(checkout);
  const fs::path baseline = output_root / std::string(kAutoninjaBaselineName);
  const fs::path live_receipt = output_root / std::string(kAutoninjaReceiptName);
  const fs::path intent_path = output_root / std::string(kFinalizationIntentName);
  if (!plain_with_safe_ancestors(output_root)) return fail("Chromium autoninja 归档输出根目录不安全");
  // Leftover staging files are cleared only after the lock is taken, so those of another run still
  // holding it are left alone.
  auto lock = TRY(acquire_autoninja_lock(output_root));
  TRY(clear_stale_record_staging(output_root, kFinalizationIntentStaging));
  TRY(clear_stale_record_staging(output_root, kAutoninjaReceiptStaging));
  if (record_present(output_root / std::string(kAutoninjaIntentName)))
    return fail("Chromium autoninja 编译意图尚未收敛，拒绝归档");

  // Built from this call's pins, not from disk; it supplies the archive name and is what a
  // leftover intent is compared with.
  const ChromiumAutoninjaFinalizationIntent intent = new_finalization_intent(
      pins.expected_revision, args, pins.input_tree_sha256, pins.output_tree_sha256, pins.build_receipt_sha256);
  const fs::path archive = output_root / intent.archive_name;
  const CompletionPaths archived = archive_completion_paths(archive);
  const fs::path final_receipt = archive / std::string(kFinalizationReceiptName);

  // Most of the report's flags default to true and are not set here, because a failed step returns
  // an error and no report. Only the two existing_ flags vary with the path taken.
  ChromiumAutoninjaFinalizationReport r;
  if (record_present(intent_path)) {
    // A rerun with different pins is refused and does not take over a half-filled archive.
    if (!finalization_intent_eq(TRY(read_finalization_intent(intent_path)), intent))
      return fail("Chromium autoninja 归档中断意图与本次显式 pin 不一致");
    r.existing_intent_recovered = true;
  }
  const bool archive_found = record_present(archive);
  if (archive_found) {
    if (!plain_with_safe_ancestors(archive)) return fail("Chromium autoninja 确定性归档目录不安全");
    TRY(clear_stale_record_staging(archive, kFinalizationReceiptStaging));
    TRY(check_deterministic_archive_layout(archive));
  }

  ArchiveCompletionState state;
  // The final receipt is written after the moves and the reset, so when it is present only
  // verification and removal of the intent remain.
  if (archive_found && record_present(final_receipt)) {
    // Completed: re-prove everything and clean up the intent.
    if (record_present(baseline) || record_present(live_receipt))
      return fail("Chromium autoninja 已完成归档仍残留活动基线或收据");
    state = TRY(verify_archive_completion_state(archived, pins, args));
    if (!TRY(inspect_reset_output_dir(work_tree, args))) return fail("Chromium autoninja 已完成归档缺少规范的下一提交重置树");
    // The stored receipt has to equal one computed afresh from the verified archive, so an altered
    // count or digest in it is caught.
    if (!finalization_receipt_eq(TRY(read_finalization_receipt(final_receipt)), new_finalization_receipt(intent, state)))
      return fail("Chromium autoninja 归档完成收据与归档内容不一致");
    // Reached with an intent still present when a run stopped between writing the receipt and
    // removing the intent.
    if (r.existing_intent_recovered && !remove_record_file(intent_path))
      return fail("Chromium autoninja 已完成归档意图清理失败");
    r.existing_receipt_reused = true;
  } else {
    // A first run verifies the live parts before it writes the intent, so a build that does not
    // match the pins leaves no intent behind. An archive directory without intent or receipt has
    // no known owner and is refused.
    if (!r.existing_intent_recovered) {
      if (archive_found) return fail("Chromium autoninja 存在未被归档意图认领的确定性目录");
      TRY(refuse_seventeenth(output_root));
      TRY(verify_archive_completion_state({baseline, work_tree, live_receipt}, pins, args));
      TRY(write_finalization_intent(output_root, intent));
    }
    auto root_fd = platform::open_directory_no_follow(output_root);
    if (!root_fd) return fail("Chromium autoninja 归档输出根目录不安全");
    if (!record_present(archive)) {
      // Needed again because a recovered intent has skipped the first quota test.
      TRY(refuse_seventeenth(output_root));
      // Flushing the root makes the new directory's entry durable before parts are moved into it.
      if (!platform::make_directory_at(root_fd->get(), intent.archive_name) || !platform::sync_fd(root_fd->get()))
        return fail("Chromium autoninja 确定性归档目录创建失败");
    }
    if (!plain_with_safe_ancestors(archive)) return fail("Chromium autoninja 确定性归档目录创建后身份无效");
    TRY(clear_stale_record_staging(archive, kFinalizationReceiptStaging));
    TRY(check_deterministic_archive_layout(archive));

    // Where each part stands now: still live, or already moved.
    fs::path tree = work_tree;
    if (record_present(archived.built_dir)) {
      if (record_present(work_tree)) {
        // The built tree differs from the other two parts: once it is archived, the reset may
        // already have created a new live directory, so both may stand. Only an inspection error
        // refuses; a result of false passes, since the args are committed below and inspected
        // strictly afterwards.
        auto reset = inspect_reset_output_dir(work_tree, args);
        if (!reset) return fail("Chromium autoninja 归档恢复时活动输出树身份冲突");
      }
      tree = archived.built_dir;
    }
    const fs::path input = TRY(one_of(archived.gn_input_dir, baseline, "Chromium autoninja 归档恢复时 GN 输入基线身份冲突"));
    const fs::path receipt =
        TRY(one_of(archived.build_receipt_file, live_receipt, "Chromium autoninja 归档恢复时原始完成收据身份冲突"));
    // Verifies the parts wherever they now stand before moving any more. After a stop following
    // the first move, that means the archived tree with the live baseline and live receipt.
    TRY(verify_archive_completion_state({input, tree, receipt}, pins, args));

    auto archive_fd = platform::open_directory_at(root_fd->get(), intent.archive_name);
    if (!archive_fd) return fail("Chromium autoninja 确定性归档目录创建后身份无效");
    if (!record_present(archived.built_dir))
      TRY(move_into_archive(root_fd->get(), work_tree.filename().string(), archive_fd->get(), kArchiveBuiltName,
                            "Chromium autoninja 已编译输出树原子归档失败"));
    if (!record_present(archived.gn_input_dir))
      TRY(move_into_archive(root_fd->get(), std::string(kAutoninjaBaselineName), archive_fd->get(), kArchiveGnInputName,
                            "Chromium autoninja GN 输入基线原子归档失败"));
    if (!record_present(archived.build_receipt_file))
      TRY(move_into_archive(root_fd->get(), std::string(kAutoninjaReceiptName), archive_fd->get(),
                            kArchiveBuildReceiptName, "Chromium autoninja 原始完成收据原子归档失败"));

    // If this fails, the intent is still there and the three parts are already archived, so a
    // rerun skips the moves and tries the reset again.
    TRY(commit_gn_args_file(checkout, args, [&]() -> Status {
      return check_archive_before_reset_commit(workspace, checkout, archived, pins, args);
    }));
    if (!TRY(inspect_reset_output_dir(work_tree, args))) return fail("Chromium autoninja 下一提交重置树写入后复核失败");
    state = TRY(verify_archive_completion_state(archived, pins, args));
    // The write can report failure after the receipt has reached its final name. The message then
    // says the outcome must be checked next time, and that run takes the completed branch above;
    // otherwise the original error is passed on.
    if (auto written = write_finalization_receipt(archive, new_finalization_receipt(intent, state)); !written) {
      if (record_present(final_receipt))
        return fail("Chromium autoninja 归档完成收据提交结果需下次复核：" + written.error());
      return std::unexpected(written.error());
    }
    // Has to follow the receipt. With the intent removed first, a crash in between would leave an
    // archive with neither record, which the next run refuses as unclaimed.
    if (!remove_record_file(intent_path)) return fail("Chromium autoninja 归档完成意图清理失败");
  }
  r.archive_count = TRY(count_after(output_root));
  // Digests are reported from the verified state, which both branches have filled by now.
  r.input_tree_sha256 = state.input_tree.sha256;
  r.output_tree_sha256 = state.output_tree.sha256;
  r.build_receipt_sha256 = state.build_receipt_sha256;
  r.reset_args_sha256 = args;
  stamp_report(r, std::string(kFinalizationPolicy), pins.expected_revision);
  return r;
}

// Adds the finalisation fields to the object begun by report_head. The defaulted flags are written
// out as they stand, so they describe a completed run only.
Json to_json(const ChromiumAutoninjaFinalizationReport& r) {
  Json o = report_head(r);
  o["inputTreeSha256"] = r.input_tree_sha256;
  o["outputTreeSha256"] = r.output_tree_sha256;
  o["buildReceiptSha256"] = r.build_receipt_sha256;
  o["confirmationValid"] = r.confirmation_valid;
  o["sourceCheckoutReady"] = r.source_checkout_ready;
  o["workspaceCheckoutRelationReady"] = r.workspace_checkout_relation_ready;
  o["writerLockAcquired"] = r.writer_lock_acquired;
  o["existingIntentRecovered"] = r.existing_intent_recovered;
  o["existingReceiptReused"] = r.existing_receipt_reused;
  o["builtTreeArchived"] = r.built_tree_archived;
  o["inputTreeArchived"] = r.input_tree_archived;
  o["buildReceiptArchived"] = r.build_receipt_archived;
  o["resetArgsSha256"] = r.reset_args_sha256;
  o["resetTreeReady"] = r.reset_tree_ready;
  o["archiveCount"] = r.archive_count;
  o["finalizationReceiptCommitted"] = r.finalization_receipt_committed;
  o["completed"] = r.completed;
  o["privateInputsOmitted"] = r.private_inputs_omitted;
  return o;
}

}  // namespace dovevid::chromium_build
