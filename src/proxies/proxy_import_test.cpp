/*
 * Checks the import from row grammar to roll-back. The plain tests call the parsers directly; the
 * fixture tests seed a workspace and an in-memory credential store, run a preview or a commit,
 * then compare the library file, the stored entries, the cleanup queue and the recovery marker.
 * Failures come from two sources: a library pushed to 1001 records, which is refused after the
 * credentials are written, and failing_calls, which names store calls by their running number. The
 * order and count of those calls are therefore part of what the tests pin down.
 */
#include "proxies/proxy_import.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "proxies/credential_recovery.hpp"
#include "proxies/memory_credentials.hpp"
#include "proxies/test_fixture.hpp"

namespace dovevid::proxies {
namespace {
using namespace dovevid::proxies::testing;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

TEST(ProxyImportRowTest, Grammar) {
  struct Case {
    std::string row;
    bool valid;
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;
  };
  // Ports are decimal from 1 to 65535, with a leading plus or zeros accepted. An IPv6 host needs
  // brackets, since its own colons would be taken for separators, and brackets around an IPv4
  // address are refused. The user ends at the first colon after the port and the password keeps
  // the rest, so "user:pa:ss" gives "user" and "pa:ss".
  for (const Case& c : std::vector<Case>{
           {"Proxy-A:80", true, "Proxy-A", 80},
           {"  a.example:8080  ", true, "a.example", 8080},
           {"[2001:db8::1]:1080:user:pa:ss", true, "[2001:db8::1]", 1080, "user", "pa:ss"},
           {"a.example: 80 : u : p ", true, "a.example", 80, "u", "p"},
           {"host:+80", true, "host", 80},
           {"host:0080", true, "host", 80},
           {"2001:db8::1:1080", false},
           {"host:0", false},
           {"host:65536", false},
           {"host:+", false},
           {"host:-1", false},
           {"host:80:user", false},
           {"host:80::pw", false},
           {"host:80:u:", false},
           {"host", false},
           {"[::1", false},
           {"[::1]80", false},
           {"[1.2.3.4]:80", false},
           {"bad_host:80", false},
           {"host:80:u\x01:p", false}}) {
    // The result holds views into c.row, which stays alive because the range-for keeps the
    // temporary vector until the loop ends.
    auto parsed = parse_proxy_import_row(c.row);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.row;
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->username, c.user);
    EXPECT_EQ(parsed->password, c.password);
    // The user name alone can stand for both parts here, because a row with an empty user or an
    // empty password is rejected as a whole.
    EXPECT_EQ(parsed->has_credentials, !c.user.empty());
  }
}

// The page reads the colon form with a reader of its own (the paste import's line report and the editor's
// quick paste); both read every row of this shared table as the import does.
TEST(ProxyImportRowTest, SharedTableWithThePage) {
  auto text = read_file(std::filesystem::path(DOVEVID_SOURCE_DIR) / "ui/src/proxies/fixtures/import-rows.json");
  auto table = Json::parse(text);
  // Without this check an empty table would let the loop pass with nothing compared.
  ASSERT_FALSE(table["cases"].empty());
  for (const Json& c : table["cases"]) {
    // The row is copied into a local string because the parsed views must not outlive their text.
    std::string row = c["row"].get<std::string>();
    auto parsed = parse_proxy_import_row(row);
    // A case carrying a "rule" member is one that must be refused; a case without it must parse.
    ASSERT_EQ(parsed.has_value(), !c.contains("rule")) << row;
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c["host"].get<std::string>()) << row;
    EXPECT_EQ(parsed->port, c["port"].get<std::uint16_t>()) << row;
    EXPECT_EQ(parsed->username, c.value("username", std::string())) << row;
    EXPECT_EQ(parsed->password, c.value("password", std::string())) << row;
    EXPECT_EQ(parsed->has_credentials, c.contains("username")) << row;
  }
}

