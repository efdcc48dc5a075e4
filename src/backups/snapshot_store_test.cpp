// Snapshots: the manifest's reading rules, the catalogue's refusals, creation (caches and Chromium's leftovers
// left out, every file hashed), retention, the commands' read-back reports and the trash's removal.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "app_lifecycle/data_policy.hpp"
#include "audit/audit_reading.hpp"
#include "browser/process_identity.hpp"
#include "backups/snapshot_store.hpp"
#include "base/digest.hpp"
#include "cloud_account/account_workspace.hpp"
#include "profiles/memory_profile_credentials.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "profiles/test_profiles.hpp"
#include "profiles/trash_operations.hpp"
#include "support/test_env.hpp"

using namespace dovevid;
using namespace dovevid::backups;
namespace fs = std::filesystem;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

namespace {

// The pinned clock, in nanoseconds since the epoch. It lives at namespace scope because
// set_backup_clock_for_tests takes a plain function pointer, which cannot carry captured state.
std::atomic<std::int64_t> g_now_ns{0};
UtcTime test_now() { return UtcTime{std::chrono::nanoseconds{g_now_ns.load()}}; }
// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time. Time
// stands still between calls: snapshots made without a call in between share one creation time.
void set_now(std::string_view text) { g_now_ns = parse_rfc3339(text)->time_since_epoch().count(); }

// 64 hex digits, the length of a SHA-256 digest in hex. It belongs to no file, which is enough for
// the manifest cases because parsing opens no files.
const std::string kHash(64, 'a');

// A running-table entry that never reports an exit, so the profile it is filed under counts as
// running until the test clears the table.
class StillRunning : public profiles::RunningBrowserEntry {
 public:
  explicit StillRunning(browser::ProcessIdentity identity) : identity_(std::move(identity)) {}
  browser::ProcessIdentity recorded_identity() const override { return identity_; }
  Result<bool> has_exited() override { return false; }
  // Reports a process tree made of the root alone, echoing whatever id it is asked about.
  Result<profiles::IsolationObservation> observe(std::string_view id) override {
    profiles::IsolationObservation o;
    o.profileId = std::string(id);
    o.root = identity_;
    o.tree = {identity_};
    return o;
  }
  std::optional<profiles::LeaseBindingFacts> lease_binding() const override { return std::nullopt; }

