// The trash: delete, list, restore, purge and permanent delete round trips, the catalog's refusals, the
// start-up repair and the orphan queue, on a keyring stand-in.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <filesystem>

#include "audit/audit_reading.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "cloud_account/account_workspace.hpp"
#include "profiles/memory_profile_credentials.hpp"
#include "profiles/profile_operations.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/test_profiles.hpp"
#include "profiles/trash_operations.hpp"
#include "proxies/proxy_store.hpp"
#include "support/test_env.hpp"

using namespace dovevid;
using namespace dovevid::profiles;
namespace fs = std::filesystem;
using Store = dovevid::profiles::testing::MemoryProfileCredentials;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

namespace {

// The clock hook is a plain function pointer that cannot carry captured state, so the fake time
// lives in a global, as nanoseconds since the epoch.
std::atomic<std::int64_t> g_now_ns{0};
UtcTime test_now() { return UtcTime{std::chrono::nanoseconds{g_now_ns.load()}}; }
// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
void set_now(std::string_view text) { g_now_ns = parse_rfc3339(text)->time_since_epoch().count(); }

// Fixture that swaps the process-wide pieces of the trash code (keyring, retention clock, account
// selection) for controllable ones. A test either goes through the real operations with store()
// and trash_one(), or lays down a state directly with put_record().
class TrashTest : public dovevid::testing::IsolatedTest {
 protected:
  void SetUp() override {
    cloud_account::reset_account_selection_for_tests();
    workspace_ = *resolve_workspace_dir();
    Store::install();
    set_now("2026-01-01T00:00:00Z");
    set_trash_clock_for_tests(&test_now);
  }
  // The hooks outlive a fixture object, so each is taken out again here. The snapshot remover is
  // cleared as well, although only one test installs one; left in place, it would fail purges in
  // later tests.
  void TearDown() override {
    set_trash_clock_for_tests(nullptr);
    install_profile_snapshot_remover(nullptr);
    Store::uninstall();
    cloud_account::reset_account_selection_for_tests();
  }
  // Profiles straight into the store, with their data folders.
  void store(std::vector<BrowserProfile> list) {
    // This replaces the whole saved list, while folders of profiles from an earlier call stay on
    // disk. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(write_profile_store(workspace_, list));
    for (const auto& p : list) fs::create_directories(workspace_ / "profiles" / p.id);
  }
  // Returns the new record's id. A refused delete is reported as a non-fatal failure and gives an
  // empty string, so a test that goes on to build paths from the id should check it first.
  std::string trash_one(const std::string& id) {
    auto r = delete_profile(app_, id);
    EXPECT_TRUE(r) << r.error();
    return r ? std::string((*r)["trashRecord"]["id"]) : std::string();
  }
  // A record written by hand.
  fs::path put_record(const std::string& record_id, const BrowserProfile& p, std::string deleted_at = "2025-06-01T00:00:00+00:00") {
    // Goes past delete_profile, so a record can exist without its profile ever having been active.
    // The default time is 214 days before the fixture's clock, so the record counts as expired
    // under the 30-day retention unless a test damages it.
    fs::path dir = workspace_ / "trash" / record_id;
    fs::create_directories(dir / "data");
    write_file(dir / "trash.json", *write_trash_manifest({record_id, p, deleted_at}));
    return dir;
  }
  // Filters one page of at most 200 events by action, keeping the page's order; tests take back()
  // as the latest. An unreadable log gives an empty list, not a failure.
  std::vector<audit::AuditEvent> events(std::string_view action) {
    std::vector<audit::AuditEvent> out;
    if (auto page = audit::read_audit_page(workspace_, 200))
      for (auto& e : *page)
        if (e.action == action) out.push_back(e);
    return out;
  }
  // Success becomes the word "listed", so a comparison with an expected refusal fails with
  // readable text when the catalog is accepted.
  std::string list_error() {
    auto l = list_deleted_profiles(app_);
    return l ? "listed" : l.error();
  }
  command::AppContext app_;
  fs::path workspace_;
};

}  // namespace

