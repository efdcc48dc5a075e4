/*
 * Proves that a completed build is still what its receipt and the caller's pins say, and computes
 * the finalisation records to set against those on disk. The proof runs from the pins to the GN
 * input tree, then to the build receipt, and from there to the files of the built tree, each step
 * relying on digests the previous ones established. The state it returns holds freshly measured
 * figures, from which the finalisation receipt is filled. The layout check is separate: it judges
 * which entries an archive folder may hold, not their contents.
 */
#include "chromium_build/archive_state.hpp"

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "chromium_build/autoninja_input.hpp"
#include "chromium_build/autoninja_records.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/records.hpp"
#include "chromium_build/stage_roots.hpp"
#include "platform/files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

using platform::FileKind;

// The entry itself is examined without following it, so a link to a folder does not pass as a
// folder.
bool own_directory(const fs::path& p) {
  auto info = platform::stat_no_follow(p);
  return info && info->kind == FileKind::Directory && !info->is_reparse_point;
}

// Rules out folders and links but accepts other kinds, so it is weaker than the regular-file test
// in the layout check. A missing path gives false.
bool own_non_directory(const fs::path& p) {
  auto info = platform::stat_no_follow(p);
  return info && info->kind != FileKind::Directory && !info->is_reparse_point;
}

}  // namespace

CompletionPaths archive_completion_paths(const fs::path& archive) {
  return {archive / std::string(kArchiveGnInputName), archive / std::string(kArchiveBuiltName),
          archive / std::string(kArchiveBuildReceiptName)};
}

// Judges just the entries that are present, so an empty archive folder passes, as does one that a
// finalisation has filled in part. A caller that needs a complete archive must also run
// verify_archive_completion_state.
Status check_deterministic_archive_layout(const fs::path& archive) {
  if (!own_directory(archive) || !ancestors_free_of_reparse_points(archive))
    return fail("Chromium autoninja 确定性归档根目录不安全");
  auto names = platform::list_directory_names(archive, SIZE_MAX - 1);
  if (!names) return fail("Chromium autoninja 确定性归档枚举失败");
  for (const std::string& name : *names) {
    if (!is_valid_utf8(name)) return fail("Chromium autoninja 确定性归档条目名称无效");
    if (name == kArchiveBuiltName || name == kArchiveGnInputName) {
      if (!own_directory(archive / name)) return fail("Chromium autoninja 确定性归档目录条目类型无效");
    } else if (name == kArchiveBuildReceiptName || name == kFinalizationReceiptName ||
               name == kFinalizationReceiptStaging) {
      // A FIFO or device under a receipt's name is no file either: refused before anyone opens it.
      auto info = platform::stat_no_follow(archive / name);
      if (!info || info->kind != FileKind::Regular || info->is_reparse_point)
        return fail("Chromium autoninja 确定性归档文件条目类型无效");
    } else {
      // An unknown name fails the whole archive, so a new kind of archive member has to be added
      // to the branches above before anything writes it.
      return fail("Chromium autoninja 确定性归档包含未认领内容");
    }
  }
  return ok();
}