TEST(ProxyImportRowTest, ModesAndBlankRows) {
  // The mode is trimmed and lower-cased before it is matched. An empty text is an error at this
  // level, not a request for the default mode.
  EXPECT_EQ(*parse_import_proxy_mode(" HTTPS "), "https");
  for (std::string bad : {"socks5h", "socks", ""})
    EXPECT_EQ(parse_import_proxy_mode(bad).error(), "导入代理类型必须为 HTTP、HTTPS 或 SOCKS5");
  // Blank rows are left out, so the 1000 limit counts the rows that say something.
  std::string text;
  // Every row is followed by a blank line, so 2000 lines give 1000 rows. The text ends in a
  // newline, which makes the appended "x:1" a row of its own, the 1001st.
  for (int i = 0; i < 1000; ++i) text += "h" + std::to_string(i) + ":1\n\n";
  EXPECT_EQ(parse_proxy_import_content(text)->size(), 1000u);
  EXPECT_EQ(parse_proxy_import_content(text + "x:1").error(), "单次最多导入 1000 个代理");
}

class ProxyImportTest : public ProxyTest {
 protected:
  // The store is reached through a static instance, so it is installed after the base set-up and
  // taken out again before the base tear-down, in reverse order.
  void SetUp() override {
    ProxyTest::SetUp();
    MemoryCredentialStore::install();
  }
  void TearDown() override {
    MemoryCredentialStore::uninstall();
    ProxyTest::TearDown();
  }
  MemoryCredentialStore& keyring() { return MemoryCredentialStore::instance(); }
  Result<ProxyImportPreview> preview(std::string_view content, std::string_view mode = "http",
                                     std::string_view provider = "代理服务") {
    return preview_proxy_import_records(workspace_, content, provider, mode);
  }
  // Without an expected preview the commit has nothing to compare against and goes straight to the
  // import.
  Result<ProxyImportResult> commit(std::string_view content, std::string_view mode = "http",
                                   std::optional<ProxyImportPreview> expected = std::nullopt,
                                   std::string_view provider = "代理服务") {
    return commit_proxy_import_locked(workspace_, content, provider, mode, expected);
  }
  std::vector<ProxyRecord> library() { return *read_proxy_store(workspace_); }
  static std::string counts(const ProxyImportPreview& p) {
    return fmt::format("i{} u{} s{} x{} t{}", p.imported, p.updated, p.skipped, p.invalid, p.total);
  }
  // Fills the library close to its limit of 1000 records. Number 7 becomes id
  // 11111111-1111-4111-8111-000000000007, host h7.example, port 1, name N7. The ids have the UUID
  // v4 form because a record with a legacy id cannot be given a new credential entry.
  void store_many(std::size_t n) {
    std::vector<ProxyRecord> records;
    for (std::size_t i = 0; i < n; ++i)
      records.push_back(unchecked_record("11111111-1111-4111-8111-" + fmt::format("{:012}", i), fmt::format("h{}.example", i), 1,
                                         fmt::format("N{}", i)));
    store(records);
  }
};

TEST_F(ProxyImportTest, PreviewCounts) {
  ProxyRecord stored_http = unchecked_record("legacy-1", "proxy-a", 80);
  ProxyRecord stored_plain = unchecked_record("22222222-2222-4222-8222-222222222222", "plain.example", 81, "P");
  store({stored_http, stored_plain});
  struct Case {
    std::string content;
    std::string mode;
    std::string counts;
  };
  // SOCKS5 user/password authentication stores each length in one byte, so 255 is the longest
  // value. 300 and 256 both exceed it, while the same 256-character user is accepted for http.
  std::string long_password(300, 'p');
  std::string long_user(256, 'u');
  // Rows match on host, ignoring case, and port. The first row for an endpoint wins and later ones
  // count as skipped, even when they add credentials. In the last case "bad:0" is invalid,
  // "new.example:1:a:b:c" is new with password "b:c", and the third row repeats its endpoint: i1,
  // s1, x1, t3.
  for (const Case& c : std::vector<Case>{
           {"a.example:1\na.example:1:u:p", "http", "i1 u0 s1 x0 t2"},
           {"Proxy-A:80", "http", "i0 u1 s0 x0 t1"},
           {"a:1\n\n  \na:1\r\n", "http", "i1 u0 s1 x0 t2"},
           {"\n\n", "http", "i0 u0 s0 x0 t0"},
           {"proxy-a:80:u:" + long_password, "socks5", "i0 u0 s0 x1 t1"},  // legacy id gets no new entry
           {"plain.example:81:u:" + long_password, "socks5", "i0 u1 s0 x0 t1"},  // the stored type decides
           {"new.example:1:u:" + long_password, "socks5", "i0 u0 s0 x1 t1"},
           {"new.example:1:" + long_user + ":p", "socks5", "i0 u0 s0 x1 t1"},
           {"new.example:1:" + long_user + ":p", "http", "i1 u0 s0 x0 t1"},
           {"bad:0\nnew.example:1:a:b:c\nnew.example:1", "http", "i1 u0 s1 x1 t3"}}) {
    auto p = preview(c.content, c.mode);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(counts(*p), c.counts) << c.content.substr(0, 40);
  }
  // The preview carries the normalised provider and mode, since these are the values a later
  // commit is compared with.
  auto p = *preview("a:1", " SOCKS5 ", "  A  ");
  EXPECT_EQ(p.provider, "A");
  EXPECT_EQ(p.proxy_mode, "socks5");
  EXPECT_EQ(p.app_version, "11.0.28");
  // The digest covers the content exactly as passed in, in upper-case hex, so even a change in
  // white space is noticed.
  EXPECT_EQ(p.content_sha256, ascii_upper(sha256_lower_hex("a:1")));
}

