// The proxy credentials against a real Secret Service (gnome-keyring on a private session bus, started by
// with_keyring.sh), with secret-tool reading, removing and spoiling entries behind the program's back.
#include <cstdio>
#include <cstdlib>

#include "proxies/credential_recovery.hpp"
#include "proxies/proxy_credentials.hpp"
#include "proxies/proxy_import.hpp"
#include "proxies/proxy_library.hpp"
#include "proxies/test_fixture.hpp"

namespace dovevid::proxies {
namespace {
using namespace dovevid::proxies::testing;

// secret-tool with the entry's attributes; its standard output.
std::string secret_tool(const std::string& verb, const std::string& account, const std::string& input = "") {
  // The service and account attributes are the ones the program uses, so both sides reach the same
  // entry. Storing also needs a label, which secret-tool demands.
  std::string command = "secret-tool " + verb + (verb == "store" ? " --label=test" : "") + " service '" +
                        std::string(kProxyCredentialService) + "' account '" + account + "'";
  // printf '%s' adds no newline, so the secret is stored exactly as given. The input sits in
  // single quotes for the shell and must not contain one itself.
  if (!input.empty()) command = "printf '%s' '" + input + "' | " + command;
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  // A missing entry and a command that could not be started both give an empty string.
  return out;
}

class ProxyKeyringTest : public ProxyTest {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // GTEST_SKIP returns from here, and the test body is then not run either.
    if (!bus || !*bus) GTEST_SKIP() << "no session bus: run through src/platform/linux/with_keyring.sh";
    ProxyTest::SetUp();
  }
  // Goes through the page commands, with the commit bound to the preview taken just before. The
  // row must be a new endpoint: the id is read from the last record, where a new one is appended,
  // while an updated record would keep its place.
  std::string import_one(std::string_view row) {
    auto p = preview_proxy_import(app_, row, std::nullopt, std::nullopt);
    EXPECT_TRUE(p) << p.error();
    auto r = commit_proxy_import(app_, row, std::nullopt, std::nullopt, *p);
    EXPECT_TRUE(r) << r.error();
    return read_proxy_store(workspace_).value().back().id;
  }
  command::AppContext app_;
};

TEST_F(ProxyKeyringTest, ImportedCredentialLivesOnlyInTheStore) {
  std::string id = import_one("a.example:8080:alice:s3cret:pass");
  EXPECT_EQ(secret_tool("lookup", id), R"({"username":"alice","password":"s3cret:pass"})");
  // The walk covers the whole workspace, so a password leaking into the audit log or a backup copy
  // would be found as well as one in the library.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(workspace_)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(dovevid::testing::read_file(entry.path()).find("s3cret"), std::string::npos) << entry.path();
  }
  auto events = audit_events("import-proxy-pool");
  // The import ran a preview and a commit, but just the commit is an audit event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "代理导入：新增 1，更新 0，跳过 0，无效 0");
  auto listed = list_proxies(workspace_);
  EXPECT_EQ(dump_json_compact(*listed)->find("s3cret"), std::string::npos);
  auto credential = read_proxy_credential(id);
  // The outer value reports whether the store could be read, the inner one whether an entry was
  // there.
  ASSERT_TRUE(credential && *credential);
  EXPECT_EQ((*credential)->password.view(), "s3cret:pass");
}

TEST_F(ProxyKeyringTest, EntriesChangedBehindTheProgramsBack) {
  std::string id = import_one("a.example:8080:alice:pw");
  // Storing under the same attributes replaces the entry. Text that is not JSON fails on its
  // format; a well-formed object with an empty password fails on its content.
  secret_tool("store", id, "not json");
  EXPECT_EQ(read_proxy_credential(id).error(), "系统凭据库中的代理凭据格式无效");
  secret_tool("store", id, R"({"username":"alice","password":""})");
  EXPECT_EQ(read_proxy_credential(id).error(), "系统凭据库中的代理凭据内容无效");
  // The last number counts an entry that is present but unusable. Once the entry is cleared, the
  // same record moves to the third number, as missing.
  EXPECT_EQ(*count_proxy_credential_health(workspace_), (ProxyCredentialCounts{1, 0, 0, 1}));
  secret_tool("clear", id);
  EXPECT_EQ(*count_proxy_credential_health(workspace_), (ProxyCredentialCounts{1, 0, 1, 0}));
  // A record whose entry is already gone is deleted all the same.
  auto record = read_proxy_store(workspace_).value().back();
  auto receipt = delete_proxy_record(app_, id, record.updated_at, 1);
  ASSERT_TRUE(receipt) << receipt.error();
}

