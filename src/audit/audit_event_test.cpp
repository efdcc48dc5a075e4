/*
 * Checks the cleaning of audit messages, the building of events and the test for canonical UUID
 * text. Messages run through a table of input and expected stored text, so a new redaction rule
 * needs only a new row. Built events are also passed to the validator, which shows that building
 * accepts what the later check refuses.
 */
#include "audit/audit_event.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

using namespace dovevid;
using namespace dovevid::audit;

namespace {

// Copies as std::string, so that the table can join them to other text with +.
const std::string kSensitive(kSensitiveMessageText);
const std::string kLink(kRedactedLinkText);
const std::string kIdentity(kRedactedIdentityText);
const std::string kIp(kRedactedIpText);

}  // namespace

TEST(AuditRedaction, Messages) {
  const struct {
    const char* name;
    std::string message;
    std::string stored;
  } cases[] = {
      // Links and identities: the whole word goes, punctuation included.
      {"link in parentheses with a comma", "打开 (https://example.com/a?b=1), 失败", "打开 " + kLink + " 失败"},
      {"link holding an identity", "ftp://user@host/x", kLink},
      {"mail address", "发送至 ops@example.com。", "发送至 " + kIdentity},
      {"user and password before a host", "alice:pw@10.0.0.1", kIdentity},
      // IPv4.
      {"address glued to a label", "host=10.0.0.1", "host=" + kIp},
      {"address and port", "10.0.0.1:8080", kIp + ":8080"},
      {"five dotted numbers", "build1.2.3.4.5", "build1." + kIp},
      {"three parts and an out-of-range part are kept", "1.2.3 10.0.0.256", "1.2.3 10.0.0.256"},
      {"address ending a sentence", "连接 192.0.2.1. 失败", "连接 " + kIp + ". 失败"},
      // IPv6, bare and bracketed.
      {"bare IPv6", "fe80::1", kIp},
      {"IPv6 in parentheses with punctuation", "(2001:db8::1), [2001:db8::2];", kIp + " " + kIp + ";"},
      {"IPv6 before a full-width comma", "fe80::2，", kIp},
      {"bracketed IPv6 with a port", "[fe80::1]:443", kIp + ":443"},
      {"clock time with one colon is kept", "12:30 开始", "12:30 开始"},
      {"clock time with seconds", "12:30:45", kIp},
      // Secret markers replace the whole message, in any ASCII case.
      {"authorization header", "Authorization: Bearer abc", kSensitive},
      {"PASSWORD= in capitals", "登录 PASSWORD=x", kSensitive},
      {"password: with a colon", "Password: hunter2", kSensitive},
      {"token:", "TOKEN:abc", kSensitive},
      {"token=", "token=abc", kSensitive},
      {"secret:", "secret: x", kSensitive},
      {"secret=", "Secret=x", kSensitive},
      {"api_key=", "API_KEY=1", kSensitive},
      {"apikey=", "ApiKey=1", kSensitive},
      {"passwd=", "passwd=1", kSensitive},
      {"Chinese password marker", "密码:1", kSensitive},
      {"Chinese token marker", "令牌=1", kSensitive},
      {"password word without a marker is kept", "password hunter2", "password hunter2"},
      {"bearer as the last word is kept", "使用 bearer", "使用 bearer"},
      // The program's own tokens and long hex words.
      {"session token", "会话 qvs_" + std::string(64, 'a'), kSensitive},
      {"client token in capitals", "QVC_x", kSensitive},
      {"32 hex digits", "配对 0123456789abcdef0123456789ABCDEF", kSensitive},
      {"31 hex digits are kept", "值 0123456789abcdef0123456789ABCDE", "值 0123456789abcdef0123456789ABCDE"},
      {"a hyphenated UUID is kept", "环境 4b1f2c3d-1e2f-4a5b-8c6d-7e8f9a0b1c2d", "环境 4b1f2c3d-1e2f-4a5b-8c6d-7e8f9a0b1c2d"},
      // White space, control characters and length.
      {"line breaks and runs of spaces", "a\r\nb   c ", "a b c"},
      {"control characters removed", std::string("a\x01") + "b\x7f" + "c", "abc"},
      {"only white space", " \t\r\n\u3000", ""},
      {"marker past the first 600 characters is not seen, and is cut", std::string(600, 'y') + " password=1",
       std::string(300, 'y')},
      {"cut to 300 characters", std::string(400, 'z'), std::string(300, 'z')},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, as the rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_audit_message(c.message), c.stored);
  }
}

// Each text is one character over its limit: 33 for 32, 81 for 80 and 129 for 128. Runs of a, b
// and c survive although they are hex digits, because actor, action and target are cut but not
// searched for secrets.
TEST(AuditRedaction, EventsAreCutAndStamped) {
  AuditEvent e = build_audit_event(std::string(33, 'a'), std::string(81, 'b'), std::string(129, 'c'), false,
                                   "环境已启动\xff");
  EXPECT_EQ(e.actor, std::string(32, 'a'));
  EXPECT_EQ(e.action, std::string(80, 'b'));
  EXPECT_EQ(e.target_id, std::string(128, 'c'));
  EXPECT_FALSE(e.success);
  EXPECT_EQ(e.message, "环境已启动\uFFFD") << "bytes that are not UTF-8 never reach the file";
  EXPECT_TRUE(is_uuid_v4_text(e.id));
  EXPECT_TRUE(is_written_rfc3339(e.timestamp));
  // The offset is written out as "+00:00", not as "Z".
  EXPECT_EQ(e.timestamp.substr(e.timestamp.size() - 6), "+00:00");
  EXPECT_TRUE(validate_audit_event(e));

  // Building never reports a fault. The empty actor is passed through, and the validator refuses
  // it on the next line.
  EXPECT_EQ(build_audit_event("", "x", std::nullopt, true, "m").actor, "");
  EXPECT_FALSE(validate_audit_event(build_audit_event("", "x", std::nullopt, true, "m")));
  // White space alone cleans to an empty message, which the validator refuses.
  EXPECT_FALSE(validate_audit_event(build_audit_event("a", "x", std::nullopt, true, " \r\n")));
}

// Parsing and being canonical are separate questions: upper case, braces, the urn prefix and
// missing hyphens all parse, yet only the lower-case hyphenated form matches.
TEST(AuditRedaction, UuidTextCheck) {
  const std::string canonical = "4b1f2c3d-1e2f-4a5b-8c6d-7e8f9a0b1c2d";
  const struct {
    std::string text;
    bool parses;
    bool canonical;
  } cases[] = {
      {canonical, true, true},
      {ascii_upper(canonical), true, false},
      {"{" + canonical + "}", true, false},
      {"urn:uuid:" + canonical, true, false},
      {"4b1f2c3d1e2f4a5b8c6d7e8f9a0b1c2d", true, false},
      {"4b1f2c3d-1e2f-4a5b-8c6d-7e8f9a0b1c2", false, false},
      {"4b1f2c3d-1e2f-4a5b-8c6d_7e8f9a0b1c2d", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_uuid_text(c.text);
    EXPECT_EQ(parsed.has_value(), c.parses);
    // For the last two rows nothing was parsed, and the check must answer false without reading a
    // value.
    EXPECT_EQ(parsed_uuid_matches_text(parsed, c.text), c.canonical);
  }
}
