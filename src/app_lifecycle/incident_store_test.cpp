/*
 * Exercises the incident store on files in an isolated root: the repair of the main file from its
 * last-good copy and the reverse, the reading of one file, retention, and the checks on times,
 * versions and identifiers. The repair and reading tests are driven by tables, where a row gives
 * what is on disk and what must come out. Helpers build stores through append_lifecycle_incident
 * and render them with pretty, so files can be compared as text and refused inputs can be made by
 * changing one thing in a valid store. Error messages are compared in full or by their beginning,
 * so a changed wording fails here.
 */
#include "app_lifecycle/incident_store.hpp"

#include <chrono>
#include <filesystem>

#include "app_lifecycle/lifecycle_files.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "support/test_env.hpp"

namespace dovevid::app_lifecycle {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Incidents of one store get distinct ids, since validation refuses repeats. A case that needs a
// repeated id therefore copies one incident instead of calling this with a larger n.
IncidentStore store_of(std::size_t n, std::string_view kind = kUncleanExit) {
  IncidentStore store;
  for (std::size_t i = 0; i < n; ++i) append_lifecycle_incident(store, kind, std::string("11.0.27"));
  return store;
}

// Must stay the same text as the store writer produces, because the repair test compares it with
// the written files byte for byte. The result is dereferenced unchecked, so it is only for stores
// that can be dumped.
std::string pretty(const IncidentStore& store) { return *dump_json_pretty(incident_store_to_json(store)); }

// Matches names only, so a link or a folder that was moved aside counts like a plain file. The two
// prefixes passed in by the repair test cannot match the same name, which lets it add the two
// counts.
std::size_t count_invalid(const fs::path& folder, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(prefix)) ++n;
  return n;
}

// What one of the two files holds before the repair.
enum class Content { Absent, StoreA, StoreB, Damaged, OverBound, Link, Folder };

// One row of the repair table: the state of both files before the call, and the store, flags and
// evidence count expected after it.
struct RepairCase {
  const char* name;
  Content main;
  Content copy;
  Content result;  // StoreA, StoreB or Absent (= empty)
  // Set in the rows where a valid store survives but the main was unusable or the copy was
  // damaged. A copy that is merely missing beside a valid main does not set it.
  bool recovered;
  // Set in the rows where something was damaged and neither file held a valid store, so the result
  // is empty. Two missing files are a first start and set nothing.
  bool reset;
  // One for each file that was moved aside. A missing file adds nothing, so a missing main with a
  // damaged copy gives 1 and two damaged files give 2.
  std::uint64_t preserved;
};

class IncidentStoreRepairTest : public testing::IsolatedTest, public ::testing::WithParamInterface<RepairCase> {};