 private:
  browser::ProcessIdentity identity_;
};

// Builds the manifest by plain concatenation, with nothing escaped. The id gets its quotes here,
// while name and created must bring their own and version, size and count go in as bare JSON, so a
// case can place any JSON value there. The profile is fixed to env-a.
std::string manifest_text(const std::string& id, const std::string& extra_files = "[]", std::string version = "2",
                          std::string name = "\"环境\"", std::string created = "\"2026-01-01T00:00:00+00:00\"",
                          std::string size = "0", std::string count = "0") {
  return "{\"id\":\"" + id + "\",\"profileId\":\"env-a\",\"profileName\":" + name +
         ",\"reason\":\"手动快照\",\"createdAt\":" + created + ",\"sizeBytes\":" + size + ",\"fileCount\":" + count +
         ",\"formatVersion\":" + version + ",\"files\":" + extra_files + "}";
}

// Gives each test a workspace, an application context and a clock that starts at noon on
// 2026-01-01. Helpers either go through the real commands (create) or write straight into the
// store (plant), so faults can be set up that creation itself would refuse.
class BackupsTest : public dovevid::testing::IsolatedTest {
 protected:
  // The starting time matters to the catalogue cases: manifests dated a few minutes after 12:00
  // are measured against it.
  void SetUp() override {
    cloud_account::reset_account_selection_for_tests();
    workspace_ = *profiles::resolve_workspace_dir();
    profiles::testing::MemoryProfileCredentials::install();
    set_now("2026-01-01T12:00:00Z");
    set_backup_clock_for_tests(&test_now);
  }
  // The clock, the snapshot remover and the credentials are installed outside the fixture object,
  // so they would outlive it and reach the next test. The remover is cleared here even though a
  // single test installs it.
  void TearDown() override {
    set_backup_clock_for_tests(nullptr);
    profiles::install_profile_snapshot_remover(nullptr);
    profiles::testing::MemoryProfileCredentials::uninstall();
    cloud_account::reset_account_selection_for_tests();
  }
  // Writes the given list as the profile store and makes an empty data folder for each profile. A
  // failed ASSERT here ends this helper, not the calling test.
  void store(std::vector<profiles::BrowserProfile> list) {
    ASSERT_TRUE(profiles::write_profile_store(workspace_, list));
    for (const auto& p : list) fs::create_directories(workspace_ / "profiles" / p.id);
  }
  fs::path data(const std::string& id) { return workspace_ / "profiles" / id; }
  // Puts a snapshot folder in place without going through creation. The data folder stays empty
  // whatever the manifest says, which is fine for listing tests: listing does not compare the tree
  // with the manifest.
  fs::path plant(const std::string& id, const std::string& text) {
    fs::path dir = workspace_ / "backups" / id;
    fs::create_directories(dir / "data");
    write_file(dir / "backup.json", text);
    return dir;
  }
  // Makes a snapshot through the command, so the manual retention and the audit entry happen too.
  // A failure is recorded without stopping the test, and the returned id is then empty.
  std::string create(const std::string& profile) {
    auto r = create_profile_backup(app_, profile);
    EXPECT_TRUE(r) << r.error();
    return r ? std::string((*r)["record"]["id"]) : std::string();
  }
  // Filters one audit page of up to 200 events by action. An unreadable audit gives an empty list,
  // so callers check the size before indexing. Tests take back() as the latest event.
  std::vector<audit::AuditEvent> events(std::string_view action) {
    std::vector<audit::AuditEvent> out;
    if (auto page = audit::read_audit_page(workspace_, 200))
      for (auto& e : *page)
        if (e.action == action) out.push_back(e);
    return out;
  }
  fs::path workspace_;
  command::AppContext app_;
};

TEST_F(BackupsTest, EmptyListingCreatesTheStore) {
  auto listed = list_profile_backups(std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["formatVersion"], 1);
  EXPECT_TRUE((*listed)["profileId"].is_null());
  EXPECT_EQ((*listed)["total"], 0);
  EXPECT_TRUE(fs::is_directory(workspace_ / "backups"));
  // The space makes the id invalid, and the filter is refused before it could be mistaken for a
  // profile without snapshots.
  EXPECT_EQ(list_profile_backups(std::string("bad id")).error(), "环境 ID 无效");
}

// Each case differs from a valid manifest in one respect. Format 0 with no file list is accepted
// with totals of 5 bytes and 3 files, since it has nothing to check them against. Format 2 must
// add up: one file of 1 byte with a stated size of 2, or a stated count of 2, is refused. "Ab" and
// "aB" count as the same path, so a snapshot cannot hold names that differ in case alone.
TEST_F(BackupsTest, ManifestReadingRules) {
  const std::string id = "0b9e3f0c-6a43-4f43-9d7e-1f8a3c5b2d11";
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  } cases[] = {
      {manifest_text(id), ""},
      {manifest_text(id, "[]", "0", "\"环境\"", "\"2026-01-01T00:00:00Z\"", "5", "3"), ""},
      {manifest_text(id, "[]", "1"), "不支持的快照格式版本：1"},
      {manifest_text(id, "[]", "3"), "不支持的快照格式版本：3"},
      {manifest_text(id, "[{\"path\":\"a\",\"sizeBytes\":1,\"sha256\":\"" + kHash + "\"}]", "2", "\"环境\"",
                     "\"2026-01-01T00:00:00Z\"", "1", "1"),
       ""},
      {manifest_text(id, "[{\"path\":\"a\",\"sizeBytes\":1,\"sha256\":\"" + kHash + "\"}]", "2", "\"环境\"",
                     "\"2026-01-01T00:00:00Z\"", "2", "1"),
       "快照文件清单体积与汇总不一致"},
      {manifest_text(id, "[{\"path\":\"a\",\"sizeBytes\":1,\"sha256\":\"" + kHash + "\"}]", "2", "\"环境\"",
                     "\"2026-01-01T00:00:00Z\"", "1", "2"),
       "快照文件清单数量无效"},
      {manifest_text(id, "[{\"path\":\"Ab\",\"sizeBytes\":0,\"sha256\":\"" + kHash +
                             "\"},{\"path\":\"aB\",\"sizeBytes\":0,\"sha256\":\"" + kHash + "\"}]",
                     "2", "\"环境\"", "\"2026-01-01T00:00:00Z\"", "0", "2"),
       "快照文件清单包含不安全或重复路径"},
      {manifest_text(id, "[{\"path\":\"../x\",\"sizeBytes\":0,\"sha256\":\"" + kHash + "\"}]", "2", "\"环境\"",
                     "\"2026-01-01T00:00:00Z\"", "0", "1"),
       "快照文件清单包含不安全或重复路径"},
      {manifest_text(id, "[{\"path\":\"a\\\\b\",\"sizeBytes\":0,\"sha256\":\"" + kHash + "\"}]", "2", "\"环境\"",
                     "\"2026-01-01T00:00:00Z\"", "0", "1"),
       "快照文件清单包含不安全或重复路径"},
      {manifest_text(id, "[{\"path\":\"a\",\"sizeBytes\":0,\"sha256\":\"" + kHash + "\",\"x\":1}]", "2",
                     "\"环境\"", "\"2026-01-01T00:00:00Z\"", "0", "1"),
       "备份清单已损坏：文件条目必须恰好包含 path、sizeBytes、sha256"},
      {"{\"id\":\"" + id + "\",\"id\":\"" + id + "\"}", "备份清单已损坏：JSON 无效或包含重复成员"},
      {"[]", "备份清单已损坏：清单不是 JSON 对象"},
  };
  // Messages are compared in full because they reach the user; the text of the failing case is
  // printed with each mismatch.
  for (const auto& c : cases) {
    auto m = parse_backup_manifest(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(m) << c.text << " " << m.error();
    } else {
      // Must stop the test on an unexpected success, because the next line reads the error of a
      // result that would have none.
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error(), c.message) << c.text;
    }
  }
  // Unknown top-level members are ignored; a round trip gives the same bytes.
  auto extra = parse_backup_manifest(manifest_text(id).insert(1, "\"future\":true,"));
  // The extra member was inserted at offset 1, just after the opening brace, so the text stays
  // valid JSON.
  ASSERT_TRUE(extra) << extra.error();
  auto bytes = serialize_backup_manifest(*extra);
  ASSERT_TRUE(bytes);
  // The written manifest ends at the closing brace, without a trailing newline.
  EXPECT_EQ(bytes->back(), '}');
  EXPECT_EQ(*serialize_backup_manifest(*parse_backup_manifest(*bytes)), *bytes);
}

