/*
 * Pins the behaviour of profile drafts and import rows. A draft goes through three stages, tested
 * in turn: reading from JSON, validation against the field rules, and application to a
 * BrowserProfile, after which the result must also pass the stored-record check. The import tests
 * cover single text rows, numbered batches of lines and JSON rows. Messages are compared as exact
 * text, apart from one prefix check, so a change of wording breaks these tests.
 */
#include <gtest/gtest.h>

#include <functional>

#include "profiles/field_rules.hpp"
#include "profiles/import_rows.hpp"
#include "profiles/profile_draft.hpp"
#include "profiles/test_profiles.hpp"

using namespace dovevid;
using namespace dovevid::profiles;

namespace {

// The baseline for the rule table: accepted as it stands with an empty password, so a failing row
// can be put down to its one change. The empty group is deliberate input, since a draft may omit
// it and still pass.
ProfileDraft good_draft() {
  ProfileDraft d;
  d.name = "店铺";
  d.group = "";
  d.color = "#AABBCC";
  d.proxyMode = "none";
  d.locale = "zh-CN";
  d.startUrl = "https://a.test/";
  return d;
}

}  // namespace

TEST(ProfileDraftRules, OneRowPerMessage) {
  using D = ProfileDraft&;
  struct Case {
    std::function<void(D)> change;
    std::string password;
    std::string message;  // "ok" when accepted
  };
  // Several rows fix the edges of a limit: 60 name characters pass and 61 fail, and a SOCKS5
  // password passes at 255 bytes and fails at 256. Others fix which message wins. With user name
  // "a:b" and a pool node chosen, the colon is reported and not the clash between node and
  // credentials. The 2049-byte password is refused even though the baseline's proxy mode is
  // "none".
  const Case cases[] = {
      {[](D) {}, "", "ok"},
      {[](D d) { d.fingerprintTimezone = "asia/shanghai"; }, "", "时区无效，请选择受支持的 IANA 时区"},
      {[](D d) { d.name = std::string(60 * 3 / 3, 'x'); }, "", "ok"},
      {[](D d) { d.name = " \u3000"; }, "", "环境名称需为 1—60 个字符"},
      {[](D d) { d.name = std::string(61, 'x'); }, "", "环境名称需为 1—60 个字符"},
      {[](D d) { d.notes = "a\x07"; }, "", "分组或备注超过长度限制，或包含不安全控制字符"},
      {[](D d) { d.notes = "a\r\n\tb"; }, "", "ok"},
      {[](D d) { d.tags = "1,2,3,4,5,6,7,8,9,10,11"; }, "", "标签最多 10 个，每个不超过 24 个字符且不能含控制字符"},
      {[](D d) { d.color = "AABBCC"; }, "", "环境标识色必须为 #RRGGBB"},
      {[](D d) { d.locale = "zh_CN"; }, "", "语言代码无效"},
      {[](D d) { d.proxyMode = "SOCKS5"; }, "", "不支持的代理类型"},
      {[](D d) { d.proxyUsername = std::string(257, 'u'); }, "", "代理账号或密码过长，或包含不安全控制字符"},
      {[](D) {}, std::string(2049, 'p'), "代理账号或密码过长，或包含不安全控制字符"},
      {[](D d) { d.proxyMode = "http"; d.proxyId = "pool1"; d.proxyUsername = "a:b"; }, "", "HTTP 代理用户名不能包含冒号"},
      {[](D d) { d.proxyId = " bad.id "; }, "", "代理 ID 无效"},
      {[](D d) { d.proxyMode = "http"; d.proxyId = "pool1"; d.proxyUsername = "u"; }, "",
       "选择代理池节点时不得同时提交环境级代理凭据"},
      {[](D d) { d.proxyMode = "socks5"; d.proxyId = "pool1"; }, "pw", "选择代理池节点时不得同时提交环境级代理凭据"},
      {[](D d) { d.proxyMode = "http"; d.proxyId = "pool1"; }, "", "ok"},
      {[](D d) { d.proxyMode = "http"; d.proxyHost = " "; d.proxyPort = 8080; }, "", "使用代理时必须填写主机和端口"},
      {[](D d) { d.proxyMode = "http"; d.proxyHost = "h"; d.proxyPort = 0; }, "", "使用代理时必须填写主机和端口"},
      {[](D d) { d.proxyMode = "http"; d.proxyHost = "h/x"; d.proxyPort = 1; }, "", "代理主机格式不正确"},
      {[](D d) { d.proxyMode = "http"; d.proxyHost = "[::1]"; d.proxyPort = 1; }, "", "ok"},
      {[](D d) { d.proxyMode = "socks5"; d.proxyHost = "h"; d.proxyPort = 1; d.proxyUsername = "u"; },
       std::string(256, 'p'), "SOCKS5 用户名和密码必须分别不超过 255 字节"},
      {[](D d) { d.proxyMode = "socks5"; d.proxyHost = "h"; d.proxyPort = 1; d.proxyUsername = "u"; },
       std::string(255, 'p'), "ok"},
      {[](D d) { d.proxyMode = "socks5"; d.proxyHost = "h"; d.proxyPort = 1; }, "pw", "填写 SOCKS5 密码时必须同时填写用户名"},
      {[](D d) { d.startUrl = "https:///x"; }, "", "启动页协议后必须直接填写主机"},
  };
  // Each row starts from a fresh draft, so changes do not pile up. An accepted draft is turned
  // into "ok", which lets one comparison cover both outcomes; the row index in the output
  // identifies the failing case.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ProfileDraft d = good_draft();
    cases[i].change(d);
    auto r = validate_fingerprint_settings(d, cases[i].password);
    EXPECT_EQ(r ? std::string("ok") : r.error(), cases[i].message) << "row " << i;
  }
}

