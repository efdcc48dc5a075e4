// Bulk edit: the argument readers, the draft checks as a table, the effects on the targets with the safety
// counts and the confirmation rule, the token's bindings, and the commit over a real profiles.json (with an
// in-memory keyring where a deletion must fail half-way).
#include "profiles/bulk_edit.hpp"

#include <gtest/gtest.h>

#include "access_control/test_fixture.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "profiles/bulk_commands.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/memory_profile_credentials.hpp"
#include "profiles/profile_credentials.hpp"
#include "profiles/profile_runtime.hpp"
#include "proxies/test_fixture.hpp"

namespace dovevid::profiles {
namespace {

namespace fs = std::filesystem;
using proxies::ProxyRecord;

// A lower-case version 4 UUID. Both the case and the version matter: RequestAndTargets shows this
// same id in upper case being refused, and a version 1 id as well.
const std::string kRequest = "0f8fad5b-d9cb-469f-a165-70867728950e";
// A fixed time, so the stamp a plan writes into updatedAt can be compared exactly.
const UtcTime kNow = *parse_rfc3339("2025-03-01T09:00:00Z");

// Reads in two steps: the record reader checks the JSON shape against the draft type, then the
// normalized value becomes a BulkEditDraft. TRY returns the first step's error unchanged, so the
// tables below can compare its exact text.
Result<BulkEditDraft> read_draft(const Json& value) {
  return bulk_edit_draft_from_normalized(TRY(record::read_record_from_value(bulk_edit_draft_type(), value)));
}

// Success becomes an empty string, which lets a table row write "" for input that must be
// accepted.
std::string error_of(const Status& s) { return s ? std::string() : s.error(); }
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string() : r.error();
}

TEST(BulkEditReaders, FormsNullsAndUnknownKeys) {
  struct Row {
    const char* name;
    Json value;
    std::string message;
  };
  // The draft has eleven fields, so the last row's twelfth element is one too many. Its positions
  // 1 to 3 hold "keep", an empty array and "keep" because tagsMode, tags and proxyAction refuse
  // null, as the rows above it show; a null there would bring a different message.
  const Row rows[] = {
      {"empty object", Json::object(), ""},
      {"empty array", Json::array(), ""},
      {"one text sets the group", Json::array({"分组一"}), ""},
      {"null tagsMode", Json{{"tagsMode", nullptr}}, "invalid type: null, expected a string"},
      {"null tags", Json{{"tags", nullptr}}, "invalid type: null, expected a sequence"},
      {"null tag", Json{{"tags", Json::array({"a", nullptr})}}, "invalid type: null, expected a string"},
      {"null proxyAction", Json{{"proxyAction", nullptr}}, "invalid type: null, expected a string"},
      {"extra key", Json{{"name", "x"}},
       "unknown field `name`, expected one of `group`, `tagsMode`, `tags`, `proxyAction`, `proxyId`, "
       "`requireProxy`, `launchPaused`, `color`, `locale`, `startUrl`, `notes`"},
      {"twelve elements", Json::array({nullptr, "keep", Json::array(), "keep", nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr}),
       "invalid length 12, expected fewer elements in array"},
      {"null draft", Json(nullptr), "invalid type: null, expected struct BulkEditDraft"},
  };
  for (const auto& row : rows) EXPECT_EQ(error_of(read_draft(row.value)), row.message) << row.name;
  // An array fills the fields by position, and a short one leaves the rest at their defaults. The
  // single element lands in group, while both modes stay "keep".
  auto one = read_draft(Json::array({"分组一"}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->group, "分组一");
  EXPECT_EQ(one->tagsMode, "keep");
  EXPECT_EQ(one->proxyAction, "keep");

  const Json token = std::string(64, 'A');
  auto read_auth = [](const Json& v) { return record::read_record_from_value(bulk_edit_authorization_type(), v); };
  // Unlike the draft, an authorization in array form must have all five elements, even though the
  // last may be null. The object form further down may leave safetyConfirmation out.
  EXPECT_EQ(error_of(read_auth(Json::array({2, kRequest, 1, token}))),
            "invalid length 4, expected struct BulkEditCommitAuthorization with 5 elements");
  auto five = read_auth(Json::array({2, kRequest, 1, token, nullptr}));
  ASSERT_TRUE(five) << five.error();
  EXPECT_FALSE(bulk_edit_authorization_from_normalized(*five).safetyConfirmation);
  auto object = read_auth(Json{{"formatVersion", 2}, {"requestId", kRequest}, {"expectedTargetCount", 1},
                               {"expectedPreviewToken", token}});
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(error_of(read_auth(Json::array({2, kRequest, 1, token, "yes"}))),
            "invalid type: string \"yes\", expected struct BulkEditSafetyConfirmation");
  // The nested confirmation is just as strict: six of its seven elements are refused.
  EXPECT_EQ(error_of(read_auth(Json::array({2, kRequest, 1, token, Json::array({1, token, 0, 0, 0, 0})}))),
            "invalid length 6, expected struct BulkEditSafetyConfirmation with 7 elements");
  // The word "w" passes here because reading checks shape alone. Whether the word and the counts
  // are right is decided later by check_bulk_edit_safety_confirmation.
  auto confirmed = read_auth(Json::array({2, kRequest, 1, token, Json::array({1, token, 1, 1, 0, 0, "w"})}));
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(bulk_edit_authorization_from_normalized(*confirmed).safetyConfirmation->affectedCount, 1u);
}

// Three stored profiles: p1 guarded with a manual proxy, p2 paused, p3 running.
std::vector<BrowserProfile> fixture_profiles() {
  // p1 has every manual proxy field filled, so the binding and commit tests can see the old login
  // being cleared. Its lower-case tag "vip" serves the case-insensitive tag checks.
  auto p1 = test::sample_profile("p1", "甲");
  p1.requireProxy = true;
  p1.proxyMode = "socks5";
  p1.proxyHost = "127.0.0.1";
  p1.proxyPort = 1080;
  p1.proxyUsername = "alice";
  // This is just the flag in the profile. The password itself is put into the in-memory keyring by
  // the commit fixture's SetUp.
  p1.hasProxyPassword = true;
  p1.tags = {"vip"};
  auto p2 = test::sample_profile("p2", "乙");
  p2.launchPaused = true;
  auto p3 = test::sample_profile("p3", "丙");
  p3.running = true;
  return {p1, p2, p3};
}

// A limit of 5 leaves room for the two default targets, so binding to pool-a passes unless a test
// builds its own record with a smaller limit.
BulkEditProxyIndex fixture_proxies() {
  auto r = proxies::testing::online_record("pool-a", "198.51.100.20");
  r.proxy_mode = "socks5";
  r.assignment_limit = 5;
  return index_bulk_edit_proxies({r});
}

// Runs reading and planning together, so an error may come from either. The default targets leave
// out the running p3, which makes both of them editable unless the draft itself blocks one. The
// ready argument says whether the chosen proxy's credentials are available.
Result<BulkEditPlan> plan_of(const Json& draft, std::vector<std::string> ids = {"p1", "p2"},
                             std::vector<BrowserProfile> profiles = fixture_profiles(), bool ready = true) {
  BulkEditDraft d = TRY(read_draft(draft));
  return plan_bulk_profile_edit(std::move(profiles), ids, d, fixture_proxies(), kRequest, ready, kNow);
}

TEST(BulkEditDraftChecks, OneRowPerMessage) {
  const std::string tag25(25, 't');
  // 59 letters and two blanks make 61 characters. The row using it is refused, which shows that
  // the group limit of 60 counts the text as sent, before trimming.
  const std::string group59 = " " + std::string(59, 'g') + " ";
  struct Row {
    const char* name;
    Json draft;
    std::string message;
  };
  // Several rows fix how input is measured or which check wins. Eleven blank tags are too many, so
  // tags are counted before blanks are dropped, yet 24 letters with blanks around them pass, so
  // length is taken after trimming. The 25-character tag is sent with mode "keep" and still gets
  // the length message, so that check comes before the one for unwanted tags. An empty notes text
  // counts as a change, which is why the "keep with blanks" row is accepted. Colours are not
  // trimmed.
  const Row rows[] = {
      {"only defaults", Json::object(), "至少选择一项要修改的设置"},
      {"every null", Json{{"group", nullptr}, {"requireProxy", nullptr}, {"notes", nullptr}}, "至少选择一项要修改的设置"},
      {"tags mode", Json{{"tagsMode", "merge"}}, "标签操作无效"},
      {"proxy action", Json{{"proxyAction", "swap"}}, "代理操作无效"},
      {"eleven blank tags", Json{{"tagsMode", "replace"}, {"tags", std::vector<std::string>(11, " ")}}, "标签最多 10 个"},
      {"25 characters", Json{{"tagsMode", "keep"}, {"tags", {tag25}}}, "每个标签不超过 24 个字符"},
      {"24 with blanks", Json{{"tagsMode", "add"}, {"tags", {" " + std::string(24, 'x') + " "}}}, ""},
      {"add blanks only", Json{{"tagsMode", "add"}, {"tags", {" ", ""}}}, "追加或移除标签时至少填写一个标签"},
      {"remove none", Json{{"tagsMode", "remove"}}, "追加或移除标签时至少填写一个标签"},
      {"keep with a tag", Json{{"tags", {"a"}}, {"notes", ""}}, "保留标签时不能提交标签内容"},
      {"keep with blanks", Json{{"tags", {" "}}, {"notes", ""}}, ""},
      {"group 60 as sent", Json{{"group", " " + std::string(58, 'g') + " "}}, ""},
      {"group 61 as sent", Json{{"group", group59}}, "分组不超过 60 个字符"},
      {"bind without id", Json{{"proxyAction", "bind"}}, "所选代理不存在"},
      {"bind unknown id", Json{{"proxyAction", "bind"}, {"proxyId", "pool-z"}}, "所选代理不存在"},
      {"unbind with id", Json{{"proxyAction", "unbind"}, {"proxyId", "pool-a"}}, "仅绑定代理时可提交代理 ID"},
      {"unbind with blank id", Json{{"proxyAction", "unbind"}, {"proxyId", "  "}, {"requireProxy", true}}, ""},
      {"colour #abcdeg", Json{{"color", "#abcdeg"}}, "环境标识色格式无效"},
      {"colour abcdef1", Json{{"color", "abcdef1"}}, "环境标识色格式无效"},
      {"colour leading blank", Json{{"color", " #abcdef"}}, "环境标识色格式无效"},
      {"locale underscore", Json{{"locale", "zh_CN"}}, "语言代码无效"},
      {"locale 21 bytes", Json{{"locale", std::string(21, 'a')}}, "语言代码无效"},
      {"locale empty", Json{{"locale", ""}}, "语言代码无效"},
      {"start page control", Json{{"startUrl", "https://a.test/\x01"}}, "启动页包含不安全的控制字符"},
      {"notes 2001", Json{{"notes", std::string(2001, 'n')}}, "备注不超过 2000 个字符"},
      {"notes 2000", Json{{"notes", std::string(2000, 'n')}}, ""},
  };
  for (const auto& row : rows) EXPECT_EQ(error_of(plan_of(row.draft)), row.message) << row.name;
  // The chosen proxy's credential readiness comes last.
  EXPECT_EQ(error_of(plan_of(Json{{"proxyAction", "bind"}, {"proxyId", "pool-a"}}, {"p1", "p2"}, fixture_profiles(),
                             false)),
            "所选代理的系统凭据缺失，请在代理中心修复后重试");
}

TEST(BulkEditDraftChecks, RequestAndTargets) {
  // The draft needs one real change, or planning would stop at the "choose at least one setting"
  // message before the target checks matter.
  BulkEditDraft d;
  d.notes = "x";
  EXPECT_EQ(error_of(validate_bulk_edit_request("0F8FAD5B-D9CB-469F-A165-70867728950E", 1, 1)), "批量修改请求身份无效");
  EXPECT_EQ(error_of(validate_bulk_edit_request("6ba7b810-9dad-11d1-80b4-00c04fd430c8", 1, 1)), "批量修改请求身份无效");
  // One count is held at 1 while the other is 0, 2 or 51. Each pair disagrees, and each is
  // refused.
  for (std::uint64_t bad : {0, 2, 51}) EXPECT_EQ(error_of(validate_bulk_edit_request(kRequest, 1, bad)), "批量修改目标数量无效");
  // Ids are compared without regard to case, so "P1" repeats "p1" and the whole request is
  // refused.
  EXPECT_EQ(error_of(plan_bulk_profile_edit(fixture_profiles(), {"p1", "P1"}, d, {}, kRequest, true, kNow)),
            "批量修改目标包含重复项");
  // A malformed id fails the whole plan. A well-formed id that matches no profile yields a blocked
  // row instead, as "ghost" does in RowsAndChangedFields.
  EXPECT_EQ(error_of(plan_bulk_profile_edit(fixture_profiles(), {"p.1"}, d, {}, kRequest, true, kNow)),
            "批量请求包含无效环境 ID");
}

// The id must be present in its stored spelling, because the search result is dereferenced
// unchecked. The reference points into the plan, so the plan has to outlive it.
const BrowserProfile& stored(const BulkEditPlan& plan, std::string_view id) {
  return *std::find_if(plan.profiles.begin(), plan.profiles.end(), [&](const auto& p) { return p.id == id; });
}

TEST(BulkEditEffects, RowsAndChangedFields) {
  // Each value needs some clean-up: a blank group, tags that differ only by case and blanks, an
  // upper-case colour, and start pages with CRLF endings and an empty line. The targets mix two
  // editable profiles with a running one and an unknown one.
  auto plan = plan_of(Json{{"group", "  "},
                           {"tagsMode", "add"},
                           {"tags", {" VIP ", " vip ", " x "}},
                           {"color", "#ABCDEF"},
                           {"locale", "en-US"},
                           {"startUrl", " https://a.test/ \r\n\r\n https://b.test/ "},
                           {"notes", "  备注  "}},
                      {"P1", "p3", "ghost", "p2"});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->changes, (std::vector<std::string>{"分组", "追加标签", "标识色", "语言", "启动页", "备注"}));
  // There is one row for each requested id, in request order: p1, p3, ghost, p2.
  ASSERT_EQ(plan->rows.size(), 4u);
  EXPECT_EQ(plan->rows[0].id, "p1");  // the stored spelling
  EXPECT_TRUE(plan->rows[0].valid);
  EXPECT_EQ(plan->rows[1].error, "请先停止环境");
  EXPECT_EQ(plan->rows[2].id, "ghost");
  EXPECT_EQ(plan->rows[2].name, "未知环境");
  EXPECT_EQ(plan->rows[2].error, "环境不存在");
  // The totals must add up: 4 targets are 2 editable and 2 blocked. A blocked target does not fail
  // the plan, and editedIds keeps just the valid ones, in request order.
  EXPECT_EQ(plan->total, 4u);
  EXPECT_EQ(plan->editable, 2u);
  EXPECT_EQ(plan->blocked, 2u);
  EXPECT_EQ(plan->editedIds, (std::vector<std::string>{"p1", "p2"}));

  const BrowserProfile& p1 = stored(*plan, "p1");
  EXPECT_EQ(p1.group, "默认分组");
  // p1 already had "vip", so " VIP " and " vip " add nothing and the stored spelling stays. Only
  // "x" is new.
  EXPECT_EQ(p1.tags, (std::vector<std::string>{"vip", "x"}));
  EXPECT_EQ(p1.color, "#abcdef");
  EXPECT_EQ(p1.locale, "en-US");
  // Changing the locale to en-US leaves the time zone where it was, at the default for zh-CN. An
  // edit of the language must not move it.
  EXPECT_EQ(p1.fingerprintTimezone, std::string(default_time_zone_for_locale("zh-CN")));
  // Each line is trimmed, empty lines are dropped and the rest are joined by a plain line feed.
  EXPECT_EQ(p1.startUrl, "https://a.test/\nhttps://b.test/");
  EXPECT_EQ(p1.notes, "备注");
  EXPECT_EQ(p1.updatedAt, format_rfc3339(kNow));
  EXPECT_EQ(stored(*plan, "p3"), fixture_profiles()[2]);  // blocked rows are left alone

  // A profile that already holds ten tags cannot take an eleventh.
  auto full = fixture_profiles();
  // p2 gets t0 to t9, exactly ten tags. "T0" matches t0 and costs nothing, but "new" would make
  // eleven, so p2's row is blocked while the plan as a whole still succeeds.
  full[1].tags.clear();
  for (int i = 0; i < 10; ++i) full[1].tags.push_back("t" + std::to_string(i));
  auto overflow = plan_of(Json{{"tagsMode", "add"}, {"tags", {"T0", "new"}}}, {"p1", "p2"}, full);
  ASSERT_TRUE(overflow);
  EXPECT_EQ(overflow->rows[1].error, "追加后标签将超过 10 个");
  // In replace mode a list of blanks is allowed and clears the tags. Add and remove refuse the
  // same list, since there it would do nothing.
  auto replace = plan_of(Json{{"tagsMode", "replace"}, {"tags", {"  "}}});
  ASSERT_TRUE(replace);
  EXPECT_EQ(replace->changes, std::vector<std::string>{"替换标签"});
  EXPECT_TRUE(stored(*replace, "p1").tags.empty());
  // Removal ignores case too: "VIP" takes away the stored "vip".
  auto removed = plan_of(Json{{"tagsMode", "remove"}, {"tags", {"VIP"}}});
  ASSERT_TRUE(removed);
  EXPECT_TRUE(stored(*removed, "p1").tags.empty());
}

TEST(BulkEditEffects, ProxyBindingAndCapacity) {
  // Binding overwrites p1's manual proxy with the host and port of the pool record and clears the
  // old user name and password flag, so no manual login is carried over to the new proxy.
  auto bound = plan_of(Json{{"proxyAction", "bind"}, {"proxyId", "pool-a"}});
  ASSERT_TRUE(bound) << bound.error();
  const BrowserProfile& p1 = stored(*bound, "p1");
  EXPECT_EQ(p1.proxyId, "pool-a");
  EXPECT_EQ(p1.proxyHost, "198.51.100.20");
  EXPECT_EQ(p1.proxyPort, 8080);
  EXPECT_EQ(p1.proxyUsername, "");
  EXPECT_FALSE(p1.hasProxyPassword);
  // The id to bind is matched exactly, so a leading blank makes it unknown.
  EXPECT_EQ(error_of(plan_of(Json{{"proxyAction", "bind"}, {"proxyId", " pool-a"}})), "所选代理不存在");

  auto profiles = fixture_profiles();
  auto r = proxies::testing::online_record("pool-a", "198.51.100.20");
  r.assignment_limit = 1;  // two new bindings (p1, p2) exceed it; the running p3 is not counted
  BulkEditDraft d;
  d.proxyAction = "bind";
  d.proxyId = "pool-a";
  // "P2" counts because case is ignored, and the unknown "ghost" does not count. That leaves p1
  // and p2.
  EXPECT_EQ(count_new_proxy_bindings(profiles, {"p1", "P2", "p3", "ghost"}, "pool-a"), 2u);
  // No profile is bound yet, so 0 existing plus 2 new bindings exceed the limit of 1. The message
  // reports the existing count, not the sum.
  EXPECT_EQ(error_of(plan_bulk_profile_edit(profiles, {"p1", "p2"}, d, index_bulk_edit_proxies({r}), kRequest, true,
                                            kNow)),
            "所选代理容量不足：已绑定 0 / 上限 1");
  // With p1 as the single target, 0 + 1 fits the limit, so being disabled is the sole reason for
  // the refusal.
  r.enabled = false;
  EXPECT_EQ(error_of(plan_bulk_profile_edit(profiles, {"p1"}, d, index_bulk_edit_proxies({r}), kRequest, true, kNow)),
            "所选代理已停用");
}

TEST(BulkEditSafety, CountsAndTheConfirmationRule) {
  struct Row {
    const char* name;
    Json draft;
    std::uint64_t affected, guard, pause, direct;
  };
  // affected counts profiles, not lifted protections. In the last row p1 loses its guard and gains
  // direct access while p2 loses its pause: the three counts are 1 each, but affected is 2.
  // Unbinding alone counts nothing, because p1's guard still prevents a direct connection.
  const Row rows[] = {
      {"nothing relaxed", Json{{"notes", "x"}}, 0, 0, 0, 0},
      {"guard off", Json{{"requireProxy", false}}, 1, 1, 0, 0},
      {"pause lifted", Json{{"launchPaused", false}}, 1, 0, 1, 0},
      {"unbind keeps the guard", Json{{"proxyAction", "unbind"}}, 0, 0, 0, 0},
      {"unbind and guard off", Json{{"proxyAction", "unbind"}, {"requireProxy", false}, {"launchPaused", false}}, 2, 1,
       1, 1},
  };
  for (const auto& row : rows) {
    auto plan = plan_of(row.draft);
    ASSERT_TRUE(plan) << row.name << ": " << plan.error();
    const auto& i = plan->impact;
    EXPECT_EQ((std::vector<std::uint64_t>{i.affectedCount, i.directGuardRemovedCount, i.launchPauseLiftedCount,
                                          i.unproxiedDirectAccessCount}),
              (std::vector<std::uint64_t>{row.affected, row.guard, row.pause, row.direct}))
        << row.name;
  }
  // A manual proxy without the guard, unbound: one unproxied direct access.
  auto open = fixture_profiles();
  open[0].requireProxy = false;
  auto unbound = plan_of(Json{{"proxyAction", "unbind"}}, {"p1"}, open);
  ASSERT_TRUE(unbound);
  EXPECT_EQ(unbound->impact.unproxiedDirectAccessCount, 1u);

  // These two plans share the cases below. relaxed lifts p1's guard and p2's pause and so needs a
  // confirmation; calm lifts nothing and must not receive one.
  auto relaxed = plan_of(Json{{"requireProxy", false}, {"launchPaused", false}});
  ASSERT_TRUE(relaxed);
  auto calm = plan_of(Json{{"notes", "x"}});
  ASSERT_TRUE(calm);
  // Builds a fresh matching confirmation on each call, so a case can spoil one field without
  // affecting the others. unproxiedDirectAccessCount keeps its default, which has to equal the
  // plan's 0: p1 keeps its proxy here.
  auto good = [&] {
    BulkEditSafetyConfirmation c;
    c.formatVersion = 1;
    c.previewToken = relaxed->previewToken;
    c.affectedCount = 2;
    c.directGuardRemovedCount = 1;
    c.launchPauseLiftedCount = 1;
    c.confirmation = std::string(kBulkEditConfirmationWord);
    return c;
  };
  const std::string mismatch = "批量修改保护确认与当前预检不一致，请重新预览";
  // plan is a reference, so the Results that own the plans must live as long as the table.
  struct Case {
    const char* name;
    const BulkEditPlan& plan;
    std::function<std::optional<BulkEditSafetyConfirmation>()> make;
    std::string message;
  };
  // A missing confirmation has its own message, while a wrong one gets the mismatch text whichever
  // field differs. The word is case-sensitive, and a confirmation sent when none is required is
  // also a mismatch.
  const Case cases[] = {
      {"accepted", *relaxed, [&] { return good(); }, ""},
      {"missing", *relaxed, [] { return std::nullopt; }, "批量修改会解除启动或直连保护，请明确确认后重试"},
      {"lower-case word", *relaxed, [&] { auto c = good(); c.confirmation = ascii_lower(c.confirmation); return c; },
       mismatch},
      {"format 2", *relaxed, [&] { auto c = good(); c.formatVersion = 2; return c; }, mismatch},
      {"count differs", *relaxed, [&] { auto c = good(); c.affectedCount = 1; return c; }, mismatch},
      {"earlier token", *relaxed, [&] { auto c = good(); c.previewToken = calm->previewToken; return c; }, mismatch},
      {"not required, sent", *calm, [&] { return good(); }, mismatch},
      {"not required, none", *calm, [] { return std::nullopt; }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(check_bulk_edit_safety_confirmation(c.plan, c.make())), c.message) << c.name;
}

TEST(BulkEditToken, BindsStateDraftAndProxyButNotIdentity) {
  // The blank after "a" is deliberate. A later draft without it must give another token.
  const Json draft{{"notes", "x"}, {"tagsMode", "replace"}, {"tags", {"a "}}};
  auto base = plan_of(draft);
  ASSERT_TRUE(base);
  EXPECT_TRUE(is_upper_hex_text(base->previewToken, 64));
  // Another request id and time, the keys in another order: the same token.
  BulkEditDraft reordered = *read_draft(Json{{"tags", {"a "}}, {"tagsMode", "replace"}, {"notes", "x"}});
  // The plan's time goes into updatedAt of the edited profiles, so an equal token one hour later
  // shows that this stamp is not part of it.
  auto again = plan_bulk_profile_edit(fixture_profiles(), {"p1", "p2"}, reordered, fixture_proxies(),
                                      "7c9e6679-7425-40de-944b-e07fc1f90ae7", true, kNow + std::chrono::hours(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->previewToken, base->previewToken);

  // Three differences that must each change the token: a target's stored notes, a target's running
  // state, and a tag sent as "a" rather than "a ". The last plans the same tags, so the token
  // follows the draft as it was sent.
  auto edited = fixture_profiles();
  edited[1].notes = "changed";
  auto started = fixture_profiles();
  started[0].running = true;
  auto blanks = plan_of(Json{{"notes", "x"}, {"tagsMode", "replace"}, {"tags", {"a"}}});
  ASSERT_TRUE(blanks);
  for (const auto& other : {*plan_of(draft, {"p1", "p2"}, edited), *plan_of(draft, {"p1", "p2"}, started), *blanks})
    EXPECT_NE(other.previewToken, base->previewToken);

  // The proxy part is hashed separately. Both the readiness of its credentials and a changed exit
  // address must give a new hash, so a proxy that was checked again after the preview makes that
  // preview stale.
  BulkEditDraft bind;
  bind.proxyAction = "bind";
  bind.proxyId = "pool-a";
  auto index = fixture_proxies();
  auto ready = bulk_edit_proxy_state_sha256(bind, index, true);
  auto missing = bulk_edit_proxy_state_sha256(bind, index, false);
  index.begin()->second.exit_ip = "203.0.113.99";
  auto rechecked = bulk_edit_proxy_state_sha256(bind, index, true);
  EXPECT_NE(*ready, *missing);
  EXPECT_NE(*ready, *rechecked);

  // The form is checked before the value. The right token in lower case is refused as malformed,
  // while 64 letters "A" are well formed and fail as a change of state.
  EXPECT_EQ(error_of(check_bulk_edit_preview_token(base->previewToken, ascii_lower(base->previewToken))),
            "批量修改预检令牌无效");
  EXPECT_EQ(error_of(check_bulk_edit_preview_token(base->previewToken, std::string(64, 'A'))),
            "环境、代理或运行状态在确认前发生变化，请重新预览");
}

TEST(BulkEditVerify, TheReadBackMustMatchThePlan) {
  auto plan = *plan_of(Json{{"notes", "x"}});
  // The plan still carries p3 as running, and the check refuses profiles with that flag set, as
  // the last case of this test shows.
  for (auto& p : plan.profiles) p.running = false;
  const auto written = plan.profiles;
  EXPECT_EQ(*verify_bulk_edit_write(written, written, plan), (std::vector<std::string>{"p1", "p2"}));
  auto differs = written;
  differs[1].notes = "y";
  EXPECT_EQ(error_of(verify_bulk_edit_write(differs, written, plan)),
            "批量修改写入后的环境配置与预期不一致，请刷新并运行系统诊断");
  // Two edited targets and one blocked no longer add up to the total of 2, so the receipt is
  // refused even though the profiles match.
  auto partial = plan;
  partial.blocked = 1;
  EXPECT_EQ(error_of(verify_bulk_edit_write(written, written, partial)),
            "批量修改写入后的回执分区无效，请刷新并运行系统诊断");
  auto gone = plan;
  gone.editedIds[1] = "p9";
  EXPECT_EQ(error_of(verify_bulk_edit_write(written, written, gone)), "批量修改写入后环境已不存在");
  // The changed list is passed on both sides, so the comparison succeeds and the refusal comes
  // from the running flag itself.
  auto running = written;
  running[0].running = true;
  EXPECT_EQ(error_of(verify_bulk_edit_write(running, running, plan)),
            "批量修改写入后环境运行态字段无效，请刷新并运行系统诊断");
}

// ----- The commit over a real profiles.json -----

class BulkEditCommit : public proxies::testing::ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    install_profile_runtime_services();
    set_bulk_clock_for_tests([] { return kNow; });
    auto list = fixture_profiles();
    // p3 is stored as stopped, because the check after a write refuses a profile whose running
    // flag is set.
    list[2].running = false;
    ASSERT_TRUE(write_profile_store(workspace_, list));
    testing::MemoryProfileCredentials::install();
    // The key comes from open_profile_credential_entry, so the seeded password sits under the
    // account name the tests look up later. It goes straight into the map and leaves the keyring's
    // call count at zero.
    testing::MemoryProfileCredentials::instance().entries[open_profile_credential_entry("p1").account] = "pw-1";
  }
  // The keyring and the clock are set outside the fixture object, so they must be put back or the
  // next test would inherit them.
  void TearDown() override {
    testing::MemoryProfileCredentials::uninstall();
    set_bulk_clock_for_tests(nullptr);
    ProxyTest::TearDown();
  }
  // Calls the handler directly with the test's own AppContext. The name is passed separately and
  // must belong to the handler given.
  Result<Json> call(Result<Json> (*handler)(const command::Args&, command::AppContext&), std::string_view name,
                    const Json& payload) {
    return handler(command::Args(name, payload), app_);
  }
  Result<Json> preview(const std::vector<std::string>& ids, const Json& draft) {
    return call(&cmd_preview_bulk_profile_edit, "preview_bulk_profile_edit",
                Json{{"ids", ids}, {"draft", draft}, {"requestId", kRequest}, {"expectedTargetCount", ids.size()}});
  }
  // Builds the authorization from a preview the way a client would, by echoing its token and, with
  // confirm set, its safety counts. The outer record is format 2 and the nested confirmation
  // format 1. confirm sends the confirmation even if the preview did not ask for one, which
  // RefusalsChangeNothing relies on.
  Result<Json> commit(const std::vector<std::string>& ids, const Json& draft, const Json& preview,
                      bool confirm = false) {
    Json a{{"formatVersion", 2},
           {"requestId", kRequest},
           {"expectedTargetCount", ids.size()},
           {"expectedPreviewToken", preview["previewToken"]}};
    if (confirm) {
      const Json& i = preview["safetyImpact"];
      a["safetyConfirmation"] = Json{{"formatVersion", 1},
                                     {"previewToken", preview["previewToken"]},
                                     {"affectedCount", i["affectedCount"]},
                                     {"directGuardRemovedCount", i["directGuardRemovedCount"]},
                                     {"launchPauseLiftedCount", i["launchPauseLiftedCount"]},
                                     {"unproxiedDirectAccessCount", i["unproxiedDirectAccessCount"]},
                                     {"confirmation", std::string(kBulkEditConfirmationWord)}};
    }
    return call(&cmd_commit_bulk_profile_edit, "commit_bulk_profile_edit",
                Json{{"ids", ids}, {"draft", draft}, {"authorization", a}});
  }
  // Comparing the raw file text catches any rewrite that changes a byte, not just a changed field.
  std::string stored_bytes() const { return dovevid::testing::read_file(workspace_ / "profiles.json"); }
  bool has_password(std::string_view id) {
    return testing::MemoryProfileCredentials::instance().entries.contains(open_profile_credential_entry(id).account);
  }

  command::AppContext app_;
};

TEST_F(BulkEditCommit, UnbindWritesOnceThenDropsThePasswordAndAudits) {
  // Dropping both proxy and guard removes p1's protection, so the preview must ask for a
  // confirmation.
  const Json draft{{"proxyAction", "unbind"}, {"requireProxy", false}};
  auto shown = preview({"p1", "p2"}, draft);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["safetyImpact"]["confirmationRequired"], true);
  const std::string before = stored_bytes();