// One bad entry makes the whole listing fail rather than being left out, so a caller cannot prune
// or report from a partial catalogue. Each case plants a single fault and expects the message of
// the check that catches it.
TEST_F(BackupsTest, CatalogueRefusesAsAWhole) {
  const std::string id = "0b9e3f0c-6a43-4f43-9d7e-1f8a3c5b2d11";
  struct Case {
    std::string label;
    // Receives the empty backups folder. Some cases ignore it and call the fixture's plant helper,
    // which writes to the same place.
    std::function<void(const fs::path&)> plant;
    std::string message;
  } cases[] = {
      {"stray file", [&](const fs::path& r) { write_file(r / "stray", "x"); },
       "备份目录包含异常目录项，已拒绝生成不完整目录"},
      {"link", [&](const fs::path& r) { fs::create_directory_symlink("/tmp", r / id); },
       "备份目录包含异常目录项，已拒绝生成不完整目录"},
      {"no manifest", [&](const fs::path& r) { fs::create_directories(r / id / "data"); }, "无法读取备份清单属性"},
      {"oversized manifest",
       [&](const fs::path& r) {
         fs::create_directories(r / id / "data");
         // The comma expression first writes an empty file and then yields its path, as
         // resize_file needs an existing file. Growing it to 67,108,865 bytes, one over the limit,
         // avoids building that much text in memory.
         fs::resize_file((write_file(r / id / "backup.json", ""), r / id / "backup.json"), kMaxManifestBytes + 1);
       },
       "备份清单类型或体积无效"},
      {"name not id", [&](const fs::path& r) {
         // The manifest is valid in itself; the fault is that the folder is called "other" while
         // the record carries a different id.
         fs::create_directories(r / "other" / "data");
         write_file(r / "other" / "backup.json", manifest_text(id));
       }, "备份记录身份、文本、时间或计数无效"},
      {"61 characters", [&](const fs::path&) { plant(id, manifest_text(id, "[]", "2", "\"" + std::string(61, 'n') + "\"")); },
       "备份记录身份、文本、时间或计数无效"},
      {"only spaces", [&](const fs::path&) { plant(id, manifest_text(id, "[]", "2", "\"   \"")); },
       "备份记录身份、文本、时间或计数无效"},
      {"+6 minutes", [&](const fs::path&) { plant(id, manifest_text(id, "[]", "2", "\"环境\"", "\"2026-01-01T12:06:00Z\"")); },
       "备份记录身份、文本、时间或计数无效"},
      {"bad time", [&](const fs::path&) { plant(id, manifest_text(id, "[]", "2", "\"环境\"", "\"yesterday\"")); },
       "备份记录时间无效"},
      {"ids equal ignoring case", [&](const fs::path&) {
         // Both folders are valid on their own and can sit side by side on a case-sensitive file
         // system. Only the comparison across entries finds the clash.
         plant(id, manifest_text(id));
         std::string upper = "0B9E3F0C-6A43-4F43-9D7E-1F8A3C5B2D11";
         plant(upper, manifest_text(upper));
       }, "备份目录包含重复记录身份，已拒绝生成目录"},
  };
  for (const auto& c : cases) {
    fs::path root = workspace_ / "backups";
    // Starting from an empty store keeps one case's fault from answering for the next. For the
    // link case remove_all deletes the link itself and does not descend into /tmp.
    fs::remove_all(root);
    fs::create_directories(root);
    c.plant(root);
    auto listed = list_backup_records(std::nullopt);
    ASSERT_FALSE(listed) << c.label;
    EXPECT_EQ(listed.error(), c.message) << c.label;
  }
  // 60 characters and +4 minutes are accepted.
  fs::remove_all(workspace_ / "backups");
  // The accepted side of two limits: 60 characters pass where 61 fail, and a time 4 minutes ahead
  // of the 12:00 clock passes where 6 minutes ahead fails.
  plant(id, manifest_text(id, "[]", "2", "\"" + std::string(60, 'n') + "\"", "\"2026-01-01T12:04:00Z\""));
  auto listed = list_backup_records(std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 1u);
}