TEST(ProfileDraftRules, ReaderAndApply) {
  Json value = {{"name", "n"}, {"group", "g"}, {"color", "#000000"}, {"proxyMode", "none"}, {"proxyHost", ""},
                {"proxyUsername", ""}, {"locale", "en"}, {"startUrl", "https://a.test"}, {"notes", ""}};
  ASSERT_TRUE(read_profile_draft(value));
  Json bad = value;
  // A number where the password string belongs must be reported by its type alone. The expected
  // text does not repeat 123456789, so a mistyped password does not end up in an error message.
  bad["proxyPassword"] = 123456789;
  auto typed = read_profile_draft(bad);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), "invalid type: integer, expected a string");
  Json extra = value;
  extra["id"] = "x";
  // rfind with position 0 matches only at the start of the text, so this checks a prefix: the
  // unknown field's name and the first two expected names, not the whole list.
  EXPECT_EQ(read_profile_draft(extra).error().rfind("unknown field `id`, expected one of `fingerprintTimezone`, `name`", 0), 0u);
  auto missing = decode_profile_draft_argument("create_profile", Json::object());
  EXPECT_EQ(missing.error(),
            "invalid args `draft` for command `create_profile`: command create_profile missing required key draft");

  BrowserProfile p = test::sample_profile("a");
  // The old locale "ja" and the draft's "en" lead to different default zones, Asia/Tokyo and
  // Etc/UTC. The check below therefore shows whether the zone was settled before the locale was
  // overwritten.
  p.locale = "ja";
  ProfileDraft d = good_draft();
  // Mixes an ASCII and a full-width comma and repeats "b". Parsing alone would keep b, a, b; the
  // applied record holds a, b, sorted and without the repeat.
  d.tags = "b, a，b";
  d.proxyMode = "http";
  d.proxyId = " pool1 ";
  d.startUrl = " https://a.test \r\n\r\n http://b.test ";
  d.locale = "en";
  apply_profile_draft(p, d);
  EXPECT_EQ(p.fingerprintTimezone, "Asia/Tokyo");  // from the record's old language
  EXPECT_EQ(p.group, "默认分组");
  EXPECT_EQ(p.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.proxyId, "pool1");
  EXPECT_EQ(p.proxyHost, "");
  EXPECT_FALSE(p.proxyPort);
  EXPECT_EQ(p.startUrl, "https://a.test\nhttp://b.test");
  // The record passes with an empty host and no port because it names a pool node; the stored
  // check asks for both only when proxyId is absent.
  EXPECT_TRUE(validate_stored_profile_record(p));
  // "old-id" is a well-formed profile ID but not a canonical UUID, and a new credential needs the
  // stricter form.
  EXPECT_EQ(require_canonical_id_for_new_credential("old-id").error(),
            "旧版环境标识不能安全创建新的系统凭据；请先复制为新环境，再在新环境中配置认证代理");
}

TEST(ImportRows, DefaultsTagsAndLineNumbers) {
  const std::vector<std::string> columns = {"name", "group", "tags", "proxyid", "locale", "starturl", "notes"};
  // Empty cells take defaults for group, locale and start page, while an empty proxy ID stays
  // unset. The tags cell shows three separators, ASCII semicolon, full-width semicolon and bar;
  // the blank piece after the last bar is dropped.
  auto row = read_import_text_row({"店铺", "", " a ; b；c | ", "", "", "", ""}, columns);
  EXPECT_EQ(row.group, "默认分组");
  EXPECT_EQ(row.locale, "zh-CN");
  EXPECT_EQ(row.startUrl, std::string(kDefaultStartPage));
  EXPECT_EQ(row.tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(row.proxyId);
  // Cells are matched to fields through the column names, not by position, so swapped columns
  // still land correctly.
  auto shuffled = read_import_text_row({"x", "n"}, {"notes", "name"});
  EXPECT_EQ(shuffled.name, "n");
  EXPECT_EQ(shuffled.notes, "x");
  // A small splitter passed in as a callback. It treats a quote anywhere in the line as an error,
  // which gives the batch reader a failure to report on demand.
  auto split = [](std::string_view line, char d) -> Result<std::vector<std::string>> {
    if (line.find('"') != std::string_view::npos) return fail(std::string("CSV 引号未闭合"));
    std::vector<std::string> cells;
    std::size_t start = 0;
    while (true) {
      auto at = line.find(d, start);
      cells.emplace_back(line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
    return cells;
  };
  auto rows = read_import_text_rows({"a,g\r\n", "  \n", "b\n", "\"c\n"}, {"name", "group"}, ',', split);
  EXPECT_EQ(rows.error(), "第 4 行：CSV 引号未闭合");
  // Three lines give two rows. The first group equals "g" exactly, so the line ending is gone
  // before splitting, and "b" is accepted although it has one cell for two columns.
  auto ok_rows = read_import_text_rows({"a,g\r\n", "  \n", "b\n"}, {"name", "group"}, ',', split);
  ASSERT_TRUE(ok_rows);
  EXPECT_EQ(ok_rows->size(), 2u);
  EXPECT_EQ((*ok_rows)[0].group, "g");
  Json json_row = {{"name", "n"}, {"extra", 1}};
  EXPECT_EQ(read_bulk_import_input(json_row).error(),
            "unknown field `extra`, expected one of `name`, `group`, `tags`, `proxyId`, `locale`, `startUrl`, `notes`");
}