TEST_F(ProxyKeyringTest, DeleteRemovesTheEntry) {
  std::string id = import_one("a.example:8080:alice:pw");
  auto record = read_proxy_store(workspace_).value().back();
  ASSERT_TRUE(delete_proxy_record(app_, id, record.updated_at, 1));
  // The lookup goes past the program, so it shows that the entry has left the service itself.
  EXPECT_EQ(secret_tool("lookup", id), "");
}

TEST_F(ProxyKeyringTest, CredentialRecoveryAcknowledgement) {
  EXPECT_EQ(acknowledge_proxy_credential_recovery(app_, "aqcaf_jgoofcbptvf_ewsjkgfqs").error(), "恢复确认内容无效");
  auto none = acknowledge_proxy_credential_recovery(app_, kCredentialRecoveryConfirmation);
  ASSERT_TRUE(none) << none.error();
  // With no marker there is nothing to acknowledge: the call succeeds, returns false and leaves no
  // audit event.
  EXPECT_FALSE(*none);
  EXPECT_TRUE(audit_events("acknowledge-proxy-credential-recovery").empty());

  std::string id = import_one("a.example:8080:alice:pw");
  ASSERT_TRUE(record_credential_recovery_failures(workspace_, 1));
  // The record still expects its credential, so removing the entry blocks the acknowledgement and
  // the marker stays until the entry is stored again.
  secret_tool("clear", id);
  EXPECT_EQ(acknowledge_proxy_credential_recovery(app_, kCredentialRecoveryConfirmation).error(),
            "仍有 1 条已知代理凭据缺失、不可读取或等待孤儿清理；请先在代理中心、对应环境或诊断页完成修复，全部通过后再确认恢复");
  EXPECT_TRUE(std::filesystem::exists(workspace_ / kCredentialMarkerFileName));
  ASSERT_TRUE(store_proxy_credential(id, "alice", "pw"));
  auto cleared = acknowledge_proxy_credential_recovery(app_, kCredentialRecoveryConfirmation);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(*cleared);
  EXPECT_EQ(audit_events("acknowledge-proxy-credential-recovery").back().message, "用户确认已恢复代理凭据，告警已清除");
}

TEST_F(ProxyKeyringTest, OrphanRetryDeletesQueuedEntries) {
  // No record has this id, so nothing protects the entry and the retry may delete it.
  const std::string orphan = "c0000000-0000-4000-8000-000000000003";
  ASSERT_TRUE(store_proxy_credential(orphan, "u", "p"));
  ASSERT_TRUE(write_proxy_credential_cleanup_queue(workspace_, {orphan}));
  auto summary = retry_orphan_proxy_credentials(app_);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*dump_json_compact(orphan_cleanup_summary_to_json(*summary)),
            R"({"attempted":1,"cleaned":1,"protected":0,"remaining":0})");
  EXPECT_EQ(secret_tool("lookup", orphan), "");
  EXPECT_EQ(audit_events("retry-orphan-proxy-credentials").back().message,
            "尝试清理 1 条孤儿代理凭据；成功 1；保护当前引用 0；仍待处理 0");
  // At start-up an empty queue is no event; a damaged one is one unsuccessful event and stays.
  run_orphan_credential_startup_pass(workspace_);
  EXPECT_EQ(audit_events("retry-orphan-proxy-credentials").size(), 1u);
  dovevid::testing::write_file(workspace_ / kCleanupQueueFileName, "{");
  run_orphan_credential_startup_pass(workspace_);
  auto events = audit_events("retry-orphan-proxy-credentials");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events.back().success);
  EXPECT_EQ(events.back().message, "孤儿代理凭据清理队列无法安全读取或更新，现场已保留");
  // The actor tells the start-up pass from a retry asked for by the user.
  EXPECT_EQ(events.back().actor, "startup");
  EXPECT_EQ(dovevid::testing::read_file(workspace_ / kCleanupQueueFileName), "{");
}

}  // namespace
}  // namespace dovevid::proxies