// Chromium's singleton links and its socket folder, caches at any depth in any case, and near-cache names.
void fill_profile(const fs::path& d) {
  // Four of the files written here belong in a snapshot: Caches/a, Preferences, CacheStorage/entry
  // and Local State. A cache is matched by its whole name, so "Caches" and "CacheStorage" stay,
  // while "GPUCACHE" goes despite its case.
  fs::create_directories(d / "Default/Cache/Cache_Data");
  write_file(d / "Default/Cache/Cache_Data/f_000001", "cached");
  fs::create_directories(d / "Default/Code Cache/js");
  write_file(d / "Default/Code Cache/js/index", "code");
  fs::create_directories(d / "Default/Service Worker/CacheStorage");
  write_file(d / "Default/Service Worker/CacheStorage/entry", "kept");
  fs::create_directories(d / "Default/Caches");
  write_file(d / "Default/Caches/a", "kept too");
  fs::create_directories(d / "Default/deep/GPUCACHE");
  write_file(d / "Default/deep/GPUCACHE/x", "skipped");
  // A plain file, not a folder: the cache names apply to files as well, and the creation test
  // expects this one to be left out.
  write_file(d / "Default/deep/cache", "a plain file named cache");
  write_file(d / "Local State", "{}");
  write_file(d / "Default/Preferences", "{\"a\":1}");
  // Both singleton links point at nothing that exists, so code that follows them would see no file
  // instead of a link.
  fs::create_symlink("host-1234", d / "SingletonLock");
  fs::create_symlink("/tmp/x/SingletonCookie", d / "SingletonCookie");
  fs::create_directories(d / ".vodu-runtime-tmp/org.chromium.Chromium.Ab12Cd");
  // Bound by a short relative name: the folder's full path is longer than a socket address holds.
  const fs::path here = fs::current_path();
  // The working directory belongs to the whole process, so it is changed just for the bind and put
  // back afterwards.
  fs::current_path(d / ".vodu-runtime-tmp/org.chromium.Chromium.Ab12Cd");
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "SingletonSocket");
  // Binding creates the socket entry in the folder, and closing the descriptor does not remove it,
  // so the copy still meets a socket file.
  const int bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::close(s);
  // Restored before the check below, because a failed ASSERT returns at once and would leave later
  // tests running in this folder.
  fs::current_path(here);
  ASSERT_EQ(bound, 0);
  fs::create_symlink("host-1234", d / ".vodu-runtime-tmp/org.chromium.Chromium.Ab12Cd/SingletonCookie");
}