  // The refused attempt comes first, to show that neither the file nor the password is touched
  // before the confirmation has been accepted.
  auto refused = commit({"p1", "p2"}, draft, *shown);
  EXPECT_EQ(error_of(refused), "批量修改会解除启动或直连保护，请明确确认后重试");
  EXPECT_EQ(stored_bytes(), before);
  EXPECT_TRUE(has_password("p1"));

  auto done = commit({"p1", "p2"}, draft, *shown, true);
  ASSERT_TRUE(done) << done.error();
  // p2 had no proxy and no guard to lose, yet it counts as updated because it was an editable
  // target.
  EXPECT_EQ((*done)["updated"], 2);
  EXPECT_EQ((*done)["ids"], Json::array({"p1", "p2"}));
  EXPECT_FALSE(has_password("p1"));
  auto reread = read_profile_store(workspace_);
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)[0].proxyMode, "none");
  EXPECT_FALSE((*reread)[0].requireProxy);
  auto events = audit_events("bulk-edit-profiles");
  // One event after two attempts: the refused commit left no audit entry under this action.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "已修改 2 个环境：解除代理、关闭禁止直连");

  // The edit stamped new times: the same authorization cannot be committed twice.
  EXPECT_EQ(error_of(commit({"p1", "p2"}, draft, *shown, true)), "环境、代理或运行状态在确认前发生变化，请重新预览");
}

