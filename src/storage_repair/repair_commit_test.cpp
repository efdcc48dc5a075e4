/*
 * Runs apply_storage_repair and the quarantine functions on real folders, without the permission,
 * lock and audit steps of commit_storage_repair. The RepairCommit fixture writes a profile store,
 * plants orphan folders and, unless a test supplies a token, scans for a current one just before
 * it commits. The tests go through refusals, recreating and adopting, quarantine and its rollback,
 * restoring, and the reader of record folders. Snapshots by tree_of, taken before and after, show
 * whether any data changed. The manifest table works on strings alone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "profiles/profile_store.hpp"
#include "profiles/test_profiles.hpp"
#include "storage_repair/quarantine.hpp"
#include "storage_repair/repair_commit.hpp"
#include "support/test_env.hpp"

namespace dovevid::storage_repair {
namespace {
namespace fs = std::filesystem;
using profiles::test::sample_profile;

// Every entry below `top` with its kind, size and bytes: what a repair must never change.
std::map<std::string, std::string> tree_of(const fs::path& top) {
  std::map<std::string, std::string> out;
  // A missing folder gives the same empty map as an empty one, so tests that depend on the
  // difference also check existence.
  if (!fs::exists(top)) return out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    const auto rel = fs::relative(e.path(), top).string();
    out[rel] = e.is_directory() ? "dir" : dovevid::testing::read_file(e.path());
  }
  return out;
}

class RepairCommit : public dovevid::testing::IsolatedTest {
 protected:
  // Creates the workspace and its profiles folder on each call; repeating that is harmless, so
  // tests can call it freely.
  fs::path ws() {
    fs::path dir = root() / "w";
    fs::create_directories(dir / "profiles");
    return dir;
  }
  fs::path prof() { return ws() / "profiles"; }
  // Replaces the whole store and creates no folders, so each id starts out as a missing folder
  // unless the test makes one.
  void store(const std::vector<std::string>& ids) {
    std::vector<profiles::BrowserProfile> list;
    for (const auto& id : ids) list.push_back(sample_profile(id, "环境 " + id));
    ASSERT_TRUE(profiles::write_profile_store(ws(), list).has_value());
  }
  // The folder is an orphan only while no stored profile has this id. The id is also written into
  // the file, so two orphans mixed up would show in a tree comparison.
  void orphan(const std::string& id) {
    fs::create_directories(prof() / id / "Default");
    dovevid::testing::write_file(prof() / id / "Default" / "Preferences", "{\"" + id + "\":1}");
  }
  // If the scan fails, the expectation has already marked the test as failed and the empty string
  // merely lets it go on.
  std::string token() {
    auto scan = scan_profile_storage(ws());
    EXPECT_TRUE(scan.has_value());
    return scan ? storage_repair_preview_token(scan->profiles, scan->rows) : "";
  }
  Result<StorageRepairResult> commit(std::vector<std::string> missing, std::vector<std::string> orphans,
                                     std::string action, std::optional<std::string> expected = std::nullopt) {
    // A token scanned at this moment passes the token check, so a case without `expected` can
    // reach the selection checks behind it.
    StorageRepairRequest r{std::move(missing), std::move(orphans), std::move(action), expected ? *expected : token()};
    return apply_storage_repair(ws(), r);
  }
};

}  // namespace

TEST_F(RepairCommit, RefusalsLeaveTheDiskUntouched) {
  // With the folders below, a scan sees "gone" as missing, "keep" as an orphan, Twin and twin as
  // case twins, and odd.file as unsafe.
  store({"gone", "Twin"});
  orphan("keep");
  orphan("twin");  // a case twin of the profile Twin
  dovevid::testing::write_file(prof() / "odd.file", "x");
  std::vector<std::string> fifty, fifty_one;
  // Numbers 0 to 49 go into `fifty` and only 50 into `fifty_one`; the insert below puts the other
  // fifty in front, which makes 51.
  for (int i = 0; i < 51; ++i) (i < 50 ? fifty : fifty_one).push_back("id" + std::to_string(i));
  fifty_one.insert(fifty_one.begin(), fifty.begin(), fifty.end());
  const auto before = tree_of(ws());
  // Matches the store as it is now; it is used at the end, after a profile has been renamed.
  const std::string stale = token();
  struct Case {
    std::vector<std::string> missing, orphans;
    std::string action;
    std::optional<std::string> token;
    std::string message;
  };
  // The first two cases show that the action is case-sensitive. The fifty ids name no folder, so
  // they pass the limit and stop at the selection. "Gone" differs from its row only in case, the
  // row of "Twin" is not repairable, and "keep" is an orphan asked for as missing.
  const std::vector<Case> cases = {
      {{}, {"keep"}, "Adopt", std::nullopt, "孤儿目录操作必须为 adopt 或 quarantine"},
      {{"gone"}, {}, "ADOPT", std::nullopt, "孤儿目录操作必须为 adopt 或 quarantine"},
      {{}, {}, "adopt", std::nullopt, "请至少选择一个可修复目录"},
      {{}, fifty_one, "adopt", std::nullopt, "单次最多处理 50 个目录"},
      {{}, fifty, "adopt", std::nullopt, "修复对象已变化，请重新扫描后确认"},  // 50 pass the count
      {{"gone"}, {}, "adopt", std::string(64, '0'), "存储状态已变化，请重新扫描后确认"},
      {{"gone", "GONE"}, {}, "adopt", std::nullopt, "修复请求包含无效或重复目录 ID"},
      {{"../x"}, {}, "adopt", std::nullopt, "修复请求包含无效或重复目录 ID"},
      {{"Gone"}, {}, "adopt", std::nullopt, "修复对象已变化，请重新扫描后确认"},
      {{"Twin"}, {}, "adopt", std::nullopt, "修复对象已变化，请重新扫描后确认"},
      {{}, {"twin"}, "quarantine", std::nullopt, "修复对象已变化，请重新扫描后确认"},
      {{"keep"}, {}, "adopt", std::nullopt, "修复对象已变化，请重新扫描后确认"},
  };
  for (const auto& c : cases) {
    auto got = commit(c.missing, c.orphans, c.action, c.token);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error(), c.message);
  }
  // Compared once after all the cases, so a trace left by any of the refusals would show here.
  EXPECT_EQ(tree_of(ws()), before);
  // A profile renamed since the preview changes the token.
  store({"gone", "Twin"});
  auto list = *profiles::read_profile_store(ws());
  list[0].name = "改名";
  ASSERT_TRUE(profiles::write_profile_store(ws(), list).has_value());
  EXPECT_EQ(commit({"gone"}, {}, "adopt", stale).error(), "存储状态已变化，请重新扫描后确认");
}

TEST_F(RepairCommit, RecreatesAndAdoptsWithoutTouchingTheData) {
  store({"gone"});
  // Both ids begin with the same eight characters, so the second adopted profile has to take the
  // suffix " 2".
  orphan("abcdefgh-1");
  orphan("abcdefgh-2");
  const auto data = tree_of(prof() / "abcdefgh-1");
  auto got = commit({"gone"}, {"abcdefgh-1", "abcdefgh-2"}, "adopt");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(encode_storage_repair_result(*got), R"({"recreated":1,"adopted":2,"quarantined":0})");
  EXPECT_TRUE(fs::is_directory(prof() / "gone"));
  EXPECT_TRUE(fs::is_empty(prof() / "gone"));
  EXPECT_EQ(tree_of(prof() / "abcdefgh-1"), data);
  auto list = *profiles::read_profile_store(ws());
  // The stored profile stays first and the two adopted ones follow in the order requested, which
  // is why they are read at 1 and 2.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].name, "恢复环境 abcdefgh");
  EXPECT_EQ(list[2].name, "恢复环境 abcdefgh 2");
  EXPECT_TRUE(list[1].launchPaused);
  EXPECT_TRUE(list[1].requireProxy);
  EXPECT_EQ(list[1].proxyPort, std::nullopt);
  EXPECT_EQ(list[1].tags, std::vector<std::string>{"修复恢复"});
  EXPECT_EQ(list[1].group, "修复恢复");
  // A new scan must find nothing left to do: the recreated folder matches its profile, and the two
  // orphans now have profiles of their own.
  auto after = scan_profile_storage(ws());
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->rows.empty());
}

TEST_F(RepairCommit, QuarantineKeepsTheFolderUnchangedAndAFailedBatchIsUndone) {
  orphan("first");
  orphan("second");
  const auto first = tree_of(prof() / "first");
  const auto second = tree_of(prof() / "second");
  auto got = commit({}, {"first"}, "quarantine");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->quarantined, 1u);
  EXPECT_FALSE(fs::exists(prof() / "first"));
  // The record's folder name is a generated id, so the test has to find it by listing the
  // quarantine.
  std::vector<fs::path> records;
  for (const auto& e : fs::directory_iterator(ws() / "storage-quarantine")) records.push_back(e.path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(tree_of(records[0] / "data"), first);
  // The folder name is passed in because the reader requires the id inside the manifest to equal
  // it.
  auto manifest = parse_quarantine_manifest(dovevid::testing::read_file(records[0] / "manifest.json"),
                                            records[0].filename().string());
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->originalId, "first");
  // Sixteen characters reach from the opening brace over the line break and the two-space
  // indentation to the version number, which pins the layout as well as the first member.
  EXPECT_EQ(dovevid::testing::read_file(records[0] / "manifest.json").substr(0, 16), "{\n  \"version\": 1");

  if (dovevid::testing::running_as_root()) GTEST_SKIP() << "a read-only folder does not stop root";
  // The quarantine root turns read-only: the batch fails and the folder is where it was, unchanged.
  ::chmod((ws() / "storage-quarantine").c_str(), 0500);
  // Mode 0500 lets the folder be read and entered, but nothing can be created in it. The old mode
  // is put back before the first ASSERT, which would otherwise leave the test with the folder
  // still read-only.
  auto refused = commit({}, {"second"}, "quarantine");
  ::chmod((ws() / "storage-quarantine").c_str(), 0700);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("无法创建隔离记录：")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with("；已回滚本批次")) << refused.error();
  EXPECT_EQ(tree_of(prof() / "second"), second);
}

TEST(QuarantineManifest, ReaderTable) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string digest(64, 'A');
  auto doc = [&](std::string members) { return "{" + members + "}"; };
  // Holds the five members without the outer braces, so a case can add a member before `doc`
  // closes the object.
  const std::string good = R"("version":1,"id":")" + id + R"(","originalId":"abc","quarantinedAt":"2026-01-01T00:00:00Z","treeDigest":")" + digest + "\"";
  EXPECT_TRUE(parse_quarantine_manifest(doc(good), id).has_value());
  struct Case {
    std::string bytes, name, message;
  };
  // The reader's two messages are kept apart here: text that does not parse, or has a member too
  // many, is damaged, while a well-formed document with a bad value has invalid fields. In the
  // fourth case the document is good and only the record name is spelt in upper case.
  const std::vector<Case> cases = {
      {"", id, "隔离记录已损坏"},
      {doc(good + R"(,"extra":1)"), id, "隔离记录已损坏"},
      {doc(good).substr(1), id, "隔离记录已损坏"},
      {doc(good), "0F8FAD5B-D9CB-469F-A165-70867728950E", "隔离记录字段无效"},
      {doc(R"("version":2,"id":")" + id + R"(","originalId":"abc","quarantinedAt":"2026-01-01T00:00:00Z","treeDigest":")" + digest + "\""), id, "隔离记录字段无效"},
      {doc(R"("version":1,"id":")" + id + R"(","originalId":"a/b","quarantinedAt":"2026-01-01T00:00:00Z","treeDigest":")" + digest + "\""), id, "隔离记录字段无效"},
      {doc(R"("version":1,"id":")" + id + R"(","originalId":"abc","quarantinedAt":"yesterday","treeDigest":")" + digest + "\""), id, "隔离记录字段无效"},
      {doc(R"("version":1,"id":")" + id + R"(","originalId":"abc","quarantinedAt":"2026-01-01T00:00:00Z","treeDigest":"AB")"), id, "隔离记录字段无效"},
  };
  for (const auto& c : cases) {
    auto got = parse_quarantine_manifest(c.bytes, c.name);
    ASSERT_FALSE(got.has_value()) << c.bytes;
    EXPECT_EQ(got.error(), c.message) << c.bytes;
  }
}

}  // namespace dovevid::storage_repair

namespace dovevid::storage_repair {

TEST_F(RepairCommit, QuarantineListingAndRestoreRoundTrip) {
  orphan("back");
  orphan("changed");
  ASSERT_TRUE(commit({}, {"back", "changed"}, "quarantine").has_value());
  const fs::path root = ws() / "storage-quarantine";
  // A plain file among the records is counted as invalid and does not appear in the list, hence
  // two records and one invalid below.
  dovevid::testing::write_file(root / "stray-file", "x");
  auto report = list_quarantine_records(ws());
  ASSERT_TRUE(report.has_value()) << report.error();
  ASSERT_EQ(report->records.size(), 2u);
  EXPECT_EQ(report->invalidRecords, 1u);
  EXPECT_EQ(report->restorableRecords, 2u);
  // Maps each former folder name to its generated record id, by which the record is addressed from
  // here on.
  std::map<std::string, std::string> ids;
  for (const auto& r : report->records) ids[r.originalId] = r.id;
  // A touched file makes the record changed; restore refuses it until the tree is as it was.
  const fs::path touched = root / ids["changed"] / "data" / "Default" / "Preferences";
  const auto when = fs::last_write_time(touched);
  // Only the modification time moves and the bytes stay the same; the time is part of the tree
  // digest, so that is enough.
  fs::last_write_time(touched, when + std::chrono::seconds(5));
  EXPECT_EQ(restore_quarantine_record(ws(), ids["changed"]).error(), "隔离目录状态已变化，已拒绝恢复");
  EXPECT_EQ(scan_storage_quarantine(ws())->changedRecords, 1u);
  // With the exact old time back, the digest inputs are again those of the quarantined tree.
  fs::last_write_time(touched, when);
  // A non-canonical id, and a name taken ignoring case.
  std::string upper = ids["back"];
  // toupper is undefined for negative values, hence the detour through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(restore_quarantine_record(ws(), upper).error(), "隔离记录 ID 无效");
  // On a case-sensitive file system the exact name "back" is still free, yet the restore must
  // refuse.
  fs::create_directories(prof() / "BACK");
  EXPECT_EQ(restore_quarantine_record(ws(), ids["back"]).error(), "原目录 ID 已被占用，无法恢复隔离记录");
  fs::remove(prof() / "BACK");
  // Taken before the restore, because afterwards the record and its data folder are gone.
  const auto data = tree_of(root / ids["back"] / "data");
  auto restored = restore_quarantine_record(ws(), ids["back"]);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(restored->originalId, "back");
  EXPECT_EQ(tree_of(prof() / "back"), data);
  EXPECT_FALSE(fs::exists(root / ids["back"]));
}

TEST_F(RepairCommit, QuarantineRecordReaderRefusesOddLayouts) {
  orphan("one");
  ASSERT_TRUE(commit({}, {"one"}, "quarantine").has_value());
  fs::path record;
  // The quarantine holds a single record, so the loop ends with its path.
  for (const auto& e : fs::directory_iterator(ws() / "storage-quarantine")) record = e.path();
  // Kept so that a well-formed manifest can be written again after the broken ones.
  const std::string manifest = dovevid::testing::read_file(record / "manifest.json");
  EXPECT_TRUE(read_quarantine_record(record).has_value());
  // An extra entry has a message of its own; a bad manifest or a missing data folder gets the
  // other one.
  dovevid::testing::write_file(record / "third", "");
  EXPECT_EQ(read_quarantine_record(record).error(), "隔离记录目录包含未知条目");
  fs::remove(record / "third");
  dovevid::testing::write_file(record / "manifest.json", "");
  EXPECT_EQ(read_quarantine_record(record).error(), "隔离记录目录包含未知或无效条目");
  // One byte above the limit of 8192; the empty manifest before it is one below the minimum.
  dovevid::testing::write_file(record / "manifest.json", std::string(8193, ' '));
  EXPECT_EQ(read_quarantine_record(record).error(), "隔离记录目录包含未知或无效条目");
  // A lower-case digest is a well-formed manifest but never matches the upper-case tree digest.
  std::string lower = manifest;
  // The text searched for is 15 characters long, so `at` is the first of the 64 digits.
  const auto at = lower.find("\"treeDigest\": \"") + 15;
  for (std::size_t i = at; i < at + 64; ++i) lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
  dovevid::testing::write_file(record / "manifest.json", lower);
  ASSERT_TRUE(read_quarantine_record(record).has_value());
  EXPECT_EQ(scan_storage_quarantine(ws())->changedRecords, 1u);
  // The record still holds two entries, so it is the wrong name and not the number that is
  // refused.
  fs::rename(record / "data", record / "data-moved");
  EXPECT_EQ(read_quarantine_record(record).error(), "隔离记录目录包含未知或无效条目");
}

}  // namespace dovevid::storage_repair