// Checks a snapshot from three sides: the report the command returns, the manifest read back from
// disk, and the digests recomputed from the copied files.
TEST_F(BackupsTest, CreateCopiesWhatTheBrowserNeedsAndVerifies) {
  store({profiles::test::sample_profile("env-a", "工作")});
  fill_profile(data("env-a"));
  // An ASSERT that fails inside fill_profile ends just that helper, so the test confirms for
  // itself that the socket is there.
  ASSERT_TRUE(fs::is_socket(data("env-a") / ".vodu-runtime-tmp/org.chromium.Chromium.Ab12Cd/SingletonSocket"));
  auto report = create_profile_backup(app_, "env-a");
  ASSERT_TRUE(report) << report.error();
  const Json& r = *report;
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  // Compared as a list, so the order of the members is part of the expectation as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"formatVersion", "appVersion", "generatedAt", "action", "requestedProfileId",
                                            "requestedBackupId", "requestedKeep", "record", "pruned", "warning",
                                            "profileBackupTotal", "backupTotal", "restoredDataVerified",
                                            "persistedStateVerified"}));
  EXPECT_EQ(r["action"], "create");
  EXPECT_EQ(r["record"]["profileName"], "工作");
  EXPECT_EQ(r["record"]["reason"], "手动快照");
  EXPECT_EQ(r["record"]["fileCount"], 4);
  const fs::path dir = workspace_ / "backups" / std::string(r["record"]["id"]);
  auto m = read_backup_manifest(dir / "backup.json");
  ASSERT_TRUE(m) << m.error();
  std::vector<std::string> paths;
  for (const auto& f : m->files) {
    paths.push_back(f.path);
    // The digest is computed from the copy in the snapshot, not from the profile, so a damaged
    // copy would show here.
    EXPECT_EQ(f.sha256, sha256_lower_hex(read_file(dir / "data" / f.path)));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"Default/Caches/a", "Default/Preferences",
                                             "Default/Service Worker/CacheStorage/entry", "Local State"}));
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_FALSE(fs::exists(dir / "data/Default/Cache"));
  EXPECT_FALSE(fs::exists(dir / "data/Default/deep/cache"));
  // exists() on the path would follow the link, and its target is missing, so a copied link would
  // look absent. symlink_status looks at the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "data/SingletonLock")));
  EXPECT_FALSE(fs::exists(dir / "data/.vodu-runtime-tmp/org.chromium.Chromium.Ab12Cd"));
  // sha256sum -c is the oracle of the written digests.
  std::string list;
  // sha256sum expects the digest, two characters and then the path; the paths are relative, hence
  // the cd into the data folder below.
  for (const auto& f : m->files) list += f.sha256 + "  " + f.path + "\n";
  write_file(root() / "sums", list);
  const std::string cmd = "cd '" + (dir / "data").string() + "' && sha256sum --quiet -c '" + (root() / "sums").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_EQ(events("create-backup").size(), 1u);
  EXPECT_EQ(events("create-backup")[0].message, "快照已创建");
}

