/*
 * Runs the output preflight, the generation lock and the generated-tree receipt against a small
 * checkout under the fixture's root, without starting gn. The shared fixture names the output
 * folder and can fill it with two ninja files whose digests serve as the default expectations.
 * Within a test the steps build on each other: what one step leaves on disk is the starting point
 * of the next, so reordering them changes the expected results.
 */
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "chromium_build/gn_gen.hpp"
#include "chromium_build/stage_locks.hpp"
#include "chromium_build/test_support.hpp"

namespace dovevid::chromium_build {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::IsolatedTest;
using dovevid::testing::write_file;

const std::string kRevision(40, 'a');
const std::string kBuild = "subninja toolchain.ninja\n";
const std::string kToolchain = "rule stamp\n  command = touch\n";

// The output checks on a plain folder; the host here is no build host, so "gn_args_not_ready" always leads.
class GnOutput : public IsolatedTest {
 protected:
  fs::path checkout() const { return root() / "src"; }
  fs::path out_dir() const { return checkout() / "out" / "Dovevid"; }
  // Only the checkout is created, so each test starts with no "out" folder and must make the
  // output folder itself.
  void SetUp() override { fs::create_directory(checkout()); }
  // The defaults hash the constants and not the files on disk, so changing a file is enough to
  // make it differ from what is expected. The workspace folder "w" is not created by this fixture.
  Result<ChromiumGnOutputReport> preflight(const std::string& build = sha256_upper_hex(kBuild),
                                           const std::string& toolchain = sha256_upper_hex(kToolchain)) {
    return preflight_gn_output((root() / "w").string(), checkout().string(), kRevision, build, toolchain);
  }
  void put_outputs() {
    fs::create_directories(out_dir());
    write_file(out_dir() / "build.ninja", kBuild);
    write_file(out_dir() / "toolchain.ninja", kToolchain);
  }
};

TEST_F(GnOutput, PreflightStates) {
  // A malformed expectation, in lower case or one digit short, fails the whole call; it is not
  // reported as a blocker.
  std::string lower = sha256_upper_hex(kBuild);
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(preflight(lower).error(), "GN 生成文件预期 SHA-256 必须是 64 位大写十六进制");
  EXPECT_EQ(preflight(sha256_upper_hex(kBuild), std::string(63, 'A')).error(),
            "GN 生成文件预期 SHA-256 必须是 64 位大写十六进制");

  // A missing output folder is an answer and not an error: the call succeeds and names the
  // blocker. The ancestor check still passes, since nothing on the path is a link.
  auto none = preflight();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->blockers, (std::vector<std::string>{"gn_args_not_ready", "gn_output_directory_missing"}));
  EXPECT_TRUE(none->gn_output.ancestors_secure);
  EXPECT_FALSE(none->gn_output.directory_plain || none->gn_output.build_ninja.exists);

  put_outputs();
  auto ready = preflight();
  EXPECT_EQ(ready->blockers, (std::vector<std::string>{"gn_args_not_ready"}));
  EXPECT_TRUE(ready->gn_output_ready);
  EXPECT_FALSE(ready->ready);
  EXPECT_FALSE(ready->gn_output.execution_performed);
  // Sixty-four times 'A' has the valid form, so it gets past the argument check and shows up as a
  // digest mismatch.
  EXPECT_EQ(preflight(sha256_upper_hex(kBuild), std::string(64, 'A'))->blockers,
            (std::vector<std::string>{"gn_args_not_ready", "gn_output_hash_mismatch"}));

  // Fifteen bytes are reported as an invalid file and not as a digest mismatch, although the
  // digest would differ too.
  write_file(out_dir() / "build.ninja", std::string(15, 'b'));
  EXPECT_EQ(preflight()->blockers, (std::vector<std::string>{"gn_args_not_ready", "gn_output_file_invalid"}));
  fs::remove(out_dir() / "build.ninja");
  EXPECT_EQ(preflight()->blockers, (std::vector<std::string>{"gn_args_not_ready", "gn_output_file_missing"}));
  fs::create_directory(out_dir() / "build.ninja");
  EXPECT_EQ(preflight()->blockers, (std::vector<std::string>{"gn_args_not_ready", "gn_output_path_unsafe"}));