TEST_F(TrashTest, DeleteListRestoreRoundTrip) {
  // The proxy is written out in the profile itself with no proxyId, so the restore has no saved
  // proxy to look up.
  auto a = test::sample_profile("env-a", "A");
  a.hasProxyPassword = true;
  a.proxyMode = "socks5";
  a.proxyHost = "127.0.0.1";
  a.proxyPort = 1080;
  a.proxyUsername = "alice";
  store({a, test::sample_profile("env-b", "B")});
  Store::instance().entries["env-a"] = "pw";
  write_file(workspace_ / "profiles/env-a/Cookies", "12345");
  std::string rid = trash_one("env-a");
  EXPECT_TRUE(is_uuid_v4_text(rid));
  EXPECT_FALSE(fs::exists(workspace_ / "profiles/env-a"));
  EXPECT_EQ(read_file(workspace_ / "trash" / rid / "data/Cookies"), "12345");
  EXPECT_EQ(Store::instance().entries["env-a"], "pw");  // the password stays for a restore
  auto listed = list_deleted_profiles(app_);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["total"], 1);
  // Five bytes are the content of Cookies; the record's own trash.json is not part of the size.
  EXPECT_EQ((*listed)["records"][0]["sizeBytes"], 5);
  EXPECT_EQ((*listed)["records"][0]["profileName"], "A");
  EXPECT_EQ(events("trash-profile").size(), 1u);

  // The same id may not go to the trash twice (ASCII case ignored).
  store({test::sample_profile("ENV-A", "again"), test::sample_profile("env-b", "B")});
  EXPECT_EQ(delete_profile(app_, "ENV-A").error(), "回收站已有同一环境 ID 的记录，请先恢复或永久删除该记录");
  // The active ENV-A blocks the restore of env-a as well: ids are compared without ASCII case in
  // both directions.
  EXPECT_EQ(restore_deleted_profile(app_, rid).error(), "该环境 ID 已存在，无法覆盖恢复");
  store({test::sample_profile("env-b", "B")});
  // store() dropped ENV-A from the list but not its folder, so the folder is removed by hand
  // before the restore is tried again.
  fs::remove_all(workspace_ / "profiles/ENV-A");

  auto restored = restore_deleted_profile(app_, rid);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)["action"], "restore");
  EXPECT_EQ((*restored)["profile"]["id"], "env-a");
  EXPECT_EQ(read_file(workspace_ / "profiles/env-a/Cookies"), "12345");
  EXPECT_FALSE(fs::exists(workspace_ / "trash" / rid));
  EXPECT_EQ((*list_deleted_profiles(app_))["total"], 0);

  // A malformed id is refused for its form, whereas a well-formed but unknown one gets as far as
  // the search for its record folder.
  EXPECT_EQ(restore_deleted_profile(app_, "not-a-uuid").error(), "回收站记录 ID 无效");
  EXPECT_EQ(restore_deleted_profile(app_, new_uuid_v4()).error(), "回收站记录目录缺失");
}

TEST_F(TrashTest, RestoreRenamesAndDropsALostProxy) {
  auto a = test::sample_profile("env-x", "A");
  // No proxy with this id is ever saved in the workspace, so the restore finds the reference
  // broken.
  a.proxyId = "gone-proxy";
  a.proxyMode = "http";
  a.proxyHost = "127.0.0.1";
  a.proxyPort = 8080;
  a.hasProxyPassword = true;
  a.requireProxy = true;
  store({a});
  std::string rid = trash_one("env-x");
  // Both the original name and the copy numbered 2 are taken, so the restored profile must move on
  // to 3. Neither id matches env-x, which keeps the id conflict out of this test.
  store({test::sample_profile("p1", "A"), test::sample_profile("p2", "A（恢复 2）")});
  auto restored = restore_deleted_profile(app_, rid);
  ASSERT_TRUE(restored) << restored.error();
  const Json& p = (*restored)["profile"];
  EXPECT_EQ(p["name"], "A（恢复 3）");
  EXPECT_TRUE(p["proxyId"].is_null());
  EXPECT_TRUE(p["proxyPort"].is_null());
  EXPECT_EQ(p["proxyMode"], "none");
  EXPECT_EQ(p["proxyHost"], "");
  EXPECT_EQ(p["hasProxyPassword"], false);
  // Clearing the lost proxy resets mode, host, port, id and password flag but leaves this one: the
  // restored profile has no proxy and still states that it requires one.
  EXPECT_EQ(p["requireProxy"], true);
}

