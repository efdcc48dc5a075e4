/*
 * Tests the two records first as text, then as files, and after that the neighbouring functions
 * that restore a baseline, list isolated work trees and take the autoninja lock. The text tests
 * start from the serialised form of an_intent and a_receipt and edit single members with
 * with_member. The file tests share a fixture whose out folder looks like one left by an
 * interrupted build. Several of them change that folder step by step, so a check depends on the
 * ones before it.
 */
#include <gtest/gtest.h>

#include "chromium_build/autoninja_baseline.hpp"
#include "chromium_build/autoninja_records.hpp"
#include "chromium_build/test_support.hpp"

namespace dovevid::chromium_build {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::IsolatedTest;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

// Each digest is filled with a different letter, so two members swapped in the writer or parser
// show up as a difference. format_version and private_inputs_omitted keep their defaults.
ChromiumAutoninjaBuildIntent an_intent() {
  ChromiumAutoninjaBuildIntent r;
  r.policy_revision = std::string(kAutoninjaBuildPolicy);
  r.expected_revision = std::string(40, 'a');
  r.args_sha256 = std::string(64, 'A');
  r.generation_receipt_sha256 = std::string(64, 'B');
  r.input_tree_receipt_sha256 = std::string(64, 'C');
  r.input_tree_sha256 = std::string(64, 'D');
  r.autoninja_executable_sha256 = std::string(64, 'E');
  r.timeout_seconds = 600;
  r.command = {"autoninja", "-C", "out/Dovevid", "chrome"};
  return r;
}

// Takes the shared members from an_intent, so the pair agrees on all ten; format_version agrees
// through the default of 1.
ChromiumAutoninjaBuildReceipt a_receipt() {
  auto i = an_intent();
  ChromiumAutoninjaBuildReceipt r;
  r.policy_revision = i.policy_revision;
  r.expected_revision = i.expected_revision;
  r.args_sha256 = i.args_sha256;
  r.generation_receipt_sha256 = i.generation_receipt_sha256;
  r.input_tree_receipt_sha256 = i.input_tree_receipt_sha256;
  r.input_tree_sha256 = i.input_tree_sha256;
  r.autoninja_executable_sha256 = i.autoninja_executable_sha256;
  r.timeout_seconds = i.timeout_seconds;
  r.command = i.command;
  r.chrome_executable_bytes = 1048576;
  r.chrome_executable_sha256 = std::string(64, 'F');
  // Kept consistent: two files and one directory make three entries.
  r.output_tree_entry_count = 3;
  r.output_tree_file_count = 2;
  r.output_tree_directory_count = 1;
  r.output_tree_bytes = 1048600;
  r.output_tree_sha256 = std::string(64, '1');
  return r;
}

// `text` with the member `key` given the raw JSON `value` (added at the end when absent); an empty value
// removes the member.
std::string with_member(std::string text, const std::string& key, const std::string& value) {
  // Relies on the writer's layout, with one space after the colon.
  const std::string quoted = "\"" + key + "\": ";
  auto at = text.find(quoted);
  if (at != std::string::npos) {
    auto end = text.find_first_of(",\n", at + quoted.size());
    // A list holds commas and newlines of its own, so its end is the closing bracket and not the
    // next separator.
    if (text[at + quoted.size()] == '[') end = text.find(']', at) + 1;
    if (value.empty()) {
      // Erasing from the comma before the member up to the one after it leaves one separator, so
      // the JSON stays well formed. The first member has no comma before it and cannot be removed
      // this way.
      auto start = text.rfind(',', at);
      return text.erase(start, end - start);
    }
    return text.replace(at + quoted.size(), end - at - quoted.size(), value);
  }
  // Goes in just before the last brace: a text ending in "true", newline, brace gets a comma, the
  // new member and a newline between the two.
  return text.insert(text.rfind('}'), ",\n  " + quoted + value + "\n");
}

TEST(AutoninjaRecords, LayoutAndReading) {
  auto intent_text = *serialize_record(an_intent());
  auto receipt_text = *serialize_record(a_receipt());
  EXPECT_TRUE(autoninja_build_intent_eq(*parse_autoninja_build_intent(intent_text), an_intent()));
  EXPECT_FALSE(autoninja_build_receipt_ne(*parse_autoninja_build_receipt(receipt_text), a_receipt()));
  // The start and end of the text are pinned because member order and indentation are part of the
  // stored form.
  EXPECT_TRUE(receipt_text.starts_with("{\n  \"formatVersion\": 1,\n  \"policyRevision\": "));
  EXPECT_NE(receipt_text.find("\"baselineRetained\": true,\n  \"privateInputsOmitted\": true\n}"), std::string::npos);
  // Members in another order read the same.
  EXPECT_TRUE(autoninja_build_intent_eq(
      *parse_autoninja_build_intent(
          R"({"privateInputsOmitted":true,"command":["autoninja","-C","out/Dovevid","chrome"],"timeoutSeconds":600,)"
          R"("autoninjaExecutableSha256":")" + std::string(64, 'E') + R"(","inputTreeSha256":")" + std::string(64, 'D') +
          R"(","inputTreeReceiptSha256":")" + std::string(64, 'C') + R"(","generationReceiptSha256":")" +
          std::string(64, 'B') + R"(","argsSha256":")" + std::string(64, 'A') + R"(","expectedRevision":")" +
          std::string(40, 'a') + R"(","policyRevision":"chromium-autoninja-build-v1-2026-08-28","formatVersion":1})"),
      an_intent()));

  // receipt selects the parser, readable is the expected outcome.
  struct Row {
    std::string name;
    bool receipt;
    std::string text;
    bool readable;
  };
  // The rows draw the line between form and meaning. A formatVersion of 2, an empty command and a
  // false baselineRetained can be read, whereas 256 does not fit a byte, 2147483648 is one above
  // the largest 32-bit signed value, and 600.0 and 6e2 are floating-point numbers in JSON even
  // though their value is whole.
  std::vector<Row> rows{
      {"intent with exitCode", false, with_member(intent_text, "exitCode", "0"), false},
      {"receipt with buildNinjaSha256", true, with_member(receipt_text, "buildNinjaSha256", "\"A\""), false},
      {"timeoutSeconds twice", false, intent_text.substr(0, intent_text.rfind('}')) + ",\"timeoutSeconds\": 600}", false},
      {"no baselineRetained", true, with_member(receipt_text, "baselineRetained", ""), false},
      {"baselineRetained false", true, with_member(receipt_text, "baselineRetained", "false"), true},
      {"command as one string", false, with_member(intent_text, "command", "\"autoninja -C out/Dovevid chrome\""), false},
      {"empty command", false, with_member(intent_text, "command", "[]"), true},
      {"exitCode -1", true, with_member(receipt_text, "exitCode", "-1"), true},
      {"exitCode 2^31", true, with_member(receipt_text, "exitCode", "2147483648"), false},
      {"exitCode null", true, with_member(receipt_text, "exitCode", "null"), false},
      {"formatVersion 256", false, with_member(intent_text, "formatVersion", "256"), false},
      {"formatVersion 2", false, with_member(intent_text, "formatVersion", "2"), true},
      {"timeout 600.0", false, with_member(intent_text, "timeoutSeconds", "600.0"), false},
      {"timeout 6e2", false, with_member(intent_text, "timeoutSeconds", "6e2"), false},
      {"flag as a string", false, with_member(intent_text, "privateInputsOmitted", "\"true\""), false},
      {"a second value", false, intent_text + "\n{}", false},
      {"trailing white space", false, intent_text + "\n \n", true},
  };
  for (const Row& row : rows) {
    const bool readable = row.receipt ? parse_autoninja_build_receipt(row.text).has_value()
                                      : parse_autoninja_build_intent(row.text).has_value();
    EXPECT_EQ(readable, row.readable) << row.name << "\n" << row.text;
    if (!row.readable && !row.receipt) {
      // Every refusal has the same message, whatever was wrong with the text.
      EXPECT_EQ(parse_autoninja_build_intent(row.text).error(), "Chromium GN 记录 JSON 无效") << row.name;
    }
  }
}

