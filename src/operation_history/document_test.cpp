/*
 * Checks how history bytes are read, classified, validated and rendered, mostly through tables of
 * named cases. A layout case goes through the file route and is also parsed straight from memory,
 * so state and flags come from the first and the exact message from the second. A validation case
 * starts from a fresh valid store, applies one change and expects either success or one exact
 * message. Rendering is checked by parsing the output again and by comparing it with the generic
 * JSON writer.
 */
#include "operation_history/document.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "base/text.hpp"
#include "operation_history/test_support.hpp"

namespace dovevid::operation_history {
namespace {
using namespace testing;
namespace fs = std::filesystem;

Json finished_task_json() { return task_to_json(make_task("stop", "desktop", {"succeeded", "failed"})); }

// The bytes come from a function, so the JSON is built while the test runs and not when the suite
// is registered.
struct LayoutCase {
  const char* name;
  std::function<std::string()> bytes;
  CopyState state;
  bool migrated;
  bool legacy;
  const char* message;  // of the layout reader, when not loaded
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would print the raw
// bytes of the struct instead of the case name.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// Compact text, unlike the indented form the serializer writes, so the loaded cases also show that
// reading does not depend on indentation.
std::string text(const Json& j) { return j.dump(); }

// HistoryTest already supplies the test base, so the parameter is added through WithParamInterface
// and not TestWithParam.
class DocumentLayouts : public HistoryTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(DocumentLayouts, LiftsOrRefuses) {
  const LayoutCase& c = GetParam();
  std::string bytes = c.bytes();
  dovevid::testing::write_file(main_copy(), bytes);
  OperationHistoryCopy copy = parse_operation_history(main_copy());
  EXPECT_EQ(copy.state, c.state);
  auto parsed = parse_operation_history_bytes(bytes);
  if (c.state == CopyState::Loaded) {
    ASSERT_TRUE(parsed) << parsed.error();
    // Layouts 1, 2 and 3 set migrated, but only layout 1 sets legacy_layout as well.
    EXPECT_EQ(copy.migrated, c.migrated);
    EXPECT_EQ(copy.legacy_layout, c.legacy);
    EXPECT_EQ(copy.store.format_version, 4u);
    // The copy keeps the text as read, before lifting: a layout 1 file still compares equal to its
    // own bytes although its store now says 4.
    EXPECT_EQ(copy.bytes, bytes);
    // Re-rendering always writes the current layout with all five members.
    Json rendered = Json::parse(*serialize_operation_history(copy.store));
    EXPECT_EQ(rendered["formatVersion"], 4);
    // The v1 input has two members and v4_without_barrier has four; both must come out with five.
    EXPECT_EQ(rendered.size(), 5u);
  } else if (c.message) {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.message);
  }
}

// Builds the smallest document used for a layout: two members for 1, four for 2, five for 3 and 4.
// The last two differ only in the version number.
Json base(int version) {
  Json j = Json::object();
  j["formatVersion"] = version;
  j["tasks"] = Json::array({finished_task_json()});
  if (version >= 2) {
    j["authorizationReceipts"] = Json::array();
    j["authorizationRecoveryBlockedUntil"] = nullptr;
  }
  if (version >= 3) j["actionIdempotencyReceipts"] = Json::array();
  return j;
}

// Takes the document by value and either replaces a member or adds one: "formatVersion" overwrites
// the number from base, while "note" becomes a sixth member of layout 4.
Json with(Json j, const char* key, Json value) {
  j[key] = std::move(value);
  return j;
}

// The version rows separate two refusals: 4.0, "4", -1 and a top-level array count as having no
// version, while 0 and 5 are read as versions and then rejected as unsupported. The row names
// become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, DocumentLayouts,
    ::testing::Values(
        LayoutCase{"v1", [] { return text(base(1)); }, CopyState::Loaded, true, true, nullptr},
        LayoutCase{"v2", [] { return text(base(2)); }, CopyState::Loaded, true, false, nullptr},
        LayoutCase{"v3", [] { return text(base(3)); }, CopyState::Loaded, true, false, nullptr},
        LayoutCase{"v4", [] { return text(base(4)); }, CopyState::Loaded, false, false, nullptr},
        LayoutCase{"v4_without_barrier",
                   [] {
                     Json j = base(4);
                     // Layout 4 loads without this member and does not count as migrated.
                     j.erase("authorizationRecoveryBlockedUntil");
                     return text(j);
                   },
                   CopyState::Loaded, false, false, nullptr},
        LayoutCase{"v4_extra_member", [] { return text(with(base(4), "note", 1)); }, CopyState::Damaged, false, false,
                   "环境操作历史文件已损坏"},
        LayoutCase{"v2_with_idempotency", [] { return text(with(base(2), "actionIdempotencyReceipts", Json::array())); },
                   CopyState::Damaged, false, false, "环境操作历史授权版文件已损坏"},
        LayoutCase{"v1_with_receipts", [] { return text(with(base(1), "authorizationReceipts", Json::array())); },
                   CopyState::Damaged, false, false, "环境操作历史旧版文件已损坏"},
        LayoutCase{"v3_item_extra_member",
                   [] {
                     Json j = base(3);
                     // An unknown member is refused two levels down too, with the message of the
                     // layout the version number selected.
                     j["tasks"][0]["items"][0]["message"] = "x";
                     return text(j);
                   },
                   CopyState::Damaged, false, false, "环境操作历史幂等版文件已损坏"},
        LayoutCase{"version_fraction", [] { return text(with(base(4), "formatVersion", 4.0)); }, CopyState::Damaged,
                   false, false, "环境操作历史文件缺少版本"},
        LayoutCase{"version_string", [] { return text(with(base(4), "formatVersion", "4")); }, CopyState::Damaged,
                   false, false, "环境操作历史文件缺少版本"},
        LayoutCase{"version_negative", [] { return text(with(base(4), "formatVersion", -1)); }, CopyState::Damaged,
                   false, false, "环境操作历史文件缺少版本"},
        LayoutCase{"version_5", [] { return text(with(base(4), "formatVersion", 5)); }, CopyState::Damaged, false,
                   false, "环境操作历史文件版本不受支持"},
        LayoutCase{"version_0", [] { return text(with(base(4), "formatVersion", 0)); }, CopyState::Damaged, false,
                   false, "环境操作历史文件版本不受支持"},
        LayoutCase{"top_level_array", [] { return std::string("[4]"); }, CopyState::Damaged, false, false,
                   "环境操作历史文件缺少版本"},
        LayoutCase{"not_json", [] { return std::string("{\"formatVersion\": 4,"); }, CopyState::Damaged, false, false,
                   "环境操作历史文件已损坏"},
        LayoutCase{"repeated_member",
                   [] { return std::string(R"({"formatVersion":4,"formatVersion":4,"tasks":[],)"
                                           R"("authorizationReceipts":[],"actionIdempotencyReceipts":[]})"); },
                   CopyState::Damaged, false, false, "环境操作历史文件已损坏"},
        LayoutCase{"invalid_task", [] {
                     Json j = base(4);
                     j["tasks"][0]["status"] = "partial";  // one succeeded and one failed row: "partial" is right
                     // The rows hold one success, so a count of 2 contradicts them. The shape is
                     // still that of layout 4, so the message comes from validation and not from
                     // the layout reader.
                     j["tasks"][0]["succeeded"] = 2;
                     return text(j);
                   },
                   CopyState::Damaged, false, false, "环境操作历史计数或状态不一致"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryTest, BoundedReadRefusesWhatItCannotTrust) {
  const fs::path file = ws() / "copy.json";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* message;  // nullptr: read succeeds
  } cases[] = {
      {"exactly_the_limit", [&] { dovevid::testing::write_file(file, std::string(kMaxHistoryBytes, ' ')); }, nullptr},
      {"one_byte_over", [&] { dovevid::testing::write_file(file, std::string(kMaxHistoryBytes + 1, ' ')); },
       "环境操作历史不是受控普通文件或超过容量上限"},
      {"symlink",
       [&] {
         // The target is a small regular file, so the link itself is what gets refused.
         dovevid::testing::write_file(ws() / "target.json", "{}");
         fs::create_symlink(ws() / "target.json", file);
       },
       "环境操作历史不是受控普通文件或超过容量上限"},
      {"directory", [&] { fs::create_directory(file); }, "环境操作历史不是受控普通文件或超过容量上限"},
      {"second_hard_link",
       [&] {
         // Size and kind are acceptable here; the second name raises the link count to two, which
         // has its own message.
         dovevid::testing::write_file(file, "{}");
         fs::create_hard_link(file, ws() / "other-name.json");
       },
       "环境操作历史必须是单硬链接普通文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The cases share one path, and creating a link fails if the name is taken. Removing a symlink
    // leaves its target, so target.json and other-name.json are cleared separately.
    fs::remove_all(file, ec);
    fs::remove(ws() / "other-name.json", ec);
    fs::remove(ws() / "target.json", ec);
    c.arrange();
    auto read = read_operation_history_file(file);
    if (!c.message) {
      ASSERT_TRUE(read) << read.error();
      // The outer result says the read worked, the inner optional says a file was there.
      ASSERT_TRUE(*read);
      // Holds for the one succeeding case, exactly_the_limit; another success row would need its
      // own expected size.
      EXPECT_EQ((*read)->size(), kMaxHistoryBytes);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.message);
    }
  }
  fs::remove_all(file);
  auto absent = read_operation_history_file(file);
  ASSERT_TRUE(absent);
  // A missing file is a successful read with an empty optional, not an error.
  EXPECT_FALSE(*absent);
}

// The cases below rely on this shape: a bulk-stop task at index 0 with a second row that can be
// altered.
OperationHistoryStore one_task_store() {
  OperationHistoryStore s;
  s.tasks.push_back(make_task("bulk-stop", "desktop", {"succeeded", "failed"}));
  return s;
}

// The action is fixed to match the task from one_task_store, and the end is counted from at(0), so
// 300 seconds passes and 301 is refused.
OperationAuthorizationReceipt receipt_for(const ProfileOperationTask& t, int lifetime_seconds) {
  return OperationAuthorizationReceipt{"bulk-stop", digest_of('A'), at(0), at(lifetime_seconds), t.id, t.total, true};
}

TEST(DocumentValidation, FirstBrokenRuleNamesTheMessage) {
  struct Case {
    const char* name;
    std::function<void(OperationHistoryStore&)> change;
    const char* message;  // empty: valid
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"100_tasks",
       [](auto& s) {
         while (s.tasks.size() < 100) s.tasks.push_back(make_task("stop", "desktop", {"succeeded"}));
       },
       ""},
      {"101_tasks",
       [](auto& s) {
         while (s.tasks.size() < 101) s.tasks.push_back(make_task("stop", "desktop", {"succeeded"}));
       },
       "环境操作历史版本或数量无效"},
      {"receipt_300_seconds", [](auto& s) { s.authorization_receipts.push_back(receipt_for(s.tasks[0], 300)); }, ""},
      {"receipt_301_seconds", [](auto& s) { s.authorization_receipts.push_back(receipt_for(s.tasks[0], 301)); },
       "环境操作授权提交收据无效或重复"},
      {"receipt_written_with_z",
       [](auto& s) {
         auto r = receipt_for(s.tasks[0], 60);
         // A time ending in Z is refused in this field, although at(0) in the same place is
         // accepted by the 300-second case.
         r.committed_at = "2025-01-01T00:00:00Z";
         s.authorization_receipts.push_back(r);
       },
       "环境操作授权提交收据无效或重复"},
      {"receipt_lower_case_token",
       [](auto& s) {
         auto r = receipt_for(s.tasks[0], 60);
         // The upper-case digest from receipt_for is accepted; the lower-case one is not.
         r.preview_token_sha256 = digest_of('a');
         s.authorization_receipts.push_back(r);
       },
       "环境操作授权提交收据无效或重复"},
      {"receipt_task_of_other_kind",
       [](auto& s) {
         auto r = receipt_for(s.tasks[0], 60);
         r.action = "retry-stop";
         s.authorization_receipts.push_back(r);
       },
       "环境操作授权提交收据无效或重复"},
      {"receipt_task_gone",
       [](auto& s) {
         auto r = receipt_for(s.tasks[0], 60);
         // An authorization receipt may outlive its task: with no task of that id in the store,
         // the document stays valid.
         r.task_id = new_uuid_v4();
         s.authorization_receipts.push_back(r);
       },
       ""},
      {"task_ids_differ_in_case",
       [](auto& s) {
         auto t = make_task("stop", "desktop", {"succeeded"});
         // Another spelling of the first task's id, which a second task may not carry.
         t.id = ascii_upper(s.tasks[0].id);
         s.tasks.push_back(t);
       },
       "环境操作历史包含无效任务"},
      {"targets_differ_in_case", [](auto& s) { s.tasks[0].items[1].profile_id = "P0"; }, "环境操作历史包含无效目标"},
      {"long_error", [](auto& s) { s.tasks[0].items[1].error = std::string(97, 'x'); }, "环境操作历史包含无效目标"},
      {"mixed_rows_called_failed", [](auto& s) { s.tasks[0].status = "failed"; }, "环境操作历史结果状态不一致"},
      {"running_with_duration",
       [](auto& s) {
         auto t = make_task("stop", "desktop", {"pending"});
         t.duration_ms = 5;
         s.tasks.push_back(t);
       },
       "环境操作历史计数或状态不一致"},
      {"idempotency_receipt_without_task",
       [](auto& s) {
         // Unlike the authorization receipt above, this prepared record must find its task in the
         // store.
         s.action_idempotency_receipts.push_back(ActionIdempotencyReceipt{
             digest_of('B'), digest_of('C'), "stop", "local-api", "p0", at(0), at(60), "prepared", new_uuid_v4(), true});
       },
       "环境启停幂等记录缺少绑定任务"},
      {"continuation_of_running_batch",
       [](auto& s) {
         auto before = make_task("bulk-restart-recovered-proxy", "desktop", {"pending"});
         auto after = make_task("bulk-restart-recovered-proxy", "retry", {"pending"}, at(20));
         after.continuation_of = before.id;
         // Both batches are present, so the continuation is checked against the earlier one, which
         // is still pending and has no end time.
         s.tasks = {after, before};
       },
       "环境操作续跑原任务缺少终态时间"},
      {"continuation_of_dropped_batch",
       [](auto& s) {
         auto after = make_task("bulk-restart-recovered-proxy", "retry", {"pending"}, at(20));
         // The earlier batch is not in the store, so there is nothing to compare with and the
         // continuation is accepted.
         after.continuation_of = new_uuid_v4();
         s.tasks.push_back(after);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for every case, so one change cannot hide or cause another's message.
    OperationHistoryStore s = one_task_store();
    c.change(s);
    auto valid = validate_operation_history(s);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(valid) << valid.error();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error(), c.message);
    }
  }
}

TEST(DocumentRendering, IndentedWithoutTrailingNewlineAndRoundTrips) {
  OperationHistoryStore s = one_task_store();
  std::string bytes = *serialize_operation_history(s);
  // Pins member order and two-space indentation as exact text.
  EXPECT_TRUE(bytes.starts_with("{\n  \"formatVersion\": 4,\n  \"tasks\": [\n    {\n"));
  EXPECT_NE(bytes.find("\"authorizationReceipts\": [],"), std::string::npos);
  EXPECT_EQ(bytes.back(), '}');
  auto again = parse_operation_history_bytes(bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->store, s);
}

TEST(DocumentRendering, SameTextAsTheGenericWriter) {
  OperationHistoryStore s = one_task_store();
  // Quote, backslash, control character, tab and non-ASCII text exercise the escaping, where two
  // writers are most likely to differ.
  s.tasks[0].items[1].error = "引号\"与\\反斜杠\u0001\t";
  s.tasks[0].continuation_of = new_uuid_v4();
  s.authorization_receipts.push_back(receipt_for(s.tasks[0], 60));
  s.authorization_recovery_blocked_until = at(5);
  s.action_idempotency_receipts.push_back(ActionIdempotencyReceipt{digest_of('B'), digest_of('C'), "stop", "local-api",
                                                                   "p0", at(0), at(60), "prepared", new_uuid_v4(), true});
  EXPECT_EQ(render_operation_history_unchecked(s), *dump_json_pretty(store_to_json(s)));
  // The empty store covers the empty lists and the unset time that the filled store above does not
  // reach.
  EXPECT_EQ(render_operation_history_unchecked(OperationHistoryStore{}),
            *dump_json_pretty(store_to_json(OperationHistoryStore{})));
}

TEST(TargetIdentity, DependsOnOrderAndCount) {
  auto ab = idempotent_target_identity("bulk-stop", {"a", "b"});
  auto ba = idempotent_target_identity("bulk-stop", {"b", "a"});
  ASSERT_TRUE(ab && ba);
  // The same two targets in another order give another identity.
  EXPECT_NE(*ab, *ba);
  EXPECT_TRUE(is_upper_digest(*ab));
  // A single-target action uses the target id itself, not a digest, and so refuses two targets.
  EXPECT_EQ(idempotent_target_identity("launch", {"a"}), "a");
  EXPECT_FALSE(idempotent_target_identity("launch", {"a", "b"}));
  EXPECT_FALSE(idempotent_target_identity("bulk-launch", std::vector<std::string>(51, "x")));
  // This bulk action gets no identity even for one target, while bulk-stop does for two.
  EXPECT_FALSE(idempotent_target_identity("bulk-restart-recovered-proxy", {"a"}));
}

}  // namespace
}  // namespace dovevid::operation_history