TEST_F(ProxyImportTest, CommitCreatesRecordsAndCredentialsOnlyInTheStore) {
  // The commit below must repeat the same content, mode and provider, or it would be refused as
  // stale.
  auto expected = *preview("a.example:1:user:secret-pass\nb.example:2", "http", "Vendor");
  auto result = commit("a.example:1:user:secret-pass\nb.example:2", "http", expected, "Vendor");
  ASSERT_TRUE(result) << result.error();
  auto records = library();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "Vendor 01");
  EXPECT_EQ(records[1].name, "Vendor 02");
  EXPECT_TRUE(records[0].has_authentication);
  EXPECT_FALSE(records[1].has_authentication);
  EXPECT_TRUE(is_uuid_v4_text(records[0].id));
  EXPECT_EQ(records[0].created_at, "2025-03-01T08:00:00+00:00");
  // The record id is the key that ties an entry to its record; the library file holds just the
  // has_authentication flag.
  EXPECT_EQ(keyring().entries.at(records[0].id), R"({"username":"user","password":"secret-pass"})");
  EXPECT_EQ(keyring().entries.size(), 1u);
  EXPECT_EQ(read_file(store_path()).find("secret-pass"), std::string::npos);
}

TEST_F(ProxyImportTest, StalePreviewChangesNothing) {
  auto expected = *preview("a.example:1");
  // The added newline leaves the counts at i1 and t1, but it changes the digest, and that is
  // enough to refuse the commit.
  auto refused = commit("a.example:1\n", "http", expected);
  EXPECT_EQ(refused.error(), "代理文件或代理库在预览后发生变化，请重新预览");
  // Here the content matches and the app version alone differs, which shows that the whole preview
  // is compared and not just the digest.
  ProxyImportPreview other = expected;
  other.app_version = "11.0.27";
  EXPECT_EQ(commit("a.example:1", "http", other).error(), "代理文件或代理库在预览后发生变化，请重新预览");
  // The library file did not exist before, so its absence shows that neither refused commit got as
  // far as writing.
  EXPECT_FALSE(std::filesystem::exists(store_path()));
}

TEST_F(ProxyImportTest, ReimportClearsChecksAndDropsAnOmittedCredential) {
  ProxyRecord stored = online_record("33333333-3333-4333-8333-333333333333", "proxy-a", "2025-03-01T07:30:00Z");
  // The port has to be 80 for the imported row to match this record and update it instead of
  // adding a second one.
  stored.port = 80;
  stored.has_authentication = true;
  stored.last_check_transport = std::string(kTransportGateway);
  store({stored});
  keyring().entries[stored.id] = R"({"username":"u","password":"p"})";
  // The row has no credentials, which on an update means removal: the flag is cleared and the
  // stored entry is deleted. The stored spelling of the host is kept.
  ASSERT_TRUE(commit("Proxy-A:80"));
  ProxyRecord r = library()[0];
  EXPECT_EQ(r.host, "proxy-a");
  EXPECT_FALSE(r.has_authentication);
  EXPECT_EQ(r.status, "unchecked");
  // The confirmed address survives the reset, while the exit address and history of the earlier
  // checks are dropped.
  EXPECT_EQ(r.confirmed_exit_ip, "203.0.113.7");
  EXPECT_FALSE(r.exit_ip);
  EXPECT_TRUE(r.recent_checks.empty());
  EXPECT_EQ(r.updated_at, "2025-03-01T08:00:00+00:00");
  EXPECT_TRUE(keyring().entries.empty());
}