class AutoninjaOutputRoot : public IsolatedTest {
 protected:
  fs::path out() const { return root() / "out"; }
  fs::path work() const { return out() / "Dovevid"; }
  // The names are spelled out here rather than taken from the constants, so a changed constant
  // makes these tests fail.
  fs::path baseline() const { return out() / ".dovevid-autoninja-baseline"; }
  fs::path intent() const { return out() / ".dovevid-autoninja-intent.json"; }
  // Leaves a half-built work tree beside the saved GN output, and no intent. Two tests also call
  // it by hand after deleting the out folder, so it has to work from nothing.
  void SetUp() override {
    fs::create_directories(work());
    write_file(work() / "partial.obj", "half");
    fs::create_directories(baseline());
    write_file(baseline() / "build.ninja", "gn output");
  }
  std::vector<std::string> isolated() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out()))
      if (e.path().filename().string().starts_with(kIsolatedWorktreePrefix)) names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(AutoninjaOutputRoot, IntentAndReceiptFiles) {
  ASSERT_TRUE(write_autoninja_build_intent(out(), an_intent()));
  EXPECT_TRUE(autoninja_build_intent_eq(*read_autoninja_build_intent(intent()), an_intent()));
  EXPECT_FALSE(write_autoninja_build_intent(out(), an_intent()));  // never over an existing record
  ASSERT_TRUE(write_autoninja_build_receipt(out(), a_receipt()));
  // The file holds the serialised record plus one final newline.
  EXPECT_EQ(read_file(out() / ".dovevid-autoninja-receipt.json"), *serialize_record(a_receipt()) + "\n");
}