TEST_F(BulkEditCommit, RefusalsChangeNothing) {
  const Json draft{{"notes", "新备注"}};
  auto shown = preview({"p1", "p2"}, draft);
  ASSERT_TRUE(shown) << shown.error();

  // A target edited after the preview.
  auto list = *read_profile_store(workspace_);
  list[1].notes = "别处改过";
  ASSERT_TRUE(write_profile_store(workspace_, list));
  const std::string edited = stored_bytes();
  EXPECT_EQ(error_of(commit({"p1", "p2"}, draft, *shown)), "环境、代理或运行状态在确认前发生变化，请重新预览");
  EXPECT_EQ(stored_bytes(), edited);

  auto again = preview({"p1", "p2"}, draft);
  ASSERT_TRUE(again);
  // The token is fresh here, so the unneeded confirmation is what causes the refusal.
  EXPECT_EQ(error_of(commit({"p1", "p2"}, draft, *again, true)), "批量修改保护确认与当前预检不一致，请重新预览");
  EXPECT_EQ(error_of(commit({"p1", "P1"}, draft, *again)), "批量修改目标包含重复项");
  // A preview with a blocked target succeeds and shows the error in its row, but the commit is all
  // or nothing: p1 is not edited either.
  auto blocked = preview({"p1", "ghost"}, draft);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(error_of(commit({"p1", "ghost"}, draft, *blocked)), "有 1 个环境无法修改，请重新预览并处理错误");
  // Request id, count and token are bad as well, so the format message shows that the version is
  // checked before them.
  auto wrong_version = call(&cmd_commit_bulk_profile_edit, "commit_bulk_profile_edit",
                            Json{{"ids", {"p1"}},
                                 {"draft", draft},
                                 {"authorization", Json::array({1, "not-a-uuid", 0, "x", nullptr})}});
  EXPECT_EQ(error_of(wrong_version), "批量修改提交授权格式无效，请重新预览");
  EXPECT_EQ(stored_bytes(), edited);
  EXPECT_TRUE(audit_events("bulk-edit-profiles").empty());
}

