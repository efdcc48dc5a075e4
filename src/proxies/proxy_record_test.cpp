/*
 * Checks the JSON reading and writing of proxy records and the text rules for hosts, tags and
 * provider names. The record tests start from one small text that holds just the required members
 * and change it a member at a time. That text runs through the strict parser and then the record
 * reader, so the expected message also shows which stage refused it. Records that read well are
 * written again and compared as whole structs or as exact text.
 */
#include "proxies/proxy_record.hpp"

#include <gtest/gtest.h>

#include "proxies/proxy_text.hpp"

namespace dovevid::proxies {
namespace {

// Holds the 13 required members and nothing else, so any other value a test sees is a default. It
// must end in the closing brace, because `with` inserts before the last character, and the first
// `80,` must stay the port, because the port cases search for it.
constexpr std::string_view kRequiredOnly =
    R"({"id":"p1","name":"A","provider":"P","proxyMode":"http","host":"h.example","port":80,)"
    R"("hasAuthentication":false,"status":"unchecked","country":"","region":"","city":"",)"
    R"("createdAt":"2025-03-01T00:00:00Z","updatedAt":"2025-03-01T00:00:00Z"})";

// Inserts a comma and the member before the closing brace. A member the base text already has
// gives a repeated key, which the parser refuses before the record reader runs.
std::string with(std::string_view member) {
  std::string text(kRequiredOnly);
  text.insert(text.size() - 1, std::string(",") + std::string(member));
  return text;
}

// Parser failures are labelled `syntax`, which sets them apart from the record reader's own
// messages.
Result<ProxyRecord> read(std::string_view text) {
  auto parsed = parse_json_strict(text, "syntax");
  if (!parsed) return fail(parsed.error());
  return proxy_record_from_value(*parsed);
}

TEST(ProxyRecordTest, RequiredMembersAloneTakeTheDefaultsAndWriteAllMembers) {
  auto r = read(kRequiredOnly);
  // ASSERT rather than EXPECT, because the lines below dereference the result and must not run
  // without a value.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->group, "");
  EXPECT_TRUE(r->tags.empty());
  EXPECT_FALSE(r->favorite);
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->assignment_limit, 1u);
  EXPECT_EQ(r->assigned_profiles, 0u);
  EXPECT_FALSE(r->latency_ms);
  Json written = proxy_record_to_json(*r);
  // Absent optional members are written as null and so still count towards the 28; the first and
  // last keys below pin the declared order.
  ASSERT_EQ(written.size(), 28u);
  EXPECT_TRUE(written["expiresOn"].is_null());
  EXPECT_EQ(written.begin().key(), "id");
  EXPECT_EQ((--written.end()).key(), "assignedProfiles");
}

struct ReadCase {
  std::string text;
  std::string message;  // empty: reads
};

class ProxyRecordReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ProxyRecordReadTest, FollowsTheReadingRules) {
  auto r = read(GetParam().text);
  if (GetParam().message.empty()) {
    EXPECT_TRUE(r) << r.error();
  } else {
    ASSERT_FALSE(r);
    // Compares only as many characters as the case gives, so a case can stop at the offending name
    // instead of repeating the whole list of expected fields.
    EXPECT_EQ(r.error().substr(0, GetParam().message.size()), GetParam().message);
  }
}