TEST_F(AutoninjaOutputRoot, RestoreMovesThePartialTreeAside) {
  // Not a valid intent record, yet the restore succeeds and removes it, so its contents are not
  // parsed.
  write_file(intent(), "{}");
  auto moved = restore_autoninja_baseline(out(), work(), baseline(), intent());
  ASSERT_TRUE(moved) << moved.error();
  // True means that a partial work tree was moved aside; false, further down, means there was
  // none.
  EXPECT_TRUE(*moved);
  EXPECT_EQ(read_file(work() / "build.ninja"), "gn output");
  EXPECT_FALSE(fs::exists(baseline()) || fs::exists(intent()));
  auto names = isolated();
  ASSERT_EQ(names.size(), 1u);
  // The prefix is followed by 32 characters that differ from run to run, so the test checks the
  // length and then uses the name it found.
  EXPECT_EQ(names[0].size(), kIsolatedWorktreePrefix.size() + 32);
  EXPECT_EQ(read_file(out() / names[0] / "partial.obj"), "half");
  EXPECT_EQ(*list_isolated_worktrees(out()), 1u);

  // No work tree: nothing to move aside.
  fs::rename(work(), baseline());
  auto again = restore_autoninja_baseline(out(), work(), baseline(), intent());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The call before used up the baseline, so a further one has nothing to restore.
  EXPECT_EQ(restore_autoninja_baseline(out(), work(), baseline(), intent()).error(), "Chromium autoninja 恢复基线不安全");
}

