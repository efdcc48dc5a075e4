/*
 * Checks the proxy library's commands against files in the fixture's workspace. Stability classes
 * are tested on hand-built sample windows, the report and the acknowledgement on stored records
 * and marker files, and edits and deletes on two records, one of which has a credential. An
 * in-memory credential store stands in for the system one and can be told to fail at a given call.
 * The refusal tests look at the message and also at what is left in the library, so a partial
 * change would show.
 */
#include "proxies/proxy_library.hpp"

#include <sys/stat.h>

#include "profiles/runtime_state.hpp"
#include "proxies/credential_recovery.hpp"
#include "proxies/memory_credentials.hpp"
#include "proxies/test_fixture.hpp"

namespace dovevid::proxies {
namespace {
using namespace dovevid::proxies::testing;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

// The record must carry a last check time and the pattern at least one letter, since both are used
// without a check.
ProxyRecord with_window(ProxyRecord r, std::string_view pattern) {
  // One sample per letter, a minute apart, ending at the record's last check: o online, f failed.
  r.recent_checks.clear();
  auto end = *parse_rfc3339(*r.last_checked_at);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Counts back from the last check: for "oof" the samples lie 2, 1 and 0 minutes before it, so
    // the newest comes last, as classify_proxy_stability expects.
    auto at = end - std::chrono::minutes(pattern.size() - 1 - i);
    bool online = pattern[i] == 'o';
    r.recent_checks.push_back({online ? "online" : "failed", online ? std::optional<std::uint64_t>(5) : std::nullopt,
                               format_rfc3339(at)});
  }
  // A window ending in a failure gets matching record fields: no exit address or latency, but an
  // error message. Without this the record would contradict its newest sample.
  if (pattern.back() == 'f') {
    r.status = "failed";
    r.exit_ip.reset();
    r.latency_ms.reset();
    r.error_message = "连接超时";
  }
  return r;
}

TEST(ProxyStabilityTest, Classes) {
  struct Case {
    std::string window;
    std::string status;
    std::string expected;
  };
  // The cases sit around the limits. Two samples are too few; 2 of 3 give 66 percent; 10 of 11 and
  // 9 of 10 both give 90 with one closing failure, hence "observe"; 18 of 20 also give 90, but two
  // closing failures make it "unstable".
  for (const Case& c : std::vector<Case>{{"oo", "online", "sample"},
                                         {"oof", "failed", "unstable"},
                                         {"oooooooooof", "failed", "observe"},
                                         {std::string(10, 'o'), "online", "stable"},
                                         {std::string(10, 'o'), "stale", "observe"},
                                         {std::string(20, 'o'), "stale", "observe"},
                                         {std::string(18, 'o') + "ff", "failed", "unstable"},
                                         {"ooooooooof", "failed", "observe"}}) {
    ProxyRecord r = with_window(online_record("p", "a.example"), c.window);
    r.status = c.status;
    EXPECT_EQ(classify_proxy_stability(r), c.expected) << c.window << " " << c.status;
  }
}

class ProxyLibraryTest : public ProxyTest {};

TEST_F(ProxyLibraryTest, ListOfAFreshWorkspace) {
  auto view = list_proxies(workspace_);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(*dump_json_compact(*view), R"({"formatVersion":1,"generatedAt":"2025-03-01T08:00:00+00:00","total":0,"proxies":[]})");
}

TEST_F(ProxyLibraryTest, GovernanceReportCountsWithTheLocalDate) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  set_clock("2025-03-01T16:30:00Z");  // already 2025-03-02 in the local time zone
  std::vector<ProxyRecord> records;
  auto add = [&](ProxyRecord r, std::optional<std::string> expires, std::string provider, std::string group) {
    r.expires_on = std::move(expires);
    r.provider = std::move(provider);
    r.group = std::move(group);
    records.push_back(std::move(r));
  };
  // Local today is 2 March, so the four dates lie -1, 6, 7 and -2 days away: two expired, two
  // within seven days. Alpha and alpha merge, which leaves three providers, and the groups g,
  // empty, G and h leave two.
  add(with_window(online_record("p1", "a.example", "2025-03-01T15:00:00Z"), "ooo"), "2025-03-01", "Alpha", "g");
  add(online_record("p2", "b.example", "2025-02-27T15:00:00Z"), "2025-03-08", "alpha", "");  // stale
  add(unchecked_record("p3", "c.example", 1, "C"), "2025-03-09", "Beta", "G");
  add(unchecked_record("p4", "d.example", 1, "D"), "2025-02-28", "代理服务", "h");
  records[3].enabled = false;
  // With the two profiles bound to p4 below, a limit of 2 is just reached. Together with p1, full
  // with its one profile, that gives two exhausted proxies.
  records[3].assignment_limit = 2;
  store(records);
  write_profiles({"p1", "p4", "p4", std::nullopt});
  // The report is built while the time zone is still set, and the checks follow once it is
  // restored, so a failed assertion cannot leave the setting behind for later tests.
  auto report = build_proxy_governance_report(workspace_);
  ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*dump_json_compact(proxy_governance_report_to_json(*report)),
            R"({"formatVersion":1,"appVersion":"11.0.28","generatedAt":"2025-03-01T16:30:00+00:00","total":4,)"
            R"("enabled":3,"disabled":1,"online":1,"failed":0,"stale":1,"unchecked":2,"stable":1,"observe":0,)"
            R"("unstable":0,"sampleInsufficient":3,"expired":2,"expiringWithinSevenDays":2,"capacityExhausted":2,)"
            R"("assignedProfiles":3,"distinctProviders":3,"distinctGroups":2,"distinctCountries":1})");
}