TEST_F(BulkEditCommit, TheCommitNeedsProfileManageButThePreviewDoesNot) {
  // The same policy text is written to the current and the last-good file, so both name the
  // auditor role.
  const std::string policy = access_control::testing::policy_text(true, "auditor");
  dovevid::testing::write_file(workspace_ / std::string(access_control::kPolicyFileName), policy);
  dovevid::testing::write_file(workspace_ / std::string(access_control::kLastGoodFileName), policy);
  const Json draft{{"notes", "x"}};
  auto shown = preview({"p1"}, draft);
  ASSERT_TRUE(shown) << shown.error();
  const std::string before = stored_bytes();
  // The preview has just been made and its token is current, which leaves the role as the reason
  // for the refusal.
  EXPECT_EQ(error_of(commit({"p1"}, draft, *shown)), "当前 auditor 角色没有执行此操作的权限，请管理员解锁");
  EXPECT_EQ(stored_bytes(), before);
}

TEST_F(BulkEditCommit, AnEditThatKeepsTheProxyNeverTouchesTheKeyring) {
  const Json draft{{"notes", "只改备注"}};
  auto shown = preview({"p1"}, draft);
  ASSERT_TRUE(shown) << shown.error();
  auto& keyring = testing::MemoryProfileCredentials::instance();
  // Reading or deleting this entry is set to fail, and the call count must also stay at zero. A
  // notes edit therefore has to work even when the keyring is unusable.
  keyring.unreadable.insert(open_profile_credential_entry("p1").account);
  keyring.undeletable.insert(open_profile_credential_entry("p1").account);
  auto done = commit({"p1"}, draft, *shown);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(keyring.calls, 0);
  EXPECT_TRUE(has_password("p1"));
  EXPECT_EQ((*read_profile_store(workspace_))[0].notes, "只改备注");
}