TEST_F(ProxyImportTest, CapacityOfTheOrphanQueue) {
  std::vector<std::string> ids;
  // The zero-padded counter keeps the ids distinct and ascending, as a readable queue requires;
  // the id added later ends in twelve nines and still sorts last.
  for (int i = 0; i < 999; ++i) ids.push_back(fmt::format("44444444-4444-4444-8444-{:012}", i));
  ASSERT_TRUE(write_proxy_credential_cleanup_queue(workspace_, ids));
  // The check assumes the worst case, one orphan for each row with credentials: 999 + 2 = 1001,
  // over the limit. The same hosts without credentials add nothing and pass.
  EXPECT_EQ(preview("a:1:u:p\nb:1:u:p").error(),
            "本次操作最多可能产生 2 条待清理凭据，现有队列 999 条，超过 1000 条安全容量；请先在诊断页完成孤儿凭据清理");
  EXPECT_TRUE(preview("a:1\nb:1"));
  ids.push_back("44444444-4444-4444-8444-999999999999");
  ASSERT_TRUE(write_proxy_credential_cleanup_queue(workspace_, ids));
  // A full queue of exactly 1000 still accepts an operation that can leave no orphan.
  EXPECT_TRUE(check_proxy_credential_cleanup_capacity(workspace_, 0));
  EXPECT_FALSE(check_proxy_credential_cleanup_capacity(workspace_, 1));
}

TEST_F(ProxyImportTest, FailedWriteRollsTheCredentialsBack) {
  // 999 stored records plus two new rows make 1001. The limit is met when the library is written,
  // by which time both credentials are in the store and have to be taken out again.
  store_many(999);
  std::string before = read_file(store_path());
  auto result = commit("a.example:1:u:p\nb.example:1:u:p");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "代理库记录数量超过上限");
  EXPECT_TRUE(keyring().entries.empty());
  EXPECT_EQ(read_file(store_path()), before);
  // A complete roll-back leaves nothing to repair by hand, so no marker is raised.
  EXPECT_FALSE(std::filesystem::exists(workspace_ / kCredentialMarkerFileName));
}

TEST_F(ProxyImportTest, AnUndeletableNewEntryIsQueuedAndTheMarkerRaised) {
  store_many(998);
  // Calls 1-3 write the three entries, 4-6 delete them again newest first; the second deletion fails.
  keyring().failing_calls = {5};
  auto result = commit("a.example:1:u:p\nb.example:1:u:p\nc.example:1:u:p");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "代理库记录数量超过上限；严重：1 条系统凭据未能回滚，恢复告警已写入诊断；1 条孤儿代理凭据已加入自动清理队列；请立即重新导入原凭据");
  // One failed deletion does not stop the roll-back: call 6 still removes the oldest entry, and
  // just the middle one is left.
  ASSERT_EQ(keyring().entries.size(), 1u);
  auto queue = read_proxy_credential_cleanup_queue(workspace_);
  ASSERT_TRUE(queue) << queue.error();
  // The queued id must be the key of the entry left behind, or the next pass would delete the
  // wrong one or none.
  EXPECT_EQ(*queue, std::vector<std::string>{keyring().entries.begin()->first});
  EXPECT_EQ(read_credential_recovery_marker(workspace_)->value(), 1u);

  // The next pass deletes it and removes the queue.
  auto summary = settle_orphan_proxy_credentials(workspace_);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->attempted, 1u);
  EXPECT_EQ(summary->cleaned, 1u);
  EXPECT_TRUE(keyring().entries.empty());
  EXPECT_FALSE(std::filesystem::exists(workspace_ / kCleanupQueueFileName));
}

