// Bulk import: the parser over a small set of fixture files and inline cases (marks, header case, quotes,
// line numbers, 500/501 rows, 2 MiB and one byte more), the request check, the row verdicts and the token of
// the plan, and the commit over a real workspace: what it creates, what it refuses, and the folders a failed
// batch takes away.
#include "profiles/bulk_import.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/digest.hpp"
#include "command/command.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "proxies/test_fixture.hpp"

namespace dovevid::profiles {
namespace {

namespace fs = std::filesystem;

// Lower case with a 4 as the version digit, the form the request check accepts.
constexpr std::string_view kRequest = "0f8fad5b-d9cb-469f-a165-70867728950e";
// A second valid id, used to show that the token does not depend on the request.
constexpr std::string_view kOtherRequest = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Opened in binary so that marks and line ends reach the parser unchanged. A file that cannot be
// opened yields an empty string, so callers have to check for that.
std::string fixture(std::string_view name) {
  std::ifstream in(fs::path(DOVEVID_IMPORT_FIXTURES) / std::string(name), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Success becomes an empty text, so a parse that should have failed shows up as a mismatch with
// the expected message.
std::string message_of(const Result<std::vector<BulkImportInput>>& parsed) {
  return parsed ? std::string() : parsed.error();
}

TEST(BulkImportParser, FixtureFilesGiveTheirMessage) {
  struct Row {
    const char* file;
    const char* format;
    std::string message;  // a prefix for the JSON reader's texts
  };
  // The last entry reuses a file without a name column but asks for "CSV": the format is matched
  // exactly and refused before the header is read, so the format message wins.
  const Row rows[] = {
      {"quote_open_on_first_row.csv", "csv", "第 2 行：CSV 引号未闭合"},
      {"quote_open_in_header.csv", "csv", "CSV 引号未闭合"},
      {"no_name_column.csv", "csv", "表头必须包含 name"},
      {"only_marks_and_blanks.tsv", "tsv", "批量导入内容为空"},
      {"unknown_key.json", "json", "JSON 格式无效：unknown field `color`, expected one of `name`, `group`"},
      {"key_in_other_case.json", "json", "JSON 格式无效：unknown field `Name`"},
      {"repeated_key.json", "json", "JSON 格式无效：duplicate field `name`"},
      {"tags_as_text.json", "json", "JSON 格式无效：invalid type: string \"x;y\", expected a sequence"},
      {"not_an_array.json", "json", "JSON 格式无效：invalid type: map, expected a sequence"},
      {"empty_array.json", "json", "单次批量导入需为 1—500 个环境"},
      {"no_name_column.csv", "CSV", "批量导入仅支持 csv、tsv 或 json"},
  };
  for (const Row& row : rows) {
    const std::string content = fixture(row.file);
    // Without this a missing fixture would fail with the size message and hide the real cause.
    ASSERT_FALSE(content.empty()) << row.file;
    const std::string got = message_of(parse_bulk_import_content(content, row.format));
    // Compares the start of the message, so the tail of the JSON reader's longer texts may vary.
    EXPECT_TRUE(got.starts_with(row.message)) << row.file << ": " << got;
  }
}

TEST(BulkImportParser, MarksHeaderCaseAndCellRules) {
  auto rows = parse_bulk_import_content(fixture("marks_and_header_case.csv"), "csv");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  const BulkImportInput& r = rows->front();
  EXPECT_EQ(r.name, "店铺 A");  // the first name column wins, trimmed by the splitter
  EXPECT_EQ(r.group, "默认分组");
  // An empty proxy cell in a table means no proxy, unlike the JSON row below, where an empty text
  // stays a value.
  EXPECT_FALSE(r.proxyId);
  EXPECT_EQ(r.startUrl, std::string(kDefaultStartPage));
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b", "a", "c"}));  // four for the rules, repeats kept

  // A JSON row keeps what it sends; a missing member takes its default.
  auto json = parse_bulk_import_content(R"([{"name":"x","group":"","proxyId":""},["y"]])", "json");
  // The second element is an array, read by position: its one entry is the name and the other
  // members take their defaults.
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ((*json)[0].group, "");
  // The proxy id is present and empty, not absent, so the later checks will treat it as a proxy
  // the row names.
  EXPECT_EQ((*json)[0].proxyId, "");
  EXPECT_EQ((*json)[1].group, "默认分组");
  EXPECT_EQ((*json)[1].locale, "zh-CN");
}

TEST(BulkImportParser, SplittingALine) {
  struct Row {
    const char* line;
    char delimiter;
    std::vector<std::string> cells;
  };
  // The third case shows that blanks are trimmed inside the quotes as well as around them, and
  // that a trailing comma adds an empty cell. In the fourth the comma is plain text because the
  // delimiter is a tab.
  const Row rows[] = {
      {R"("a""b",c)", ',', {"a\"b", "c"}},
      {R"(x"a,b"y,z)", ',', {"xa,by", "z"}},  // a quote inside a cell starts quoting there
      {"  \" padded \"  ,", ',', {"padded", ""}},
      {"a,b\tc", '\t', {"a,b", "c"}},
  };
  for (const Row& row : rows) {
    auto cells = split_import_line(row.line, row.delimiter);
    ASSERT_TRUE(cells) << row.line;
    EXPECT_EQ(*cells, row.cells) << row.line;
  }
  // The doubled mark is read as one literal quote and leaves the quoted state on, so the line ends
  // with the quote still open.
  EXPECT_EQ(split_import_line(R"(a,"b""c)", ',').error(), "CSV 引号未闭合");
}

TEST(BulkImportParser, SizesAndRowCounts) {
  // Gives a header and n rows with the distinct names p0, p1 and so on.
  auto csv_with = [](std::size_t n) {
    std::string text = "name\n";
    for (std::size_t i = 0; i < n; ++i) text += "p" + std::to_string(i) + "\n";
    return text;
  };
  EXPECT_EQ(parse_bulk_import_content(csv_with(500), "csv")->size(), 500u);
  EXPECT_EQ(message_of(parse_bulk_import_content(csv_with(501), "csv")), "单次批量导入需为 1—500 个环境");
  // A header alone is no import: after trimming there is no data line left.
  EXPECT_EQ(message_of(parse_bulk_import_content("name\n", "csv")), "单次批量导入需为 1—500 个环境");

  // Exactly 2 MiB is read; one byte more is refused before anything else.
  std::string big = "name,notes\na,";
  // The opening text has 13 bytes, so 2097139 filler bytes bring it to the limit. They all land in
  // the notes cell, which shows that parsing itself sets no length limit on a cell.
  big += std::string(kBulkImportMaxBytes - big.size(), 'n');
  ASSERT_EQ(big.size(), kBulkImportMaxBytes);
  EXPECT_TRUE(parse_bulk_import_content(big, "csv"));
  // The number is spelled out on purpose of comparison, so a changed kBulkImportMaxBytes makes
  // this fail until the text is updated.
  const std::string size_message = "批量导入内容需为 1—2097152 字节";
  EXPECT_EQ(message_of(parse_bulk_import_content(big + "n", "csv")), size_message);
  EXPECT_EQ(message_of(parse_bulk_import_content("", "csv")), size_message);
}

TEST(BulkImportRequest, Steps) {
  struct Row {
    std::string request_id, format;
    std::size_t bytes;
    std::uint64_t expected;
    std::string message;
  };
  const std::string id(kRequest);
  // Each refused entry breaks one rule and keeps the others, so the message shows which check
  // spoke. The last entry has matching sizes and fails on the limit alone.
  const Row rows[] = {
      {id, "csv", 10, 10, ""},
      {id, "json", kBulkImportMaxBytes, kBulkImportMaxBytes, ""},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", "csv", 10, 10, "批量导入请求身份无效"},
      {"0f8fad5b-d9cb-169f-a165-70867728950e", "csv", 10, 10, "批量导入请求身份无效"},  // version 1
      {id, "CSV", 10, 10, "批量导入格式无效"},
      {id, "tsv", 10, 0, "批量导入内容大小无效"},
      {id, "tsv", 10, 11, "批量导入内容大小无效"},
      {id, "tsv", kBulkImportMaxBytes + 1, kBulkImportMaxBytes + 1, "批量导入内容大小无效"},
  };
  for (const Row& row : rows) {
    Status s = validate_bulk_import_request(row.request_id, row.bytes, row.format, row.expected);
    EXPECT_EQ(s ? std::string() : s.error(), row.message) << row.request_id << " " << row.format;
  }
  // Lower-case letters fail on shape although the value is hex; the next case has the right shape
  // and fails on the comparison.
  EXPECT_EQ(check_bulk_import_preview_token(std::string(64, 'A'), std::string(64, 'a')).error(), "批量导入预检令牌无效");
  EXPECT_EQ(check_bulk_import_preview_token(std::string(64, 'A'), std::string(64, 'B')).error(),
            "环境或代理状态在确认前发生变化，请重新预览");
}

// The remaining members keep their defaults, which pass the row rules, so a test sets just the
// member it wants refused.
BulkImportInput row_named(std::string name, std::optional<std::string> proxy = std::nullopt) {
  BulkImportInput r;
  r.name = std::move(name);
  r.proxyId = std::move(proxy);
  return r;
}

// Keeps Json values rather than strings because a valid row has null as its error.
std::vector<Json> errors_of(const Json& plan) {
  std::vector<Json> out;
  for (const auto& row : plan["rows"]) out.push_back(row["error"]);
  return out;
}

TEST(BulkImportPlan, RowVerdictsInTheirOrder) {
  auto roomy = proxies::testing::online_record("roomy", "roomy.proxy.invalid");
  roomy.assignment_limit = 5;
  auto tight = proxies::testing::online_record("tight", "tight.proxy.invalid");
  tight.assignment_limit = 3;
  tight.assigned_profiles = 1;  // room for two more
  auto locked = proxies::testing::online_record("locked", "locked.proxy.invalid");
  locked.has_authentication = true;
  const ImportProxyMap proxy_map{{"roomy", roomy}, {"tight", tight}, {"locked", locked}};
  // Written by hand in the form the credential reader returns: false for a proxy without its
  // credential and false for one that does not exist.
  const ImportCredentialState credentials{{"roomy", true}, {"tight", true}, {"locked", false}, {"ghost", false}};
  // One stored profile, whose name the first row repeats in another case and with blanks around
  // it.
  const std::vector<BrowserProfile> stored{test::sample_profile("e1", "Shop One")};

  BulkImportInput empty_tag = row_named("空标签");
  empty_tag.tags = {"ok", ""};
  BulkImportInput long_name = row_named(std::string(100, 'x'));
  BulkImportInput bad_locale = row_named("语言");
  bad_locale.locale = "zh_CN";
  BulkImportInput unsafe = row_named("控制");
  unsafe.group = "a\tb";
  const std::vector<BulkImportInput> rows{
      row_named(" shop one "),            // a stored name in another case
      long_name,                          // shown cut to 80, refused by the length rule
      empty_tag,
      unsafe,
      bad_locale,
      row_named("幽灵", "ghost"),         // no such proxy: the row rule comes first
      row_named("凭据", "locked"),
      row_named("甲", "tight"), row_named("乙", "tight"), row_named("丙", "tight"),  // three rows for two places
      row_named("好", "roomy"),
      row_named(" 好 "),                  // the same name again
  };
  // The content digest is passed through without being checked, so a filler of 64 characters will
  // do here.
  auto plan = build_bulk_import_plan(stored, rows, std::string(64, 'C'), "json", kRequest, proxy_map, credentials);
  ASSERT_TRUE(plan) << plan.error();
  // The numbers are the stored ones, 1 assigned of 3; the three rows asking for places are not
  // added in.
  const std::string capacity = "所选代理容量不足：已绑定 1 / 上限 3";
  // One entry per row in input order. All three rows on the tight proxy carry the capacity
  // message, since the batch is judged as a whole, and the null belongs to the single valid row.
  EXPECT_EQ(errors_of(*plan),
            (std::vector<Json>{"环境名称已存在", "名称需为 1—60 个字符", "标签最多 10 个且每个不超过 24 字符",
                               "名称、分组、标签或备注包含不安全字符", "语言代码无效", "代理 ID 不存在",
                               "代理系统凭据缺失", capacity, capacity, capacity, nullptr, "导入内容中名称重复"}));
  // The 100 characters are cut to 80 for display, yet the verdict was reached on the full name.
  EXPECT_EQ((*plan)["rows"][1]["name"], std::string(80, 'x'));
  // The tab is dropped from what is shown, although it is the reason the row was refused.
  EXPECT_EQ((*plan)["rows"][3]["group"], "ab");
  EXPECT_EQ((*plan)["valid"], 1);
  // Twelve rows less the one valid row.
  EXPECT_EQ((*plan)["invalid"], 11);
  // Only the second of the two equal names is counted; the stored-name clash in the first row is a
  // different rule and adds nothing here.
  EXPECT_EQ((*plan)["duplicateNames"], 1);
  EXPECT_EQ((*plan)["existingProfileTotal"], 1);

  // Two rows fit the proxy with two places.
  auto two = build_bulk_import_plan(stored, {row_named("甲", "tight"), row_named("乙", "tight")}, std::string(64, 'C'),
                                    "json", kRequest, proxy_map, credentials);
  ASSERT_TRUE(two);
  // One place taken and two asked for reach the limit of 3 exactly, which is allowed.
  EXPECT_EQ((*two)["valid"], 2);

  // The first of two equal names is judged on its own, even when it is invalid for another reason.
  BulkImportInput bad_first = row_named("Dup");
  bad_first.locale = "";
  // No stored profiles this time, so the clash comes from the batch alone: "Dup" and " dup " share
  // one key.
  auto dup = build_bulk_import_plan({}, {bad_first, row_named(" dup ")}, std::string(64, 'C'), "csv", kRequest,
                                    proxy_map, credentials);
  EXPECT_EQ(errors_of(*dup), (std::vector<Json>{"语言代码无效", "导入内容中名称重复"}));
  EXPECT_EQ((*dup)["duplicateNames"], 1);
}

TEST(BulkImportPlan, TokenFollowsStateNotRequest) {
  auto proxy = proxies::testing::online_record("p1", "p1.proxy.invalid");
  proxy.assignment_limit = 10;
  auto other = proxies::testing::online_record("p2", "p2.proxy.invalid");
  ImportProxyMap proxy_map{{"p1", proxy}, {"p2", other}};
  // The second proxy has no flag because no row names it.
  ImportCredentialState credentials{{"p1", true}};
  std::vector<BrowserProfile> stored{test::sample_profile("e1", "一")};
  const std::vector<BulkImportInput> rows{row_named("新", "p1")};
  // Captures by reference, so each call sees the changes made in between. A failed plan returns
  // its message, which the length check on the first token would expose.
  auto token = [&](std::string_view request) {
    auto plan = build_bulk_import_plan(stored, rows, std::string(64, 'C'), "csv", request, proxy_map, credentials);
    return plan ? (*plan)["previewToken"].get<std::string>() : plan.error();
  };
  const std::string first = token(kRequest);
  EXPECT_EQ(first.size(), 64u);
  // Another request id with unchanged state gives the same token.
  EXPECT_EQ(token(kOtherRequest), first);
  proxy_map["p2"].name = "改名";  // a proxy no row names
  EXPECT_EQ(token(kRequest), first);
  credentials["p1"] = false;
  // The flag enters the token twice, through the proxy state and through the verdict of the row.
  EXPECT_NE(token(kRequest), first);
  // Put back first, so that the next difference can come from the changed notes alone.
  credentials["p1"] = true;
  stored[0].notes = "改";
  EXPECT_NE(token(kRequest), first);

  // The store's ceiling: 4,990 stored and 11 rows is over it, 10 rows is not.
  std::vector<BrowserProfile> many(4990, test::sample_profile("x"));
  std::vector<BulkImportInput> eleven(11, row_named("n"));
  EXPECT_EQ(build_bulk_import_plan(many, eleven, "", "csv", kRequest, {}, {}).error(),
            "批量导入后将超过 5000 个环境的安全上限");
  // Ten rows make exactly 5000. They share one name, and the plan is still made, because invalid
  // rows are reported inside it rather than failing the call.
  eleven.pop_back();
  EXPECT_TRUE(build_bulk_import_plan(many, eleven, "", "csv", kRequest, {}, {}));
}

// Goes through the command handlers rather than the functions behind them, so the reading of the
// arguments is tested too.
class BulkImportCommands : public proxies::testing::ProxyTest {
 protected:
  void TearDown() override {
    // The id source is global to the process; left in place it would hand fixed ids to later
    // tests.
    set_import_profile_id_source_for_tests(nullptr);
    ProxyTest::TearDown();
  }
  Result<Json> preview(const std::string& content, std::string_view format = "csv") {
    Json args{{"content", content}, {"format", format}, {"requestId", kRequest}, {"expectedContentBytes", content.size()}};
    return cmd_preview_bulk_profile_import(command::Args("preview_bulk_profile_import", args), app_);
  }
  Result<Json> commit(const std::string& content, const Json& authorization, std::string_view format = "csv") {
    Json args{{"content", content}, {"format", format}, {"authorization", authorization}};
    return cmd_commit_bulk_profile_import(command::Args("commit_bulk_profile_import", args), app_);
  }
  // Builds what a page would send back after a preview. The size is taken from the content and not
  // the plan, so a test can pair a plan with another text.
  static Json authorization_of(const std::string& content, const Json& plan) {
    return Json{{"requestId", plan["requestId"]},
                {"expectedContentBytes", content.size()},
                {"expectedRowCount", plan["total"]},
                {"expectedPreviewToken", plan["previewToken"]}};
  }
  // Sorted because the directory iterator promises no order. A missing folder counts as empty,
  // which lets a test show that nothing was created.
  std::vector<std::string> profile_folders() const {
    std::vector<std::string> out;
    if (!fs::exists(workspace_ / "profiles")) return out;
    for (const auto& entry : fs::directory_iterator(workspace_ / "profiles")) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  command::AppContext app_;
};

TEST_F(BulkImportCommands, PreviewThenCommitCreatesTheProfiles) {
  auto proxy = proxies::testing::online_record("pool-1", "pool.proxy.invalid");
  proxy.assignment_limit = 3;
  store({proxy});
  // Writes one stored profile without a proxy; the totals below count it.
  write_profiles({std::nullopt});
  // The first row has padded cells and a repeated tag, the second has nothing but a name, so both
  // the clean-up and the defaults are seen in the stored result.
  const std::string content =
      "\xEF\xBB\xBFname,group,tags,proxyId,startUrl\n 店铺一 , 组 ,b;a;b,pool-1,https://a.test\n店铺二,,,,\n";
  auto plan = preview(content);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ((*plan)["contentSha256"], sha256_upper_hex(content));  // the marks included
  EXPECT_EQ((*plan)["valid"], 2);

  auto result = commit(content, authorization_of(content, *plan));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["created"], 2);
  EXPECT_EQ((*result)["totalProfiles"], 3);
  EXPECT_EQ((*result)["previewToken"], (*plan)["previewToken"]);
  auto stored = *read_profile_store(workspace_);
  ASSERT_EQ(stored.size(), 3u);
  // New profiles are appended in row order, so index 0 is still the one written before.
  const BrowserProfile& bound = stored[1];
  const BrowserProfile& plain = stored[2];
  EXPECT_EQ(Json(bound.id), (*result)["ids"][0]);
  EXPECT_EQ(bound.name, "店铺一");
  EXPECT_EQ(bound.group, "组");
  EXPECT_EQ(bound.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(bound.color, "#216e5c");
  EXPECT_EQ(bound.browserEngine, BrowserEngine::Edge);
  EXPECT_EQ(bound.proxyId, "pool-1");
  // The row gave just the proxy id; mode, host and port come from the proxy record.
  EXPECT_EQ(bound.proxyMode, "http");
  EXPECT_TRUE(bound.requireProxy);
  EXPECT_EQ(bound.proxyHost, "pool.proxy.invalid");
  EXPECT_EQ(bound.proxyPort, 8080);
  EXPECT_EQ(plain.group, "默认分组");
  EXPECT_EQ(plain.proxyMode, "none");
  EXPECT_FALSE(plain.requireProxy);
  EXPECT_EQ(bound.createdAt, plain.createdAt);  // one batch time
  EXPECT_EQ(bound.updatedAt, bound.createdAt);
  for (const BrowserProfile* p : {&bound, &plain}) {
    struct stat st {};
    // lstat does not follow links, so a link pointing to a folder would not pass as one.
    ASSERT_EQ(::lstat((workspace_ / "profiles" / p->id).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Full access for the owner and none for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  auto events = audit_events("bulk-import-profiles");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "已创建 2 个环境");
  EXPECT_EQ(events[0].actor, "desktop");

  // The same authorization again: the store changed (and the names are now taken).
  EXPECT_EQ(commit(content, authorization_of(content, *plan)).error(), "环境或代理状态在确认前发生变化，请重新预览");
  EXPECT_EQ(read_profile_store(workspace_)->size(), 3u);
}

TEST_F(BulkImportCommands, RefusedCommitsChangeNothing) {
  write_profiles({std::nullopt});
  const std::string content = "name\n新一\n新二\n";
  auto plan = preview(content);
  ASSERT_TRUE(plan) << plan.error();
  const Json good = authorization_of(content, *plan);
  // Each case changes one thing in a good authorization and names the check that should stop it.
  struct Row {
    const char* name;
    std::string content;
    std::function<void(Json&)> change;
    std::string message;
  };
  const std::string token = (*plan)["previewToken"];
  // Same value in lower case, so it is the spelling that gets refused and not a different digest.
  std::string lower = token;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const Row rows[] = {
      {"lower-case token", content, [&](Json& a) { a["expectedPreviewToken"] = lower; }, "批量导入预检身份无效"},
      {"no rows expected", content, [](Json& a) { a["expectedRowCount"] = 0; }, "批量导入预检身份无效"},
      {"501 rows expected", content, [](Json& a) { a["expectedRowCount"] = 501; }, "批量导入预检身份无效"},
      {"characters for bytes", content, [&](Json& a) { a["expectedContentBytes"] = 11; }, "批量导入内容大小无效"},
      {"row count moved", content, [](Json& a) { a["expectedRowCount"] = 3; }, "批量导入行数在确认前发生变化，请重新预览"},
      {"content changed", "name\n新一\n新三\n", [](Json&) {}, "环境或代理状态在确认前发生变化，请重新预览"},
  };
  for (const Row& row : rows) {
    Json a = good;
    // Set from the case's own content before the change is applied. Otherwise the case with other
    // content would stop at the size check and never reach the token.
    a["expectedContentBytes"] = row.content.size();
    row.change(a);
    auto result = commit(row.content, a);
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error(), row.message) << row.name;
  }
  // The reader: both forms, nothing else.
  const std::string head = "invalid args `authorization` for command `commit_bulk_profile_import`: ";
  Json extra = good;
  extra["appVersion"] = "11.0.28";
  Json missing = good;
  missing.erase("expectedRowCount");
  // rfind with position 0 can only match at the start, so this compares a prefix.
  EXPECT_EQ(commit(content, extra).error().rfind(head + "unknown field `appVersion`", 0), 0u);
  EXPECT_EQ(commit(content, missing).error(), head + "missing field `expectedRowCount`");
  // Three entries where four are needed: the array form is read by position and cannot leave one
  // out.
  EXPECT_EQ(commit(content, Json::array({good["requestId"], content.size(), 2})).error(),
            head + "invalid length 3, expected struct BulkImportCommitAuthorization with 4 elements");
  // The refusals above left one stored profile, no folders and no audit entry, so they all
  // happened before anything was created.
  EXPECT_EQ(read_profile_store(workspace_)->size(), 1u);
  EXPECT_TRUE(profile_folders().empty());
  EXPECT_TRUE(audit_events("bulk-import-profiles").empty());

  // The array form goes through, and an invalid row stops the commit.
  const std::string with_bad = "name\n新一\n" + std::string(61, 'x') + "\n";
  auto bad_plan = preview(with_bad);
  // The preview succeeds although one row is bad; its name of 61 characters is one over the limit
  // of 60.
  ASSERT_TRUE(bad_plan);
  Json as_array = Json::array({(*bad_plan)["requestId"], with_bad.size(), 2, (*bad_plan)["previewToken"]});
  // The token matches, so the commit gets as far as the count of invalid rows and stops there.
  EXPECT_EQ(commit(with_bad, as_array).error(), "有 1 行未通过校验，请修正后再提交");
  EXPECT_EQ(read_profile_store(workspace_)->size(), 1u);
}

// The first call ends in 1, the second in 2. The remainder keeps the last group at 12 digits, so
// ids repeat after ten calls, and the counter runs on for the whole process.
std::string fixed_id() {
  static int n = 0;
  return "00000000-0000-4000-8000-00000000000" + std::to_string(++n % 10);
}

TEST_F(BulkImportCommands, AFolderThatCannotBeMadeTakesTheBatchFoldersAway) {
  write_profiles({std::nullopt});
  // The preview makes no ids, so the first three go to the commit's rows in order.
  set_import_profile_id_source_for_tests(&fixed_id);
  const std::string content = "name\n甲\n乙\n丙\n";
  auto plan = preview(content);
  ASSERT_TRUE(plan) << plan.error();
  // The second new id's place is taken by a plain file.
  fs::create_directories(workspace_ / "profiles");
  const std::string second = "00000000-0000-4000-8000-000000000002";
  // A plain file where the second folder should go makes the batch fail after its first folder
  // exists, which is the case that needs clearing up.
  dovevid::testing::write_file(workspace_ / "profiles" / second, "x");
  auto result = commit(content, authorization_of(content, *plan));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("无法创建批量环境目录：")) << result.error();
  // The first folder was made and taken away, the third was never tried, and the file that stood
  // in the way is still there.
  EXPECT_EQ(profile_folders(), (std::vector<std::string>{second}));  // only what was there before
  // Folders are made before the store is written, so the failure leaves the stored list as it was.
  EXPECT_EQ(read_profile_store(workspace_)->size(), 1u);
  EXPECT_TRUE(audit_events("bulk-import-profiles").empty());
}

}  // namespace
}  // namespace dovevid::profiles
