// Create, edit and copy with their clean-up, the credential journal and the clean-up queue, on a keyring
// stand-in that fails on demand (the real keyring runs in profile_operations_keyring_test.cpp).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "audit/audit_reading.hpp"
#include "base/format.hpp"
#include "base/uuid.hpp"
#include "browser/process_identity.hpp"
#include "cloud_account/account_workspace.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/memory_profile_credentials.hpp"
#include "profiles/profile_operations.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "profiles/test_profiles.hpp"
#include "proxies/credential_recovery.hpp"
#include "support/test_env.hpp"

using namespace dovevid;
using namespace dovevid::profiles;
namespace fs = std::filesystem;
using Store = dovevid::profiles::testing::MemoryProfileCredentials;

namespace {

// A launcher entry whose browser never exits.
class StillRunning : public RunningBrowserEntry {
 public:
  // The identity is given by the test, usually that of the test process itself, so that it names a
  // process that really exists.
  explicit StillRunning(browser::ProcessIdentity identity) : identity_(std::move(identity)) {}
  browser::ProcessIdentity recorded_identity() const override { return identity_; }
  Result<bool> has_exited() override { return false; }
  // The reported tree holds the root alone, and the id is echoed back, so the observation always
  // belongs to the profile that was asked about.
  Result<IsolationObservation> observe(std::string_view id) override {
    IsolationObservation o;
    o.profileId = std::string(id);
    o.root = identity_;
    o.tree = {identity_};
    return o;
  }
  std::optional<LeaseBindingFacts> lease_binding() const override { return std::nullopt; }

 private:
  browser::ProcessIdentity identity_;
};

// The blank group is deliberate: CreateKeepsThePasswordOnlyInTheKeyring expects it to come back as
// the default group. Tests override the two arguments to get half-filled credentials, and two
// empty strings give a proxy without authentication.
ProfileDraft manual_draft(std::string user = "alice", std::string password = "s3cret-pw") {
  ProfileDraft d;
  d.name = "环境 A";
  d.group = "  ";
  d.color = "#3366CC";
  d.browserEngine = BrowserEngine::Edge;
  d.proxyMode = "socks5";
  d.proxyHost = "127.0.0.1";
  d.proxyPort = 1080;
  d.proxyUsername = std::move(user);
  d.proxyPassword = std::move(password);
  d.locale = "zh-CN";
  d.startUrl = "https://example.com/";
  return d;
}

class ProfileOperationsTest : public dovevid::testing::IsolatedTest {
 protected:
  // The account selection and the installed store are process-wide, so both are set up here and
  // undone in TearDown; otherwise one test's account or keyring entries would reach the next. The
  // selection is reset first, before the workspace is resolved.
  void SetUp() override {
    cloud_account::reset_account_selection_for_tests();
    workspace_ = *resolve_workspace_dir();
    Store::install();
  }
  void TearDown() override {
    Store::uninstall();
    cloud_account::reset_account_selection_for_tests();
  }
  std::vector<BrowserProfile> stored() { return read_profile_store(workspace_).value(); }
  // The error-code form of the iterator turns a missing "profiles" folder into an empty list
  // instead of an exception, so a test can ask for the folders before any create has succeeded.
  std::vector<std::string> data_dirs() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(workspace_ / "profiles", ec)) out.push_back(e.path().filename());
    return out;
  }
  // A store already at its limit: the next save of one more profile is refused.
  void fill_store() {
    // ASSERT_TRUE leaves only this helper, not the calling test, and it compiles here because the
    // function returns void.
    std::vector<BrowserProfile> list;
    for (std::size_t i = 0; i < kMaxProfiles; ++i) list.push_back(test::sample_profile("p-" + std::to_string(i)));
    ASSERT_TRUE(write_profile_store(workspace_, list));
  }
  std::string secret_of(const std::string& id) {
    auto it = Store::instance().entries.find(cloud_account::account_scoped_name(id));
    return it == Store::instance().entries.end() ? "<none>" : it->second;
  }
  // Empty while no alert has been raised; otherwise the number of credentials that could not be
  // rolled back, which the tests compare with the number in the message.
  std::optional<std::uint64_t> alert() { return proxies::read_credential_recovery_marker(workspace_).value(); }

  command::AppContext app_;
  fs::path workspace_;
};

}  // namespace