TEST_F(ProxyImportTest, ReplacedEntryIsWrittenBackBeforeTheCreatedOneIsDeleted) {
  store_many(998);
  ProxyRecord b = library()[0];
  auto records = library();
  // The flag and the entry are set together so that b starts as a record with a working
  // credential, which the import then overwrites.
  records[0].has_authentication = true;
  store(records);
  keyring().entries[b.id] = R"({"username":"old","password":"old-pass"})";
  // 998 stored and three new rows: the write is refused at 1001 records, and b gets its old entry back.
  std::string content = "new1.example:1:u:p\nnew2.example:1:u:p\n" + b.host + ":1:u2:p2\nnew3.example:1:u:p";
  keyring().failing_calls = {};
  auto result = commit(content);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "代理库记录数量超过上限");
  EXPECT_EQ(keyring().entries.at(b.id), R"({"username":"old","password":"old-pass"})");
  // The three created entries are gone and b's is back, so the error text carries no roll-back
  // warning.
  EXPECT_EQ(keyring().entries.size(), 1u);
}

TEST_F(ProxyImportTest, RestoreAndDeleteBothFailing) {
  store_many(998);
  ProxyRecord b = library()[0];
  auto records = library();
  records[0].has_authentication = true;
  store(records);
  keyring().entries[b.id] = R"({"username":"old","password":"old-pass"})";
  // Calls: 1 write a, 2 read b, 3 write b, 4 write c, 5 write d; roll-back newest first: 6 delete d,
  // 7 delete c, 8 restore b (fails), 9 delete a (fails).
  keyring().failing_calls = {8, 9};
  auto result = commit("a.example:1:u:p\n" + b.host + ":1:u2:p2\nc.example:1:u:p\nd.example:1:u:p");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "代理库记录数量超过上限；严重：2 条系统凭据未能回滚，恢复告警已写入诊断；1 条孤儿代理凭据已加入自动清理队列；请立即重新导入原凭据");
  // Two roll-back steps failed but one id is queued. The entry of a has no record and is an
  // orphan; b is still in the library, so its entry must not be queued for deletion and is counted
  // in the marker alone.
  EXPECT_EQ(read_proxy_credential_cleanup_queue(workspace_)->size(), 1u);
  EXPECT_EQ(read_credential_recovery_marker(workspace_)->value(), 2u);
}

TEST_F(ProxyImportTest, ReadOnlyWorkspaceCannotQueueOrMark) {
  // Root is not bound by permission bits, so the chmod below would not make any write fail.
  if (dovevid::testing::running_as_root()) GTEST_SKIP() << "root writes into read-only folders";
  store({unchecked_record("p1", "a.example")});
  keyring().failing_calls = {2};  // 1 writes the new entry, 2 fails to delete it again
  ::chmod(workspace_.c_str(), 0500);
  // Mode 0500 still allows reading the library but not creating files. The mode is put back
  // straight after the call, ahead of the first ASSERT, so that an early return cannot leave the
  // folder read-only.
  auto result = commit("n.example:1:u:p");
  ::chmod(workspace_.c_str(), 0700);
  ASSERT_FALSE(result);
  // The message is checked in pieces because the text between them comes from the failed writes.
  // Neither the marker nor the queue could be saved, hence 0 of 1 queued.
  EXPECT_TRUE(result.error().starts_with("无法更新代理库最后已知良好副本：")) << result.error();
  EXPECT_NE(result.error().find("；严重：1 条系统凭据未能回滚，且无法持久化凭据恢复告警："), std::string::npos) << result.error();
  EXPECT_TRUE(result.error().ends_with("；严重：仅 0/1 条孤儿代理凭据加入自动清理队列；请立即重新导入原凭据")) << result.error();
}