TEST_F(TrashTest, DeleteRefusesALinkedDataFolderAndLeavesNoRecord) {
  store({test::sample_profile("env-l")});
  fs::remove(workspace_ / "profiles/env-l");
  // The target does not exist, so a check that follows links would take the folder for missing,
  // and a missing folder is accepted further down. Only a look at the link itself tells the two
  // apart.
  fs::create_directory_symlink(root() / "nowhere", workspace_ / "profiles/env-l");  // dangling
  EXPECT_EQ(delete_profile(app_, "env-l").error(), "环境数据目录不是普通本地目录，已拒绝处理");
  // The refusal must leave neither a half-made record here nor a change in the saved list, which
  // the next check covers.
  EXPECT_TRUE(fs::is_empty(workspace_ / "trash"));
  EXPECT_EQ(read_profile_store(workspace_)->size(), 1u);
  // Without a data folder the record gets an empty one.
  fs::remove(workspace_ / "profiles/env-l");
  std::string rid = trash_one("env-l");
  EXPECT_TRUE(fs::is_empty(workspace_ / "trash" / rid / "data"));
}

TEST_F(TrashTest, OneBadEntryNeverBlocksTheOthers) {
  // Each spoiler damages one entry of the trash; the record of another profile beside it stays listed and
  // purgeable, and a third profile can still be deleted.
  auto p = test::sample_profile("env-c");
  // The id contains letters, which the "foreign id" case needs in order to build a variant that
  // differs only in case.
  const std::string rid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"stray file", [&] { write_file(workspace_ / "trash/stray", "x"); }},
      {"stray link", [&] { fs::create_directory_symlink(workspace_ / "profiles", workspace_ / "trash/stray"); }},
      {"link in data", [&] { fs::create_symlink("/etc/hostname", put_record(rid, p) / "data/link"); }},
      {"nested Singleton link", [&] { fs::create_directories(put_record(rid, p) / "data/Default");
                                      // Here the link sits one level down, in Default. The same
                                      // name directly in the data folder is tolerated, as the
                                      // Chromium test below shows, so the exemption depends on the
                                      // place and not on the name alone.
                                      fs::create_symlink("x", workspace_ / "trash" / rid / "data/Default/SingletonLock"); }},
      {"data missing", [&] { fs::remove(put_record(rid, p) / "data"); }},
      {"data is a link", [&] {
         fs::path dir = put_record(rid, p);
         fs::remove(dir / "data");
         fs::create_directory_symlink(workspace_ / "profiles", dir / "data");
       }},
      {"manifest missing", [&] { fs::remove(put_record(rid, p) / "trash.json"); }},
      {"extra field", [&] {
         fs::path dir = put_record(rid, p);
         Json m = Json::parse(read_file(dir / "trash.json"));
         // A manifest with a field the reader does not know makes the record unusable, even if all
         // the known fields are intact.
         m["extra"] = 1;
         write_file(dir / "trash.json", m.dump());
       }},
      {"foreign id", [&] {
         fs::path dir = put_record(rid, p);
         std::string text = read_file(dir / "trash.json");
         // The folder keeps the lower-case id while the manifest now holds the upper-case one; a
         // difference in case alone is enough to spoil the record.
         text.replace(text.find(rid), rid.size(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
         write_file(dir / "trash.json", text);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole workspace goes, not just the trash, so that neither profiles nor damage from the
    // previous case reach this one.
    fs::remove_all(workspace_);
    fs::create_directories(workspace_ / "trash");
    store({test::sample_profile("env-good", "好"), test::sample_profile("env-third", "三")});
    // The good record is made before the damage and stamped 1 January, so that it is expired once
    // the clock moves to March.
    const std::string good = trash_one("env-good");
    c.spoil();
    auto listed = list_deleted_profiles(app_);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ((*listed)["total"], 1);
    EXPECT_EQ((*listed)["records"][0]["id"], good);
    // 1 March is 59 days after the good record's time, past the 30-day retention.
    set_now("2026-03-01T00:00:00Z");
    auto preview = preview_expired_trash(app_);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ((*preview)["ids"], Json::array({good}));
    // This delete happens in March, so its record is fresh and must not be purged below.
    auto third = delete_profile(app_, "env-third");
    EXPECT_TRUE(third) << third.error();
    // The trash has changed since the first preview, and a purge accepts only ids and a digest
    // that match its present content, so the preview is taken again.
    auto again = preview_expired_trash(app_);
    ASSERT_TRUE(again) << again.error();
    auto purged = purge_expired_trash(app_, (*again)["ids"].get<std::vector<std::string>>(),
                                      std::string((*again)["authorizationDigest"]));
    ASSERT_TRUE(purged) << purged.error();
    // One is the good record alone: the third profile is too recent, and the damaged entry is not
    // touched.
    EXPECT_EQ((*purged)["purged"], 1);
    // Without this the next case would stamp its good record in March, and nothing would be
    // expired at the preview.
    set_now("2026-01-01T00:00:00Z");
  }
}

TEST_F(TrashTest, CatalogRefusals) {
  // What concerns the trash as a whole still refuses the whole catalog.
  const std::string rid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The first case has two sound records whose profile ids differ only in case. The second has
  // 10,001 empty folders, one over the limit; they count as entries although none holds a
  // manifest.
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string message;
  } cases[] = {
      {"duplicate profile ids", [&] { put_record(rid, test::sample_profile("env-c")); put_record(new_uuid_v4(), test::sample_profile("ENV-C")); },
       "回收站包含重复记录或环境身份，已拒绝生成目录"},
      {"10,001 entries", [&] { for (int i = 0; i < 10001; ++i) fs::create_directories(workspace_ / "trash" / std::to_string(i)); },
       "回收站记录超过 10000 条安全上限，已拒绝生成目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(workspace_ / "trash");
    fs::create_directories(workspace_ / "trash");
    c.spoil();
    std::string got = list_error();
    // Only the beginning is compared, so a message may carry details after the fixed text.
    EXPECT_EQ(got.substr(0, c.message.size()), c.message);
  }
}

namespace {

// A Unix socket named `name` in `folder`, as Chromium's singleton makes one; the descriptor is closed again
// (the socket file stays, as after a browser that was killed). Bound from inside the folder: a socket's path
// is limited to 107 bytes.
void make_socket(const fs::path& folder, const char* name) {
  // The working directory belongs to the whole process. It is put back before the assertion below,
  // which would otherwise return with the process still inside the profile folder.
  const fs::path before = fs::current_path();
  fs::current_path(folder);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroing the structure clears the path buffer too, so the full size can be passed to bind. The
  // copy below has no length check: the name must fit in 107 bytes plus the terminator.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, name);
  int bound = fd >= 0 ? ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) : -1;
  if (fd >= 0) ::close(fd);
  fs::current_path(before);
  ASSERT_EQ(bound, 0) << folder;
}

}  // namespace

TEST_F(TrashTest, WhatChromiumLeavesIsSkippedAndRemovedForGood) {
  store({test::sample_profile("env-k")});
  const fs::path data = workspace_ / "profiles/env-k";
  // These links point nowhere, so code that follows them would see nothing there, while a plain
  // check for links would refuse the whole profile.
  for (const char* name : {"SingletonLock", "SingletonSocket", "SingletonCookie"})
    fs::create_symlink("/nonexistent/target", data / name);
  fs::create_directories(data / ".vodu-runtime-tmp/org.chromium.Chromium.Ab12Cd");
  make_socket(data / ".vodu-runtime-tmp/org.chromium.Chromium.Ab12Cd", "SingletonSocket");
  fs::create_symlink("/nonexistent/cookie", data / ".vodu-runtime-tmp/org.chromium.Chromium.Ab12Cd/SingletonCookie");
  // The unpack folder holds both a file and a link to a real directory: the file shows whether the
  // folder is measured, the link whether it is entered.
  fs::create_directories(data / "Default/Extensions/Temp/unpack");
  write_file(data / "Default/Extensions/Temp/unpack/manifest.json", "{}");
  fs::create_symlink("/etc", data / "Default/Extensions/Temp/unpack/link");
  write_file(data / "Local State", "{}");

  std::string rid = trash_one("env-k");
  ASSERT_FALSE(rid.empty());
  auto listed = list_deleted_profiles(app_);
  ASSERT_TRUE(listed) << listed.error();
  // The unpacked manifest.json is two bytes long as well, so a total of 2 instead of 4 shows that
  // the Temp folder is left out of the size entirely.
  EXPECT_EQ((*listed)["records"][0]["sizeBytes"], 2);  // only "Local State"
  auto restored = restore_deleted_profile(app_, rid);
  ASSERT_TRUE(restored) << restored.error();
  // The restored profile goes to the trash a second time under a new record id, so the leftovers
  // have to survive three moves before the removal.
  rid = trash_one("env-k");
  const fs::path dir = workspace_ / "trash" / rid;
  // The status is read without following links. The socket was skipped by the checks but moved
  // with the folder, so the permanent delete really has it to remove.
  ASSERT_TRUE(fs::is_socket(fs::symlink_status(dir / "data/.vodu-runtime-tmp/org.chromium.Chromium.Ab12Cd/SingletonSocket")));
  auto removed = permanently_delete_profile(app_, rid);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_TRUE(fs::exists("/etc/hostname"));  // never followed

  // Any other link still refuses, and the refusal is recorded.
  store({test::sample_profile("env-l")});
  // The name merely starts like the runtime folder. It is still refused, so a shared prefix does
  // not earn the exemption.
  fs::create_symlink("/etc", workspace_ / "profiles/env-l/.vodu-runtime-tmp-link");
  EXPECT_EQ(delete_profile(app_, "env-l").error(), "回收站环境数据包含链接或重解析点");
  // The refused delete leaves the link where it was and the profile saved; only the audit log
  // gains an entry.
  EXPECT_TRUE(fs::exists(fs::symlink_status(workspace_ / "profiles/env-l/.vodu-runtime-tmp-link")));
  EXPECT_EQ(read_profile_store(workspace_)->size(), 1u);
  auto audit = events("trash-profile");
  ASSERT_FALSE(audit.empty());
  EXPECT_FALSE(audit.back().success);
  EXPECT_EQ(audit.back().target_id, std::optional<std::string>("env-l"));
  EXPECT_EQ(audit.back().message, "回收站环境数据包含链接或重解析点");
}

TEST_F(TrashTest, TenThousandRecordsAreListed) {
  // One manifest text, its two ids filled in per record (building 10,000 documents would dominate the test).
  const std::string model_id = "00000000-0000-4000-8000-000000000000";
  const std::string text = *write_trash_manifest({model_id, test::sample_profile("env-XXXXXXXXXXXX"), "2025-06-01T00:00:00+00:00"});
  // The offsets are found once in the template and hold for every record, because both
  // replacements keep the length of the text.
  const std::size_t at_record = text.find(model_id), at_profile = text.find("env-XXXXXXXXXXXX");
  for (int i = 0; i < 10000; ++i) {
    // Zero-padding gives exactly twelve digits, for instance 7 becomes 000000000007, which fits
    // the last group of the record id and the twelve X characters of the profile id.
    std::string digits = fmt::format("{:012d}", i);
    std::string rid = "00000000-0000-4000-8000-" + digits;
    std::string body = text;
    body.replace(at_profile + 4, 12, digits);
    body.replace(at_record, model_id.size(), rid);
    fs::path dir = workspace_ / "trash" / rid;
    fs::create_directories(dir / "data");
    write_file(dir / "trash.json", body);
  }
  auto catalog = load_trash_catalog(workspace_);
  ASSERT_TRUE(catalog) << catalog.error();
  // Exactly 10,000 is still accepted; CatalogRefusals covers one more than that.
  EXPECT_EQ(catalog->size(), 10000u);
  // Equal times: ascending record id.
  EXPECT_EQ((*catalog)[0].id, model_id);
}

TEST_F(TrashTest, RetentionEdgePurgeAndDigest) {
  store({test::sample_profile("env-1"), test::sample_profile("env-2"), test::sample_profile("env-3")});
  Store::instance().entries = {{"env-1", "p1"}, {"env-2", "p2"}};
  set_now("2026-01-01T00:00:00Z");
  std::string r1 = trash_one("env-1");
  std::string r2 = trash_one("env-2");
  set_now("2026-01-01T00:00:01Z");
  std::string r3 = trash_one("env-3");
  // The edge is inclusive: an age of exactly 2,592,000 seconds is due, while env-3, trashed one
  // second later, is not.
  set_now("2026-01-31T00:00:00Z");  // exactly 30 × 86,400 s after the first two
  auto preview = preview_expired_trash(app_);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["retentionDays"], 30);
  EXPECT_EQ((*preview)["eligibleTotal"], 2);
  std::vector<std::string> ids = (*preview)["ids"];
  // The first two records share one time, so their order comes from the id; the ids are random,
  // hence min and max.
  std::vector<std::string> expected = {std::min(r1, r2), std::max(r1, r2)};
  EXPECT_EQ(ids, expected);
  std::string digest = (*preview)["authorizationDigest"];

  std::string other = digest;
  // Only one character changes, and to another capital letter, so the digest keeps its form and is
  // refused for not matching rather than as malformed.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(purge_expired_trash(app_, ids, other).error(), "回收站内容已变化，请重新预览后再确认");
  // The right ids in the wrong order are refused too: the list must repeat the preview exactly.
  EXPECT_EQ(purge_expired_trash(app_, {ids[1], ids[0]}, digest).error(), "回收站内容已变化，请重新预览后再确认");
  std::string lower = digest;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A digest made up only of digits has no lower-case form. The call would then be fully
  // authorised and would purge the records, so the check is skipped.
  if (lower != digest) {
    EXPECT_EQ(purge_expired_trash(app_, ids, lower).error(), "回收站清理授权无效，请重新预览");
  }
  EXPECT_EQ(purge_expired_trash(app_, {}, digest).error(), "回收站清理授权无效，请重新预览");
  // The same id in two letter cases is refused as an invalid request, like the empty list above,
  // and not as changed content.
  EXPECT_EQ(purge_expired_trash(app_, {ids[0], ascii_upper(ids[0])}, digest).error(), "回收站清理授权无效，请重新预览");

  // The same ids and digest still work, which also shows that none of the refused calls altered
  // the trash.
  auto purged = purge_expired_trash(app_, ids, digest);
  ASSERT_TRUE(purged) << purged.error();
  EXPECT_EQ((*purged)["purged"], 2);
  // The total counts what is left after the purge: only env-3's record.
  EXPECT_EQ((*purged)["deletedProfileTotal"], 1);
  EXPECT_FALSE(fs::exists(workspace_ / "trash" / r1));
  EXPECT_TRUE(Store::instance().entries.empty());
  auto audit = events("purge-expired-trash");
  // One event covers the whole purge of two records, and the refused calls before it added none
  // under this action.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].message, "成功 2；失败 0；已清理 0 字节");
  // One second later the third is due.
  set_now("2026-01-31T00:00:01Z");
  EXPECT_EQ((*preview_expired_trash(app_))["ids"][0], r3);
}