TEST_F(AutoninjaOutputRoot, RestoreRefusals) {
  // Thirty-one letters and one digit from 0 to 6 make seven valid names of 32 characters.
  for (int i = 0; i < 7; ++i) fs::create_directory(out() / (std::string(kIsolatedWorktreePrefix) + std::string(31, 'a') + char('0' + i)));
  EXPECT_EQ(*list_isolated_worktrees(out()), 7u);
  // Moves the partial tree aside as the eighth isolated tree, which is as many as are kept.
  ASSERT_TRUE(restore_autoninja_baseline(out(), work(), baseline(), intent()));
  fs::rename(work(), baseline());
  fs::create_directory(work());
  EXPECT_EQ(*list_isolated_worktrees(out()), 8u);
  // A ninth tree is refused before anything moves, as the next check on both folders confirms.
  EXPECT_EQ(restore_autoninja_baseline(out(), work(), baseline(), intent()).error(), "Chromium autoninja 部分工作树无法安全隔离");
  EXPECT_TRUE(fs::exists(baseline()) && fs::exists(work()));

  // The endings are empty, one character short, and upper-case. Each folder is removed again so
  // that the next is judged alone.
  for (std::string bad : {std::string(kIsolatedWorktreePrefix), std::string(kIsolatedWorktreePrefix) + std::string(31, 'a'),
                          std::string(kIsolatedWorktreePrefix) + std::string(32, 'A')}) {
    fs::create_directory(out() / bad);
    EXPECT_EQ(list_isolated_worktrees(out()).error(), "Chromium autoninja 隔离工作树身份无效") << bad;
    fs::remove(out() / bad);
  }
  // The name is valid here, but it belongs to a file and not a folder.
  write_file(out() / (std::string(kIsolatedWorktreePrefix) + std::string(32, 'b')), "file");
  EXPECT_EQ(list_isolated_worktrees(out()).error(), "Chromium autoninja 隔离工作树身份无效");
  fs::remove(out() / (std::string(kIsolatedWorktreePrefix) + std::string(32, 'b')));
  write_file(out() / ".dovevid-autoninja-failed", "not the prefix");
  // A similar name without the full prefix is ignored, so the count stays at eight.
  EXPECT_EQ(*list_isolated_worktrees(out()), 8u);

  // The intent is a folder: the baseline is back, the folder stays and the call says so.
  fs::remove_all(out());
  SetUp();
  fs::create_directory(intent());
  EXPECT_EQ(restore_autoninja_baseline(out(), work(), baseline(), intent()).error(), "Chromium autoninja 恢复意图路径不安全");
  EXPECT_TRUE(fs::is_directory(intent()));
  // A link as the work tree is not moved.
  fs::remove_all(out());
  SetUp();
  fs::remove_all(work());
  // Following the link would lead to the baseline itself.
  fs::create_directory_symlink(baseline(), work());
  EXPECT_EQ(restore_autoninja_baseline(out(), work(), baseline(), intent()).error(), "Chromium autoninja 部分工作树无法安全隔离");
}

TEST_F(AutoninjaOutputRoot, Lock) {
  {
    // The lock lasts as long as held does. The second attempt is refused even within the same
    // process, and the end of the block frees the lock for the checks below.
    auto held = acquire_autoninja_lock(out());
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(acquire_autoninja_lock(out()).error(), "Chromium autoninja 执行已被另一个进程占用");
  }
  // Old contents of up to 64 bytes are tolerated in the lock file; 65 are refused.
  write_file(out() / ".dovevid-autoninja.lock", std::string(64, 'x'));
  EXPECT_TRUE(acquire_autoninja_lock(out()));
  write_file(out() / ".dovevid-autoninja.lock", std::string(65, 'x'));
  EXPECT_EQ(acquire_autoninja_lock(out()).error(), "Chromium autoninja 执行锁身份复核失败");
  fs::remove(out() / ".dovevid-autoninja.lock");
  fs::create_directory(out() / ".dovevid-autoninja.lock");
  EXPECT_EQ(acquire_autoninja_lock(out()).error(), "Chromium autoninja 执行锁路径不安全");
  EXPECT_EQ(acquire_autoninja_lock(root() / "missing").error(), "Chromium autoninja 输出根目录不安全");
}

}  // namespace
}  // namespace dovevid::chromium_build