TEST_F(ProxyLibraryTest, ConfigRecoveryAcknowledgement) {
  command::AppContext app;
  EXPECT_EQ(acknowledge_proxy_config_recovery(app, "proxy_config_recovery_reviewed").error(), "代理库恢复确认内容无效");
  EXPECT_TRUE(audit_events("acknowledge-proxy-config-recovery").empty());
  auto none = acknowledge_proxy_config_recovery(app, kConfigRecoveryConfirmation);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  ASSERT_EQ(audit_events("acknowledge-proxy-config-recovery").size(), 1u);
  EXPECT_EQ(audit_events("acknowledge-proxy-config-recovery")[0].message, "当前没有代理库恢复告警");

  // A marker the reader rejects must survive the acknowledgement, so the warning is not cleared
  // unread.
  write_file(marker_path(), R"({"version":2,"detectedAt":"2025-03-01T00:00:00Z","preservedFile":null})");
  EXPECT_EQ(acknowledge_proxy_config_recovery(app, kConfigRecoveryConfirmation).error(), "代理库恢复告警内容无效");
  EXPECT_TRUE(std::filesystem::exists(marker_path()));

  ASSERT_TRUE(write_proxy_config_recovery_marker(workspace_, std::nullopt));
  EXPECT_TRUE(*acknowledge_proxy_config_recovery(app, kConfigRecoveryConfirmation));
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
  EXPECT_EQ(audit_events("acknowledge-proxy-config-recovery").back().message, "用户已复核代理库自动恢复，告警已清除");
}

// ----- Edit and delete -----

class ProxyEditTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    MemoryCredentialStore::install();
    a_ = unchecked_record("a0000000-0000-4000-8000-000000000001", "a.example", 1, "A");
    b_ = unchecked_record("b0000000-0000-4000-8000-000000000002", "b.example", 2, "B");
    b_.has_authentication = true;
    store({a_, b_});
    // Keyed by the record id and matching the has_authentication flag of b_. The record a_ has
    // neither, so deletes are covered with and without a credential.
    keyring()[b_.id] = R"({"username":"u","password":"p"})";
  }
  void TearDown() override {
    MemoryCredentialStore::uninstall();
    ProxyTest::TearDown();
  }
  std::map<std::string, std::string>& keyring() { return MemoryCredentialStore::instance().entries; }
  // Several fields need normalising: padding around the name, tags that differ by case alone,
  // mixed line endings and a blank expiry. The caller supplies the version stamp, which decides
  // whether the edit is accepted.
  ProxyMetadataInput input(std::string expected) {
    ProxyMetadataInput in;
    in.name = "  新名字 ";
    in.group = "g";
    in.tags = {"Tag", "tag", "TAG", " x "};
    in.notes = "a\r\nb\rc";
    in.expires_on = "   ";
    in.assignment_limit = 3;
    in.expected_updated_at = std::move(expected);
    return in;
  }
  std::vector<std::string> library_ids() {
    std::vector<std::string> ids;
    auto records = read_proxy_store(workspace_);
    for (auto& r : *records) ids.push_back(r.id);
    return ids;
  }
  // The members stand in the order of the reader's field table, which InputReader relies on when
  // it turns the object into an array.
  static Json proxy_metadata_input_to_test_json() {
    return Json::parse(R"({"name":"n","group":"","tags":[],"notes":"","expiresOn":null,"favorite":false,)"
                       R"("enabled":true,"assignmentLimit":1,"expectedUpdatedAt":"2025-03-01T07:00:00Z"})");
  }
  command::AppContext app_;
  ProxyRecord a_, b_;
};