TEST_F(ProxyImportTest, DamagedQueuesAreLeftUntouched) {
  // In turn: ids out of order, an upper-case id, an empty list, version 2, and a repeated id. Each
  // parses as JSON but breaks a rule of the queue, and the file must stay byte for byte as it was.
  for (std::string bad : {R"({"version":1,"updatedAt":"2025-03-01T00:00:00Z","proxyIds":["b0000000-0000-4000-8000-000000000000","a0000000-0000-4000-8000-000000000000"]})",
                          R"({"version":1,"updatedAt":"2025-03-01T00:00:00Z","proxyIds":["A0000000-0000-4000-8000-000000000000"]})",
                          R"({"version":1,"updatedAt":"2025-03-01T00:00:00Z","proxyIds":[]})",
                          R"({"version":2,"updatedAt":"2025-03-01T00:00:00Z","proxyIds":["a0000000-0000-4000-8000-000000000000"]})",
                          R"({"version":1,"updatedAt":"2025-03-01T00:00:00Z","proxyIds":["a0000000-0000-4000-8000-000000000000","a0000000-0000-4000-8000-000000000000"]})"}) {
    write_file(workspace_ / kCleanupQueueFileName, bad);
    EXPECT_EQ(settle_orphan_proxy_credentials(workspace_).error(), "代理凭据清理队列无效，现场已保留");
    EXPECT_EQ(read_file(workspace_ / kCleanupQueueFileName), bad);
  }
  // The array form, with the values in member order, is accepted as well as the object.
  write_file(workspace_ / kCleanupQueueFileName, R"([1,"2025-03-01T00:00:00Z",["a0000000-0000-4000-8000-000000000000"]])");
  EXPECT_TRUE(read_proxy_credential_cleanup_queue(workspace_));
  write_file(workspace_ / kCleanupQueueFileName, "{");
  EXPECT_EQ(read_proxy_credential_cleanup_queue(workspace_).error(), "代理凭据清理队列损坏，现场已保留");
  // The file is 65537 spaces, one byte past 64 KiB. It is no valid JSON either, so the size
  // message shows that the size is tested before parsing.
  write_file(workspace_ / kCleanupQueueFileName, std::string(65537, ' '));
  EXPECT_EQ(read_proxy_credential_cleanup_queue(workspace_).error(), "代理凭据清理队列超过安全大小，现场已保留");
}

TEST_F(ProxyImportTest, ProtectedIdsLeaveTheQueueWithTheirEntry) {
  ProxyRecord r = unchecked_record("a0000000-0000-4000-8000-000000000000", "a.example");
  r.has_authentication = true;
  store({r});
  keyring().entries[r.id] = R"({"username":"u","password":"p"})";
  ASSERT_TRUE(write_proxy_credential_cleanup_queue(workspace_, {r.id}));
  auto summary = settle_orphan_proxy_credentials(workspace_);
  ASSERT_TRUE(summary);
  // The id is in use by a stored record with credentials, so it leaves the queue without its entry
  // being deleted. The queue is then empty and its file is removed.
  EXPECT_EQ(summary->protected_, 1u);
  EXPECT_EQ(summary->cleaned, 0u);
  EXPECT_EQ(keyring().entries.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(workspace_ / kCleanupQueueFileName));
}

TEST_F(ProxyImportTest, MarkerAccumulates) {
  ASSERT_TRUE(record_credential_recovery_failures(workspace_, 2));
  // The clock moves so that the text below can show which time is kept: the counts add up, 2 + 3 =
  // 5, and detectedAt takes the later call's time.
  set_clock("2025-03-01T09:00:00Z");
  ASSERT_TRUE(record_credential_recovery_failures(workspace_, 3));
  EXPECT_EQ(read_credential_recovery_marker(workspace_)->value(), 5u);
  auto text = read_file(workspace_ / kCredentialMarkerFileName);
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"detectedAt\": \"2025-03-01T09:00:00+00:00\",\n  \"failedOperations\": 5\n}");
  EXPECT_EQ(record_credential_recovery_failures(workspace_, 0).error(), "凭据恢复告警必须包含至少一条失败操作");
  write_file(workspace_ / kCredentialMarkerFileName, R"({"version":1,"detectedAt":"x","failedOperations":2.0})");
  EXPECT_EQ(read_credential_recovery_marker(workspace_).error(), "凭据恢复告警记录损坏，现场已保留");
  // An unreadable marker also stops new failures from being recorded, as there is no earlier count
  // to add them to.
  EXPECT_FALSE(record_credential_recovery_failures(workspace_, 1));
  write_file(workspace_ / kCredentialMarkerFileName, R"({"version":256,"detectedAt":"x","failedOperations":2})");
  EXPECT_EQ(read_credential_recovery_marker(workspace_).error(), "凭据恢复告警记录损坏，现场已保留");
}

}  // namespace
}  // namespace dovevid::proxies