TEST_F(TrashTest, PurgeFailureOfOneRecordPutsItsPasswordBack) {
  store({test::sample_profile("env-1"), test::sample_profile("env-2")});
  Store::instance().entries = {{"env-1", "p1"}, {"env-2", "p2"}};
  trash_one("env-1");
  std::string r2 = trash_one("env-2");
  install_profile_snapshot_remover([](command::AppContext&, std::string_view id) -> Result<std::uint64_t> {
    // Only env-2's snapshots fail to go, so one purge contains both a success and a failure.
    if (id == "env-2") return fail(std::string("无法删除环境快照：测试"));
    return std::uint64_t{0};
  });
  set_now("2026-03-01T00:00:00Z");
  auto preview = *preview_expired_trash(app_);
  auto purged = purge_expired_trash(app_, preview["ids"].get<std::vector<std::string>>(), std::string(preview["authorizationDigest"]));
  // A record that fails does not fail the call: the receipt names it in failedIds, and the other
  // record is still removed.
  ASSERT_TRUE(purged) << purged.error();
  EXPECT_EQ((*purged)["failedIds"], Json::array({r2}));
  // The remover's own message is not passed on; the caller gets a general sentence instead.
  EXPECT_EQ((*purged)["errors"][0], "“环境”清理失败，请刷新并运行系统诊断");
  EXPECT_EQ(Store::instance().entries["env-2"], "p2");
  EXPECT_EQ(Store::instance().entries.count("env-1"), 0u);
  // A single failed record marks the whole event as unsuccessful, although env-1 was purged.
  EXPECT_FALSE(events("purge-expired-trash")[0].success);
}