TEST_F(ProxyEditTest, EditStoresTheNormalisedFieldsAndAnswersTheReadBack) {
  auto receipt = update_proxy_metadata(app_, a_.id, input(a_.updated_at), 2);
  ASSERT_TRUE(receipt) << receipt.error();
  ASSERT_TRUE(receipt->proxy);
  EXPECT_EQ(receipt->proxy->name, "新名字");
  EXPECT_EQ(receipt->proxy->tags, (std::vector<std::string>{"Tag", "x"}));
  EXPECT_EQ(receipt->proxy->notes, "a\nb\nc");
  EXPECT_FALSE(receipt->proxy->expires_on);
  EXPECT_EQ(receipt->proxy->updated_at, "2025-03-01T08:00:00.000000Z");
  EXPECT_EQ(receipt->proxy_total, 2u);
  Json reply = proxy_store_write_receipt_to_json(*receipt);
  EXPECT_EQ(reply["action"], "update-proxy-metadata");
  EXPECT_EQ(reply["persistedStateVerified"], true);
  EXPECT_EQ(audit_events("update-proxy-metadata").back().message, "代理治理元数据已更新");
  // The next edit presents the "Z" form it was given, compared as exact text.
  auto again = update_proxy_metadata(app_, a_.id, input("2025-03-01T08:00:00+00:00"), 2);
  EXPECT_EQ(again.error(), "代理在编辑期间已发生变化，请刷新后重试");
  auto second = update_proxy_metadata(app_, a_.id, input("2025-03-01T08:00:00.000000Z"), 2);
  ASSERT_TRUE(second) << second.error();
  // The clock has not moved since the first edit, so the stamp advances by one microsecond to stay
  // distinct.
  EXPECT_EQ(second->proxy->updated_at, "2025-03-01T08:00:00.000001Z");
}

TEST_F(ProxyEditTest, EditRefusals) {
  struct Case {
    std::function<void(ProxyMetadataInput&)> change;
    std::uint64_t total;
    std::string id;
    std::string message;
  };
  // Each case spoils one thing in an otherwise valid edit, often by a value just past the limit:
  // 121 characters, 11 tags, the year 2101, capacity 51. The eleven tags are all blank, so blanks
  // count towards the limit of 10. The last case shows that ids are compared with their case.
  for (const Case& c : std::vector<Case>{
           {[](auto&) {}, 1, "", "代理列表数量已变化，请刷新后重试"},
           {[](auto& in) { in.expected_updated_at = "yesterday"; }, 2, "", "代理版本戳无效"},
           {[](auto& in) { in.expected_updated_at = "2025-03-01T07:00:01Z"; }, 2, "", "代理在编辑期间已发生变化，请刷新后重试"},
           {[](auto& in) { in.name = std::string(121, 'n'); }, 2, "", "代理名称不能为空且不超过 120 个字符"},
           {[](auto& in) { in.tags = std::vector<std::string>(11, ""); }, 2, "", "代理标签最多 10 个"},
           {[](auto& in) { in.expires_on = "2101-01-01"; }, 2, "", "代理到期日必须是 2000—2100 年的有效日期"},
           {[](auto& in) { in.assignment_limit = 51; }, 2, "", "代理环境容量必须在 1—50 之间"},
           {[](auto&) {}, 2, "A0000000-0000-4000-8000-000000000001", "代理不存在"}}) {
    ProxyMetadataInput in = input(a_.updated_at);
    c.change(in);
    auto receipt = update_proxy_metadata(app_, c.id.empty() ? a_.id : c.id, in, c.total);
    EXPECT_EQ(receipt ? std::string("ok") : receipt.error(), c.message);
  }
  EXPECT_EQ(library_ids(), (std::vector<std::string>{a_.id, b_.id}));
  EXPECT_EQ(read_proxy_store(workspace_).value().at(0), a_);
  // Only the attempts that reached the edit itself are audited.
  EXPECT_EQ(audit_events("update-proxy-metadata").size(), 7u);
}