// Some neighbouring cases mark a boundary together. 1.0 is refused as an assignment limit because
// it is floating point, while a latency of 2^64, which is also held as floating point, is taken.
// Ports 65536 and -1 fail on width, yet 0 reads, because the rule against it belongs to the store.
// An assignment limit of 0 reads for the same reason. The sample with `note` shows that a nested
// error lists the three sample names, not the record's.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProxyRecordReadTest,
    ::testing::Values(
        ReadCase{"\"p1\"", "invalid type: string, expected struct ProxyRecord"},
        ReadCase{"null", "invalid type: null, expected struct ProxyRecord"},
        ReadCase{with(R"("Id":"x")"), "unknown field `Id`, expected one of `id`, `name`, `provider`, `group`, `tags`, "
                                      "`notes`, `expiresOn`, `favorite`, `enabled`, `assignmentLimit`, `proxyMode`, "
                                      "`host`, `port`, `hasAuthentication`, `status`, `exitIp`, `confirmedExitIp`, "
                                      "`country`, `region`, `city`, `latencyMs`, `lastCheckedAt`, "
                                      "`lastCheckTransport`, `errorMessage`, `createdAt`, `updatedAt`, "
                                      "`recentChecks`, `assignedProfiles`"},
        ReadCase{with(R"("last_checked_at":null)"), "unknown field `last_checked_at`"},
        ReadCase{with(R"("formatVersion":1)"), "unknown field `formatVersion`"},
        ReadCase{with(R"("id":"p1")"), "syntax"},  // a repeated key refuses the document
        ReadCase{with(R"("group":null)"), "invalid type: null, expected a string"},
        ReadCase{with(R"("tags":null)"), "invalid type: null, expected a sequence"},
        ReadCase{with(R"("exitIp":null)"), ""},
        ReadCase{with(R"("enabled":1)"), "invalid type: integer `1`, expected a boolean"},
        ReadCase{with(R"("assignmentLimit":1.0)"), "invalid type: floating point, expected u64"},
        ReadCase{with(R"("assignmentLimit":0)"), ""},
        ReadCase{with(R"("latencyMs":18446744073709551616)"), ""},
        ReadCase{with(R"("latencyMs":-1)"), "invalid value: integer `-1`, expected u128"},
        ReadCase{std::string(kRequiredOnly).replace(std::string(kRequiredOnly).find("80,"), 3, "65536,"),
                 "invalid value: integer `65536`, expected u16"},
        ReadCase{std::string(kRequiredOnly).replace(std::string(kRequiredOnly).find("80,"), 3, "-1,"),
                 "invalid value: integer `-1`, expected u16"},
        ReadCase{std::string(kRequiredOnly).replace(std::string(kRequiredOnly).find("80,"), 3, "0,"), ""},
        ReadCase{R"({"id":"p","name":"A","provider":"P","proxyMode":"http","hasAuthentication":false,)"
                 R"("status":"unchecked","country":"","region":"","city":"","createdAt":"x","updatedAt":"x"})",
                 "missing field `host`"},
        ReadCase{with(R"("recentChecks":[{"status":"online","latencyMs":1,"checkedAt":"x","note":1}])"),
                 "unknown field `note`, expected one of `status`, `latencyMs`, `checkedAt`"},
        ReadCase{with(R"("recentChecks":[{"latencyMs":1}])"), "missing field `status`"},
        ReadCase{with(R"("recentChecks":[{"status":"failed","checkedAt":"x"}])"), ""},
        ReadCase{with(R"("recentChecks":[["online",5,"x"]])"), ""},
        ReadCase{with(R"("recentChecks":[7])"), "invalid type: integer `7`, expected struct ProxyHealthSample"}));

TEST(ProxyRecordTest, PositionalFormReadsLikeTheObject) {
  auto object = read(kRequiredOnly);
  ASSERT_TRUE(object);
  Json positional = Json::array();
  Json members = proxy_record_to_json(*object);
  // Depends on Json keeping insertion order: the values are pushed in the order
  // proxy_record_to_json wrote them, which is the positional order. Optional members are there as
  // null, so the array has its full length.
  for (auto& [key, value] : members.items()) positional.push_back(value);
  auto r = proxy_record_from_value(positional);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, *object);
}

