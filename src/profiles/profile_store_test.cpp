/*
 * Checks the JSON form of a profile record and the file rules of the profile store. The record
 * test works on text and JSON values alone, while the others lay out real files in a directory of
 * their own, call the store's public functions and look at what is on disk afterwards. Expected
 * documents come from the production list writer and are compared byte for byte. Error texts are
 * mostly compared whole, so rewording a message in the store or the record reader means changing
 * it here too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/digest.hpp"
#include "base/record_reader.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/test_profiles.hpp"
#include "support/test_env.hpp"

using namespace dovevid;
using namespace dovevid::profiles;
namespace fs = std::filesystem;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

namespace {

// The 25 field names in declared order, as the reader lists them when it meets an unknown field. A
// new field must be added here at its declared place.
const std::string kAllKeys =
    "one of `id`, `name`, `group`, `tags`, `color`, `favorite`, `launchPaused`, `browserEngine`, "
    "`chromiumKernelVersion`, `proxyId`, `proxyMode`, `requireProxy`, `proxyHost`, `proxyPort`, `proxyUsername`, "
    "`hasProxyPassword`, `fingerprintTimezone`, `locale`, `startUrl`, `notes`, `importSourceSha256`, `createdAt`, "
    "`updatedAt`, `lastOpenedAt`, `running`";

std::string pretty(const std::vector<BrowserProfile>& list) { return *write_profile_list_pretty(list); }

// Moved-aside files carry a random UUID, so they are found by a part of their name. The part
// "profiles.invalid-" does not occur in "profiles.last-good.invalid-", which lets the two kinds be
// counted apart.
std::vector<std::string> names_with(const fs::path& dir, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path().filename().string());
  return out;
}

class ProfileStore : public dovevid::testing::IsolatedTest {
 protected:
  fs::path w() {
    fs::path dir = root() / "w";
    fs::create_directories(dir);
    return dir;
  }
};

}  // namespace

TEST(ProfileRecord, ReadsDefaultsAndWritesTheDeclaredForm) {
  // Leaves out the fields that have defaults, such as tags, browserEngine, proxyPort and
  // lastOpenedAt, so the checks below see what the reader fills in.
  const char* minimal = R"({"id":"a","name":"n","group":"g","color":"#000000","proxyMode":"none","proxyHost":"",
    "proxyUsername":"","locale":"en","startUrl":"https://a.test","notes":"","createdAt":"2025-01-01T00:00:00Z",
    "updatedAt":"2025-01-01T00:00:00Z","running":true})";
  auto p = read_browser_profile_from_text(minimal);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->browserEngine, BrowserEngine::Edge);
  EXPECT_TRUE(p->tags.empty());
  EXPECT_FALSE(p->proxyPort);
  EXPECT_TRUE(p->running);  // the record reader keeps it; only the store's reader clears it
  Json written = to_json(*p);
  // Two kinds of unset value: an unset kernel version is left out of the object, while an unset
  // lastOpenedAt is written as null.
  EXPECT_FALSE(written.contains("chromiumKernelVersion"));
  EXPECT_TRUE(written.at("lastOpenedAt").is_null());
  p->chromiumKernelVersion = "120.0.6099.109";
  auto compact = *write_profile_compact(*p);
  // Once set, the kernel version must appear at its declared place, between browserEngine and
  // proxyId.
  EXPECT_NE(compact.find(R"("browserEngine":"edge","chromiumKernelVersion":"120.0.6099.109","proxyId":null)"),
            std::string::npos);
  EXPECT_EQ(*read_browser_profile_from_text(compact), *p);

  struct Case {
    std::string text;
    std::string error;
  };
  // The columns show where the reader stopped. A missing field is reported at the closing brace,
  // here column 52, and an unknown or duplicate key at the end of that key. The port cases show
  // that 443.0 is not taken for the integer 443.
  const Case refused[] = {
      {R"({"id":"a","name":"n","group":"g","proxyMode":"none"})", "missing field `color` at line 1 column 52"},
      {R"({"id":"a","password":"x"})", "unknown field `password`, expected " + kAllKeys + " at line 1 column 20"},
      {R"({"id":"a","name":"n","name":"m"})", "duplicate field `name` at line 1 column 27"},
      {R"({"id":"a","browserEngine":"Chromium"})",
       "unknown variant `Chromium`, expected `edge` or `chromium` at line 1 column 36"},
      {R"({"id":"a","proxyPort":443.0})", "invalid type: floating point `443.0`, expected u16 at line 1 column 27"},
      {R"({"id":"a","proxyPort":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 24"},
      {R"({"id":"a","favorite":null})", "invalid type: null, expected a boolean at line 1 column 25"},
  };
  for (const auto& c : refused) EXPECT_EQ(read_browser_profile_from_text(c.text).error(), c.error) << c.text;

  // The array form: 24 elements without `running`; shorter ones name the first missing position.
  Json array = Json::array();
  // The kernel version was set above, so the object has all 25 keys and the array gets 24 without
  // running. The element positions rely on the object keeping the declared order.
  const Json object = to_json(*p);
  for (auto& [key, value] : object.items())
    if (key != "running") array.push_back(value);
  ASSERT_EQ(array.size(), 24u);
  EXPECT_TRUE(read_browser_profile_from_value(array));
  Json short23 = array;
  // Drops lastOpenedAt, the 24th field. The object form may omit it, as the minimal record does,
  // but in the array form its position must be there.
  short23.erase(short23.begin() + 23);
  EXPECT_EQ(read_browser_profile_from_value(short23).error(),
            "invalid length 23, expected struct BrowserProfile with 25 elements");
  Json short20 = array;
  // Leaves 20 elements, yet the error says 21. The missing position 20, importSourceSha256, is
  // filled with a default, and createdAt at position 21 is the first that cannot be.
  short20.erase(short20.begin() + 20, short20.end());
  EXPECT_EQ(read_browser_profile_from_value(short20).error(),
            "invalid length 21, expected struct BrowserProfile with 25 elements");
  // Compares only the start of the message, leaving out the position that follows.
  EXPECT_EQ(read_profile_list("{}").error().rfind("invalid type: map, expected a sequence", 0), 0u);
}

// Runs the start-up load over pairs of store and copy states. The store is given one profile and
// the copy two, so the bytes found afterwards tell which document won.
TEST_F(ProfileStore, StartupLoadOverBothFiles) {
  const std::vector<BrowserProfile> two = {test::sample_profile("A1"), test::sample_profile("B2")};
  const std::string two_bytes = pretty(two);
  const std::vector<BrowserProfile> one = {test::sample_profile("C3")};
  const std::string one_bytes = pretty(one);
  const std::string password_record =
      "[\n  {\n    \"id\": \"x\",\n    \"password\": \"secret\"\n  }\n]";
  enum class State { Missing, Valid, Damaged, Oversize, Link, Folder, Duplicate, Unreadable };
  auto make = [&](const fs::path& path, State s, const std::string& valid_bytes) {
    switch (s) {
      case State::Missing: break;
      case State::Valid: write_file(path, valid_bytes); break;
      case State::Damaged: write_file(path, password_record); break;
      case State::Oversize: {
        write_file(path, "[");
        // Extends the file to one byte over the limit without writing that much data.
        ASSERT_EQ(::truncate(path.c_str(), 16 * 1024 * 1024 + 1), 0);
        break;
      }
      // The target does not exist, so this also checks that a link to nowhere is treated as a
      // damaged store, not as a missing one.
      case State::Link: fs::create_symlink("elsewhere.json", path); break;
      case State::Folder: fs::create_directory(path); break;
      case State::Duplicate: {
        // The two IDs differ only in letter case and must still count as duplicates.
        std::vector<BrowserProfile> dup = {test::sample_profile("A1"), test::sample_profile("a1")};
        write_file(path, pretty(dup));
        break;
      }
      // The file can still be found and its size read; only opening it fails.
      case State::Unreadable: write_file(path, valid_bytes); ::chmod(path.c_str(), 0); break;
    }
  };
  const std::string unknown = "环境配置已损坏：unknown field `password`, expected " + kAllKeys + " at line 4 column 14";
  struct Case {
    State p, l;
    std::string error;          // empty: the load succeeds
    std::string audit;          // empty: nothing audited
    std::string p_after;        // expected bytes of P afterwards ("" = don't check)
    std::string l_after;
    std::size_t p_aside, l_aside;  // files moved aside
  };
  const std::string restored2 = "自动恢复 2 个环境；初始化恢复副本 false；保留损坏原件 true；恢复告警已记录 true";
  // Rows with an error expect no file to be moved aside. The duplicate row has a message without
  // the "damaged" prefix, because it comes from the validation of the records and not from
  // decoding.
  const Case cases[] = {
      {State::Missing, State::Missing, "", "", "", "", 0, 0},
      {State::Missing, State::Valid, "", "自动恢复 2 个环境；初始化恢复副本 false；保留损坏原件 false；恢复告警已记录 true",
       two_bytes, two_bytes, 0, 0},
      {State::Valid, State::Missing, "", "自动恢复 0 个环境；初始化恢复副本 true；保留损坏原件 false；恢复告警已记录 false",
       one_bytes, one_bytes, 0, 0},
      {State::Valid, State::Valid, "", "", one_bytes, two_bytes, 0, 0},
      {State::Valid, State::Damaged, "", "自动恢复 0 个环境；初始化恢复副本 true；保留损坏原件 true；恢复告警已记录 false",
       one_bytes, one_bytes, 0, 1},
      {State::Damaged, State::Valid, "", restored2, two_bytes, two_bytes, 1, 0},
      {State::Oversize, State::Valid, "", restored2, two_bytes, two_bytes, 1, 0},
      {State::Link, State::Valid, "", restored2, two_bytes, two_bytes, 1, 0},
      {State::Folder, State::Valid, "", restored2, two_bytes, two_bytes, 1, 0},
      {State::Damaged, State::Missing, unknown + "；未找到可用的最后已知良好副本", "", password_record, "", 0, 0},
      {State::Duplicate, State::Missing, "环境配置包含重复的环境 ID；未找到可用的最后已知良好副本", "", "", "", 0, 0},
      {State::Oversize, State::Missing, "环境配置超过 16 MiB 安全上限，现场已保留；未找到可用的最后已知良好副本", "", "", "", 0, 0},
      {State::Folder, State::Missing, "无法读取环境配置：Is a directory (os error 21)；未找到可用的最后已知良好副本", "", "", "", 0, 0},
      {State::Damaged, State::Damaged,
       unknown + "；环境配置恢复副本已损坏：unknown field `password`, expected " + kAllKeys + " at line 4 column 14", "",
       password_record, password_record, 0, 0},
      {State::Missing, State::Damaged,
       "环境配置恢复副本已损坏：unknown field `password`, expected " + kAllKeys + " at line 4 column 14", "", "", "", 0, 0},
      {State::Unreadable, State::Valid, "", restored2, two_bytes, two_bytes, 1, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Root can read a file whatever its mode, so this state cannot be produced there. The row
    // stands last, so skipping it does not shift the numbers in the trace.
    if (c.p == State::Unreadable && dovevid::testing::running_as_root()) continue;
    SCOPED_TRACE(n);
    fs::path dir = root() / ("w" + std::to_string(n++));
    fs::create_directories(dir);
    make(dir / "profiles.json", c.p, one_bytes);
    make(dir / "profiles.last-good.json", c.l, two_bytes);
    auto outcome = load_profile_store_at_startup(dir);
    if (!c.error.empty()) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), c.error);
    } else {
      ASSERT_TRUE(outcome) << outcome.error();
      // An empty audit text stands for an outcome that must not be audited at all, as when both
      // files are valid.
      EXPECT_EQ(startup_outcome_needs_audit(*outcome), !c.audit.empty());
      if (!c.audit.empty()) {
        EXPECT_EQ(startup_outcome_message(*outcome), c.audit);
      }
    }
    if (!c.p_after.empty()) {
      EXPECT_EQ(read_file(dir / "profiles.json"), c.p_after);
    }
    if (!c.l_after.empty()) {
      EXPECT_EQ(read_file(dir / "profiles.last-good.json"), c.l_after);
    }
    EXPECT_EQ(names_with(dir, "profiles.invalid-").size(), c.p_aside);
    EXPECT_EQ(names_with(dir, "profiles.last-good.invalid-").size(), c.l_aside);
    // A rebuild is expected when the load succeeds and the store was either damaged or missing
    // beside a valid copy. Seeding the copy from a valid store is no rebuild and must leave no
    // alert.
    const bool restored = c.error.empty() && (c.p == State::Missing ? c.l == State::Valid : c.p != State::Valid);
    EXPECT_EQ(fs::exists(dir / "profile-config-recovery-required.json"), restored);
    if (restored) {
      auto alert = read_profile_config_recovery_alert(dir);
      ASSERT_TRUE(alert && *alert);
      EXPECT_EQ((*alert)->recoveredProfiles, 2u);
      // With a missing store there was no original to preserve.
      EXPECT_EQ((*alert)->corruptFilePreserved, c.p != State::Missing);
      Json marker = Json::parse(read_file(dir / "profile-config-recovery-required.json"));
      // The digest is that of the copy used for the rebuild, not of the damaged store.
      EXPECT_EQ(marker.at("backupSha256"), sha256_upper_hex(two_bytes));
    }
  }
}

TEST_F(ProfileStore, SaveRules) {
  fs::path dir = w();
  const std::vector<BrowserProfile> first = {test::sample_profile("A1")};
  ASSERT_TRUE(write_profile_store(dir, first));
  EXPECT_EQ(read_file(dir / "profiles.json"), pretty(first));
  // With no previous document, the first save fills both files with the same list.
  EXPECT_EQ(read_file(dir / "profiles.last-good.json"), pretty(first));
  std::vector<BrowserProfile> second = first;
  second.push_back(test::sample_profile("B2"));
  // Set on purpose: the flag goes into the saved list and must come back false when the store is
  // read.
  second[1].running = true;
  ASSERT_TRUE(write_profile_store(dir, second));
  // The copy lags one save behind, so it still holds the single-profile list.
  EXPECT_EQ(read_file(dir / "profiles.last-good.json"), pretty(first));
  auto back = read_profile_store(dir);
  ASSERT_TRUE(back);
  EXPECT_FALSE((*back)[1].running);

  // 5000 records are taken; 5001 are refused before anything is written.
  std::vector<BrowserProfile> many;
  // Builds one record too many for the refusal, then drops one below to save exactly the 5000 that
  // are allowed.
  for (int i = 0; i < 5001; ++i) many.push_back(test::sample_profile("p" + std::to_string(i)));
  EXPECT_EQ(write_profile_store(dir, many).error(), "待保存的环境配置超过 5000 个环境的安全上限");
  many.pop_back();
  ASSERT_TRUE(write_profile_store(dir, many));
  EXPECT_EQ(*count_stored_profiles(dir), 5000u);
  // The copy holds the document that stood before the large save, byte for byte, with the running
  // flag of the second record still in it.
  EXPECT_EQ(read_file(dir / "profiles.last-good.json"), pretty(second));

  // A damaged store is never overwritten.
  write_file(dir / "profiles.json", "[{\"id\":\"x\",\"password\":1}]");
  // The list to be saved is valid, so the refusal can only come from the store already on disk.
  auto refused = write_profile_store(dir, first);
  EXPECT_EQ(refused.error().rfind("环境配置已损坏：unknown field `password`", 0), 0u) << refused.error();
  EXPECT_EQ(read_file(dir / "profiles.json"), "[{\"id\":\"x\",\"password\":1}]");

  // The store went missing at run time while the copy holds profiles: refused, nothing written.
  fs::remove(dir / "profiles.json");
  // The copy still holds two profiles here, and a save of one would lose the chance to rebuild
  // them.
  EXPECT_EQ(write_profile_store(dir, first).error(), "环境配置文件缺失，请重新启动应用以从恢复副本重建后再保存");
  EXPECT_FALSE(fs::exists(dir / "profiles.json"));
  EXPECT_EQ(read_file(dir / "profiles.last-good.json"), pretty(second));
  // An empty copy is a new workspace.
  write_file(dir / "profiles.last-good.json", "[]");
  // With an empty copy nothing can be lost, so the save is taken as a first one and fills both
  // files.
  ASSERT_TRUE(write_profile_store(dir, first));
  EXPECT_EQ(read_file(dir / "profiles.last-good.json"), pretty(first));
}

TEST_F(ProfileStore, InspectionNeverChangesAnything) {
  fs::path dir = w();
  const std::vector<BrowserProfile> three = {test::sample_profile("a"), test::sample_profile("b"),
                                             test::sample_profile("c")};
  // An array that is opened and never closed, so decoding fails.
  write_file(dir / "profiles.json", "[");
  write_file(dir / "profiles.last-good.json", pretty(three));
  auto i = inspect_profile_store_files(dir);
  EXPECT_EQ(i.mainStatus, "invalid");
  EXPECT_EQ(i.backupStatus, "valid");
  EXPECT_EQ(i.action, "restore-main");
  EXPECT_EQ(i.recoverableProfiles, 3u);
  EXPECT_TRUE(i.wouldPreserveCorruptFile);
  // The preview named a restore but must not have carried it out.
  EXPECT_EQ(read_file(dir / "profiles.json"), "[");
  fs::path empty = root() / "empty";
  fs::create_directories(empty);
  auto none = inspect_profile_store_files(empty);
  // Joins the three words so that one comparison covers them: both files missing, and nothing to
  // do.
  EXPECT_EQ(none.mainStatus + none.backupStatus + none.action, "missingmissingnone");
}

TEST_F(ProfileStore, RecoveryAlertChecks) {
  fs::path dir = w();
  // The call succeeds and the optional inside is empty: no alert file is not an error.
  EXPECT_FALSE(*read_profile_config_recovery_alert(dir));
  // Writes a marker in which everything but the two arguments is valid, so a refusal can be traced
  // to the argument that was changed.
  auto marker = [&](std::uint64_t count, std::string digest) {
    Json m = {{"version", 1}, {"recoveredAt", "2025-01-01T00:00:00+00:00"}, {"recoveredProfiles", count},
              {"corruptFilePreserved", false}, {"backupSha256", digest}};
    write_file(dir / "profile-config-recovery-required.json", m.dump(2));
  };
  // One above the limit of 5000 profiles, with a well-formed digest.
  marker(5001, std::string(64, 'A'));
  EXPECT_EQ(read_profile_config_recovery_alert(dir).error(), "环境配置恢复告警无效，现场已保留");
  // The count is fine here and the digest is one digit short of 64.
  marker(3, std::string(63, 'A'));
  EXPECT_EQ(read_profile_config_recovery_alert(dir).error(), "环境配置恢复告警无效，现场已保留");
  // One byte over the 4096 allowed. The size must be reported, not the fact that blanks are no
  // JSON.
  write_file(dir / "profile-config-recovery-required.json", std::string(4097, ' '));
  EXPECT_EQ(read_profile_config_recovery_alert(dir).error(), "环境配置恢复告警超过安全大小，现场已保留");
  // A marker without its required fields is reported as damaged, while one with all fields and a
  // value out of range, as above, is reported as invalid.
  write_file(dir / "profile-config-recovery-required.json", "{\"version\":1}");
  EXPECT_EQ(read_profile_config_recovery_alert(dir).error(), "环境配置恢复告警已损坏，现场已保留");
}