// Puts both files into the state of the row, runs the repair once, and then checks the returned
// values against the row and against the folder itself.
TEST_P(IncidentStoreRepairTest, RepairsByTheTableAndKeepsEvidence) {
  const RepairCase& c = GetParam();
  const fs::path folder = root() / "ws";
  fs::create_directories(folder);
  // The two stores differ in length and kind, so equality with one of them shows which file the
  // result came from.
  const IncidentStore a = store_of(2), b = store_of(1, kSessionMarkerInvalid);
  auto put = [&](const fs::path& path, Content content) {
    switch (content) {
      case Content::Absent: break;
      case Content::StoreA: write_file(path, pretty(a)); break;
      case Content::StoreB: write_file(path, pretty(b)); break;
      // Not JSON at all, so it fails in parsing and not in a later check.
      case Content::Damaged: write_file(path, "fault-injected"); break;
      // Valid JSON, but one byte over the bound.
      case Content::OverBound: write_file(path, pretty(a) + std::string(kIncidentStoreBound + 1 - pretty(a).size(), ' ')); break;
      case Content::Link:
        // The link's target holds a valid store, so a refusal can only come from the path being a
        // link.
        write_file(root() / "elsewhere.json", pretty(a));
        fs::create_symlink(root() / "elsewhere.json", path);
        break;
      case Content::Folder: fs::create_directories(path); break;
    }
  };
  put(folder / kIncidentStoreFile, c.main);
  put(folder / kIncidentStoreCopyFile, c.copy);

  auto repair = load_or_repair_incident_store(folder);
  ASSERT_TRUE(repair) << repair.error();
  // Absent stands for an empty store here, as both the first start and a reset end with no
  // incidents.
  IncidentStore expected = c.result == Content::StoreA ? a : c.result == Content::StoreB ? b : IncidentStore{};
  EXPECT_EQ(repair->store, expected);
  EXPECT_EQ(repair->incident_store_recovered, c.recovered);
  EXPECT_EQ(repair->incident_store_reset, c.reset);
  EXPECT_EQ(repair->preserved, c.preserved);
  // Compares the reported number with the files really present under the evidence names, so a
  // count without a rename would fail.
  EXPECT_EQ(count_invalid(folder, "app-incidents.invalid-") + count_invalid(folder, "app-incidents.last-good.invalid-"),
            c.preserved);
  // A linked file is moved aside as a link; its target is never touched.
  if (c.main == Content::Link || c.copy == Content::Link) {
    EXPECT_EQ(read_file(root() / "elsewhere.json"), pretty(a));
  }
  // Writes made at once: a missing main from a valid copy, a missing or damaged copy from a valid main.
  if (c.main == Content::Absent && c.recovered) {
    EXPECT_EQ(read_file(folder / kIncidentStoreFile), pretty(expected));
  }
  // A valid copy that differs from the main is left out: this test makes no demand on its content
  // after the repair.
  if (c.main == Content::StoreA && c.copy != Content::StoreB) {
    EXPECT_EQ(read_file(folder / kIncidentStoreCopyFile), pretty(a));
  }
}