TEST(ProxyRecordTest, TwoRecordsWriteTheGoldenFile) {
  // These two records would not pass validate_proxy_store: they share host and port, and b is
  // `unchecked` with a latency and a failed sample. The test stays with serializing and parsing,
  // which do not look at such rules.
  ProxyRecord a = *read(kRequiredOnly);
  ProxyRecord b = a;
  b.id = "p2";
  b.name = "代理 02";
  b.tags = {"住宅", "x"};
  b.recent_checks.push_back(ProxyHealthSample{"failed", std::nullopt, "2025-03-01T00:00:00Z"});
  b.latency_ms = 7;
  // The tab, line feed and quotes must come out escaped, while the Chinese text above is written
  // as plain UTF-8.
  b.notes = "a\tb\n\"c\"";
  auto text = serialize_proxy_records({a, b});
  ASSERT_TRUE(text);
  // Builds the lines of one record. What is not a parameter or taken from the record is spelled
  // out and must match kRequiredOnly or the struct's defaults.
  auto member_lines = [](const ProxyRecord& r, std::string_view tags, std::string_view checks,
                         std::string_view latency, std::string_view notes) {
    return "    \"id\": \"" + r.id + "\",\n    \"name\": \"" + r.name + "\",\n    \"provider\": \"P\",\n" +
           "    \"group\": \"\",\n    \"tags\": " + std::string(tags) + ",\n    \"notes\": " + std::string(notes) +
           ",\n    \"expiresOn\": null,\n    \"favorite\": false,\n    \"enabled\": true,\n" +
           "    \"assignmentLimit\": 1,\n    \"proxyMode\": \"http\",\n    \"host\": \"h.example\",\n" +
           "    \"port\": 80,\n    \"hasAuthentication\": false,\n    \"status\": \"unchecked\",\n" +
           "    \"exitIp\": null,\n    \"confirmedExitIp\": null,\n    \"country\": \"\",\n    \"region\": \"\",\n" +
           "    \"city\": \"\",\n    \"latencyMs\": " + std::string(latency) + ",\n    \"lastCheckedAt\": null,\n" +
           "    \"lastCheckTransport\": null,\n    \"errorMessage\": null,\n" +
           "    \"createdAt\": \"2025-03-01T00:00:00Z\",\n    \"updatedAt\": \"2025-03-01T00:00:00Z\",\n" +
           "    \"recentChecks\": " + std::string(checks) + ",\n    \"assignedProfiles\": 0\n";
  };
  std::string golden = "[\n  {\n" + member_lines(a, "[]", "[]", "null", "\"\"") + "  },\n  {\n" +
                       member_lines(b, "[\n      \"住宅\",\n      \"x\"\n    ]",
                                    "[\n      {\n        \"status\": \"failed\",\n        \"latencyMs\": null,\n"
                                    "        \"checkedAt\": \"2025-03-01T00:00:00Z\"\n      }\n    ]",
                                    "7", "\"a\\tb\\n\\\"c\\\"\"") +
                       "  }\n]";
  EXPECT_EQ(*text, golden);
  auto back = parse_proxy_records(*text);
  ASSERT_TRUE(back) << back.error();
  // Compares whole structs, so a member that is written but not read back would show here.
  EXPECT_EQ(*back, (std::vector<ProxyRecord>{a, b}));
  EXPECT_EQ(*serialize_proxy_records({}), "[]");
}

TEST(ProxyTextTest, HostRule) {
  for (std::string_view good : {"proxy.example", "proxy.example.", "a", "1.2.3.4", "[2001:db8::1]", "2001:db8::1",
                                "x-1.y", "[::ffff:1.2.3.4]"})
    EXPECT_TRUE(is_valid_proxy_host(good)) << good;
  for (std::string_view bad : {"", "-a.example", "a-.example", "a..b", ".", "1.2.3.256", "01.2.3.4", "[1.2.3.4]",
                               "a[b", "ab]", "a_b.example", "x:y", "[2001:db8::1", "fe80::1%eth0", "例子.example"})
    EXPECT_FALSE(is_valid_proxy_host(bad)) << bad;
  // A label may have 63 bytes but not 64.
  EXPECT_TRUE(is_valid_proxy_host(std::string(63, 'a') + ".example"));
  EXPECT_FALSE(is_valid_proxy_host(std::string(64, 'a') + ".example"));
  // 64 times the four bytes of `abc.` makes 256. Each label is only three bytes long, so the total
  // length is what refuses the name.
  std::string long_name;
  for (int i = 0; i < 64; ++i) long_name += "abc.";
  EXPECT_FALSE(is_valid_proxy_host(long_name));  // 256 bytes
}

TEST(ProxyTextTest, TagsAreTrimmedAndFoldedBeyondAscii) {
  // Blank entries are dropped, and of two tags that match in lower case the first spelling stays:
  // ` a ` is trimmed to `a`, so the later `A` goes.
  auto tags = normalize_proxy_tags({" a ", "", "A", "b", "Straße", "STRASSE", "ÄRGER", "ärger"});
  ASSERT_TRUE(tags);
  // Full lower-casing: "Straße" and "STRASSE" stay apart (lower-casing is not case folding), Ä and ä do not.
  EXPECT_EQ(*tags, (std::vector<std::string>{"a", "b", "Straße", "STRASSE", "ÄRGER"}));
  // Eleven empty strings still exceed the limit of ten, so the count is taken before blanks are
  // dropped.
  EXPECT_EQ(normalize_proxy_tags(std::vector<std::string>(11, "")).error(), "代理标签最多 10 个");
  EXPECT_EQ(normalize_proxy_tags({std::string(25, 'x')}).error(), "每个代理标签不超过 24 个字符");
  EXPECT_EQ(*normalize_proxy_provider("  代理服务 "), "代理服务");
  std::string chinese;
  // 22 characters of three UTF-8 bytes each, 66 bytes together.
  for (int i = 0; i < 22; ++i) chinese += "代";
  EXPECT_EQ(normalize_proxy_provider(chinese).error(), "代理来源名称无效或过长");
}

}  // namespace
}  // namespace dovevid::proxies