TEST_F(TrashTest, PermanentDeleteLeavesAnActiveOwnersPasswordAlone) {
  store({test::sample_profile("env-1")});
  Store::instance().entries = {{"env-1", "p1"}};
  std::string rid = trash_one("env-1");
  // Another profile took the same id meanwhile (the local API reuses ids): its password must survive.
  store({test::sample_profile("env-1")});
  auto removed = permanently_delete_profile(app_, rid);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["action"], "permanent-delete");
  EXPECT_TRUE((*removed)["profile"].is_null());
  EXPECT_EQ(Store::instance().entries["env-1"], "p1");
  EXPECT_EQ(events("purge-profile").size(), 1u);

  // Without an active owner the password goes, and a failure of the removal puts it back.
  store({test::sample_profile("env-2")});
  Store::instance().entries["env-2"] = "p2";
  std::string r2 = trash_one("env-2");
  ASSERT_TRUE(permanently_delete_profile(app_, r2));
  EXPECT_EQ(Store::instance().entries.count("env-2"), 0u);
}

TEST_F(TrashTest, StartupRepairTable) {
  // data × target × listed, each in its own record.
  struct Row {
    const char* what;
    bool data, target, listed;
    const char* outcome;  // "completed", "rolledBack", "manual"
  } rows[] = {
      {"finished delete", true, false, false, "completed"},
      {"ambiguous", true, true, true, "manual"},
      {"ambiguous, not listed", true, true, false, "manual"},
      {"data moved, still listed", true, false, true, "rolledBack"},
      {"data not moved yet", false, true, true, "rolledBack"},
      {"delete without data cut short", false, false, true, "rolledBack"},
      {"restore cut short before the save", false, true, false, "rolledBack"},
      {"nothing left", false, false, false, "manual"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(workspace_);
    fs::create_directories(workspace_);
    auto p = test::sample_profile("env-r");
    if (row.listed) {
      // The list is written without store(), which would also create the profile's folder and so
      // set target in every listed row.
      ASSERT_TRUE(write_profile_store(workspace_, {p}));
    }
    const std::string rid = new_uuid_v4();
    fs::path dir = put_record(rid, p);
    // put_record always creates the data folder, so rows without data take it away again; it is
    // still empty at that point, as fs::remove requires.
    if (row.data) write_file(dir / "data/file", "x");
    else fs::remove(dir / "data");
    if (row.target) fs::create_directories(workspace_ / "profiles/env-r");
    auto counts = repair_interrupted_trash_operations(workspace_);
    ASSERT_TRUE(counts) << counts.error();
    // The whole structure is compared, so the other two counters must be zero.
    TrashRepairCounts expected;
    if (std::string(row.outcome) == "completed") expected.completed = 1;
    if (std::string(row.outcome) == "rolledBack") expected.rolledBack = 1;
    if (std::string(row.outcome) == "manual") expected.manual = 1;
    EXPECT_EQ(*counts, expected);
    if (std::string(row.what) == "data moved, still listed") {
      EXPECT_EQ(read_file(workspace_ / "profiles/env-r/file"), "x");
      EXPECT_FALSE(fs::exists(dir));
    }
    if (std::string(row.outcome) == "manual") EXPECT_TRUE(fs::exists(dir / "trash.json"));
    if (std::string(row.outcome) == "rolledBack") {
      // Every profile in exactly one place: active, the record gone.
      EXPECT_FALSE(fs::exists(dir));
      // This also covers the restore cut before its save: that profile was not listed at first, so
      // the repair has to add it to the list, yet it counts as rolledBack.
      auto list = read_profile_store(workspace_);
      ASSERT_TRUE(list) << list.error();
      ASSERT_EQ(list->size(), 1u);
      EXPECT_EQ((*list)[0].id, "env-r");
    }
  }
  // A stray file counts as manual at start-up.
  write_file(workspace_ / "trash/stray", "x");
  // Two are the record of the table's last row, "nothing left", which stayed in the trash, and the
  // stray file. A new last row with another outcome would change this number.
  EXPECT_EQ(repair_interrupted_trash_operations(workspace_)->manual, 2u);
}

TEST_F(TrashTest, StartupRemovesTheFolderOfACreateCutShort) {
  // A create that ended before its profile was saved leaves its folder (empty, or with the fingerprint file
  // alone) and perhaps its proxy password. Folders of saved or trashed profiles and folders with any other
  // content stay.
  const std::string empty = new_uuid_v4(), fingerprinted = new_uuid_v4(), kept = new_uuid_v4(), active = new_uuid_v4();
  store({test::sample_profile(active)});
  for (const auto& id : {empty, fingerprinted, kept}) fs::create_directories(workspace_ / "profiles" / id);
  write_file(workspace_ / "profiles" / fingerprinted / "fingerprint.json", "{}");
  write_file(workspace_ / "profiles" / kept / "Cookies", "x");
  fs::create_directories(workspace_ / "profiles/not-a-uuid");
  Store::instance().entries = {{empty, "pw"}, {active, "pa"}};
  auto counts = repair_interrupted_trash_operations(workspace_);
  ASSERT_TRUE(counts) << counts.error();
  // The three are the empty folder, the one with only a fingerprint file, and not-a-uuid, so the
  // folder's name need not be a UUID for it to be removed.
  EXPECT_EQ(counts->rolledBack, 3u);
  EXPECT_FALSE(fs::exists(workspace_ / "profiles" / empty));
  EXPECT_FALSE(fs::exists(workspace_ / "profiles" / fingerprinted));
  EXPECT_FALSE(fs::exists(workspace_ / "profiles/not-a-uuid"));
  EXPECT_TRUE(fs::exists(workspace_ / "profiles" / kept / "Cookies"));
  EXPECT_TRUE(fs::exists(workspace_ / "profiles" / active));
  auto queue = read_credential_cleanup_queue(workspace_);
  ASSERT_TRUE(queue) << queue.error();
  // Both UUID folders are queued, although only one has a password in the keyring; not-a-uuid is
  // removed without being queued. The queue comes back sorted, hence the sort below.
  std::vector<std::string> expected = {empty, fingerprinted};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*queue, expected);
  // The orphan clean-up of the same start then takes the password, and leaves the saved profile's alone.
  retry_orphan_profile_credentials_at_startup(workspace_);
  EXPECT_EQ(Store::instance().entries.count(empty), 0u);
  EXPECT_EQ(Store::instance().entries[active], "pa");
  // The fingerprinted id leaves the queue too, although the keyring never held an entry for it.
  EXPECT_TRUE(read_credential_cleanup_queue(workspace_)->empty());
}