TEST_F(ProxyEditTest, InputReader) {
  Json object = proxy_metadata_input_to_test_json();
  EXPECT_TRUE(proxy_metadata_input_from_json(object));
  Json extra = object;
  extra["colour"] = "red";
  EXPECT_TRUE(proxy_metadata_input_from_json(extra).error().starts_with("unknown field `colour`"));
  Json missing = object;
  missing.erase("favorite");
  EXPECT_EQ(proxy_metadata_input_from_json(missing).error(), "missing field `favorite`");
  Json positional = Json::array();
  // Iteration follows insertion order, so the values land at the positions the array form needs.
  for (auto& [k, v] : object.items()) positional.push_back(v);
  EXPECT_TRUE(proxy_metadata_input_from_json(positional));
  EXPECT_FALSE(proxy_metadata_input_from_json(Json("x")));
}

TEST_F(ProxyEditTest, DeleteRemovesRecordAndCredential) {
  auto receipt = delete_proxy_record(app_, b_.id, b_.updated_at, 2);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_FALSE(receipt->proxy);
  EXPECT_EQ(receipt->proxy_total, 1u);
  EXPECT_TRUE(keyring().empty());
  EXPECT_EQ(audit_events("delete-proxy-record").back().message, "代理记录及其凭据已删除并完成持久化复核");
  // The library is now one shorter, so the caller must pass 1. Deleting the last record leaves an
  // empty JSON array in the file.
  auto last = delete_proxy_record(app_, a_.id, a_.updated_at, 1);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(read_file(store_path()), "[]");
}

TEST_F(ProxyEditTest, DeleteRefusals) {
  struct Case {
    std::vector<std::optional<std::string>> bound;  // the proxies of profiles.json's profiles; empty: no file
    std::string raw;                                // or these bytes
    std::string id;
    std::string expected;
    std::uint64_t total;
    std::string message;  // the message, or its beginning
  };
  // The order of the checks shows here: "ghost" is not in the library, yet it is refused as in
  // use, because usage is looked at first. A profiles file that cannot be parsed blocks the
  // delete, as use cannot be ruled out.
  for (const Case& c : std::vector<Case>{
           {{}, "", a_.id, a_.updated_at, 1, "代理列表数量已变化，请刷新后重试"},
           {{}, "", a_.id, "2025-03-01T07:00:00Z", 2, "代理在确认删除后已发生变化，请刷新并重新确认"},
           {{}, "", a_.id, "soon", 2, "代理删除版本戳无效"},
           {{}, "", "nope", a_.updated_at, 2, "代理不存在"},
           {{"ghost"}, "", "ghost", a_.updated_at, 2, "该代理仍被环境使用，请先解除绑定"},
           {{std::nullopt, a_.id}, "", a_.id, a_.updated_at, 2, "该代理仍被环境使用，请先解除绑定"},
           {{}, "{broken", a_.id, a_.updated_at, 2, "无法确认代理是否仍被环境使用："}}) {
    for (const auto& name : files_starting("profiles.")) std::filesystem::remove(workspace_ / name);
    if (!c.bound.empty()) write_profiles(c.bound);
    if (!c.raw.empty()) write_file(workspace_ / "profiles.json", c.raw);
    auto receipt = delete_proxy_record(app_, c.id, c.expected, c.total);
    EXPECT_TRUE((receipt ? std::string("ok") : receipt.error()).starts_with(c.message))
        << (receipt ? std::string("ok") : receipt.error());
  }
  EXPECT_EQ(library_ids(), (std::vector<std::string>{a_.id, b_.id}));
  // These refusals return ahead of the audit call, unlike edit refusals raised inside
  // apply_proxy_metadata_edit, which are logged as failures.
  EXPECT_TRUE(audit_events("delete-proxy-record").empty());
}

