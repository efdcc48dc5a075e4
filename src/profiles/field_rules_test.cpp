/*
 * Pins the limits, accepted spellings and messages of the profile field rules. It works upwards
 * from start pages to small value checks, then whole records, then lists. The record and list
 * cases start from test::sample_profile and spoil chosen fields. Since validation stops at the
 * first failure, several cases also fix the order of the checks.
 */
#include <gtest/gtest.h>

#include "profiles/field_rules.hpp"
#include "profiles/test_profiles.hpp"

using namespace dovevid;
using namespace dovevid::profiles;

TEST(FieldRules, StartPages) {
  struct Case {
    std::string text;
    std::string result;  // the stored form, or the message
  };
  // The first row mixes CRLF, an empty line and a lone CR, and comes out as two trimmed lines
  // joined by one LF. The tab row fails although trimming would have removed the tab, because
  // control characters are tested first. The bytes c2 85 are the control character U+0085. The
  // long row has 15 + 2040 = 2055 bytes, above the limit for one page. The last two rows differ in
  // text but name the same address once parsed.
  const Case cases[] = {
      {" https://a.test/x \r\n\r\n http://b.test \r", "https://a.test/x\nhttp://b.test"},
      {"", "启动页不能为空，且总大小不得超过 10244 字节"},
      {std::string(10245, 'a'), "启动页不能为空，且总大小不得超过 10244 字节"},
      {"https://a.test/\t", "启动页包含不安全的控制字符"},
      {"https://a.test/\xc2\x85", "启动页包含不安全的控制字符"},
      {" \n ", "启动页需为 1—5 个，每行一个"},
      {"http://a\nhttp://b\nhttp://c\nhttp://d\nhttp://e\nhttp://f", "启动页需为 1—5 个，每行一个"},
      {"https://a.test/" + std::string(2040, 'x'), "单个启动页不得超过 2048 字节"},
      {"ftp://a.test/", "启动页必须显式以 http:// 或 https:// 开头"},
      {"HTTPS://A.test/", "HTTPS://A.test/"},
      {"https:///a.test", "启动页协议后必须直接填写主机"},
      {"https://", "启动页协议后必须直接填写主机"},
      {"https://a b/", "启动页格式无效"},
      {"https://user:pw@a.test/", "启动页不得在 URL 中内嵌账号或密码"},
      {"https://:pw@a.test/", "启动页不得在 URL 中内嵌账号或密码"},
      {"https://A.test/\nhttps://a.TEST:443/", "启动页不得重复"},
      {"http://[::1]/\nhttp://[0::1]", "启动页不得重复"},
  };
  // Goes through normalize_start_url, so an accepted row shows the joined text as it would be
  // stored and a refused one shows the message.
  for (const auto& c : cases) {
    auto r = normalize_start_url(c.text);
    EXPECT_EQ(r ? *r : r.error(), c.result) << c.text;
  }
}