// A plain TEST without the fixture, so it installs and removes the store itself. That store is
// needed only from the first store_profile_proxy_password call on; the table above it checks the
// pure rule.
TEST(ProfilePasswords, Limits) {
  // Two limits apply together: 2048 bytes of UTF-8 and 1280 UTF-16 units. 682 three-byte
  // characters make 2046 bytes and pass, 683 make 2049 and fail. 512 four-byte characters make
  // exactly 2048 bytes and 1024 units and pass; 640 make just 1280 units but 2560 bytes and fail.
  // Control characters, an empty text and invalid UTF-8 are refused as well. The literals are
  // split before "b" because b is a hex digit and would otherwise be read as part of the escape.
  struct Case {
    std::string password;
    bool storable;
  } cases[] = {
      {std::string(2048, 'a'), false},  // within the byte rule, above 1280 UTF-16 units
      {std::string(1280, 'a'), true},
      {std::string(1281, 'a'), false},
      {[] { std::string s; for (int i = 0; i < 682; ++i) s += "界"; return s; }(), true},
      {[] { std::string s; for (int i = 0; i < 683; ++i) s += "界"; return s; }(), false},
      {[] { std::string s; for (int i = 0; i < 512; ++i) s += "😀"; return s; }(), true},
      {[] { std::string s; for (int i = 0; i < 640; ++i) s += "😀"; return s; }(), false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7f" "b", false},
      {"a\xc2\x85" "b", false},  // U+0085
      {"a\xc2\xa0" "b", true},   // U+00A0
      {"", false},
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_storable_profile_proxy_password(c.password), c.storable) << c.password.size();
  Store::install();
  EXPECT_EQ(store_profile_proxy_password("p", std::string(2048, 'a')).error(),
            "环境代理密码超过系统凭据存储上限或包含无效字符");
  EXPECT_EQ(Store::instance().calls, 0);  // refused before the store is touched
  ASSERT_TRUE(store_profile_proxy_password("p", "old"));
  ASSERT_TRUE(store_profile_proxy_password("p", ""));  // nothing written, the entry stays
  EXPECT_EQ(Store::instance().entries["p"], "old");
  // Planted directly in the map, past the check on writing, to show that reading applies the rule
  // too: an empty value or one with a control character is an error and is not handed on as a
  // password.
  Store::instance().entries["p"] = "";
  EXPECT_EQ(read_profile_proxy_password("p").error(), "系统凭据库中的环境代理密码无效");
  Store::instance().entries["p"] = "x\x01";
  EXPECT_EQ(read_profile_proxy_password("p").error(), "系统凭据库中的环境代理密码无效");
  // A missing entry is a success without a value. An entry that cannot be read, as below, is an
  // error, so callers can tell "no password" from "unknown".
  EXPECT_FALSE(read_profile_proxy_password("q").value().has_value());
  EXPECT_EQ(read_profile_proxy_password("q").value().has_value(), false);
  Store::instance().unreadable.insert("q");
  EXPECT_EQ(read_profile_proxy_password("q").error(), "无法读取代理凭据：测试故障");
  Store::uninstall();
}

TEST_F(ProfileOperationsTest, CreateKeepsThePasswordOnlyInTheKeyring) {
  auto receipt = create_profile(app_, manual_draft(), std::nullopt);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ((*receipt)["action"], "create");
  std::string id = (*receipt)["profile"]["id"];
  EXPECT_TRUE(is_uuid_v4_text(id));
  EXPECT_EQ((*receipt)["profile"]["hasProxyPassword"], true);
  EXPECT_EQ((*receipt)["profile"]["group"], "默认分组");
  EXPECT_EQ(secret_of(id), "s3cret-pw");
  // The profile folder must be open to its owner alone; the mask drops the file type bits that
  // st_mode also carries.
  struct stat st{};
  ASSERT_EQ(::stat((workspace_ / "profiles" / id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Searches for the start of the password only, so a cut-off copy would be found too.
  EXPECT_EQ(dump_json_compact(*receipt)->find("s3cret"), std::string::npos);
  // Walks the whole test root, not just the workspace, so a password that slipped into any file
  // written there fails the test, whichever file it is.
  for (const auto& e : fs::recursive_directory_iterator(root()))
    if (e.is_regular_file()) {
      EXPECT_EQ(dovevid::testing::read_file(e.path()).find("s3cret"), std::string::npos) << e.path();
    }
}

// Each refusal has to come before the first side effect: no store file, no folder and no keyring
// entry may exist afterwards. A user without a password and a password without a user are refused
// alike, for socks5 and for http.
TEST_F(ProfileOperationsTest, CreateRefusalsLeaveNothing) {
  ProfileDraft half = manual_draft("alice", "");
  EXPECT_EQ(create_profile(app_, half, std::nullopt).error(), "新建认证代理环境时必须同时填写账号和密码");
  ProfileDraft http_half = manual_draft("", "pw");
  http_half.proxyMode = "http";
  EXPECT_EQ(create_profile(app_, http_half, std::nullopt).error(), "新建认证代理环境时必须同时填写账号和密码");
  // The draft is for Edge, so naming a kernel version is refused even though the rest of the draft
  // is valid.
  EXPECT_EQ(create_profile(app_, manual_draft(), std::string("120.0.0.1")).error(),
            "只有Dovevid Chromium 环境可以选择内核版本");
  EXPECT_FALSE(fs::exists(workspace_ / "profiles.json"));
  EXPECT_TRUE(data_dirs().empty());
  EXPECT_TRUE(Store::instance().entries.empty());
  // Both empty: a proxy without authentication.
  auto open = create_profile(app_, manual_draft("", ""), std::nullopt);
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ((*open)["profile"]["hasProxyPassword"], false);
}

// Create makes the folder, stores the password and saves the list, in that order. Each part breaks
// one later step and checks that what the earlier steps made is gone again.
TEST_F(ProfileOperationsTest, FailedCreateStepsUndoTheirCompanions) {
  // The credential write fails: the new folder goes.
  Store::instance().failing_calls = {1};
  EXPECT_EQ(create_profile(app_, manual_draft(), std::nullopt).error(), "无法保存代理凭据：测试故障");
  EXPECT_TRUE(data_dirs().empty());
  EXPECT_FALSE(fs::exists(workspace_ / "profiles.json"));

  // The save fails after the password was stored: entry and folder both go, no alert.
  fill_store();
  Store::instance() = {};
  auto refused = create_profile(app_, manual_draft(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("超过 5000 个环境的安全上限"), std::string::npos) << refused.error();
  EXPECT_TRUE(Store::instance().entries.empty());
  EXPECT_TRUE(data_dirs().empty());
  EXPECT_FALSE(alert());

  // ... and the entry cannot be removed either: it waits in the queue and the alert is raised.
  Store::instance().calls = 0;
  // The count was set back to 0 just before, because the refused attempt above had already used up
  // calls.
  Store::instance().failing_calls = {2};  // 1: write, 2: delete
  auto orphaned = create_profile(app_, manual_draft(), std::nullopt);
  ASSERT_FALSE(orphaned);
  const std::string& m = orphaned.error();
  EXPECT_NE(m.find("；新环境未保存，临时系统凭据清理失败：无法删除代理凭据：测试故障；严重：1 条环境代理凭据未能回滚，"
                   "恢复告警已写入诊断；请立即重新填写原凭据；孤儿凭据已加入本地自动清理队列，重启或在诊断页重试"),
            std::string::npos)
      << m;
  // The queue names the profile, not the keyring entry: secret_of turns the id into the account's
  // entry name and finds the password that could not be deleted.
  auto queued = read_credential_cleanup_queue(workspace_).value();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(secret_of(queued[0]), "s3cret-pw");
  EXPECT_EQ(alert(), 1u);
}

TEST_F(ProfileOperationsTest, UpdateRefusesARunningProfileAndPutsTheEntryBackOnAFailedSave) {
  auto made = create_profile(app_, manual_draft(), std::nullopt);
  ASSERT_TRUE(made) << made.error();
  std::string id = (*made)["profile"]["id"];
  // The unchanged password writes nothing to the keyring.
  Store::instance().writes = 0;
  // The draft equals the one used for the create, password included, so the update succeeds
  // without a keyring write.
  ASSERT_TRUE(update_profile(app_, id, manual_draft()));
  EXPECT_EQ(Store::instance().writes, 0);
  {
    // The test process stands in for the browser, which gives the entry the identity of a live
    // process.
    auto me = *browser::read_process_identity(static_cast<std::uint32_t>(::getpid()));
    // The guard lives only inside this block, so the lock on the running map is free again before
    // update_profile is called.
    auto run = *app_.state<RuntimeState>().running.lock("test");
    run->emplace(id, std::make_shared<StillRunning>(me));
  }
  EXPECT_EQ(update_profile(app_, id, manual_draft()).error(), "请先停止环境再修改配置");
  app_.state<RuntimeState>().running.lock("test").value()->clear();

  // Switching to no proxy removes the entry; when the save then fails the old password is written back.
  ProfileDraft none = manual_draft("", "");
  none.proxyMode = "none";
  // A non-empty folder takes the place of the last-good copy. That file can then not be written,
  // so the save fails after the keyring entry has already been removed.
  fs::remove(workspace_ / "profiles.last-good.json");
  fs::create_directories(workspace_ / "profiles.last-good.json" / "blocked");
  auto failed = update_profile(app_, id, none);
  ASSERT_FALSE(failed);
  // Both sides are back to the old state: the password is in the keyring and the stored record
  // still uses the socks5 proxy.
  EXPECT_EQ(secret_of(id), "s3cret-pw");
  EXPECT_EQ(stored()[0].proxyMode, "socks5");
  // The write-back fails too: the alert is raised (a restore leaves no orphan to queue).
  Store::instance().unwritable = {cloud_account::account_scoped_name(id)};
  auto m = update_profile(app_, id, none).error();
  EXPECT_NE(m.find("；严重：1 条环境代理凭据未能回滚，恢复告警已写入诊断；请立即重新填写原凭据"), std::string::npos) << m;
  EXPECT_EQ(alert(), 1u);
  EXPECT_TRUE(read_credential_cleanup_queue(workspace_).value().empty());
}

TEST_F(ProfileOperationsTest, DuplicateGetsItsOwnFolderFingerprintAndPassword) {
  ProfileDraft d = manual_draft();
  d.browserEngine = BrowserEngine::Chromium;
  d.name = "A";
  auto made = create_profile(app_, d, std::nullopt);
  ASSERT_TRUE(made) << made.error();
  std::string source = (*made)["profile"]["id"];
  // Stands for data a browser left in the source folder; the copy must start without it.
  dovevid::testing::write_file(workspace_ / "profiles" / source / "Cookies", "browser data");
  auto copy = duplicate_profile(app_, source);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ((*copy)["action"], "duplicate");
  // The receipt names both sides: the requested id is the source, while the profile in it is the
  // copy.
  EXPECT_EQ((*copy)["requestedProfileId"], source);
  std::string id = (*copy)["profile"]["id"];
  EXPECT_EQ((*copy)["profile"]["name"], "A 副本");
  EXPECT_EQ(secret_of(id), "s3cret-pw");
  EXPECT_FALSE(fs::exists(workspace_ / "profiles" / id / "Cookies"));
  // The copy gets a fingerprint of its own; the same file in both folders would make the two
  // profiles look alike.
  EXPECT_NE(dovevid::testing::read_file(workspace_ / "profiles" / id / "fingerprint.json"),
            dovevid::testing::read_file(workspace_ / "profiles" / source / "fingerprint.json"));

  // A name that grows past 60 characters is refused by the save, and the copy is undone.
  auto list = stored();
  // The copy's suffix is a space and two characters, so 58 + 3 = 61 goes past the limit of 60,
  // while the 58-character source itself can still be saved.
  list[0].name = std::string(58, 'n');
  ASSERT_TRUE(write_profile_store(workspace_, list));
  auto refused = duplicate_profile(app_, list[0].id);
  ASSERT_FALSE(refused);
  // Two of each are left, the source and the first copy: the refused copy leaves no record, no
  // folder and no keyring entry.
  EXPECT_EQ(stored().size(), 2u);
  EXPECT_EQ(data_dirs().size(), 2u);
  EXPECT_EQ(Store::instance().entries.size(), 2u);

  // A missing source password refuses the copy.
  Store::instance().entries.clear();
  // The record still says that it has a password, but the keyring no longer does. The copy is
  // refused rather than made without its credentials.
  EXPECT_EQ(duplicate_profile(app_, source).error(),
            "源环境的系统代理密码缺失，无法安全复制；请先修复或移除认证配置");
  EXPECT_EQ(duplicate_profile(app_, "nobody").error(), "环境不存在");
}

TEST_F(ProfileOperationsTest, JournalRollBack) {
  const std::string a = new_uuid_v4(), b = new_uuid_v4(), c = new_uuid_v4();
  auto acct = [](const std::string& id) { return cloud_account::account_scoped_name(id); };
  // Three profiles: the second has no password, the third's deletion fails. The first is put back.
  Store::instance().entries = {{acct(a), "pa"}, {acct(c), "pc"}};
  Store::instance().undeletable = {acct(c)};
  // The entries are taken in order: a is deleted, b has nothing to delete, c fails. The password
  // of a is then written back, and the caller gets the error of c alone, because the rollback
  // itself succeeded.
  auto removed = remove_profile_credentials(workspace_, {a, b, c});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "无法删除代理凭据：测试故障");
  EXPECT_EQ(secret_of(a), "pa");
  EXPECT_FALSE(alert());

  // One restore and one deletion fail; the queue takes the orphan.
  Store::instance() = {};
  // A journal entry holds what the keyring had before the change. A secret means that rolling back
  // writes it again; no value means that the entry was new and has to be deleted.
  CredentialJournal journal;
  journal.push_back({a, ProfileSecret("old")});
  journal.push_back({b, std::nullopt});
  Store::instance().unwritable = {acct(a)};
  Store::instance().undeletable = {acct(b)};
  // The two counts differ on purpose. Both a and b could not be rolled back, which makes 2, but
  // only b is an orphan that a later deletion can clear, which makes 1.
  EXPECT_EQ(cleanup_profile_credentials(workspace_, "保存失败", journal),
            "保存失败；1 条孤儿环境凭据已加入自动清理队列；严重：2 条环境代理凭据未能回滚，恢复告警已写入诊断；请立即重新填写原凭据");
  EXPECT_EQ(read_credential_cleanup_queue(workspace_).value(), std::vector<std::string>{b});

  // A queue that refuses the orphans (damaged) says so with their number.
  dovevid::testing::write_file(workspace_ / "profile-credential-cleanup.json", "{");
  // The counts of 1 expected below cover c alone, so the call above must have emptied the journal:
  // a is still unwritable and would otherwise be counted again.
  journal.push_back({c, std::nullopt});
  Store::instance().undeletable = {acct(c)};
  auto m = cleanup_profile_credentials(workspace_, "保存失败", journal);
  // rfind from position 0 tests for a prefix, so the rest of the message is left open.
  EXPECT_EQ(m.rfind("保存失败；严重：1 条孤儿环境凭据未能原子加入自动清理队列；严重：1 条环境代理凭据未能回滚", 0), 0u) << m;

  // An empty journal gives the message unchanged.
  CredentialJournal none;
  // The damaged queue file is still in place, which shows that an empty journal does not report on
  // the queue.
  EXPECT_EQ(cleanup_profile_credentials(workspace_, "保存失败", none), "保存失败");
}

// A queue file that breaks a rule must be neither repaired nor overwritten, since it may be the
// only record of passwords left in the keyring.
TEST_F(ProfileOperationsTest, QueueFilesThatAreRefusedStayAsTheyAre) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The padding to 12 digits makes the order of the texts the order of the numbers, so ids(n) is
  // already sorted as a valid queue must be.
  auto ids = [](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("00000000-0000-4000-8000-{:012d}", i));
    return out;
  };
  // Builds a queue document that is valid by default; each case then changes one thing.
  auto doc = [](const Json& list, int version = 1, bool extra = false) {
    Json o = Json::object();
    o["version"] = version;
    o["updatedAt"] = "2026-01-01T00:00:00+00:00";
    o["profileIds"] = list;
    if (extra) o["note"] = "x";
    return o.dump(2);
  };
  // The cases mark out a valid queue: version 1, no unknown member, 1 to 256 ids in ascending
  // order without repeats, written in lower case with hyphens, and at most 65536 bytes. An empty
  // list is invalid because an empty queue is stored as no file at all.
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {doc(Json::array()), "环境凭据清理队列无效，现场已保留"},
      {doc(ids(257)), "环境凭据清理队列无效，现场已保留"},
      {doc({ids(2)[1], ids(2)[0]}), "环境凭据清理队列无效，现场已保留"},
      {doc({id, id}), "环境凭据清理队列无效，现场已保留"},
      {doc({"0F8FAD5B-D9CB-469F-A165-70867728950E"}), "环境凭据清理队列无效，现场已保留"},
      {doc({"0f8fad5bd9cb469fa16570867728950e"}), "环境凭据清理队列无效，现场已保留"},
      {doc({id}, 2), "环境凭据清理队列无效，现场已保留"},
      {doc({id}, 1, true), "环境凭据清理队列损坏，现场已保留"},
      {std::string(65537, ' '), "环境凭据清理队列超过安全大小，现场已保留"},
  };
  const fs::path path = workspace_ / "profile-credential-cleanup.json";
  fs::create_directories(workspace_);
  // Reading, adding and the room check must all give the same refusal, and the bytes are compared
  // after all three, so none of them may touch the file.
  for (const auto& c : cases) {
    dovevid::testing::write_file(path, c.bytes);
    EXPECT_EQ(read_credential_cleanup_queue(workspace_).error(), c.message);
    EXPECT_EQ(add_to_credential_cleanup_queue(workspace_, {id}).error(), c.message);
    EXPECT_EQ(check_credential_cleanup_queue_room(workspace_).error(), c.message);
    EXPECT_EQ(dovevid::testing::read_file(path), c.bytes);
  }
  fs::remove(path);

  // Capacity: 254 + 3 is refused untouched, 254 + 2 fills it, then the room check names 256.
  ASSERT_TRUE(write_credential_cleanup_queue(workspace_, ids(254)));
  std::string before = dovevid::testing::read_file(path);
  auto more = ids(257);
  // 254 + 3 = 257 is refused as a whole; the two ids that would still fit are not added.
  EXPECT_EQ(add_to_credential_cleanup_queue(workspace_, {more[254], more[255], more[256]}).error(),
            "环境凭据清理队列将超过 256 条上限");
  EXPECT_EQ(dovevid::testing::read_file(path), before);
  // The repeated id counts once, so 254 + 2 = 256 fills the queue exactly and the result is 2.
  EXPECT_EQ(add_to_credential_cleanup_queue(workspace_, {more[254], more[255], more[255]}).value(), 2u);
  // With no number given, the check asks for room for one more entry, and 256 + 1 is over the
  // capacity.
  EXPECT_EQ(check_credential_cleanup_queue_room(workspace_).error(),
            "本次操作最多可能产生 1 条待清理环境凭据，现有队列 256 条，超过 256 条安全容量；请先在诊断页完成孤儿凭据清理");
  // The queue is full here, yet the error is about the id, so ids are checked before the capacity.
  EXPECT_EQ(add_to_credential_cleanup_queue(workspace_, {"Env-1"}).error(), "环境凭据清理标识无效");
  // Writing an empty list removes the file, the counterpart of the refused empty list above.
  ASSERT_TRUE(write_credential_cleanup_queue(workspace_, {}));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ProfileOperationsTest, FlagsWriteOnlyAChangeAndPausingNeedsAStoppedProfile) {
  auto a = test::sample_profile("env-a");
  ASSERT_TRUE(write_profile_store(workspace_, {a, test::sample_profile("env-b")}));
  // The sample profile is not a favorite, so this asks for the state it already has.
  auto same = set_profile_favorite(app_, "env-a", false);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(stored()[0].updatedAt, a.updatedAt);  // nothing written
  auto fav = set_profile_favorite(app_, "env-a", true);
  ASSERT_TRUE(fav) << fav.error();
  EXPECT_NE(stored()[0].updatedAt, a.updatedAt);
  // Both calls leave an audit entry, also the one that changed nothing in the store.
  auto page = audit::read_audit_page(workspace_, 50).value();
  std::vector<std::string> messages;
  for (const auto& e : page)
    if (e.action == "set-profile-favorite") messages.push_back(e.message);
  EXPECT_EQ(messages.size(), 2u);
  // 65 characters and a dot are refused by the form of the id, whether or not such a profile
  // exists. "env-z" has a valid form and is refused only because it is not in the store.
  EXPECT_EQ(set_profile_favorite(app_, std::string(65, 'a'), true).error(), "环境 ID 无效");
  EXPECT_EQ(set_profile_favorite(app_, "a.b", true).error(), "环境 ID 无效");
  EXPECT_EQ(set_profile_favorite(app_, "env-z", true).error(), "环境不存在");

  fs::create_directories(workspace_ / "profiles" / "env-b");
  auto me = *browser::read_process_identity(static_cast<std::uint32_t>(::getpid()));
  app_.state<RuntimeState>().running.lock("test").value()->emplace("env-b", std::make_shared<StillRunning>(me));
  // Pausing needs a stopped profile, so the entry put in the running map for env-b is enough to
  // refuse it.
  EXPECT_EQ(set_profile_launch_paused(app_, "env-b", true).error(), "请先停止环境再暂停");
  auto resumed = set_profile_launch_paused(app_, "env-b", false);  // resuming a running profile is allowed
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ((*resumed)["action"], "launch-pause");
  app_.state<RuntimeState>().running.lock("test").value()->clear();
}
