/*
 * Runs the policy store against real files in a test workspace, covering loads, writes, the
 * start-up repair and the recovery marker. The tests arrange the main file, its copy or the marker
 * through the fixture's path helpers, call the store, then check both the result and what is left
 * on disk. The tables pack many arrangements into one test, so each pass first puts the files it
 * depends on into a known state. Error texts are compared in full, so rewording one in the store
 * means rewording it here.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "cloud_account/account_workspace.hpp"
#include "extension_policy/commands.hpp"
#include "extension_policy/policy_store.hpp"
#include "command/app_context.hpp"
#include "support/test_env.hpp"
#include "base/text.hpp"

namespace dovevid::extension_policy {
namespace {
namespace fs = std::filesystem;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

class ExtensionPolicyStoreTest : public dovevid::testing::IsolatedTest {
 protected:
  // The selection is reset before the directory is resolved, so that one left by an earlier test
  // cannot decide what root_ names. A failed ASSERT here keeps the test body from running with an
  // empty root_.
  void SetUp() override {
    cloud_account::reset_account_selection_for_tests();
    auto resolved = cloud_account::resolve_workspace_dir();
    ASSERT_TRUE(resolved) << resolved.error();
    root_ = *resolved;
  }
  void TearDown() override { cloud_account::reset_account_selection_for_tests(); }
  fs::path main() const { return root_ / kPolicyFileName; }
  fs::path copy() const { return root_ / kPolicyCopyName; }
  fs::path marker() const { return root_ / kPolicyMarkerName; }
  // Counts the files the repair has set aside, recognised by ".invalid-" anywhere in the name.
  int invalid_files() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(root_))
      if (e.path().filename().string().find(".invalid-") != std::string::npos) ++n;
    return n;
  }
  // The time stamp is taken at each call, so two calls can give different bytes. Tests that
  // compare bytes call this once and reuse the result.
  static ExtensionPolicy enforced() {
    ExtensionPolicy p;
    p.rules.mode = "enforce";
    p.rules.allowed_extension_ids = {std::string(32, 'a')};
    p.updated_at = format_rfc3339(now_utc());
    return p;
  }
  fs::path root_;
};

TEST_F(ExtensionPolicyStoreTest, FreshWorkspaceReadsTheDefaultAndWritesNothing) {
  auto loaded = load_extension_policy(root_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->policy, default_extension_policy());
  EXPECT_FALSE(fs::exists(main()));
  EXPECT_FALSE(fs::exists(copy()));
}

TEST_F(ExtensionPolicyStoreTest, WriteKeepsBothCopiesPrettyAndEqual) {
  auto p = enforced();
  ASSERT_TRUE(write_extension_policy(root_, p));
  std::string bytes = read_file(main());
  EXPECT_EQ(bytes, read_file(copy()));
  EXPECT_EQ(bytes, *extension_policy_pretty(p));
  EXPECT_TRUE(bytes.starts_with("{\n  \"formatVersion\": 4,\n  \"mode\": \"enforce\""));
  // The file ends at the closing brace with no newline; the byte comparisons between main, copy
  // and freshly printed text depend on that.
  EXPECT_NE(bytes.back(), '\n');
  auto loaded = load_extension_policy(root_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->policy, p);
}

// Each case breaks only the main file and leaves a good copy beside it. A load that quietly used
// the copy or the default would therefore succeed and trip ASSERT_FALSE.
TEST_F(ExtensionPolicyStoreTest, RunTimeReadsNeverFallBackToTheDefault) {
  auto p = enforced();
  ASSERT_TRUE(write_extension_policy(root_, p));
  const std::string good = read_file(main());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  // The lambdas run later, inside the loop, and capture `good` by reference. The last case pads
  // valid JSON with spaces to 131073 bytes, one over kMaxPolicyBytes, so its size is the only
  // thing wrong with it.
  std::vector<Case> cases = {
      {"missing main beside its copy", [&] { fs::remove(main()); }, "扩展策略文件缺失，请重新启动应用以从恢复副本重建"},
      {"damaged main", [&] { write_file(main(), "{"); }, "扩展策略 JSON 已损坏"},
      {"link to a good file", [&] { fs::remove(main()); fs::create_symlink(copy(), main()); },
       "扩展策略不是安全的普通文件或已超过大小限制"},
      {"131073 bytes", [&] { write_file(main(), good + std::string(131073 - good.size(), ' ')); },
       "扩展策略不是安全的普通文件或已超过大小限制"},
  };
  for (const auto& c : cases) {
    // The symlink case leaves main as a link to the copy. Without this removal the next case could
    // write through that link and be refused for being a link instead of for its size.
    fs::remove(main());
    write_file(main(), good);
    write_file(copy(), good);
    c.arrange();
    auto loaded = load_extension_policy(root_);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), c.message) << c.name;
  }
}

// The other side of the 131073-byte case: 131072 bytes are accepted, so the limit is inclusive,
// and the trailing spaces do not disturb the parse.
TEST_F(ExtensionPolicyStoreTest, AMainFileOfExactlyTheLimitIsRead) {
  auto p = enforced();
  std::string good = *extension_policy_pretty(p);
  std::string padded = good + std::string(131072 - good.size(), ' ');
  write_file(main(), padded);
  write_file(copy(), padded);
  auto loaded = load_extension_policy(root_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->policy, p);
}

TEST_F(ExtensionPolicyStoreTest, StartupRepairTable) {
  const std::string good = *extension_policy_pretty(enforced());
  auto other = enforced();
  other.rules.mode = "monitor";
  const std::string other_bytes = *extension_policy_pretty(other);
  // For `main` and `copy`, nullopt means the file is absent. For `marker_corrupt`, nullopt means
  // no marker may exist; otherwise it is the expected corruptFilePreserved value inside the
  // marker.
  struct Case {
    const char* name;
    std::optional<std::string> main, copy;
    bool fails;
    bool restored, initialized, preserved, marker;
    int invalid;
    std::optional<bool> marker_corrupt;
  };
  // A readable main always wins, even over a readable copy that differs, which is set aside and
  // overwritten. The copy is used only when main is damaged or missing. Creating an absent copy
  // leaves no marker, while replacing or restoring a file does. With no usable file the repair
  // fails and moves nothing.
  std::vector<Case> cases = {
      {"consistent", good, good, false, false, false, false, false, 0, std::nullopt},
      {"copy absent", good, std::nullopt, false, false, true, false, false, 0, std::nullopt},
      {"copy damaged", good, "{", false, false, true, true, true, 1, true},
      {"copy differs", good, other_bytes, false, false, true, true, true, 1, true},
      {"main damaged beside a good copy", "{", good, false, true, false, true, true, 1, true},
      {"main missing beside a good copy", std::nullopt, good, false, true, false, false, true, 0, false},
      {"both absent", std::nullopt, std::nullopt, false, false, false, false, false, 0, std::nullopt},
      {"both damaged", "{", "{", true, false, false, false, false, 0, std::nullopt},
      {"main damaged, copy absent", "{", std::nullopt, true, false, false, false, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears markers and set-aside files as well as the policy pair, so that the counts below
    // belong to this row alone.
    for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
    if (c.main) write_file(main(), *c.main);
    if (c.copy) write_file(copy(), *c.copy);
    auto out = recover_extension_policy(root_);
    // Checked before the failure branch, so the failing rows also prove that the damaged files
    // stayed where they were.
    EXPECT_EQ(invalid_files(), c.invalid) << c.name;
    if (c.fails) {
      ASSERT_FALSE(out) << c.name;
      // The failure text joins the main file's problem and the copy's with a full-width semicolon,
      // so the second half shows whether the copy was damaged or absent.
      if (c.copy)
        EXPECT_EQ(out.error(), "扩展策略 JSON 已损坏；扩展策略恢复副本 JSON 已损坏") << c.name;
      else
        EXPECT_EQ(out.error(), "扩展策略 JSON 已损坏；未找到可用的最后已知良好副本") << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(out->restored, c.restored) << c.name;
    EXPECT_EQ(out->last_good_initialized, c.initialized) << c.name;
    EXPECT_EQ(out->corrupt_file_preserved, c.preserved) << c.name;
    EXPECT_EQ(out->marker_recorded, c.marker) << c.name;
    // Only the row with both files absent is skipped, as it leaves nothing to read. Every other
    // successful row must end with both files equal to `good`, including the one whose copy held
    // the monitor policy.
    if (c.main || c.copy) {
      EXPECT_EQ(read_file(main()), good) << c.name;
      EXPECT_EQ(read_file(copy()), good) << c.name;
    }
    ASSERT_EQ(fs::exists(marker()), c.marker_corrupt.has_value()) << c.name;
    if (c.marker_corrupt) {
      auto m = parse_extension_policy_recovery_marker(read_file(marker()));
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(m->corrupt_file_preserved, *c.marker_corrupt) << c.name;
      // The hash covers the policy bytes that survived the repair, not those of the damaged file.
      EXPECT_EQ(m->backup_sha256, storage::sha256_of_bytes(good)) << c.name;
    }
  }
}

// A time two hours ahead does not count as damage for the repair: nothing is replaced or set
// aside. The same files are then refused by the load, so the two paths judge the time differently
// on purpose of this test.
TEST_F(ExtensionPolicyStoreTest, ClockAheadIsKeptAtStartUpAndRefusedAtRunTime) {
  auto p = enforced();
  p.updated_at = format_rfc3339(now_utc() + std::chrono::hours(2));
  const std::string bytes = *extension_policy_pretty(p);
  write_file(main(), bytes);
  write_file(copy(), bytes);
  auto out = recover_extension_policy(root_);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->any());
  EXPECT_EQ(read_file(main()), bytes);
  EXPECT_EQ(invalid_files(), 0);
  auto loaded = load_extension_policy(root_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "扩展策略更新时间异常");
}

TEST_F(ExtensionPolicyStoreTest, MarkerIsFlaggedUntilAcknowledged) {
  command::AppContext app;
  auto acknowledge = [&](std::string text) {
    return cmd_acknowledge_extension_policy_recovery(command::Args("acknowledge_extension_policy_recovery",
                                                                   Json{{"confirmation", text}}),
                                                     app);
  };
  // Nothing pending: false, and the command says so.
  auto none = acknowledge(std::string(kRecoveryConfirmation));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, Json(false));
  EXPECT_EQ(*read_extension_policy_recovery_marker(root_), false);

  // A main file damaged beside a good copy: repaired at start-up and flagged.
  const std::string good = *extension_policy_pretty(enforced());
  write_file(main(), "{");
  write_file(copy(), good);
  ASSERT_TRUE(recover_extension_policy_at_startup(root_));
  EXPECT_EQ(*read_extension_policy_recovery_marker(root_), true);

  // The confirmation is compared with its case, and a refused one must leave the marker in place.
  auto lower = acknowledge(ascii_lower(kRecoveryConfirmation));
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error(), "扩展策略恢复确认内容无效");
  EXPECT_TRUE(fs::exists(marker()));

  auto done = acknowledge(std::string(kRecoveryConfirmation));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, Json(true));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(*read_extension_policy_recovery_marker(root_), false);
  EXPECT_EQ(read_file(main()), good) << "the acknowledgement never touches the policy";
}

TEST_F(ExtensionPolicyStoreTest, MarkerReaderTable) {
  const std::string sha(64, 'a');
  struct Case {
    std::string bytes;
    std::string message;
  };
  // The first row is accepted and the others each have one defect. A present field with a bad
  // value gives the "invalid" text, a missing field the "damaged" one. The 4097 spaces are not
  // JSON either, so getting the size text shows that the size is judged before the content.
  std::vector<Case> cases = {
      {R"({"version":1,"recoveredAt":"2026-01-01T00:00:00Z","corruptFilePreserved":true,"backupSha256":")" + sha + "\"}", ""},
      {R"({"version":2,"recoveredAt":"2026-01-01T00:00:00Z","corruptFilePreserved":true,"backupSha256":")" + sha + "\"}",
       "扩展策略恢复告警无效，现场已保留"},
      {R"({"version":1,"recoveredAt":"then","corruptFilePreserved":true,"backupSha256":")" + sha + "\"}",
       "扩展策略恢复告警无效，现场已保留"},
      {R"({"version":1,"recoveredAt":"2026-01-01T00:00:00Z","corruptFilePreserved":true,"backupSha256":"AB"})",
       "扩展策略恢复告警无效，现场已保留"},
      {R"({"version":1,"recoveredAt":"2026-01-01T00:00:00Z","corruptFilePreserved":true})", "扩展策略恢复告警已损坏，现场已保留"},
      {std::string(4097, ' '), "扩展策略恢复告警不是安全的普通文件或已超过大小限制"},
  };
  for (const auto& c : cases) {
    write_file(marker(), c.bytes);
    auto read = read_extension_policy_recovery_marker(root_);
    // An empty message marks the row that must be accepted.
    if (c.message.empty()) {
      ASSERT_TRUE(read) << c.bytes << ": " << read.error();
      EXPECT_TRUE(*read);
    } else {
      ASSERT_FALSE(read) << c.bytes;
      EXPECT_EQ(read.error(), c.message);
    }
    EXPECT_EQ(read_file(marker()), c.bytes) << "the reader never changes the marker";
  }
}

}  // namespace
}  // namespace dovevid::extension_policy