TEST_F(BackupsTest, CreateRefusals) {
  store({profiles::test::sample_profile("env-a"), profiles::test::sample_profile("env-b")});
  // A request for an unknown profile still leaves an audit event, marked as failed.
  EXPECT_EQ(create_profile_backup(app_, "env-z").error(), "环境不存在");
  ASSERT_EQ(events("create-backup").size(), 1u);
  EXPECT_FALSE(events("create-backup")[0].success);
  fs::create_directories(data("env-a") / "Default");
  // A link anywhere in the profile refuses the snapshot while its size is being measured, before a
  // snapshot folder exists; the store is therefore still empty below.
  fs::create_symlink("/etc", data("env-a") / "Default/link");
  EXPECT_EQ(create_profile_backup(app_, "env-a").error(), "环境数据包含链接或重解析点，已拒绝计算备份空间");
  EXPECT_TRUE(fs::is_empty(workspace_ / "backups"));
  // An empty profile gives an empty snapshot.
  auto empty = create_profile_backup(app_, "env-b");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["record"]["sizeBytes"], 0);
  EXPECT_EQ((*empty)["record"]["fileCount"], 0);
  // A name a manifest could not carry is refused at creation, not in every later listing.
  write_file(data("env-b") / "a\\b", "x");
  // On Linux a backslash is an ordinary file name character, but the manifest rules refuse it in a
  // path. Had the snapshot been written, its manifest would make every later listing fail.
  EXPECT_EQ(create_profile_backup(app_, "env-b").error(), "快照文件路径无效");
  fs::remove(data("env-b") / "a\\b");
  // The byte 0xFF cannot occur in UTF-8, so this name has no form the JSON manifest could hold.
  write_file(data("env-b") / std::string("bad\xff"), "x");
  EXPECT_EQ(create_profile_backup(app_, "env-b").error(), "快照包含无法表示的文件名");
  auto listed = list_backup_records(std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  // The one entry is the empty snapshot. That the listing succeeds also shows the refused attempts
  // left no half-made folder behind, since a stray entry would fail it.
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(BackupsTest, RetentionDeleteAndPrune) {
  store({profiles::test::sample_profile("env-a"), profiles::test::sample_profile("env-b")});
  write_file(data("env-a") / "f", "abc");
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) {
    // Hours 00 to 10 give every snapshot its own time, so which one is oldest does not depend on
    // the tie-break by id. The zero is added below 10 to keep the hour at two digits.
    set_now("2026-01-01T" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00:00Z");
    ids.push_back(create("env-a"));
  }
  create("env-b");
  auto listed = list_backup_records(std::string("env-a"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 10u);  // the eleventh create pruned the oldest
  EXPECT_EQ(listed->front().first.id, ids.back());
  EXPECT_FALSE(fs::exists(workspace_ / "backups" / ids.front()));

  auto deleted = delete_profile_backup(app_, ids[5]);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ((*deleted)["action"], "delete");
  EXPECT_EQ((*deleted)["profileBackupTotal"], 9);
  // Nine snapshots of env-a remain and one of env-b: the first total counts the profile, the
  // second the whole store.
  EXPECT_EQ((*deleted)["backupTotal"], 10);
  // A well-formed id whose snapshot is gone and a malformed id get different messages.
  EXPECT_EQ(delete_profile_backup(app_, ids[5]).error(), "备份记录目录缺失");
  EXPECT_EQ(delete_profile_backup(app_, "not-a-uuid").error(), "备份 ID 无效");

  // The cases run in order, each on what the previous one left, starting from 9. A keep of 25 is
  // lowered to 10 and removes nothing; no value gives 3 and removes 6; 0 is raised to 1 and
  // removes 2; 1 then finds nothing to remove. Reordering them changes the expected numbers.
  struct Case {
    std::optional<std::uint64_t> keep;
    std::uint64_t used, pruned, left;
  } cases[] = {{25, 10, 0, 9}, {std::nullopt, 3, 6, 3}, {0, 1, 2, 1}, {1, 1, 0, 1}};
  for (const auto& c : cases) {
    auto pruned = prune_profile_backup_history(app_, "env-a", c.keep);
    ASSERT_TRUE(pruned) << pruned.error();
    EXPECT_EQ((*pruned)["requestedKeep"], c.used);
    EXPECT_EQ((*pruned)["pruned"], c.pruned);
    EXPECT_EQ((*pruned)["profileBackupTotal"], c.left);
    // The extra one is env-b's snapshot, which pruning env-a must leave alone.
    EXPECT_EQ((*pruned)["backupTotal"], c.left + 1);
  }
  EXPECT_EQ(events("delete-backup").size(), 1u);
  EXPECT_EQ(events("prune-backup-history").back().message, "已清理 0 份旧快照");
}

// The report compares the catalogue before the change with the one on disk after it. Here the
// before list is empty and no record is given, while the store holds one snapshot, so the
// difference cannot come from a prune.
TEST_F(BackupsTest, ReportRefusesAChangeItDidNotMake) {
  store({profiles::test::sample_profile("env-a")});
  create("env-a");
  BackupReportRequest q;
  q.action = BackupAction::Prune;
  q.profileId = "env-a";
  q.keep = 3;
  // The catalogue before says nothing existed: the one on disk disagrees.
  EXPECT_EQ(build_backup_action_report(q).error(), "快照写入后的持久化目录与预期结果不一致，请刷新后运行系统诊断");
  // One above the manual maximum of 10. The different message shows that the request itself is
  // refused, not the state on disk.
  q.keep = 11;
  EXPECT_EQ(build_backup_action_report(q).error(), "快照写入结果与请求身份不一致");
}

TEST_F(BackupsTest, PruningFailureBecomesAWarning) {
  if (dovevid::testing::running_as_root()) GTEST_SKIP() << "permissions do not bind root";
  store({profiles::test::sample_profile("env-a")});
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    // Ten snapshots are exactly the number kept, so nothing is pruned until the eleventh. A single
    // digit is enough for the hour here.
    set_now("2026-01-01T0" + std::to_string(i) + ":00:00Z");
    ids.push_back(create("env-a"));
  }
  // The oldest cannot be removed: its data folder is closed to writes.
  write_file(workspace_ / "backups" / ids[0] / "data" / "x", "");
  // The profile is empty, so without the extra file this folder would be empty too and could be
  // removed through its parent. With a file inside, the missing write permission blocks the
  // removal.
  const fs::path locked = workspace_ / "backups" / ids[0] / "data";
  // Keep the manifest valid: an extra file in data is not part of the listing's checks.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  set_now("2026-01-01T11:00:00Z");
  auto r = create_profile_backup(app_, "env-a");
  // Write access comes back before any assertion can end the test, so the workspace can still be
  // cleaned up.
  fs::permissions(locked, fs::perms::owner_all);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::string((*r)["warning"]).starts_with("快照已创建，但旧快照清理失败：无法清理旧快照："));
  // The new snapshot counts although pruning failed: ten old ones plus this one, with none pruned.
  // The command succeeds and carries the failure as a warning.
  EXPECT_EQ((*r)["profileBackupTotal"], 11);
  EXPECT_EQ((*r)["pruned"], 0);
  EXPECT_EQ(events("create-backup").back().message, "快照已创建，但旧快照保留策略清理失败");
}

