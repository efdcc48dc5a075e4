/*
 * Checks verify_autoninja_input_tree and verify_built_chrome_exe against a small imitation of a GN
 * output tree, built anew for each test. SetUp writes the argument file, three Ninja files and a
 * generation receipt whose file digests are taken from what was just written, so a test starts
 * from a consistent tree and then breaks one thing at a time. Within a test the edits build on
 * each other, so the order of the checks matters. Failures are compared by exact message, which
 * shows the check that refused.
 */
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "chromium_build/autoninja_input.hpp"
#include "chromium_build/build_plan.hpp"
#include "chromium_build/gn_gen.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/test_support.hpp"

namespace dovevid::chromium_build {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::IsolatedTest;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

// Must be the digest of the text canonical_gn_args_text() returns, since SetUp writes that text to
// args.gn; a change to the text needs a new value here.
const std::string kArgs = "D793207656F5386C4EACC47207EC1B615ABA3D1741EEAACA4E5DBB873E4FFB15";
const std::string kRevision(40, 'a');

class AutoninjaInput : public IsolatedTest {
 protected:
  fs::path tree() const { return root() / "Dovevid"; }
  void SetUp() override {
    fs::create_directories(tree() / "obj");
    write_file(tree() / "args.gn", canonical_gn_args_text());
    write_file(tree() / "build.ninja", "subninja toolchain.ninja\n");
    write_file(tree() / "toolchain.ninja", "rule stamp\n  command = touch\n");
    write_file(tree() / "obj" / "x.ninja", "build x: stamp\n");
    // Comes last because receipt() hashes build.ninja and toolchain.ninja as they are on disk.
    write_receipt(receipt());
  }
  ChromiumGnGenerationReceipt receipt() const {
    ChromiumGnGenerationReceipt r;
    r.policy_revision = "chromium-gn-generation-v1-2026-08-28";
    r.expected_revision = kRevision;
    r.args_sha256 = kArgs;
    r.gn_executable_sha256 = std::string(64, 'E');
    r.timeout_seconds = 60;
    r.command = {"gn", "gen", "out/Dovevid"};
    // Hashed at each call, so a receipt made after an edit to a Ninja file agrees with the edited
    // file.
    r.build_ninja_sha256 = sha256_upper_hex(read_file(tree() / "build.ninja"));
    r.toolchain_ninja_sha256 = sha256_upper_hex(read_file(tree() / "toolchain.ninja"));
    return r;
  }
  void write_receipt(const ChromiumGnGenerationReceipt& r) {
    // The old receipt is removed first so that the writer finds the name free.
    fs::remove(tree() / kGnGenerationReceiptName);
    ASSERT_TRUE(write_gn_generation_receipt(tree(), r));
  }
  std::string pin() {
    return measure_tree_stable(tree(), kGnGeneratedTreeEntryLimit, kGnGeneratedTreeByteLimit, kGnGeneratedTreeLabel)->sha256;
  }
  Result<AutoninjaInputTreeIdentity> verify(bool allow, std::string tree_pin = "") {
    // Without a pin the tree is measured now, so the pin agrees with the current files and a
    // refusal has another cause.
    return verify_autoninja_input_tree(tree(), kRevision, kArgs, tree_pin.empty() ? pin() : tree_pin, allow);
  }
};

TEST_F(AutoninjaInput, WritesThenReusesTheTreeReceipt) {
  // Has to run before verify(true): with no tree receipt yet and allow false, the call must fail
  // and leave none behind.
  EXPECT_EQ(verify(false).error(), "Chromium autoninja 基线缺少完整生成树收据");
  EXPECT_FALSE(fs::exists(tree() / kGnGeneratedTreeReceiptName));
  auto first = verify(true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->generation_receipt_sha256, sha256_upper_hex(read_file(tree() / kGnGenerationReceiptName)));
  EXPECT_EQ(first->input_tree_receipt_sha256, sha256_upper_hex(read_file(tree() / kGnGeneratedTreeReceiptName)));
  // SetUp leaves five files in the tree, of which the summary counts three.
  EXPECT_EQ(first->input_tree.file_count, 3u);
  auto second = verify(false);
  ASSERT_TRUE(second);
  EXPECT_TRUE(tree_summary_eq(first->input_tree, second->input_tree));
  // A pin that is not this tree's.
  EXPECT_EQ(verify(false, std::string(64, 'A')).error(), "Chromium autoninja 完整生成树摘要与显式 pin 不一致");
  // A changed file below the tree makes the stored receipt fail; the receipt is left as it was.
  const std::string stored = read_file(tree() / kGnGeneratedTreeReceiptName);
  // The new text has the same 15 bytes in length, so the digest alone gives the change away.
  write_file(tree() / "obj" / "x.ninja", "build y: stamp\n");
  EXPECT_EQ(verify(false).error(), "Chromium GN 完整树收据与当前生成输出不一致");
  EXPECT_EQ(read_file(tree() / kGnGeneratedTreeReceiptName), stored);
}

TEST_F(AutoninjaInput, RefusedInputs) {
  ASSERT_TRUE(verify(true));
  // Taken while the tree is intact and passed explicitly below, so later edits do not move the
  // pin.
  const std::string good_pin = pin();
  std::string lower = kArgs;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(verify_autoninja_input_tree(tree(), kRevision, lower, good_pin, false).error(), "Chromium autoninja 输入树身份无效");
  // Dropping one character leaves 63, which fails the form check on the pin.
  EXPECT_EQ(verify_autoninja_input_tree(tree(), kRevision, kArgs, good_pin.substr(1), false).error(),
            "Chromium autoninja 输入树身份无效");
  fs::create_directory_symlink(tree(), root() / "link");
  EXPECT_EQ(verify_autoninja_input_tree(root() / "link", kRevision, kArgs, good_pin, false).error(),
            "Chromium autoninja 输入树身份无效");
  // Forty letters b are well formed, so this gets past the form check and fails against the
  // revision in the receipt.
  EXPECT_EQ(verify_autoninja_input_tree(tree(), std::string(40, 'b'), kArgs, good_pin, false).error(),
            "Chromium autoninja GN 主收据语义无效");

  struct Row {
    std::string name;
    std::function<void(ChromiumGnGenerationReceipt&)> edit;
  };
  for (const Row& row : std::vector<Row>{
           {"exit code 1", [](auto& r) { r.exit_code = 1; }},
           {"backslash in the command", [](auto& r) { r.command[2] = "out\\Dovevid"; }},
           {"lower-case digest", [](auto& r) { for (char& c : r.build_ninja_sha256) c = static_cast<char>(std::tolower(c)); }},
           {"other policy", [](auto& r) { r.policy_revision = "chromium-gn-generation-v2"; }},
       }) {
    // Each row edits a fresh receipt, so the faults do not add up.
    auto r = receipt();
    row.edit(r);
    write_receipt(r);
    EXPECT_EQ(verify(false, good_pin).error(), "Chromium autoninja GN 主收据语义无效") << row.name;
  }
  write_receipt(receipt());
  // Whitespace only: still valid, but it is another receipt than the tree receipt names.
  std::string text = read_file(tree() / kGnGenerationReceiptName);
  fs::remove(tree() / kGnGenerationReceiptName);
  // Takes off the closing brace and newline and puts them back after a line with one space: the
  // JSON value stays the same but the file's digest changes.
  write_file(tree() / kGnGenerationReceiptName, text.substr(0, text.size() - 2) + " \n}\n");
  EXPECT_EQ(verify(false, good_pin).error(), "Chromium GN 完整树收据与当前生成输出不一致");
  write_receipt(receipt());

  // At 15 bytes the file is refused for its size; the longer text below gets as far as the digest
  // comparison.
  write_file(tree() / "toolchain.ninja", "15 bytes only!\n");
  EXPECT_EQ(verify(false, good_pin).error(), "Chromium GN 生成文件不存在、超限或读取不稳定");
  write_file(tree() / "toolchain.ninja", "rule other\n  command = touch\n");
  EXPECT_EQ(verify(false, good_pin).error(), "Chromium autoninja Ninja 输入与主收据不一致");
  // toolchain.ninja is still wrong here, so the message also shows that args.gn is checked first.
  write_file(tree() / "args.gn", canonical_gn_args_text() + "\n");
  EXPECT_EQ(verify(false, good_pin).error(), "Chromium autoninja 规范参数摘要漂移");
  write_file(tree() / "args.gn", "");
  EXPECT_EQ(verify(false, good_pin).error(), "Chromium GN 生成文件不存在、超限或读取不稳定");
}

TEST_F(AutoninjaInput, BuiltChromeExecutable) {
  auto x64 = test::pe_fixture("x64.exe");
  auto x86 = test::pe_fixture("x86.exe");
  if (!x64 || !x86) GTEST_SKIP() << "mingw-w64 PE fixtures are not built";
  const std::string image = read_file(*x64);
  // The cuts below need an image longer than 1 MiB.
  ASSERT_GT(image.size(), 1048576u);
  write_file(tree() / "chrome.exe", image);
  auto identity = verify_built_chrome_exe(tree());
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->chrome_executable_bytes, image.size());
  EXPECT_EQ(identity->chrome_executable_sha256, sha256_upper_hex(image));
  // Exactly 1048576 bytes is accepted, one byte less is refused below.
  write_file(tree() / "chrome.exe", image.substr(0, 1048576));
  EXPECT_TRUE(verify_built_chrome_exe(tree()));
  // The x86 image is padded by 1 MiB so that it passes the size bound and fails for its machine
  // type.
  for (std::string bytes : {image.substr(0, 1048575), read_file(*x86) + std::string(1048576, '\0')}) {
    write_file(tree() / "chrome.exe", bytes);
    EXPECT_EQ(verify_built_chrome_exe(tree()).error(), "Chromium autoninja 成功退出但 chrome.exe 不是稳定 x64 PE");
  }
  fs::remove(tree() / "chrome.exe");
  EXPECT_EQ(verify_built_chrome_exe(tree()).error(), "Chromium autoninja 成功退出但 chrome.exe 不是稳定 x64 PE");
}

}  // namespace
}  // namespace dovevid::chromium_build
