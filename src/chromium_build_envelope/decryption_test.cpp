/*
 * Checks a decrypted tree and its receipt against manifest entries, and the gate that turns an
 * audit report into a yes or no. The fixture writes a tree that matches its entries exactly; tests
 * then alter one entry, or swap part of the tree for a link, and expect a refusal. The gate test
 * works on the report's JSON and needs no files.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../../tests/support/test_env.hpp"
#include "base/digest.hpp"
#include "chromium_build_envelope/envelope_decryption_audit.hpp"

using namespace dovevid;
using namespace dovevid::chromium_build_envelope;
namespace fs = std::filesystem;
using dovevid::testing::write_file;

namespace {

class DecryptedTreeAudit : public dovevid::testing::IsolatedTest {
 protected:
  void SetUp() override {
    fs::create_directories(target() / "built" / "gen");
    write_file(target() / "built" / "gen" / "a.bin", "payload");
    write_file(target() / "empty", "");
    write_file(receipt(), "{\"receipt\":1}\n");
  }
  fs::path target() const { return root() / "T"; }
  fs::path receipt() const { return root() / "R.json"; }
  // Paths under "backup/" map to the target folder, while the last entry maps to the receipt file,
  // which lies outside it. Sizes are those of the written text: 7 for "payload", 14 for the
  // receipt with its newline. The cases below pick entries by position, so keep the order: 1 is
  // the "gen" folder, 2 is "a.bin", 4 is the receipt.
  std::vector<EnvelopeManifestEntry> entries() const {
    return {{"backup/built", "directory", 0, ""},
            {"backup/built/gen", "directory", 0, ""},
            {"backup/built/gen/a.bin", "file", 7, sha256_upper_hex("payload")},
            {"backup/empty", "file", 0, sha256_upper_hex("")},
            {std::string(kManifestReceiptPath), "file", 14, sha256_upper_hex("{\"receipt\":1}\n")}};
  }
};

TEST_F(DecryptedTreeAudit, EveryEntryMatchesOrTheFirstDifferenceIsNamed) {
  // The unchanged entries must pass first; otherwise the refusals below would prove nothing about
  // the change made.
  ASSERT_TRUE(audit_decrypted_tree_against_manifest(entries(), target(), receipt()).has_value());
  struct Case {
    const char* what;
    std::function<void(std::vector<EnvelopeManifestEntry>&)> change;
    std::string message;
  };
  // The tree stays as it is and only the manifest changes. "a.bin" holds 7 bytes: a manifest size
  // of 6 stops the read at its bound, while 8 lets the read finish and fails the comparison. The
  // altered digest is that of a text of equal length, so size cannot give it away.
  const std::vector<Case> cases = {
      {"other top", [](auto& e) { e[2].path = "other/a.bin"; }, "Chromium 转移解密审计清单路径无效"},
      {"bare prefix", [](auto& e) { e[2].path = "backup/"; }, "Chromium 转移解密审计清单路径无效"},
      {"dot dot", [](auto& e) { e[2].path = "backup/built/../a.bin"; }, "Chromium 转移解密审计清单路径不安全"},
      {"backslash", [](auto& e) { e[2].path = "backup/built\\a.bin"; }, "Chromium 转移解密审计清单路径不安全"},
      {"empty component", [](auto& e) { e[2].path = "backup/built//a.bin"; }, "Chromium 转移解密审计清单路径不安全"},
      {"missing folder", [](auto& e) { e[1].path = "backup/built/lib"; }, "Chromium 转移解密审计目录与认证清单不一致"},
      {"file as folder", [](auto& e) { e[1].path = "backup/empty"; }, "Chromium 转移解密审计目录与认证清单不一致"},
      {"other digest", [](auto& e) { e[2].sha256 = sha256_upper_hex("payloaD"); }, "Chromium 转移解密审计文件与认证清单不一致"},
      // The stable read is bounded by the entry's size: a longer file is refused by the read itself.
      {"longer file", [](auto& e) { e[2].bytes = 6; }, "Chromium 转移封装源文件类型或容量无效"},
      {"shorter file", [](auto& e) { e[2].bytes = 8; }, "Chromium 转移解密审计文件与认证清单不一致"},
      {"receipt digest", [](auto& e) { e[4].sha256 = std::string(64, 'A'); }, "Chromium 转移解密审计文件与认证清单不一致"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so changes do not add up.
    auto e = entries();
    c.change(e);
    auto result = audit_decrypted_tree_against_manifest(e, target(), receipt());
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.message) << c.what;
  }
}

TEST_F(DecryptedTreeAudit, LinksAreNeverFollowed) {
  // The link leads to the very same content, so an audit that followed it would pass.
  fs::rename(target() / "built" / "gen", root() / "elsewhere");
  fs::create_directory_symlink(root() / "elsewhere", target() / "built" / "gen");
  auto folder = audit_decrypted_tree_against_manifest(entries(), target(), receipt());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Chromium 转移解密审计目录与认证清单不一致");

  // Removes the link itself, not the folder behind it, and frees the name for moving the real
  // folder back. Only the file link is then left to cause a refusal.
  fs::remove(target() / "built" / "gen");
  fs::rename(root() / "elsewhere", target() / "built" / "gen");
  fs::rename(target() / "empty", root() / "empty");
  fs::create_symlink(root() / "empty", target() / "empty");
  EXPECT_FALSE(audit_decrypted_tree_against_manifest(entries(), target(), receipt()).has_value());
}

TEST(DecryptionReports, TheAuditGateNeedsEveryOneOfItsFourteenFlags) {
  ChromiumAutoninjaTransferDecryptionAuditReport report;
  // A count above zero must not close the gate, which depends on the flags.
  report.failed_tree_count = 3;
  const Json passed = to_json(report);
  ASSERT_TRUE(decryption_audit_gate_passed(passed));
  int gate = 0;
  // Turns off one flag at a time, so a flag the gate ignores is reported by its key. Numbers and
  // texts are skipped.
  for (const auto& [key, value] : passed.items()) {
    if (!value.is_boolean()) continue;
    Json changed = passed;
    changed[key] = false;
    EXPECT_FALSE(decryption_audit_gate_passed(changed)) << key;
    ++gate;
  }
  // Fails when a flag is added to the report or dropped from it, even if the gate handles the
  // rest.
  EXPECT_EQ(gate, 14);
  Json missing = passed;
  // An absent flag has to count as not passed, just like a false one.
  missing.erase("targetRootStable");
  EXPECT_FALSE(decryption_audit_gate_passed(missing));
}

}  // namespace