TEST_F(BackupsTest, RunningProfileIsRefused) {
  store({profiles::test::sample_profile("env-a")});
  std::string id = create("env-a");
  {
    // The test's own process supplies the identity, so it describes a process that really is
    // alive.
    auto me = *browser::read_process_identity(static_cast<std::uint32_t>(::getpid()));
    // The lock is taken and released within this one statement. Holding it longer would get in the
    // way of the commands below, which look at the same table.
    app_.state<profiles::RuntimeState>().running.lock("test").value()->emplace("env-a", std::make_shared<StillRunning>(me));
  }
  EXPECT_EQ(create_profile_backup(app_, "env-a").error(), "请先停止环境再创建快照");
  EXPECT_EQ(prune_profile_backup_history(app_, "env-a", 1).error(), "请先停止环境再清理快照");
  EXPECT_TRUE(delete_profile_backup(app_, id));  // deleting a snapshot of a running profile is allowed
  app_.state<profiles::RuntimeState>().running.lock("test").value()->clear();
}

TEST_F(BackupsTest, AutomaticSnapshotDue) {
  auto at = [](std::string_view t) { return *parse_rfc3339(t); };
  BackupRecord automatic{"i", "env-a", "n", std::string(kReasonPreLaunch), "2026-01-01T00:00:00+00:00", 0, 0};
  BackupRecord manual = automatic;
  manual.reason = std::string(kReasonManual);
  manual.createdAt = "2026-01-01T23:00:00+00:00";
  // With no records at all a snapshot is due, and the next check shows that a manual one taken
  // half an hour earlier does not change that.
  EXPECT_TRUE(is_automatic_snapshot_due({}, 24, at("2026-01-01T01:00:00Z")));
  EXPECT_TRUE(is_automatic_snapshot_due({manual}, 24, at("2026-01-01T23:30:00Z")));
  // 23 hours 59 minutes after the automatic snapshot it is not yet due; at exactly 24 hours,
  // checked next, it is. The limit itself counts as due.
  EXPECT_FALSE(is_automatic_snapshot_due({automatic, manual}, 24, at("2026-01-01T23:59:00Z")));
  EXPECT_TRUE(is_automatic_snapshot_due({automatic}, 24, at("2026-01-02T00:00:00Z")));
}