  // The output folder is a link: nothing behind it is hashed.
  fs::remove_all(checkout() / "out");
  fs::create_directories(checkout() / "out" / "real");
  write_file(checkout() / "out" / "real" / "build.ninja", kBuild);
  write_file(checkout() / "out" / "real" / "toolchain.ninja", kToolchain);
  // The relative target resolves from the link's own folder, so it reaches out/real, whose files
  // would match both digests; only the link itself can cause the refusal.
  fs::create_directory_symlink("real", out_dir());
  auto linked = preflight();
  EXPECT_TRUE(linked->gn_output.directory_present);
  EXPECT_FALSE(linked->gn_output.directory_plain);
  EXPECT_FALSE(linked->gn_output.build_ninja.sha256.has_value());
  EXPECT_EQ(linked->blockers, (std::vector<std::string>{"gn_args_not_ready", "gn_output_path_unsafe"}));
}

TEST_F(GnOutput, GenerationLock) {
  fs::create_directories(out_dir());
  {
    // The second attempt comes from the same process and is still refused, so holding the lock
    // gives no right to take it again. Leaving the scope releases it.
    auto held = acquire_gn_gen_lock(out_dir());
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(fs::file_size(out_dir() / ".dovevid-gn-gen.lock"), 0u);
    EXPECT_EQ(acquire_gn_gen_lock(out_dir()).error(), "Chromium GN 执行已被另一个进程占用");
  }
  // The temporary result dies at the end of this statement and frees the lock before the next
  // step.
  EXPECT_TRUE(acquire_gn_gen_lock(out_dir()));
  // A lock file with foreign content is refused and keeps its 65 bytes.
  write_file(out_dir() / ".dovevid-gn-gen.lock", std::string(65, 'x'));
  EXPECT_EQ(acquire_gn_gen_lock(out_dir()).error(), "Chromium GN 执行锁身份复核失败");
  EXPECT_EQ(fs::file_size(out_dir() / ".dovevid-gn-gen.lock"), 65u);
  fs::remove(out_dir() / ".dovevid-gn-gen.lock");
  fs::create_directory(out_dir() / ".dovevid-gn-gen.lock");
  EXPECT_EQ(acquire_gn_gen_lock(out_dir()).error(), "Chromium GN 执行锁路径不安全");
}

TEST_F(GnOutput, GeneratedTreeReceipt) {
  put_outputs();
  EXPECT_EQ(write_gn_generated_tree_receipt(out_dir(), "abc").error(), "Chromium GN 主收据摘要无效");
  const std::string receipt_digest(64, 'C');
  auto first = write_gn_generated_tree_receipt(out_dir(), receipt_digest);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->tree_receipt_committed);
  // The summaries agree although the first call left its receipt in the measured folder, so the
  // receipt must not count towards the tree.
  auto second = write_gn_generated_tree_receipt(out_dir(), receipt_digest);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->tree_receipt_reused);
  EXPECT_TRUE(tree_summary_eq(first->tree, second->tree));
  // The tree is unchanged here; the other generation digest alone breaks the match.
  EXPECT_EQ(write_gn_generated_tree_receipt(out_dir(), std::string(64, 'D')).error(),
            "Chromium GN 完整树收据与当前生成输出不一致");
  // Now the digest is the right one again and only the added file differs.
  write_file(out_dir() / "extra", "x");
  EXPECT_EQ(write_gn_generated_tree_receipt(out_dir(), receipt_digest).error(),
            "Chromium GN 完整树收据与当前生成输出不一致");
  // A dangling link under the receipt's name is no absent receipt.
  fs::remove(out_dir() / ".dovevid-gn-generated-tree-receipt.json");
  fs::create_symlink("nowhere", out_dir() / ".dovevid-gn-generated-tree-receipt.json");
  EXPECT_TRUE(record_present(out_dir() / ".dovevid-gn-generated-tree-receipt.json"));
  EXPECT_FALSE(record_present(out_dir() / "absent"));
  EXPECT_FALSE(write_gn_generated_tree_receipt(out_dir(), receipt_digest));
}

}  // namespace
}  // namespace dovevid::chromium_build