// Works for a live build as well as an archived one, since the locations come in through paths.
// The first mismatch ends the proof, and the whole-tree measurement of the output comes after the
// receipt's own fields have been accepted.
Result<ArchiveCompletionState> verify_archive_completion_state(const CompletionPaths& paths, const FinalizationPins& pins,
                                                               const std::string& args_sha256) {
  // These two pins are compared directly below, so their form is checked here; the revision and
  // the input tree digest are passed on to the input tree check.
  if (!is_upper_hex_text(pins.output_tree_sha256, 64) || !is_upper_hex_text(pins.build_receipt_sha256, 64))
    return fail("Chromium autoninja 归档完成态身份无效");
  if (!own_non_directory(paths.build_receipt_file) || !ancestors_free_of_reparse_points(paths.build_receipt_file) ||
      !own_directory(paths.built_dir))
    return fail("Chromium autoninja 归档完成态身份无效");
  const auto input = TRY(verify_autoninja_input_tree(paths.gn_input_dir, pins.expected_revision, args_sha256,
                                                     pins.input_tree_sha256, false));
  ArchiveCompletionState state;
  state.input_tree = input.input_tree;
  state.build_receipt_sha256 = TRY(hash_gn_generated_file(paths.build_receipt_file, 1, kRecordFileLimit));
  // The digest of the receipt file is matched with its pin before the fields are parsed, so a
  // well-formed receipt of another build is refused at this point.
  if (state.build_receipt_sha256 != pins.build_receipt_sha256) return fail("Chromium autoninja 原始完成收据与显式 pin 不一致");
  const auto r = TRY(read_autoninja_build_receipt(paths.build_receipt_file));
  // Ties the receipt to the input tree just verified: the revision, arguments, both earlier
  // receipts and the tree digest must agree, so a receipt cannot be paired with another
  // generation's input. The command must match word for word what build_autoninja_intent records.
  bool sound = r.format_version == 1 && r.policy_revision == kAutoninjaBuildPolicy &&
               r.expected_revision == pins.expected_revision && r.args_sha256 == args_sha256 &&
               r.generation_receipt_sha256 == input.generation_receipt_sha256 &&
               r.input_tree_receipt_sha256 == input.input_tree_receipt_sha256 &&
               r.input_tree_sha256 == input.input_tree.sha256 && is_upper_hex_text(r.autoninja_executable_sha256, 64) &&
               r.timeout_seconds >= 600 && r.timeout_seconds <= 86400 &&
               r.command == std::vector<std::string>{"autoninja", "-C", "out/Dovevid", "chrome"} && r.exit_code == 0;
  if (sound) {
    // Guards the sum below against wrapping. With 3 directories and UINT64_MAX - 2 files, the file
    // count exceeds UINT64_MAX - 3 and is refused; unguarded, the sum would come out as 0 and
    // could match a receipt that claims 0 entries.
    if (r.output_tree_file_count > UINT64_MAX - r.output_tree_directory_count)
      return fail("Chromium autoninja 原始完成收据计数溢出");
    sound = r.output_tree_file_count + r.output_tree_directory_count == r.output_tree_entry_count &&
            r.output_tree_entry_count <= kAutoninjaOutputTreeEntryLimit &&
            r.output_tree_bytes <= kAutoninjaOutputTreeByteLimit && is_upper_hex_text(r.chrome_executable_sha256, 64) &&
            is_upper_hex_text(r.output_tree_sha256, 64) && r.output_tree_sha256 == pins.output_tree_sha256 &&
            r.baseline_retained && r.private_inputs_omitted;
  }
  if (!sound) return fail("Chromium autoninja 原始完成收据语义无效");
  // The built tree holds its own copies of the two Ninja files. They must still have the digests
  // of the generation receipt, or the output could stem from a different build graph than the
  // verified input.
  const std::string build = TRY(hash_gn_generated_file(paths.built_dir / "build.ninja", 16, 67108864));
  const std::string toolchain = TRY(hash_gn_generated_file(paths.built_dir / "toolchain.ninja", 16, 16777216));
  if (build != input.generation_receipt.build_ninja_sha256 || toolchain != input.generation_receipt.toolchain_ninja_sha256)
    return fail("Chromium autoninja 已编译树的 Ninja 输入已漂移");
  state.output_tree = TRY(measure_tree_stable(paths.built_dir, kAutoninjaOutputTreeEntryLimit,
                                              kAutoninjaOutputTreeByteLimit, kAutoninjaOutputTreeLabel));
  const TreeSummary& o = state.output_tree;
  // The counts and bytes are compared along with the digest, because new_finalization_receipt
  // copies them all from this state.
  if (o.entry_count != r.output_tree_entry_count || o.file_count != r.output_tree_file_count ||
      o.directory_count != r.output_tree_directory_count || o.bytes != r.output_tree_bytes ||
      o.sha256 != r.output_tree_sha256)
    return fail("Chromium autoninja 已编译输出树与原始完成收据不一致");
  // The executable is also checked by itself, since its size and digest are separate fields of the
  // receipt, and the state carries the values measured here.
  const auto chrome = TRY(verify_built_chrome_exe(paths.built_dir));
  if (chrome.chrome_executable_bytes != r.chrome_executable_bytes ||
      chrome.chrome_executable_sha256 != r.chrome_executable_sha256)
    return fail("Chromium autoninja 已编译 x64 PE 与原始完成收据不一致");
  state.chrome_executable_sha256 = chrome.chrome_executable_sha256;
  state.chrome_executable_bytes = chrome.chrome_executable_bytes;
  return state;
}