// The name of a row becomes part of the test name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    States, IncidentStoreRepairTest,
    ::testing::Values(
        RepairCase{"both_missing", Content::Absent, Content::Absent, Content::Absent, false, false, 0},
        RepairCase{"missing_main_damaged_copy", Content::Absent, Content::Damaged, Content::Absent, false, true, 1},
        RepairCase{"missing_main_valid_copy", Content::Absent, Content::StoreB, Content::StoreB, true, false, 0},
        RepairCase{"damaged_main_missing_copy", Content::Damaged, Content::Absent, Content::Absent, false, true, 1},
        RepairCase{"both_damaged", Content::Damaged, Content::Damaged, Content::Absent, false, true, 2},
        RepairCase{"damaged_main_good_copy", Content::Damaged, Content::StoreB, Content::StoreB, true, false, 1},
        RepairCase{"main_over_bound_good_copy", Content::OverBound, Content::StoreB, Content::StoreB, true, false, 1},
        RepairCase{"main_is_link_good_copy", Content::Link, Content::StoreB, Content::StoreB, true, false, 1},
        RepairCase{"main_is_folder_good_copy", Content::Folder, Content::StoreB, Content::StoreB, true, false, 1},
        RepairCase{"valid_main_missing_copy", Content::StoreA, Content::Absent, Content::StoreA, false, false, 0},
        RepairCase{"valid_main_damaged_copy", Content::StoreA, Content::Damaged, Content::StoreA, true, false, 1},
        RepairCase{"valid_main_linked_copy", Content::StoreA, Content::Link, Content::StoreA, true, false, 1},
        RepairCase{"both_valid_main_wins", Content::StoreA, Content::StoreB, Content::StoreA, false, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class IncidentStoreFileTest : public testing::IsolatedTest {};

// Trailing spaces are allowed after a JSON document, so padding changes the size and leaves the
// content valid.
TEST_F(IncidentStoreFileTest, ReadsExactlyTheBoundAndRefusesOneByteMore) {
  const fs::path path = root() / "app-incidents.json";
  std::string text = pretty(store_of(1));
  // The file is now exactly kIncidentStoreBound bytes long. The text must be shorter than the
  // bound, or the unsigned subtraction would wrap.
  write_file(path, text + std::string(kIncidentStoreBound - text.size(), ' '));
  auto read = read_incident_store_file(path, kIncidentStoreLabel);
  ASSERT_TRUE(read) << read.error();
  // The result holds an optional, so the star yields the optional and the arrow reaches the store.
  EXPECT_EQ((*read)->incidents.size(), 1u);
  write_file(path, text + std::string(kIncidentStoreBound + 1 - text.size(), ' '));
  EXPECT_EQ(read_incident_store_file(path, kIncidentStoreLabel).error(), "生命周期事件库超过安全上限");
}

// Each document is one incident list; the expected result is the read's message (empty: accepted).
struct StoreTextCase {
  const char* name;
  std::string text;
  std::string expected;
};

// Expects bare members without braces, to follow the id. The id is fresh and valid, so a refusal
// comes from the members under test.
std::string incident_text(std::string_view members) {
  return std::string(R"({"formatVersion":1,"incidents":[{"id":")") + new_uuid_v4() + R"(",)" + std::string(members) + "}]}";
}

class IncidentStoreTextTest : public testing::IsolatedTest, public ::testing::WithParamInterface<StoreTextCase> {};

// Asks for success or for one exact message, so a text refused by the wrong check also fails.
TEST_P(IncidentStoreTextTest, ReadsOrRefusesWithTheMessage) {
  const fs::path path = root() / "app-incidents.json";
  write_file(path, GetParam().text);
  auto read = read_incident_store_file(path, kIncidentStoreLabel);
  if (GetParam().expected.empty()) {
    EXPECT_TRUE(read) << read.error();
  } else {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), GetParam().expected);
  }
}

// The 51 incidents are copies of one, so their ids repeat too; the expected message shows that the
// count is checked before the ids. Extra and repeated members get the same message as unreadable
// JSON, while a wrong kind, time or version has its own.
INSTANTIATE_TEST_SUITE_P(
    Texts, IncidentStoreTextTest,
    ::testing::Values(
        StoreTextCase{"optional_members_missing_read_as_null",
                      incident_text(R"("kind":"unclean-exit","detectedAt":"2026-01-02T03:04:05+08:00")"), ""},
        StoreTextCase{"extra_member", incident_text(R"("kind":"unclean-exit","detectedAt":"2026-01-02T03:04:05Z","x":1)"),
                      "生命周期事件库 JSON 已损坏"},
        StoreTextCase{"duplicate_member",
                      incident_text(R"("kind":"unclean-exit","kind":"unclean-exit","detectedAt":"2026-01-02T03:04:05Z")"),
                      "生命周期事件库 JSON 已损坏"},
        StoreTextCase{"kind_with_underscore", incident_text(R"("kind":"unclean_exit","detectedAt":"2026-01-02T03:04:05Z")"),
                      "生命周期事件类型无效"},
        StoreTextCase{"detected_not_a_time", incident_text(R"("kind":"unclean-exit","detectedAt":"yesterday")"),
                      "生命周期事件时间无效"},
        StoreTextCase{"version_with_space",
                      incident_text(R"("kind":"unclean-exit","detectedAt":"2026-01-02T03:04:05Z","previousAppVersion":"11 0")"),
                      "生命周期事件版本无效"},
        StoreTextCase{"format_version_2", R"({"formatVersion":2,"incidents":[]})", "生命周期事件库版本不受支持"},
        StoreTextCase{"fifty_one_incidents", pretty(IncidentStore{1, std::vector<AppLifecycleIncident>(51, store_of(1).incidents[0])}),
                      "生命周期事件数量超过安全上限"},
        StoreTextCase{"same_id_twice", pretty(IncidentStore{1, std::vector<AppLifecycleIncident>(2, store_of(1).incidents[0])}),
                      "生命周期事件标识重复"}),
    [](const auto& info) { return std::string(info.param.name); });

// The time is taken when the case runs: a future bound measured from a stale "now" would drift.
TEST_F(IncidentStoreFileTest, AcknowledgementUpToFiveMinutesAheadIsAccepted) {
  const fs::path path = root() / "app-incidents.json";
  // The values lie one second on either side of the 300 second limit. The clock moves on between
  // writing and reading, which brings 299 further inside; 301 stays outside only while less than a
  // second passes.
  for (auto [seconds, expected] : {std::pair<int, std::string>{299, ""}, {301, "生命周期事件确认时间异常"}}) {
    // The closing quote of the time is added here, and incident_text adds the closing brackets.
    write_file(path, incident_text(R"("kind":"unclean-exit","detectedAt":"2026-01-02T03:04:05Z","acknowledgedAt":")" +
                                   format_rfc3339(now_utc() + std::chrono::seconds(seconds)) + "\""));
    auto read = read_incident_store_file(path, kIncidentStoreLabel);
    // Success is turned into an empty string, so one comparison covers both the accepted and the
    // refused time.
    EXPECT_EQ(read ? std::string() : read.error(), expected) << seconds;
  }
}