TEST_F(ProxyEditTest, ExclusiveMaintenanceHoldsEditsAndDeletesBack) {
  auto& runtime = app_.state<profiles::RuntimeState>();
  auto maintenance = runtime.begin_exclusive_maintenance(false);
  ASSERT_TRUE(maintenance) << maintenance.error();
  // The lock's own refusal is fetched first, so that both commands can be shown to pass on exactly
  // that message. Their arguments are otherwise valid, which leaves the lock as the cause.
  auto refused = runtime.acquire_profile_operation_lock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(delete_proxy_record(app_, a_.id, a_.updated_at, 2).error(), refused.error());
  EXPECT_EQ(update_proxy_metadata(app_, a_.id, input(a_.updated_at), 2).error(), refused.error());
  EXPECT_EQ(library_ids(), (std::vector<std::string>{a_.id, b_.id}));
}

TEST_F(ProxyEditTest, FailedDeleteWritePutsTheCredentialBack) {
  if (dovevid::testing::running_as_root()) GTEST_SKIP() << "root writes into read-only folders";
  ::chmod(workspace_.c_str(), 0500);
  // With the folder read-only, the credential is deleted first and the library write then fails,
  // which sends remove_proxy_record into its restore path.
  auto receipt = delete_proxy_record(app_, b_.id, b_.updated_at, 2);
  ::chmod(workspace_.c_str(), 0700);
  ASSERT_FALSE(receipt);
  EXPECT_TRUE(receipt.error().starts_with("无法更新代理库最后已知良好副本：")) << receipt.error();
  EXPECT_EQ(keyring().at(b_.id), R"({"username":"u","password":"p"})");
  EXPECT_EQ(library_ids(), (std::vector<std::string>{a_.id, b_.id}));
}

TEST_F(ProxyEditTest, FailedDeleteWriteWhoseRestoreFailsRaisesTheMarker) {
  // A damaged current file refuses the write; the put-back then fails too (the third call).
  auto records = *read_proxy_store(workspace_);
  // The calls are the read, the delete and the put-back, so the first two succeed and the third
  // fails.
  MemoryCredentialStore::instance().failing_calls = {3};
  std::string kept = read_file(store_path());
  auto result = [&] {
    auto guard = lock_proxy_metadata();
    write_file(store_path(), "[");
    return remove_proxy_record(records, b_.id, workspace_);
  }();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "当前代理库配置已损坏：invalid JSON: a syntax error, invalid UTF-8 or a duplicate field；已拒绝覆盖，请先运行恢复"
                            "；严重：代理仍保留，但系统凭据回滚失败：无法保存代理凭据：测试故障；恢复告警已写入诊断");
  EXPECT_EQ(read_credential_recovery_marker(workspace_)->value(), 1u);
  // The caller's list still has both records, because the removal works on a copy until the write
  // succeeds.
  EXPECT_EQ(records.size(), 2u);
}

TEST_F(ProxyEditTest, VerificationCatchesAHandChangedFile) {
  auto before = *read_proxy_store(workspace_);
  // Refused on the count alone: zero lies below the permitted range, although it agrees with the
  // empty snapshot.
  EXPECT_EQ(verify_proxy_store_write(workspace_, "delete-proxy-record", a_.id, a_.updated_at, 0, {}, std::nullopt).error(),
            "代理列表数量已变化，请刷新后重试");
  EXPECT_EQ(verify_proxy_store_write(workspace_, "update-proxy-metadata", "gone", "x", 2, before, a_).error(),
            "代理在写入前已不存在");
  // Nothing was deleted from the file, so it still holds two records where the expected list has
  // one.
  EXPECT_EQ(verify_proxy_store_write(workspace_, "delete-proxy-record", a_.id, a_.updated_at, 2, before, std::nullopt).error(),
            "代理写入后的持久化代理库与预期不一致，请刷新并运行系统诊断");
}

}  // namespace
}  // namespace dovevid::proxies