TEST_F(TrashTest, OrphanRetry) {
  const std::string a = new_uuid_v4(), b = new_uuid_v4(), c = new_uuid_v4();
  // a: deletable orphan; b: deletion fails; c: a trashed profile owns it.
  store({test::sample_profile(c)});
  // Once trashed, c is no longer active, so its record in the trash is all that protects its
  // password.
  trash_one(c);
  Store::instance().entries = {{a, "1"}, {b, "2"}, {c, "3"}};
  Store::instance().undeletable = {b};
  ASSERT_TRUE(write_credential_cleanup_queue(workspace_, {a, b, c}));
  auto s = retry_orphan_profile_credentials(app_);
  ASSERT_TRUE(s) << s.error();
  // The three outcomes add up to the attempts: a is cleaned, c protected and b remaining. A
  // protected id leaves the queue just as a cleaned one does; only b is kept for another try.
  EXPECT_EQ(to_json(*s).dump(), R"({"attempted":3,"cleaned":1,"protected":1,"remaining":1})");
  EXPECT_EQ(read_credential_cleanup_queue(workspace_).value(), std::vector<std::string>{b});
  EXPECT_EQ(Store::instance().entries[c], "3");
  auto audit = events("retry-orphan-profile-credentials");
  ASSERT_EQ(audit.size(), 1u);
  // One id still waiting is enough to record the run as unsuccessful.
  EXPECT_FALSE(audit[0].success);
  EXPECT_EQ(audit[0].message, "尝试清理 3 条孤儿环境凭据；成功 1；保护当前引用 1；仍待处理 1");

  // An id both active and trashed refuses every credential operation, the queue unchanged.
  store({test::sample_profile(c)});
  std::string before = read_file(workspace_ / "profile-credential-cleanup.json");
  EXPECT_EQ(retry_orphan_credential_cleanup(workspace_).error(), "活动环境与回收站存在重复环境 ID，已拒绝凭据操作");
  // The file is compared byte for byte: a refusal must not even rewrite the queue with equal
  // content.
  EXPECT_EQ(read_file(workspace_ / "profile-credential-cleanup.json"), before);
  // The start-up records the failure with its fixed text.
  retry_orphan_profile_credentials_at_startup(workspace_);
  // The start-up variant returns nothing, so the audit event is the only sign of the failure, and
  // it carries this general text instead of the refusal checked above.
  EXPECT_EQ(events("retry-orphan-profile-credentials").back().message,
            "孤儿环境凭据清理队列无法安全读取或更新，现场已保留");
}