ChromiumAutoninjaFinalizationIntent new_finalization_intent(const std::string& expected_revision,
                                                            const std::string& args_sha256,
                                                            const std::string& input_tree_sha256,
                                                            const std::string& output_tree_sha256,
                                                            const std::string& build_receipt_sha256) {
  ChromiumAutoninjaFinalizationIntent intent;
  intent.policy_revision = std::string(kFinalizationPolicy);
  intent.expected_revision = expected_revision;
  intent.args_sha256 = args_sha256;
  intent.input_tree_sha256 = input_tree_sha256;
  intent.output_tree_sha256 = output_tree_sha256;
  intent.build_receipt_sha256 = build_receipt_sha256;
  // The folder name derives from the revision and the build receipt digest, so the same build maps
  // to the same archive name on a repeated run.
  intent.archive_name = autoninja_archive_name(expected_revision, build_receipt_sha256);
  return intent;
}

// Tree figures, the build receipt digest and the executable's identity come from the fresh proof,
// while the revision, arguments and archive name come from the intent. Rebuilding the receipt from
// an unchanged archive therefore gives the same fields.
ChromiumAutoninjaFinalizationReceipt new_finalization_receipt(const ChromiumAutoninjaFinalizationIntent& intent,
                                                              const ArchiveCompletionState& s) {
  ChromiumAutoninjaFinalizationReceipt r;
  r.policy_revision = std::string(kFinalizationPolicy);
  r.expected_revision = intent.expected_revision;
  r.args_sha256 = intent.args_sha256;
  r.input_tree_sha256 = s.input_tree.sha256;
  r.input_tree_entry_count = s.input_tree.entry_count;
  r.input_tree_file_count = s.input_tree.file_count;
  r.input_tree_directory_count = s.input_tree.directory_count;
  r.input_tree_bytes = s.input_tree.bytes;
  r.output_tree_sha256 = s.output_tree.sha256;
  r.output_tree_entry_count = s.output_tree.entry_count;
  r.output_tree_file_count = s.output_tree.file_count;
  r.output_tree_directory_count = s.output_tree.directory_count;
  r.output_tree_bytes = s.output_tree.bytes;
  r.build_receipt_sha256 = s.build_receipt_sha256;
  r.chrome_executable_sha256 = s.chrome_executable_sha256;
  r.chrome_executable_bytes = s.chrome_executable_bytes;
  r.archive_name = intent.archive_name;
  // The reset must bring back the very arguments the build used, hence the same digest in both
  // fields.
  r.reset_args_sha256 = intent.args_sha256;
  return r;
}

Status check_archive_before_reset_commit(const std::string& workspace, const std::string& checkout,
                                         const CompletionPaths& archive, const FinalizationPins& pins,
                                         const std::string& args_sha256) {
  TRY(check_archive_source_ready(workspace, checkout, pins.expected_revision));
  // The measured state is dropped; what counts here is that the proof succeeds at this moment.
  TRY(verify_archive_completion_state(archive, pins, args_sha256));
  return ok();
}

}  // namespace dovevid::chromium_build
