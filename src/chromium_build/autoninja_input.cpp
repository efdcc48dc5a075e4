/*
 * Checks a GN output tree against the caller's pins, and a built chrome.exe against a PE check,
 * stopping at the first mismatch. The tree check moves from the form of the digests through the
 * folder, args.gn, the generation receipt and the two Ninja files to the digest of the whole tree.
 * Each receipt is matched with values measured on disk before its own hash is taken. Those hashes
 * and the tree summary go back to the caller as the identity of the tree.
 */
#include "chromium_build/autoninja_input.hpp"

#include "chromium_build/file_hash.hpp"
#include "chromium_build/gn_gen.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/record_io.hpp"
#include "platform/files.hpp"

namespace dovevid::chromium_build {

namespace {

// Digests are compared as plain strings further down, so letter case matters: 64 characters with a
// single 'a' in place of 'A' are refused.
bool is_upper_digest(std::string_view v) {
  if (v.size() != 64) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

Result<AutoninjaInputTreeIdentity> verify_autoninja_input_tree(const fs::path& tree_dir,
                                                               const std::string& expected_revision,
                                                               const std::string& args_sha256,
                                                               const std::string& input_tree_sha256,
                                                               bool allow_tree_receipt_creation) {
  // Malformed or empty pins are turned away before any file is read.
  if (!is_upper_digest(args_sha256) || !is_upper_digest(input_tree_sha256)) return fail("Chromium autoninja 输入树身份无效");
  auto own = platform::stat_no_follow(tree_dir);
  // The stat does not follow links and the ancestors are checked too, so a junction at or above
  // the folder cannot redirect the check to another tree.
  if (!own || own->kind != platform::FileKind::Directory || own->is_reparse_point ||
      !ancestors_free_of_reparse_points(tree_dir))
    return fail("Chromium autoninja 输入树身份无效");
  if (TRY(hash_gn_generated_file(tree_dir / "args.gn", 1, kRecordFileLimit)) != args_sha256)
    return fail("Chromium autoninja 规范参数摘要漂移");

  AutoninjaInputTreeIdentity identity;
  const fs::path receipt_path = tree_dir / kGnGenerationReceiptName;
  identity.generation_receipt = TRY(read_gn_generation_receipt(receipt_path));
  const auto& g = identity.generation_receipt;
  // The command must match element for element, so a run with even one extra argument is refused
  // although its exit code was 0.
  const bool canonical = g.format_version == 1 && g.private_inputs_omitted &&
                         g.policy_revision == "chromium-gn-generation-v1-2026-08-28" &&
                         g.expected_revision == expected_revision && g.args_sha256 == args_sha256 && g.exit_code == 0 &&
                         g.command == std::vector<std::string>{"gn", "gen", "out/Dovevid"} &&
                         is_upper_digest(g.gn_executable_sha256) && is_upper_digest(g.build_ninja_sha256) &&
                         is_upper_digest(g.toolchain_ninja_sha256);
  if (!canonical) return fail("Chromium autoninja GN 主收据语义无效");
  // The receipt only records what the Ninja files were at generation; hashing them again catches
  // an edit made since then.
  const std::string build = TRY(hash_gn_generated_file(tree_dir / "build.ninja", 16, 67108864));
  const std::string toolchain = TRY(hash_gn_generated_file(tree_dir / "toolchain.ninja", 16, 16777216));
  if (build != g.build_ninja_sha256 || toolchain != g.toolchain_ninja_sha256)
    return fail("Chromium autoninja Ninja 输入与主收据不一致");
  identity.generation_receipt_sha256 = TRY(hash_gn_generated_file(receipt_path, 1, kRecordFileLimit));

  const fs::path tree_receipt_path = tree_dir / kGnGeneratedTreeReceiptName;
  // This has to come before the write call below, which could otherwise supply the receipt that
  // the tree was required to hold already.
  if (!allow_tree_receipt_creation && !record_present(tree_receipt_path))
    return fail("Chromium autoninja 基线缺少完整生成树收据");
  auto outcome = TRY(write_gn_generated_tree_receipt(tree_dir, identity.generation_receipt_sha256));
  if (outcome.tree.sha256.size() != 64 || outcome.tree.sha256 != input_tree_sha256)
    return fail("Chromium autoninja 完整生成树摘要与显式 pin 不一致");
  identity.input_tree = outcome.tree;

  // The receipt is read back from disk and compared field by field with the fresh measurement, so
  // a stored count of 10 files against 11 measured fails.
  auto stored = TRY(read_gn_generated_tree_receipt(tree_receipt_path));
  const bool proved = stored.format_version == 1 && stored.policy_revision == "chromium-gn-generated-tree-v1-2026-08-28" &&
                      stored.generation_receipt_sha256 == identity.generation_receipt_sha256 &&
                      stored.output_tree_entry_count == outcome.tree.entry_count &&
                      stored.output_tree_file_count == outcome.tree.file_count &&
                      stored.output_tree_directory_count == outcome.tree.directory_count &&
                      stored.output_tree_bytes == outcome.tree.bytes && stored.output_tree_sha256.size() == 64 &&
                      stored.output_tree_sha256 == outcome.tree.sha256 && stored.private_inputs_omitted;
  if (!proved) return fail("Chromium autoninja 完整生成树收据语义无效");
  identity.input_tree_receipt_sha256 = TRY(hash_gn_generated_file(tree_receipt_path, 1, kRecordFileLimit));
  return identity;
}

Result<ChromeExecutableIdentity> verify_built_chrome_exe(const fs::path& output_directory) {
  const fs::path path = output_directory / "chrome.exe";
  auto check = verify_x64_pe_file(path, ancestors_free_of_reparse_points(path), "");
  // The digest is optional, so its presence is tested here before it is dereferenced in the return
  // value.
  if (!check.exists || !check.plain_file || !check.size_within_bounds || !check.stable_read || !check.x64_executable ||
      !check.sha256)
    return fail("Chromium autoninja 成功退出但 chrome.exe 不是稳定 x64 PE");
  // The size comes from a separate stat made after the PE check, while the digest comes from the
  // check itself.
  auto info = platform::stat_no_follow(path);
  if (!info) return fail("Chromium autoninja chrome.exe 元数据读取失败");
  return ChromeExecutableIdentity{info->size, *check.sha256};
}

}  // namespace dovevid::chromium_build
