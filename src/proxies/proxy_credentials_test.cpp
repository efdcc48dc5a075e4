/*
 * Checks the rules for proxy credentials and their text form without touching a credential store.
 * One table drives the validation messages, one test pins the encoded text and its size limit, and
 * one feeds good and bad stored texts to the parser. The last test covers the secret buffer that
 * all of these rely on.
 */
#include "proxies/proxy_credentials.hpp"

#include <gtest/gtest.h>

namespace dovevid::proxies {
namespace {

struct RuleCase {
  std::string mode;
  std::string username;
  std::string password;
  std::string message;  // empty: passes
};

TEST(ProxyCredentialRulesTest, Table) {
  // The order of the checks shows in the messages: 256 letters fail only under socks5, while 257
  // get the general message in either mode. The ftp row passes because the colon rule covers only
  // http and https.
  for (const RuleCase& c : std::vector<RuleCase>{
           {"http", std::string(256, 'u'), "p", ""},
           {"socks5", std::string(256, 'u'), "p", "SOCKS5 用户名和密码必须分别不超过 255 字节"},
           {"socks5", "u", std::string(300, 'p'), "SOCKS5 用户名和密码必须分别不超过 255 字节"},
           {"http", std::string(257, 'u'), "p", "代理账号或密码无效"},
           {"socks5", std::string(257, 'u'), "p", "代理账号或密码无效"},
           {"socks5", "a:b", "p", ""},
           {"http", "a:b", "p", "HTTP 代理用户名不能包含冒号"},
           {"https", "a:b", "p", "HTTP 代理用户名不能包含冒号"},
           {"ftp", "a:b", "p", ""},
           {"http", "u", std::string(2048, 'p'), "代理账号与密码组合超过系统凭据存储上限"},
           {"http", "u", "p\tq", "代理账号或密码无效"},
           {"socks5", "u", "p\x7fq", "代理账号或密码无效"},
           {"http", "", "p", "代理账号或密码无效"},
           {"http", "u", "", "代理账号或密码无效"}}) {
    auto valid = validate_proxy_credential(c.mode, c.username, c.password);
    // Success is turned into an empty string, so one comparison covers passing and failing rows.
    EXPECT_EQ(valid ? std::string() : valid.error(), c.message) << c.mode << " " << c.username.size();
  }
}

TEST(ProxyCredentialRulesTest, EncodingIsTheCompactPairCountedInUtf16) {
  auto text = encode_proxy_credential("a\"b", "p\\😀");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->view(), R"({"username":"a\"b","password":"p\\😀"})");
  // 29 units of frame; an escaped quotation mark counts two; a character outside the BMP two.
  std::string name(1280 - 29 - 1, 'u');
  // 29 + 1250 + 1 = 1280 units, exactly the limit; one more letter, or a quotation mark that
  // escapes to two, makes 1281.
  EXPECT_TRUE(encode_proxy_credential(name, "p"));
  EXPECT_FALSE(encode_proxy_credential(name + "u", "p"));
  EXPECT_FALSE(encode_proxy_credential(std::string(1280 - 29 - 1, 'u'), "\""));
}

TEST(ProxyCredentialRulesTest, StoredTextReading) {
  struct Case {
    std::string text;
    bool reads;
    std::string username;
  };
  // The second row covers reversed order, a skipped nested member and escapes, including a
  // surrogate pair. The failing rows include a missing half, a repeated key, trailing text, a
  // number as user name and a lone surrogate.
  for (const Case& c : std::vector<Case>{
           {R"({"username":"u","password":"p"})", true, "u"},
           {R"({"password":"p","note":{"a":[1,2.5e3,true,null]},"username":"u\u00e9\ud83d\ude00"})", true, "ué😀"},
           {R"( ["u","p"] )", true, "u"},
           // Longer than a short string's inline buffer, in both forms.
           {R"({"username":"socks-user-of-a-line","password":"a-password-of-forty-bytes-0123456789abc"})", true,
            "socks-user-of-a-line"},
           {R"(["socks-user-of-a-line","a-password-of-forty-bytes-0123456789abc"])", true, "socks-user-of-a-line"},
           {R"({"username":"u"})", false, ""},
           {R"({"username":"u","password":"p","username":"v"})", false, ""},
           {R"({"username":"u","password":"p"} x)", false, ""},
           {R"({"username":1,"password":"p"})", false, ""},
           {R"({"username":"u","password":"\ud800"})", false, ""},
           {"not json", false, ""}}) {
    auto parsed = parse_proxy_credential(c.text);
    EXPECT_EQ(parsed.has_value(), c.reads) << c.text;
    if (parsed && c.reads) EXPECT_EQ(parsed->username.view(), c.username);
    // Only the two long rows have names over 15 characters, and both use this password.
    if (parsed && c.username.size() > 15) EXPECT_EQ(parsed->password.view(), "a-password-of-forty-bytes-0123456789abc");
  }
}

TEST(ProxyCredentialRulesTest, SecretTextNeverGrowsAndIsWiped) {
  SecretText text(64);
  // Filled to the actual capacity, so that the next single character has to be refused.
  std::string secret(text.capacity(), 's');
  EXPECT_TRUE(text.append(secret));
  EXPECT_FALSE(text.append('e'));
  const std::uint8_t* data = text.data();
  SecretText moved(std::move(text));
  EXPECT_EQ(moved.view(), secret);
  EXPECT_TRUE(text.empty());
  // The move handed the memory over instead of copying it, so no second copy exists; a wipe zeroes it all.
  EXPECT_EQ(moved.data(), data);
  moved.wipe();
  // Reads through the old pointer, which is valid because `moved` still owns that memory after the
  // wipe.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), secret.size()), std::string(secret.size(), '\0'));
}

}  // namespace
}  // namespace dovevid::proxies