TEST_F(BulkEditCommit, AFailedWriteKeepsFileAndPasswords) {
  // p1 stays guarded, so no confirmation is needed and the commit can get as far as the write. The
  // next test uses the same draft for the same reason.
  const Json draft{{"proxyAction", "unbind"}, {"requireProxy", true}};
  auto shown = preview({"p1"}, draft);
  ASSERT_TRUE(shown) << shown.error();
  const std::string before = stored_bytes();
  // A directory under the name of the last-good copy makes saving fail. The file has to be removed
  // first, since a directory cannot be created over it.
  fs::remove(workspace_ / "profiles.last-good.json");
  fs::create_directory(workspace_ / "profiles.last-good.json");
  ASSERT_FALSE(commit({"p1"}, draft, *shown));
  EXPECT_EQ(stored_bytes(), before);
  // The password is deleted after a successful write, never before it. Otherwise a failed save
  // would leave a profile that still names its proxy but has lost the login.
  EXPECT_TRUE(has_password("p1"));
}

TEST_F(BulkEditCommit, APasswordThatCannotGoIsReportedWithTheWriteKept) {
  const Json draft{{"proxyAction", "unbind"}, {"requireProxy", true}};
  auto shown = preview({"p1"}, draft);
  ASSERT_TRUE(shown) << shown.error();
  testing::MemoryProfileCredentials::instance().undeletable.insert(open_profile_credential_entry("p1").account);
  // The commit returns an error although the edit is already on disk, as the next lines check. A
  // caller must not take this message to mean that nothing changed.
  EXPECT_EQ(error_of(commit({"p1"}, draft, *shown)), "批量修改写入后旧环境代理凭据仍然存在，请运行系统诊断");
  EXPECT_EQ((*read_profile_store(workspace_))[0].proxyMode, "none");
  EXPECT_TRUE(has_password("p1"));
}

}  // namespace
}  // namespace dovevid::profiles