TEST(FieldRules, IdsTagsZonesAndLabels) {
  EXPECT_TRUE(is_valid_profile_id("a"));
  EXPECT_TRUE(is_valid_profile_id(std::string(64, 'Z')));
  EXPECT_FALSE(is_valid_profile_id(""));
  EXPECT_FALSE(is_valid_profile_id(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_profile_id("a.b"));
  // The two UUIDs differ only in the case of their hex digits, which isolates the lower-case rule.
  // The kernel labels below do the same for the suffix.
  EXPECT_FALSE(is_canonical_uuid("0A1B2C3D-0000-4000-8000-000000000000"));
  EXPECT_TRUE(is_canonical_uuid("0a1b2c3d-0000-4000-8000-000000000000"));
  EXPECT_TRUE(is_kernel_version_label("120.0.6099.109"));
  EXPECT_TRUE(is_kernel_version_label("120.0.6099.109+0123456789abcdef"));
  EXPECT_FALSE(is_kernel_version_label("120.0"));
  EXPECT_FALSE(is_kernel_version_label("120.0.6099.109+0123456789ABCDEF"));
  // Both comma forms split, blank pieces vanish, and the second "b" stays, because the parser does
  // not remove repeats.
  auto tags = parse_profile_tags(" b ,a，b,,");
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_FALSE(parse_profile_tags("x,x,x,x,x,x,x,x,x,x,x"));
  EXPECT_FALSE(parse_profile_tags(std::string(25, 'x')));
  // Covers the order of the prefix tests. "zh-TW" hits its regional entry, "zh-Hant-TW" only the
  // language entry, and "EN-us" shows that case is ignored. A single letter such as "r" must not
  // match "ru".
  const std::pair<const char*, const char*> zones[] = {
      {"zh-TW", "Asia/Taipei"}, {"zh-Hant-TW", "Asia/Shanghai"}, {"EN-us", "America/New_York"}, {"en", "Etc/UTC"},
      {"pt-PT", "Etc/UTC"},     {"ru", "Europe/Moscow"},         {"r", "Etc/UTC"},               {"", "Etc/UTC"},
      {"zh-hk", "Asia/Hong_Kong"}, {"pt-BR", "America/Sao_Paulo"}};
  for (auto [locale, zone] : zones) EXPECT_EQ(default_time_zone_for_locale(locale), zone) << locale;
  EXPECT_EQ(resolve_fingerprint_time_zone("en", std::string("asia/shanghai")).error(), kInvalidTimezoneMessage);
  EXPECT_EQ(*resolve_fingerprint_time_zone("en", std::string("Asia/Shanghai")), "Asia/Shanghai");
}

TEST(FieldRules, StoredRecordGroups) {
  // Builds a fresh sample for each call and applies one change, so cases cannot affect each other.
  // Success is mapped to "ok" to allow one kind of comparison.
  auto with = [](auto change) {
    BrowserProfile p = test::sample_profile("a");
    change(p);
    auto r = validate_stored_profile_record(p);
    return r ? std::string("ok") : r.error();
  };
  using P = BrowserProfile&;
  EXPECT_EQ(with([](P) {}), "ok");
  EXPECT_EQ(with([](P p) { p.fingerprintTimezone = "UTC"; }), "时区无效，请选择受支持的 IANA 时区");
  // The accepted edge: exactly 60 characters in the name together with an empty group. The next
  // line adds one character and fails.
  EXPECT_EQ(with([](P p) { p.name = std::string(60, 'n'); p.group = ""; }), "ok");
  EXPECT_EQ(with([](P p) { p.name = std::string(61, 'n'); }), "名称或分组无效");
  EXPECT_EQ(with([](P p) { p.name = "\u3000 "; }), "名称或分组无效");
  EXPECT_EQ(with([](P p) { p.tags.assign(11, "t"); }), "标签或备注无效");
  EXPECT_EQ(with([](P p) { p.tags = {""}; }), "标签或备注无效");
  EXPECT_EQ(with([](P p) { p.notes = "a\r\nb\tc"; }), "ok");
  EXPECT_EQ(with([](P p) { p.notes = "a\vb"; }), "标签或备注无效");
  EXPECT_EQ(with([](P p) { p.color = "#12345G"; }), "颜色、语言或启动页无效");
  // Changing only the mode fails because the sample then lacks the host and port that a proxy
  // without a pool node needs.
  EXPECT_EQ(with([](P p) { p.proxyMode = "http"; }), "代理字段无效");
  EXPECT_EQ(with([](P p) { p.proxyMode = "http"; p.proxyHost = "[::1]"; p.proxyPort = 8080; }), "ok");
  EXPECT_EQ(with([](P p) { p.proxyMode = "HTTP"; p.proxyHost = "h"; p.proxyPort = 1; }), "代理字段无效");
  EXPECT_EQ(with([](P p) { p.proxyHost = "a_b"; }), "代理字段无效");
  EXPECT_EQ(with([](P p) { p.lastOpenedAt = "2025-01-01"; }), "时间字段无效");
  // The length of 64 is right, so it is the upper-case letters that are refused.
  EXPECT_EQ(with([](P p) { p.importSourceSha256 = std::string(64, 'A'); }), "导入来源证明无效");

  // Each ID is valid alone; they clash only because the list compares them in lower case.
  std::vector<BrowserProfile> list = {test::sample_profile("A1"), test::sample_profile("a1")};
  EXPECT_EQ(validate_profile_records(list, "L").error(), "L包含重复的环境 ID");
  list[1].id = "a.1";
  // The second record now has three faults in a row's reach: kernel, then ID, then notes.
  // Repairing them one at a time shows the order in which the list check reports them.
  list[1].chromiumKernelVersion = "1.2";
  EXPECT_EQ(validate_profile_records(list, "L").error(), "L包含无效的固定内核版本");
  list[1].chromiumKernelVersion.reset();
  EXPECT_EQ(validate_profile_records(list, "L").error(), "L包含不安全的环境 ID");
  list[1].id = "b";
  // One character above the limit of 2000, which shows the record's own message being wrapped with
  // the list label.
  list[1].notes = std::string(2001, 'x');
  EXPECT_EQ(validate_profile_records(list, "L").error(), "L包含无效字段：标签或备注无效");
}