TEST_F(BackupsTest, TrashRemovalTakesTheSnapshots) {
  // Connects the trash to the snapshot store through the same hook a permanent delete uses;
  // TearDown takes it out again.
  profiles::install_profile_snapshot_remover(&remove_profile_snapshots);
  store({profiles::test::sample_profile("env-a"), profiles::test::sample_profile("env-b")});
  create("env-a");
  create("env-a");
  std::string other = create("env-b");
  auto removed = profiles::remove_profile_snapshots(app_, "env-a");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 2u);
  auto listed = list_backup_records(std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().first.id, other);
  // The joined path: a permanent delete from the trash takes the profile's snapshots.
  auto trashed = profiles::delete_profile(app_, "env-a");
  ASSERT_TRUE(trashed) << trashed.error();
  create_profile_snapshot("env-b", kReasonManual);
  auto gone = profiles::permanently_delete_profile(app_, std::string((*trashed)["trashRecord"]["id"]));
  ASSERT_TRUE(gone) << gone.error();
  // The snapshot made at the start and the one just added: deleting env-a for good touches
  // neither.
  ASSERT_EQ(list_backup_records(std::string("env-b"))->size(), 2u);
  // A snapshot holding a link is never removed, and the failure carries the trash's label.
  fs::create_symlink("/etc", workspace_ / "backups" / other / "data" / "link");
  EXPECT_EQ(profiles::remove_profile_snapshots(app_, "env-b").error(), "快照数据包含链接或重解析点");
  // ...and it stops the permanent delete with the trash's message.
  auto trashed_b = profiles::delete_profile(app_, "env-b");
  // Moving the profile to the trash still works with the link in place; the refusal comes at the
  // permanent delete.
  ASSERT_TRUE(trashed_b) << trashed_b.error();
  auto refused = profiles::permanently_delete_profile(app_, std::string((*trashed_b)["trashRecord"]["id"]));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "快照数据包含链接或重解析点");
  // The link pointed at /etc, so a file there still being present shows the removal did not go
  // through it.
  EXPECT_TRUE(fs::exists("/etc/hostname"));
}

}  // namespace

namespace {

TEST_F(BackupsTest, PreLaunchSnapshotFollowsThePolicy) {
  store({profiles::test::sample_profile("env-a")});
  write_file(data("env-a") / "f", "abc");
  // Off by default: nothing is taken and nothing is due.
  auto none = create_pre_launch_snapshot("env-a");
  ASSERT_TRUE(none) << none.error();
  // A successful result holding no record: the launch may go on without a snapshot. A failed
  // result would stop it.
  EXPECT_FALSE(*none);
  app_lifecycle::DataPolicy policy;
  policy.automatic_backup_enabled = true;
  policy.automatic_backup_interval_hours = 24;
  policy.backup_keep_per_profile = 2;
  ASSERT_TRUE(app_lifecycle::save_data_policy(workspace_, policy));
  EXPECT_FALSE(*check_pre_launch_snapshot_due("env-a", false));  // never launched: no snapshot
  EXPECT_TRUE(*check_pre_launch_snapshot_due("env-a", true));
  create("env-a");  // a manual snapshot does not count
  // The manual snapshot was taken at the current clock time, yet an automatic one is still due.
  EXPECT_TRUE(*check_pre_launch_snapshot_due("env-a", true));

  // The steps build on each other. The first finds just the manual snapshot and takes one; 23
  // hours 59 minutes later nothing is due; at exactly 24 hours the next is taken, and again a day
  // after that.
  struct Step {
    std::string now;
    bool taken;
  } steps[] = {{"2026-01-02T00:00:00Z", true},  {"2026-01-02T23:59:00Z", false}, {"2026-01-03T00:00:00Z", true},
               {"2026-01-04T00:00:00Z", true}};
  for (const auto& s : steps) {
    set_now(s.now);
    // Built anew in each step and asked before the snapshot is made, because it answers from the
    // catalogue as it was read here and taking the snapshot would change the answer.
    auto due = pre_launch_snapshot_due_checker();
    ASSERT_TRUE(due) << due.error();
    EXPECT_EQ(*(*due)("env-a", true), s.taken) << s.now;
    auto taken = create_pre_launch_snapshot("env-a");
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->has_value(), s.taken) << s.now;
    if (*taken) EXPECT_EQ((*taken)->reason, "启动前自动快照");
  }
  auto listed = list_backup_records(std::string("env-a"));
  ASSERT_TRUE(listed);
  // Four snapshots were made, one manual and three automatic. Two remaining means the manual one
  // counts towards the limit as well and is not spared.
  EXPECT_EQ(listed->size(), 2u);  // pruned to the policy's keep count
  // One event for each snapshot taken; the step that was not due adds none.
  ASSERT_EQ(events("automatic-backup").size(), 3u);
  EXPECT_EQ(events("automatic-backup").back().message, "环境启动前已创建自动快照");
  // A damaged catalogue stops the launch.
  write_file(workspace_ / "backups" / "stray", "x");
  // Two days after the last automatic snapshot, so one is due and the catalogue has to be read.
  set_now("2026-01-06T00:00:00Z");
  EXPECT_EQ(create_pre_launch_snapshot("env-a").error(), "备份目录包含异常目录项，已拒绝生成不完整目录");
  // The shared checker fails when it is built, so a bulk preview learns of the damage before
  // asking about any profile.
  EXPECT_FALSE(pre_launch_snapshot_due_checker());
}

}  // namespace
