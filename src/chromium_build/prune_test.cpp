/*
 * Tests the prune's intent rules, its records, the tree deletion and the output root listing on
 * real files in an isolated root. The fixture creates a workspace with a checkout and a backup
 * folder, then derives a valid intent from them; tests change one thing at a time and compare the
 * exact error text. That text matters because it shows which check refused, not merely that
 * something did. The deletion tests also look at what is left on disk after a stop.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "chromium_build/prune.hpp"
#include "chromium_build/prune_delete.hpp"
#include "chromium_build/prune_records.hpp"
#include "chromium_build/test_support.hpp"

namespace dovevid::chromium_build {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::IsolatedTest;
using dovevid::testing::write_file;

// The build receipt digest starts with 16 distinct characters because the target folder name ends
// in them, and the name test has to recognise them. The other digests repeat one letter each, so a
// mix-up between fields shows.
ArchiveIdentity identity() {
  return {std::string(40, 'a'), std::string(64, 'B'), std::string(64, 'C'), "0123456789ABCDEF" + std::string(48, 'D'),
          std::string(64, 'E'), 17, 1000};
}

class Prune : public IsolatedTest {
 protected:
  // The folders must exist before intent() runs, since the confirmation binds their identities and
  // the result is dereferenced without a check.
  void SetUp() override {
    fs::create_directories(ws() / "src" / "out");
    fs::create_directories(backup());
  }
  fs::path ws() const { return root() / "w"; }
  fs::path backup() const { return root() / "b"; }

  ChromiumAutoninjaArchivePruneIntent intent() const {
    ChromiumAutoninjaArchivePrunePreflightReport p;
    p.archive = identity();
    p.backup_completion_receipt_sha256 = std::string(64, 'F');
    p.local_archive_count = 1;
    p.remaining_archive_count = 0;
    p.confirmation = *prune_confirmation_value(ws(), ws() / "src", backup(), p.archive, p.backup_completion_receipt_sha256);
    return new_archive_prune_intent(p);
  }
  // The authorised confirmation comes from a fresh intent(), not from `i`, so a changed intent is
  // measured against the unchanged value.
  Status validate(const ChromiumAutoninjaArchivePruneIntent& i) const {
    return validate_archive_prune_intent(i, ws().string(), (ws() / "src").string(), backup().string(), std::string(40, 'a'),
                                         std::string(64, 'F'), intent().confirmation);
  }
};

TEST_F(Prune, IntentNamesAndValidity) {
  const auto i = intent();
  EXPECT_EQ(i.target_name, ".dovevid-autoninja-archive-" + std::string(40, 'a') + "-0123456789ABCDEF");
  // 33 characters of prefix, a colon, 40 of revision, a colon and 16 of suffix make 91; the suffix
  // therefore starts at 75, the offset used below.
  ASSERT_EQ(i.confirmation.size(), 91u);
  ASSERT_TRUE(i.confirmation.starts_with("PRUNE-BACKED-UP-AUTONINJA-ARCHIVE:" + std::string(40, 'a') + ":"));
  std::string lower = i.confirmation.substr(75);
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(i.quarantine_name, ".dovevid-autoninja-prune-quarantine-" + std::string(40, 'a') + "-" + lower);
  // Without a colon the whole confirmation becomes the suffix, lower-cased.
  EXPECT_EQ(prune_quarantine_name("r", "NoColonAB"), ".dovevid-autoninja-prune-quarantine-r-nocolonab");
  EXPECT_EQ((std::pair{i.archive_count_before, i.remaining_archive_count}), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
  EXPECT_TRUE(validate(i));

  // Another spelling of the backup root binds the same folder; another root does not.
  EXPECT_EQ(*prune_confirmation_value(ws() / "." / "src" / "..", ws() / "src", root() / "w" / ".." / "b", i.archive,
                                      i.backup_completion_receipt_sha256),
            i.confirmation);
  fs::create_directories(root() / "b2");
  EXPECT_NE(*prune_confirmation_value(ws(), ws() / "src", root() / "b2", i.archive, i.backup_completion_receipt_sha256),
            i.confirmation);

  constexpr std::string_view kSemantic = "Chromium autoninja 清理意图语义或显式授权不一致";
  constexpr std::string_view kNames = "Chromium autoninja 清理意图目录身份或确认值无效";
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(ChromiumAutoninjaArchivePruneIntent&);
    std::string_view message;
  };
  // Most cases break one rule while keeping the rest consistent. With 17 before, 16 remaining is
  // still one less, so the limit of 16 is what refuses. With 0 before, UINT64_MAX is what 0 - 1
  // wraps to, so the subtraction alone would accept it. 1001 bytes is a valid size, but it no
  // longer matches the confirmation, hence the other message. An empty message marks a change that
  // stays valid.
  const Case cases[] = {
      {"17 before", [](auto& x) { x.archive_count_before = 17, x.remaining_archive_count = 16; }, kSemantic},
      {"0 before", [](auto& x) { x.archive_count_before = 0, x.remaining_archive_count = UINT64_MAX; }, kSemantic},
      {"remaining equal", [](auto& x) { x.remaining_archive_count = 1; }, kSemantic},
      {"3 entries", [](auto& x) { x.archive.archive_entry_count = 3; }, kSemantic},
      {"0 bytes", [](auto& x) { x.archive.archive_bytes = 0; }, kSemantic},
      {"policy", [](auto& x) { x.policy_revision += "x"; }, kSemantic},
      {"private", [](auto& x) { x.private_inputs_omitted = false; }, kSemantic},
      {"lower digest", [](auto& x) { x.archive.input_tree_sha256 = std::string(64, 'b'); }, kSemantic},
      {"other backup pin", [](auto& x) { x.backup_completion_receipt_sha256 = std::string(64, 'A'); }, kSemantic},
      {"lower target suffix", [](auto& x) { x.target_name = ".dovevid-autoninja-archive-" + std::string(40, 'a') + "-0123456789abcdef"; }, kNames},
      {"upper quarantine suffix",
       [](auto& x) { x.quarantine_name = ".dovevid-autoninja-prune-quarantine-" + std::string(40, 'a') + "-" + x.confirmation.substr(75); },
       kNames},
      {"bytes changed", [](auto& x) { x.archive.archive_bytes = 1001; }, kNames},
      {"2 before", [](auto& x) { x.archive_count_before = 2, x.remaining_archive_count = 1; }, {}},
  };
  for (const Case& c : cases) {
    // Each case starts from the valid intent again, so changes do not add up.
    auto changed = i;
    c.change(changed);
    auto result = validate(changed);
    if (c.message.empty())
      EXPECT_TRUE(result) << c.what;
    else
      EXPECT_EQ(result.error(), c.message) << c.what;
  }
}

TEST_F(Prune, RecordsRoundTripAndEvidenceBytes) {
  const auto i = intent();
  const std::string text = *serialize_record(i);
  EXPECT_EQ(*parse_archive_prune_intent(text), i);
  ASSERT_TRUE(write_archive_prune_intent(ws() / "src" / "out", i));
  EXPECT_EQ(*read_archive_prune_intent(ws() / "src" / "out" / ".dovevid-autoninja-prune-intent.json"), i);
  EXPECT_FALSE(write_archive_prune_intent(ws() / "src" / "out", i));  // never replaced
  // Positional form: sixteen values in key order.
  const std::string array = "[1, \"chromium-autoninja-archive-prune-execution-v1-2026-08-29\", \"" + std::string(40, 'a') +
                            "\", \"" + std::string(64, 'B') + "\", \"" + std::string(64, 'C') + "\", \"0123456789ABCDEF" +
                            std::string(48, 'D') + "\", \"" + std::string(64, 'E') + "\", \"" + std::string(64, 'F') +
                            "\", 17, 1000, 1, 0, \"" + i.confirmation + "\", \"" + i.target_name + "\", \"" +
                            i.quarantine_name + "\", true]";
  EXPECT_EQ(*parse_archive_prune_intent(array), i);
  // Cutting the last value leaves fifteen, and the positional form does not fill in a missing one.
  EXPECT_FALSE(parse_archive_prune_intent(array.substr(0, array.rfind(", true]")) + "]"));
  // The reader takes a count the validity rule refuses.
  auto wide = i;
  wide.remaining_archive_count = UINT64_MAX;
  // UINT64_MAX also shows that counts above the signed range survive writing and reading.
  EXPECT_EQ(*parse_archive_prune_intent(*serialize_record(wide)), wide);

  auto e = new_archive_prune_execution_evidence(i, true, true, false);
  EXPECT_TRUE(e.existing_intent_recovered && e.partial_intent_recovered && !e.quarantine_deletion_resumed);
  // The staging flag is true here but no intent was found, so it must not count as a recovery.
  EXPECT_FALSE(new_archive_prune_execution_evidence(i, false, true, true).partial_intent_recovered);
  const std::string bytes = *serialize_record(e);
  EXPECT_TRUE(bytes.starts_with("{\n  \"formatVersion\": 1,\n  \"appVersion\": \"11.0.28\",\n  \"completedAt\": \""));
  EXPECT_TRUE(bytes.ends_with("\n  \"privateInputsOmitted\": true\n}"));
  // The completion time carries a numeric UTC offset, not "Z".
  EXPECT_TRUE(bytes.find("+00:00") != std::string::npos);
  auto back = *parse_archive_prune_execution_evidence(bytes);
  // The evidence has no operator==, so equality is shown by serializing the parsed record again
  // and comparing the bytes.
  EXPECT_EQ(*serialize_record(back), bytes);
  EXPECT_FALSE(parse_archive_prune_execution_evidence(text));  // an intent is no evidence
}

TEST(PruneEvidence, AppVersionTable) {
  // The upper bound is the running build: 11.0.28 passes and 11.0.29 does not, so these rows must
  // move when the app version does. 10.999.99 passes because its major number is below 11.
  for (auto [text, accepted] : std::initializer_list<std::pair<const char*, bool>>{
           {"10.338.0", true}, {"11.0.28", true}, {"11.0.0", true}, {"10.999.99", true}, {"11.0.29", false},
           {"10.337.9", false}, {"11.0.28-rc.1", false}, {"10.338.0-rc.1", false}, {"11.0.28+b", false},
           {"011.0.28", false}, {"11.00.28", false}, {" 11.0.28", false}, {"11.0", false}, {"11.0.28.0", false},
           {"", false}, {"12.0.0", false}})
    EXPECT_EQ(is_accepted_prune_evidence_app_version(text), accepted) << text;
}

// A chain of `depth` folders made relative to each other (the whole path outgrows PATH_MAX).
void make_deep(const fs::path& top, int depth) {
  fs::create_directory(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth; ++i) {
    // ASSERT in a helper returns from the helper alone; the calling test goes on, and its own
    // checks must then catch the incomplete tree.
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    // One descriptor is held between steps, so building the chain does not need the raised limit
    // that deleting it does.
    fd = next;
  }
  ::close(::openat(fd, "leaf", O_CREAT | O_WRONLY, 0400));
  ::close(fd);
}

TEST_F(Prune, DeletionRemovesReadOnlyDeepAndWideTrees) {
  const fs::path q = root() / "q";
  fs::create_directories(q / "a" / "b");
  write_file(q / "a" / "b" / "f", "x");
  write_file(q / "ro-file", "y");
  ::chmod((q / "ro-file").c_str(), 0400);
  ::chmod((q / "a" / "b").c_str(), 0500);
  ::chmod((q / "a").c_str(), 0500);
  fs::create_directories(q / "empty");
  // The folders have lost their owner write bit, so an ordinary user could not unlink "f" or "b"
  // unless the deletion gave it back.
  ASSERT_TRUE(delete_quarantined_archive(q));
  EXPECT_FALSE(fs::exists(fs::symlink_status(q)));

  // The deletion holds a descriptor for q and for each of the 10000 folders below it, well beyond
  // a usual soft limit of 1024. This passes where the hard limit leaves room for that many.
  make_deep(q, 10000);
  ASSERT_TRUE(delete_tree_safely(q));
  EXPECT_FALSE(fs::exists(fs::symlink_status(q)));

  fs::create_directories(q / "w");
  // One folder with 100000 entries tests the listing and the steps through it, where the chain
  // before tested the depth.
  for (int i = 0; i < 100000; ++i) ::close(::open((q / "w" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_TRUE(delete_tree_safely(q));
  EXPECT_FALSE(fs::exists(fs::symlink_status(q)));
}

TEST_F(Prune, DeletionStopsAtLinksAndSpecialFiles) {
  const fs::path q = root() / "q", outside = root() / "outside";
  fs::create_directories(outside);
  write_file(outside / "keep", "k");
  for (const std::string kind : {"link", "fifo", "dir-link"}) {
    fs::create_directories(q / "m");
    write_file(q / "a", "1");           // sorts before the stop and goes
    write_file(q / "m" / "z", "2");      // "m" sorts after the stop and stays
    // "l" sorts between "a" and "m", so the sorted order decides exactly what is gone and what
    // remains when the deletion stops.
    const fs::path stop = q / "l";
    if (kind == "link") fs::create_symlink(outside / "keep", stop);
    if (kind == "fifo") ASSERT_EQ(::mkfifo(stop.c_str(), 0600), 0);
    if (kind == "dir-link") fs::create_directory_symlink(outside, stop);
    EXPECT_EQ(delete_tree_safely(q).error(), "Chromium autoninja 清理拒绝删除重解析点") << kind;
    EXPECT_FALSE(fs::exists(q / "a")) << kind;
    EXPECT_TRUE(fs::exists(fs::symlink_status(stop)) && fs::exists(q / "m" / "z")) << kind;
    EXPECT_TRUE(fs::exists(outside / "keep")) << kind;
    fs::remove(stop);
    // With the obstacle removed, the same call finishes the half-deleted tree, and q is free for
    // the next kind.
    ASSERT_TRUE(delete_tree_safely(q)) << kind;
  }
  // The quarantine folder itself a link: nothing is removed, at the link or behind it.
  fs::create_directory_symlink(outside, q);
  EXPECT_EQ(delete_quarantined_archive(q).error(), "Chromium autoninja 清理隔离树根不安全");
  // The quarantine check refuses the link by its own message; called directly, the deletion gets
  // as far as opening the start folder and refuses it there.
  EXPECT_EQ(delete_tree_safely(q).error(), "Chromium autoninja 清理拒绝跟随重解析点或特殊目录");
  EXPECT_TRUE(fs::is_symlink(q) && fs::exists(outside / "keep"));
  fs::remove(q);
  // A missing folder is an error, not a deletion that has already succeeded.
  EXPECT_EQ(delete_quarantined_archive(q).error(), "Chromium autoninja 清理隔离树元数据读取失败");
}

TEST_F(Prune, QuarantineBoundAndOutputListing) {
  const fs::path q = root() / "q";
  fs::create_directories(q / "d");
  write_file(q / "d" / "f", std::string(10, 'x'));
  write_file(q / "g", std::string(5, 'y'));
  const auto size = *check_cleanup_quarantine_tree(q, 3, 15);
  // The three entries are d, d/f and g, without the root itself, and the bytes are 10 + 5. Both
  // bounds are inclusive: 3 and 15 pass, while one less of either is refused.
  EXPECT_EQ((std::pair{size.entries, size.bytes}), (std::pair<std::uint64_t, std::uint64_t>{3, 15}));
  constexpr std::string_view kBound = "Chromium autoninja 清理隔离树包含重解析点、特殊对象或规模超限";
  EXPECT_EQ(check_cleanup_quarantine_tree(q, 2, 15).error(), kBound);
  EXPECT_EQ(check_cleanup_quarantine_tree(q, 3, 14).error(), kBound);
  fs::create_symlink("g", q / "link");
  // The limits are generous here, so the link is the reason for the refusal.
  EXPECT_EQ(check_cleanup_quarantine_tree(q, 10, 100).error(), kBound);

  const fs::path out = ws() / "src" / "out";
  // "b" is created before "a" so that the ascending result cannot come from creation order.
  fs::create_directories(out / ".dovevid-autoninja-prune-quarantine-b");
  fs::create_directories(out / ".dovevid-autoninja-prune-quarantine-a");
  write_file(out / "x", "");
  const auto listing = *list_output_root_entries(out);
  EXPECT_EQ(list_prune_quarantine_names(listing),
            (std::vector<std::string>{".dovevid-autoninja-prune-quarantine-a", ".dovevid-autoninja-prune-quarantine-b"}));
  // A tab is 0x09, below 0x20. One such name fails the whole listing instead of being left out.
  write_file(out / "tab\there", "");
  EXPECT_EQ(list_output_root_entries(out).error(), "Chromium autoninja 输出根条目无效或冲突");
  fs::create_directory_symlink(out, root() / "out-link");
  // The folder behind the link still holds the tab name, so this message shows that the root is
  // checked before its entries are read.
  EXPECT_EQ(list_output_root_entries(root() / "out-link").error(), "Chromium autoninja 输出根目录不安全");
}

TEST_F(Prune, TornStagingIsNoPruneUnderWay) {
  const fs::path staging = ws() / "src" / "out" / ".dovevid-autoninja-prune-intent.partial";
  EXPECT_FALSE(prune_intent_staging_pending(staging));
  // Cut off inside a key, as by a writer that stopped midway; it does not parse, so it does not
  // count as a prune under way.
  write_file(staging, "{\"formatVersion\": 1, \"policyRe");
  EXPECT_FALSE(prune_intent_staging_pending(staging));
  write_file(staging, *serialize_record(intent()));
  EXPECT_TRUE(prune_intent_staging_pending(staging));
  fs::remove(staging);
  // A folder under the staging name cannot be a torn write, so it counts as pending without being
  // read.
  fs::create_directory(staging);
  EXPECT_TRUE(prune_intent_staging_pending(staging));
}

}  // namespace
}  // namespace dovevid::chromium_build