// A file whose mode forbids reading has readable attributes: the failure is the read's, not the lookup's.
TEST_F(IncidentStoreFileTest, UnreadableFileAndUnreachableFolderGetTheirOwnMessages) {
  // Root passes the mode checks, so neither failure would occur.
  if (testing::running_as_root()) GTEST_SKIP() << "root reads files and folders regardless of their mode";
  const fs::path closed = root() / "closed";
  fs::create_directories(closed);
  write_file(closed / "app-incidents.json", pretty(store_of(1)));
  // The folder can still be searched, so opening the file fails but looking up its attributes
  // works, which selects the plain read message.
  fs::permissions(closed / "app-incidents.json", fs::perms::none);
  EXPECT_TRUE(read_incident_store_file(closed / "app-incidents.json", kIncidentStoreLabel)
                  .error()
                  .starts_with("无法读取生命周期事件库：Permission denied"));
  // Without search permission on the folder the lookup fails as well, which selects the metadata
  // message.
  fs::permissions(closed, fs::perms::none);
  EXPECT_TRUE(read_incident_store_file(closed / "app-incidents.json", kIncidentStoreLabel)
                  .error()
                  .starts_with("无法读取生命周期事件库元数据：Permission denied"));
  // Restores access so the folder's contents can be removed again. The checks above are EXPECT and
  // not ASSERT, so this line is reached even when they fail.
  fs::permissions(closed, fs::perms::owner_all);
}

// Appending to 50 incidents makes 51, so the oldest is dropped and the former second one becomes
// the first.
TEST(IncidentStoreRetention, KeepsTheNewestFifty) {
  IncidentStore store = store_of(50);
  // Copied before the append, which moves the incidents within the store.
  const std::string second = store.incidents[1].id;
  append_lifecycle_incident(store, kIncidentStoreRecovered, std::nullopt);
  ASSERT_EQ(store.incidents.size(), 50u);
  EXPECT_EQ(store.incidents.front().id, second);
  EXPECT_EQ(store.incidents.back().kind, kIncidentStoreRecovered);
  // Also shows that an incident without an app version is valid.
  EXPECT_TRUE(validate_incident_store(store));
}

// All other members are well formed, so the format version is what gets refused.
TEST_F(IncidentStoreFileTest, RecoveryAlertOfAnotherVersionIsRefused) {
  write_file(root() / kRecoveryMarkerFile,
             R"({"formatVersion":2,"detectedAt":"2026-01-02T03:04:05Z","uncleanExitDetected":true,)"
             R"("invalidSessionPreserved":false,"incidentStoreRecovered":false,"incidentStoreReset":false,"preservedEvidence":0})");
  EXPECT_EQ(read_lifecycle_recovery_marker(root()).error(), "应用生命周期恢复告警版本不受支持");
}

TEST(LifecycleText, UuidAndVersionForms) {
  for (std::string_view good : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
                                "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})
    EXPECT_TRUE(parses_as_uuid(good)) << good;
  // In turn: empty, one digit short in the last group, an underscore as separator, and a letter
  // that is not a hex digit.
  for (std::string_view bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1-426f-9247-bb680e5fe0c8",
                               "g7e55044-10b1-426f-9247-bb680e5fe0c8"})
    EXPECT_FALSE(parses_as_uuid(bad)) << bad;
  EXPECT_TRUE(is_version_text("11.0.28-beta+1"));
  // 64 bytes is the longest accepted version text; the 65 below is the first refused length.
  EXPECT_TRUE(is_version_text(std::string(64, '1')));
  for (std::string_view bad : {"", "11.0 28", "11.0.28_b"}) EXPECT_FALSE(is_version_text(bad)) << bad;
  EXPECT_FALSE(is_version_text(std::string(65, '1')));
}

}  // namespace
}  // namespace dovevid::app_lifecycle
